// The tone function: one pixel of a false-colour EPMA element map in, one
// grey level out, brighter for a higher element concentration.
//
// Input: the channels R, G, B, each 0..255.  Output: 0 (black) .. 255 (white).
// - Pure red, every grey (black included) and near-white pixels give 255.
// - From red through orange and yellow towards green the level falls steadily
//   with the hue angle (255 down to 76).
// - Hues from green onwards (cyan, blue, magenta), and anything just below red,
//   give a dark level, 5..94, that grows with the brightest channel.
//
// The expressions it is made of are declared here too: the fast per-pixel
// path (pixels.cpp) builds its tables from them, not from copies.
#pragma once

// The grey level of one pixel: one arc tangent, at most two divisions and
// one square root.
unsigned char gray_level(unsigned char R, unsigned char G, unsigned char B);

// Returns the larger of two bytes.
unsigned char larger_byte(unsigned char a, unsigned char b);

namespace tone {

// Every floating-point step is one IEEE double operation, rounded to
// nearest; the build turns off contraction into fused multiply-adds so that
// the results do not depend on the processor.
constexpr double hue_x_weight = 0.5;   // x = r - (g + b) * 0.5
constexpr double hue_y_weight = 0.866; // y = (g - b) * 0.866, about sin 60°
constexpr double full_turn = 6.2832;   // added to negative angles (not 2π)
constexpr double ramp_limit = 1.745;   // radians: from here on, the dark ramp
constexpr double ramp_slope = 102.5;   // grey levels per radian
constexpr double dark_scale = 94.0;    // the brightest dark level
constexpr double ratio_limit = 1.1;    // near-white: channels within 10 %

// Near-white needs R > 150, G > 150 and B > 100 ...
constexpr bool near_white_box(unsigned R, unsigned G, unsigned B)
{
    return R > 150 && G > 150 && B > 100;
}

// ... and r / c, folded to at least 1, below 1.1 for c = g and for c = b.
bool close_ratio(double r, double c);

// The hue angle of the hue components x and y, folded into [0, 6.2832).
double folded_hue(double x, double y);

// The level of a hue below the ramp's limit: 255 at angle 0, 76 at the limit.
unsigned char hue_ramp(double h);

// The level of any other colour, by its brightest channel m: 5..94 for 1..255.
unsigned char dark_ramp(unsigned char m);

} // namespace tone
