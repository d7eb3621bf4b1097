// A first form: ASCII case only, until the Unicode tables arrive.
#include "folder/fold.h"

namespace folder {

std::string fold_name(std::string_view utf8)
{
    std::string key(utf8);
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

} // namespace folder
