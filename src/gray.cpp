#include "gray.h"

#include <cmath>
#include <cstdint>

// Every floating-point step below is one IEEE double operation, rounded to
// nearest; the build turns off contraction into fused multiply-adds so that
// the results do not depend on the processor.

namespace {

constexpr double hue_x_weight = 0.5;    // x = r - (g + b) * 0.5
constexpr double hue_y_weight = 0.866;  // y = (g - b) * 0.866, about sin 60°
constexpr double full_turn = 6.2832;    // added to negative angles (not 2π)
constexpr double ramp_limit = 1.745;    // radians: beyond it the dark ramp
constexpr double ramp_slope = 102.5;    // grey levels per radian
constexpr double dark_scale = 94.0;     // brightest dark level
constexpr double ratio_limit = 1.1;     // near-white: channels within 10 %

// Near-white needs R > 150, G > 150 and B > 100 ...
bool near_white_box(unsigned R, unsigned G, unsigned B)
{
    return R > 150 && G > 150 && B > 100;
}

// ... and r / c, folded to at least 1, below 1.1 for c = g and for c = b.
bool close_ratio(double r, double c)
{
    double p = r / c;
    if (p < 1.0)
        p = 1.0 / p;
    return p < ratio_limit;
}

// Hue angle of the hue components x and y, folded into [0, 6.2832).
double folded_hue(double x, double y)
{
    double h = std::atan2(y, x);
    if (h < 0.0)
        h += full_turn;
    return h;
}

unsigned char hue_ramp(double h)
{
    return static_cast<unsigned char>(static_cast<int>(255.0 - h * ramp_slope));
}

unsigned char dark_ramp(unsigned char m)
{
    return static_cast<unsigned char>(static_cast<int>(std::sqrt(m / 255.0) * dark_scale));
}

// --- Tables for gray_pixels.  0 marks an entry not computed yet: no entry
// can be 0 once computed, so each fills on first use and no start-up work is
// spent on colours that never occur.

// Hue result by (2R - G - B + 510, G - B + 255): the hue ramp's level (76..255)
// or `dark` when the hue is past the ramp.  510 KiB, touched only where used.
constexpr int hue_cols = 511;
constexpr unsigned char dark = 1;
unsigned char hue_cells[1021 * hue_cols];

// Dark ramp by brightest channel (5..94 for 1..255; 0 never reaches it).
unsigned char dark_levels[256];

// close_ratio(R, C) for R in 151..255, C in 101..255: 1 false, 2 true.
unsigned char ratio_cells[105][155];

bool near_white(unsigned R, unsigned G, unsigned B)
{
    auto close = [](unsigned a, unsigned c) {
        unsigned char &cell = ratio_cells[a - 151][c - 101];
        if (cell == 0)
            cell = close_ratio(a, c) ? 2 : 1;
        return cell == 2;
    };
    return near_white_box(R, G, B) && close(R, G) && close(R, B);
}

unsigned char fast_level(unsigned char R, unsigned char G, unsigned char B)
{
    if (near_white(R, G, B))
        return 255;
    const int x2 = 2 * R - G - B + 510;
    const int d = G - B + 255;
    unsigned char &cell = hue_cells[x2 * hue_cols + d];
    if (cell == 0) {
        // x = r - (g + b) * 0.5 is exactly (2R - G - B) * 0.5, and g - b is
        // exact, so these are the very doubles gray_level computes.
        const double h = folded_hue((x2 - 510) * hue_x_weight, (d - 255) * hue_y_weight);
        cell = h < ramp_limit ? hue_ramp(h) : dark;
    }
    if (cell != dark)
        return cell;
    const unsigned char m = larger_byte(larger_byte(R, G), B);
    unsigned char &level = dark_levels[m];
    if (level == 0)
        level = dark_ramp(m);
    return level;
}

} // namespace

unsigned char larger_byte(unsigned char a, unsigned char b)
{
    return a > b ? a : b;
}

unsigned char gray_level(unsigned char R, unsigned char G, unsigned char B)
{
    const double r = R, g = G, b = B;
    const double h = folded_hue(r - (g + b) * hue_x_weight, (g - b) * hue_y_weight);
    if (near_white_box(R, G, B) && close_ratio(r, g) && close_ratio(r, b))
        return 255;
    if (h < ramp_limit)
        return hue_ramp(h);
    return dark_ramp(larger_byte(larger_byte(R, G), B));
}

void gray_pixels(unsigned char *bgr, std::size_t n)
{
    // Element maps repeat colours in runs along a row: reuse the last level.
    std::uint32_t last = UINT32_MAX;
    unsigned char level = 0;
    for (unsigned char *p = bgr, *end = bgr + 3 * n; p != end; p += 3) {
        const std::uint32_t colour = p[0] | p[1] << 8 | static_cast<std::uint32_t>(p[2]) << 16;
        if (colour != last) {
            level = fast_level(p[2], p[1], p[0]);
            last = colour;
        }
        p[0] = p[1] = p[2] = level;
    }
}
