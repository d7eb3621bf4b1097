#include "synthetic_map.h"

#include <cmath>
#include <cstdint>

namespace {

// A small fixed generator, so that the map does not depend on the library.
std::uint64_t state = 0x9E3779B97F4A7C15u;

std::uint64_t next()
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

double uniform() // (0, 1)
{
    return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0;
}

double normal()
{
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
}

// The colour scale, 256 steps between seven anchors.
void scale(int step, unsigned char rgb[3])
{
    static const int anchors[7][3] = {{0, 0, 0},     {0, 0, 255},   {0, 255, 255},  {0, 255, 0},
                                      {255, 255, 0}, {255, 0, 0},   {255, 255, 255}};
    const double t = step / 255.0 * 6.0;
    const int i = t >= 6.0 ? 5 : static_cast<int>(t);
    const double f = t - i;
    for (int c = 0; c < 3; ++c)
        rgb[c] = static_cast<unsigned char>(
            std::lround(anchors[i][c] + (anchors[i + 1][c] - anchors[i][c]) * f));
}

} // namespace

std::vector<unsigned char> synthetic_map(int width, int height)
{
    std::vector<unsigned char> pixels;
    pixels.reserve(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));

    // Grains: one seed, jittered, in each cell of a 40-pixel grid; a pixel
    // belongs to the nearest seed.  Most grains are matrix, a few are rich.
    const int cell = 40;
    const int gx = width / cell + 2, gy = height / cell + 2;
    std::vector<double> sx(static_cast<std::size_t>(gx * gy)), sy(sx.size()), level(sx.size());
    for (std::size_t k = 0; k < sx.size(); ++k) {
        sx[k] = (static_cast<double>(k % static_cast<std::size_t>(gx)) + uniform()) * cell;
        sy[k] = (static_cast<double>(k / static_cast<std::size_t>(gx)) + uniform()) * cell;
        const double u = uniform();
        level[k] = u < 0.6 ? 0.15 + 0.1 * uniform() : u < 0.85 ? 0.45 + 0.15 * uniform()
                                                                : 0.75 + 0.2 * uniform();
    }

    const double peak_counts = 400.0; // counts of a pure element at the dwell time
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int ci = x / cell, cj = y / cell;
            double best = 1e300, c = 0.0;
            for (int j = cj; j <= cj + 2 && j < gy; ++j)
                for (int i = ci; i <= ci + 2 && i < gx; ++i) {
                    const std::size_t k = static_cast<std::size_t>(j * gx + i);
                    const double dx = sx[k] - x - cell, dy = sy[k] - y - cell;
                    if (dx * dx + dy * dy < best) {
                        best = dx * dx + dy * dy;
                        c = level[k];
                    }
                }
            // Counting statistics: about Poisson, sigma = sqrt(counts).
            const double mean = c * peak_counts;
            const double counts = mean + std::sqrt(mean) * normal();
            const long step = std::lround(counts / peak_counts * 255.0);
            unsigned char rgb[3];
            scale(step < 0 ? 0 : step > 255 ? 255 : static_cast<int>(step), rgb);
            pixels.insert(pixels.end(), {rgb[2], rgb[1], rgb[0]});
        }
    }
    return pixels;
}

