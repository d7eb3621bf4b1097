// Writes a synthetic EPMA element map (see synthetic_map.h) as a 24-bit BMP.
// The same arguments give the same file.
//
//   make_map WIDTH HEIGHT OUT.bmp              (examples/epma-map.bmp is 256 256)
//   make_map --enlarged WIDTH HEIGHT OUT.bmp   a quarter-size map enlarged 4 times
//   make_map --jpeg-like WIDTH HEIGHT OUT.bmp  as a round trip through JPEG leaves it
//   make_map --all-colours OUT.bmp             4096 x 4096, each of the 2^24 colours once
#include "synthetic_map.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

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

void write_map(std::FILE *f, int width, int height, const std::vector<unsigned char> &pixels)
{
    write_header(f, width, height);
    const std::size_t row = 3 * static_cast<std::size_t>(width);
    const unsigned char padding[3] = {};
    for (std::size_t at = 0; at < pixels.size(); at += row) {
        std::fwrite(pixels.data() + at, 1, row, f);
        std::fwrite(padding, 1, (4 - row % 4) % 4, f);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *kind = argc > 1 && argv[1][0] == '-' && argv[1][1] == '-' ? argv[1] : "";
    const bool all = std::strcmp(kind, "--all-colours") == 0;
    const bool known = !*kind || all || std::strcmp(kind, "--enlarged") == 0 ||
                       std::strcmp(kind, "--jpeg-like") == 0;
    const int sizes = *kind ? 2 : 1; // where WIDTH is
    if (!known || argc != (all ? 3 : sizes + 3)) {
        std::fprintf(stderr, "usage: make_map [--enlarged | --jpeg-like] WIDTH HEIGHT OUT.bmp\n"
                             "       make_map --all-colours OUT.bmp\n");
        return 2;
    }
    const int width = all ? 4096 : std::atoi(argv[sizes]);
    const int height = all ? 4096 : std::atoi(argv[sizes + 1]);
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
    else if (std::strcmp(kind, "--enlarged") == 0)
        write_map(f, width, height, enlarged_map(width, height, 4));
    else if (std::strcmp(kind, "--jpeg-like") == 0)
        write_map(f, width, height, jpeg_like_map(width, height));
    else
        write_map(f, width, height, synthetic_map(width, height));
    if (std::fclose(f) != 0) {
        std::perror(path);
        return 1;
    }
    return 0;
}
