// How a Windows or Mac disk compares two file names: the key under which
// names that such a disk takes for one file are one key.
#pragma once

#include <string>
#include <string_view>

namespace folder {

// A name's key, in UTF-8: its canonical decomposition (Unicode NFD, Hangul
// syllables included, combining marks in canonical order), then each code
// point's simple case folding (the Unicode version of fold_table.h).
// "Fe.BMP" and "fe.bmp" give one key; so do "é" as one character and as e
// with its combining accent, ガ and カ with its dakuten, Σ, σ and ς.  ß
// stays ß (only full folding makes it "ss"), and compatibility forms stay
// apart: half-width ｶ is not カ.  Bytes that are not UTF-8 (overlong
// forms, surrogates and lone or cut-short sequences included) are kept as
// they stand, each one a character of its own that no mark moves across.
std::string fold_name(std::string_view utf8);

} // namespace folder
