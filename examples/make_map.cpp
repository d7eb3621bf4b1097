// Writes a synthetic EPMA element map: grains of differing concentration with
// counting noise, in the usual false-colour scale black - blue - cyan - green -
// yellow - red - white, as a 24-bit BMP.  The same arguments give the same file.
//
//   make_map WIDTH HEIGHT OUT.bmp      (examples/epma-map.bmp is 256 256)
//   make_map --all-colours OUT.bmp     4096 x 4096, each of the 2^24 colours once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

void put32(std::FILE *f, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        std::fputc(static_cast<int>(v >> (8 * i) & 255), f);
}

void put16(std::FILE *f, unsigned v)
{
    std::fputc(static_cast<int>(v & 255), f);
    std::fputc(static_cast<int>(v >> 8 & 255), f);
}

void write_header(std::FILE *f, int width, int height)
{
    const std::uint32_t row = (3u * static_cast<std::uint32_t>(width) + 3u) & ~3u;
    const std::uint32_t data = row * static_cast<std::uint32_t>(height);
    std::fputs("BM", f);
    put32(f, 54 + data); // file size
    put32(f, 0);         // reserved
    put32(f, 54);        // where the rows start
    put32(f, 40);        // information header size
    put32(f, static_cast<std::uint32_t>(width));
    put32(f, static_cast<std::uint32_t>(height));
    put16(f, 1);  // planes
    put16(f, 24); // bits per pixel
    put32(f, 0);  // no compression
    put32(f, data);
    put32(f, 2835); // 72 dpi
    put32(f, 2835);
    put32(f, 0);
    put32(f, 0);
}

void put_pixel(std::FILE *f, const unsigned char rgb[3])
{
    std::fputc(rgb[2], f);
    std::fputc(rgb[1], f);
    std::fputc(rgb[0], f);
}

void write_all_colours(std::FILE *f)
{
    write_header(f, 4096, 4096);
    for (std::uint32_t c = 0; c < (1u << 24); ++c) {
        const unsigned char rgb[3] = {static_cast<unsigned char>(c >> 16),
                                      static_cast<unsigned char>(c >> 8),
                                      static_cast<unsigned char>(c)};
        put_pixel(f, rgb);
    }
}

void write_map(std::FILE *f, int width, int height)
{
    write_header(f, width, height);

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
            put_pixel(f, rgb);
        }
        for (int p = 3 * width; p % 4 != 0; ++p)
            std::fputc(0, f);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const bool all = argc == 3 && std::strcmp(argv[1], "--all-colours") == 0;
    if (argc != 4 && !all) {
        std::fprintf(stderr, "usage: make_map WIDTH HEIGHT OUT.bmp\n"
                             "       make_map --all-colours OUT.bmp\n");
        return 2;
    }
    const int width = all ? 4096 : std::atoi(argv[1]), height = all ? 4096 : std::atoi(argv[2]);
    if (width < 1 || height < 1 || width > 65535 || height > 65535) {
        std::fprintf(stderr, "make_map: sizes from 1 to 65535\n");
        return 2;
    }
    const char *path = argv[argc - 1];
    std::FILE *f = std::fopen(path, "wb");
    if (!f) {
        std::perror(path);
        return 1;
    }
    if (all)
        write_all_colours(f);
    else
        write_map(f, width, height);
    if (std::fclose(f) != 0) {
        std::perror(path);
        return 1;
    }
    return 0;
}
