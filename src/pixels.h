// The fast per-pixel path: the tone function over rows of pixels.
#pragma once

#include <cstddef>

// Replaces each of the `n` pixels at `bgr` (3 bytes each, in file order blue,
// green, red) by three bytes of its grey level.  Gives exactly gray_level's
// result, from tables built from the tone function's own expressions and a
// memo of the colours seen last.
void gray_pixels(unsigned char *bgr, std::size_t n);
