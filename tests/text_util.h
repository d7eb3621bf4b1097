// UTF-8 to code page 932 through iconv(3): the tests' own route to the bytes
// that monovert prints.
#pragma once

#include <iconv.h>

#include <stdexcept>
#include <string>

inline std::string to_cp932(const std::string &utf8)
{
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv cannot convert to CP932");
    std::string out(utf8.size() * 2 + 8, '\0');
    char *in = const_cast<char *>(utf8.data());
    std::size_t in_left = utf8.size();
    char *dst = &out[0];
    std::size_t out_left = out.size();
    const std::size_t r = iconv(cd, &in, &in_left, &dst, &out_left);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || in_left != 0)
        throw std::runtime_error("text not convertible to CP932: " + utf8);
    out.resize(out.size() - out_left);
    return out;
}
