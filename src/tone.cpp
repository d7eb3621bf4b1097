/*
 * Turns one pixel into its grey level by three rules. gray_level finds the hue angle, lets
 * near-white answer 255, then sends angles below 1.745 to the falling ramp and the others to the
 * square-root curve. No state is kept between calls.
 */
#include "tone.h"

#include <cmath>

namespace tone {

bool close_ratio(double r, double c)
{
    double p = r / c;
    if (p < 1.0)
        p = 1.0 / p;
    return p < ratio_limit;
}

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

} // namespace tone

unsigned char larger_byte(unsigned char a, unsigned char b)
{
    return a > b ? a : b;
}

unsigned char gray_level(unsigned char R, unsigned char G, unsigned char B)
{
    using namespace tone;
    const double r = R, g = G, b = B;
    // The angle is worked out first, whatever the near-white rule then says.
    const double h = folded_hue(r - (g + b) * hue_x_weight, (g - b) * hue_y_weight);
    // The box test must come first: it puts g above 150 and b above 100, so close_ratio has no
    // zero to divide by.
    if (near_white_box(R, G, B) && close_ratio(r, g) && close_ratio(r, b))
        return 255;
    if (h < ramp_limit)
        return hue_ramp(h);
    return dark_ramp(larger_byte(larger_byte(R, G), B));
}
