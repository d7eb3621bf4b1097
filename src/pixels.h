// The fast per-pixel path: the tone function over rows of pixels.
#pragma once

#include <cstddef>

// Replaces each of the `n` pixels at `bgr` (3 bytes each, in file order blue,
// green, red) by three bytes of its grey level.  Gives exactly gray_level's
// result, from tables built from the tone function's own expressions and a
// memo of the colours seen last.
void gray_pixels(unsigned char *bgr, std::size_t n);

// Whether the tables are complete: once a map has needed enough hue cells,
// all of them are worked out at once (a map of many colours: resized, or
// through JPEG), and from then on the tables no longer change.
bool tables_complete();

// Converts as gray_pixels does, from the complete tables alone (call only
// once tables_complete() has said so).  It changes nothing that gray_pixels
// uses, so a second thread may convert with it while gray_pixels runs.
void gray_pixels_from_tables(unsigned char *bgr, std::size_t n);
