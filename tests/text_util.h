// UTF-8 to code page 932 through the system's own converter (iconv(3), or
// WideCharToMultiByte on Windows): the tests' own route to the bytes that
// monovert prints.
#pragma once

#include <stdexcept>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

inline std::string to_cp932(const std::string &utf8)
{
    // A zero length makes MultiByteToWideChar fail, and an empty wide string is taken below for
    // invalid input.
    if (utf8.empty())
        return {};
    const int n = static_cast<int>(utf8.size());
    // The call without a buffer only measures; invalid UTF-8 yields 0, so wide stays empty and the
    // check before returning throws.
    std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                                                   utf8.data(), n, nullptr, 0)),
                      L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, &wide[0], static_cast<int>(wide.size()));
    BOOL lossy = FALSE;
    // Without best-fit mapping, a character that CP932 lacks sets lossy instead of quietly
    // becoming a lookalike.
    const int size = WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, wide.data(),
                                         static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        &out[0], size, nullptr, &lossy);
    if (wide.empty() || lossy)
        throw std::runtime_error("text not convertible to CP932: " + utf8);
    return out;
}
#else
#include <iconv.h>

inline std::string to_cp932(const std::string &utf8)
{
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv cannot convert to CP932");
    // CP932 needs at most two bytes per character and UTF-8 at least one, so twice the input
    // always fits.
    std::string out(utf8.size() * 2 + 8, '\0');
    char *in = const_cast<char *>(utf8.data());
    std::size_t in_left = utf8.size();
    char *dst = &out[0];
    std::size_t out_left = out.size();
    const std::size_t r = iconv(cd, &in, &in_left, &dst, &out_left);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || in_left != 0)
        throw std::runtime_error("text not convertible to CP932: " + utf8);
    // out_left counts the unused tail: for "A" the buffer is 10 bytes, 9 stay unused and 1 is
    // kept.
    out.resize(out.size() - out_left);
    return out;
}
#endif
