// How a Windows or Mac disk compares two file names: the key under which
// names that such a disk takes for one file are one key.
#pragma once

#include <string>
#include <string_view>

namespace folder {

// A name's key: its canonical decomposition (Unicode NFD, Hangul included),
// then each character's simple case folding.  Bytes that are not UTF-8 are
// kept as they stand.  "Fe.BMP" and "fe.bmp" give one key; so do "é" as one
// character and as e with its combining accent.
std::string fold_name(std::string_view utf8);

} // namespace folder
