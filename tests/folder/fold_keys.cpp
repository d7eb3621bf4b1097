// The keys of names for folder/fold_test.py: one name a line on standard
// input, in hex, its key a line on standard output, in hex.
#include "folder/fold.h"

#include <iostream>
#include <string>

namespace {

int digit(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string name;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            name.push_back(static_cast<char>(digit(line[i]) << 4 | digit(line[i + 1])));
        for (char c : folder::fold_name(name)) {
            const auto byte = static_cast<unsigned char>(c);
            std::cout << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 15];
        }
        std::cout << '\n';
    }
    return std::cout.flush() ? 0 : 1;
}
