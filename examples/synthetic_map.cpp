/*
 * Builds pixel arrays from a private pseudo-random stream. synthetic_map rewinds the stream,
 * scatters grain seeds, then gives each pixel the noisy level of its nearest seed, coloured
 * through scale. The other two maps start from a call to it: enlarged_map interpolates a smaller
 * one, and jpeg_like_map goes on drawing from the stream to disturb a full-size one. The stream's
 * position is shared state, so adding, removing or reordering draws changes the pixels that
 * follow, and two threads must not build maps at once.
 */
#include "synthetic_map.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// A small fixed generator, so that the map does not depend on the library;
// every map starts it afresh, so that the same arguments give the same map.
constexpr std::uint64_t seed = 0x9E3779B97F4A7C15u;
// Must not be 0: the shifts and exclusive-ors in next would then give 0 for ever. From any other
// value they never reach it.
std::uint64_t state = seed;

std::uint64_t next()
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

double uniform() // (0, 1)
{
    // The shift keeps the upper 53 bits, as many as a double holds exactly, and the divisor is 2
    // to the 53rd. The added half keeps the result above 0, so that normal can take its logarithm.
    return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0;
}

double normal()
{
    // The Box-Muller transform: two uniform draws make one value of mean 0 and deviation 1. The
    // sine half of the pair is not kept, so each call uses two draws.
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
}

// The colour scale, 256 steps between seven anchors.
void scale(int step, unsigned char rgb[3])
{
    static const int anchors[7][3] = {{0, 0, 0},     {0, 0, 255},   {0, 255, 255},  {0, 255, 0},
                                      {255, 255, 0}, {255, 0, 0},   {255, 255, 255}};
    const double t = step / 255.0 * 6.0;
    // Step 255 gives t = 6, which would start a segment past the last anchor. It is held at
    // segment 5 with f = 1, which is white. Step 100 gives t = 2.353, so segment 2, cyan to green,
    // 0.353 of the way: red 0, green 255, blue 165.
    const int i = t >= 6.0 ? 5 : static_cast<int>(t);
    const double f = t - i;
    for (int c = 0; c < 3; ++c)
        rgb[c] = static_cast<unsigned char>(
            std::lround(anchors[i][c] + (anchors[i + 1][c] - anchors[i][c]) * f));
}

} // namespace

std::vector<unsigned char> synthetic_map(int width, int height)
{
    state = seed;
    std::vector<unsigned char> pixels;
    pixels.reserve(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));

    // Grains: one seed, jittered, in each cell of a 40-pixel grid; a pixel
    // belongs to the nearest seed.  Most grains are matrix, a few are rich.
    const int cell = 40;
    // The grid begins one cell before the map, so pixels at the left and first rows have seeds on
    // both sides. Width 256 gives 256 / 40 + 2 = 8 columns.
    const int gx = width / cell + 2, gy = height / cell + 2;
    std::vector<double> sx(static_cast<std::size_t>(gx * gy)), sy(sx.size()), level(sx.size());
    for (std::size_t k = 0; k < sx.size(); ++k) {
        sx[k] = (static_cast<double>(k % static_cast<std::size_t>(gx)) + uniform()) * cell;
        sy[k] = (static_cast<double>(k / static_cast<std::size_t>(gx)) + uniform()) * cell;
        const double u = uniform();
        // Each branch draws once, so every seed uses four draws. About 60 % of the seeds get 0.15
        // to 0.25, 25 % get 0.45 to 0.6 and 15 % get 0.75 to 0.95.
        level[k] = u < 0.6 ? 0.15 + 0.1 * uniform() : u < 0.85 ? 0.45 + 0.15 * uniform()
                                                                : 0.75 + 0.2 * uniform();
    }

    const double peak_counts = 400.0; // counts of a pure element at the dwell time
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int ci = x / cell, cj = y / cell;
            double best = 1e300, c = 0.0;
            // Pixel x lies at x + 40 in the seeds' coordinates, in column ci + 1, so ci to ci + 2
            // are that cell and its neighbours. At the far edge the grid's end cuts the search
            // short: for width 256, pixel 255 has ci = 6 and looks at columns 6 and 7.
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
            // A level of 0.2 means 80 counts with a deviation of about 9, and 80 counts make step
            // 51.
            const double counts = mean + std::sqrt(mean) * normal();
            const long step = std::lround(counts / peak_counts * 255.0);
            unsigned char rgb[3];
            // The noise can pass either end of the scale: from a mean of 380, 410 counts make step
            // 261. Hence the clamp, as scale reads its table unchecked.
            scale(step < 0 ? 0 : step > 255 ? 255 : static_cast<int>(step), rgb);
            pixels.insert(pixels.end(), {rgb[2], rgb[1], rgb[0]});
        }
    }
    return pixels;
}


