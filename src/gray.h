// The tone function: one pixel of a false-colour EPMA element map in, one
// grey level out, brighter for a higher element concentration.
//
// Input: the channels R, G, B, each 0..255.  Output: 0 (black) .. 255 (white).
// - Pure red, every grey (black included) and near-white pixels give 255.
// - From red through orange and yellow towards green the level falls steadily
//   with the hue angle (255 down to 76).
// - Hues from green onwards (cyan, blue, magenta), and anything just below red,
//   give a dark level, 5..94, that grows with the brightest channel.
#pragma once

#include <cstddef>

// Returns the larger of two bytes.
unsigned char larger_byte(unsigned char a, unsigned char b);

// The grey level of one pixel, computed directly: one arc tangent, at most
// two divisions and one square root.
unsigned char gray_level(unsigned char R, unsigned char G, unsigned char B);

// Replaces each of the `n` pixels at `bgr` (3 bytes each, in file order blue,
// green, red) by three bytes of its grey level.  Gives exactly gray_level's
// result, from tables built from the same expressions and a memo of the
// colours seen last.
void gray_pixels(unsigned char *bgr, std::size_t n);