std::vector<unsigned char> enlarged_map(int width, int height, int factor)
{
    // Rounded up so that the small map covers the whole width: 10 pixels at factor 4 need 3.
    const int w0 = (width + factor - 1) / factor, h0 = (height + factor - 1) / factor;
    const std::vector<unsigned char> small = synthetic_map(w0, h0);
    auto at = [&](int x, int y, int c) {
        // Only the upper end is held here, for the neighbour at x0 + 1 or y0 + 1 past the last
        // pixel. The max with 0 below takes care of the lower end.
        x = x < w0 ? x : w0 - 1;
        y = y < h0 ? y : h0 - 1;
        return static_cast<double>(small[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(w0) +
                                              static_cast<std::size_t>(x)) +
                                         static_cast<std::size_t>(c)]);
    };
    std::vector<unsigned char> pixels;
    pixels.reserve(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        // Sample centres: pixel y of the large map sits at (y + 0.5) / factor - 0.5.
        const double sy = std::max(0.0, (y + 0.5) / factor - 0.5);
        const int y0 = static_cast<int>(sy);
        const double fy = sy - y0;
        for (int x = 0; x < width; ++x) {
            // At factor 4, pixel 0 falls at -0.375 and is moved to 0; pixel 5 falls at 0.875, so
            // it takes 1/8 of small pixel 0 and 7/8 of pixel 1.
            const double sx = std::max(0.0, (x + 0.5) / factor - 0.5);
            const int x0 = static_cast<int>(sx);
            const double fx = sx - x0;
            for (int c = 0; c < 3; ++c) {
                const double top = at(x0, y0, c) * (1 - fx) + at(x0 + 1, y0, c) * fx;
                const double bottom = at(x0, y0 + 1, c) * (1 - fx) + at(x0 + 1, y0 + 1, c) * fx;
                // The weights add up to 1, so the result stays between the four samples and needs
                // no clamp.
                pixels.push_back(static_cast<unsigned char>(std::lround(top * (1 - fy) + bottom * fy)));
            }
        }
    }
    return pixels;
}

std::vector<unsigned char> jpeg_like_map(int width, int height)
{
    // Has to come before the waves are drawn, because it rewinds the stream.
    std::vector<unsigned char> pixels = synthetic_map(width, height);
    // Rounded up, so a width of 20 has 3 blocks, the last of them partial.
    const int bx = (width + 7) / 8, by = (height + 7) / 8;
    // Per block and channel: a constant offset and one low-frequency cosine,
    // as a coarsely quantised block of a JPEG file comes back.
    struct wave {
        double offset, amplitude;
        int u, v;
    };
    std::vector<wave> waves(static_cast<std::size_t>(bx) * static_cast<std::size_t>(by) * 3);
    for (wave &w : waves)
        w = {uniform() * 5.0 - 2.5, uniform() * 3.0, static_cast<int>(next() % 3),
             static_cast<int>(next() % 3)};
    const double pi = 3.141592653589793;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const wave &w = waves[(static_cast<std::size_t>(y / 8) * static_cast<std::size_t>(bx) +
                                       static_cast<std::size_t>(x / 8)) * 3 + static_cast<std::size_t>(c)];
                // The offset is within 2.5, the wave within 3 and the last term is -1, 0 or 1, so
                // no channel moves by more than 6.5. With u and v both 0 the wave is flat and only
                // adds to the offset.
                const double d = w.offset + w.amplitude * std::cos(pi * (2 * (x % 8) + 1) * w.u / 16) *
                                                std::cos(pi * (2 * (y % 8) + 1) * w.v / 16) +
                                 static_cast<double>(next() % 3) - 1.0;
                unsigned char &p = pixels[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                               static_cast<std::size_t>(x)) + static_cast<std::size_t>(c)];
                const long v = std::lround(p + d);
                // Black and white samples are common in the scale, and without the clamp 255 + 3
                // would wrap to 2.
                p = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    return pixels;
}
