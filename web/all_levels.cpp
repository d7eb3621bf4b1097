// Writes the grey level of every colour, 0x000000 to 0xFFFFFF in that order,
// twice: from the tone function, then from the per-pixel path (all colours
// in file order, in calls of 4096 pixels, as a map is converted): 32 MiB.
// Built for the build machine and for WebAssembly, whose maths library is
// not glibc's: the two files must be equal.
//
//   all_levels OUT
#include "pixels.h"
#include "tone.h"

#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: all_levels OUT\n", stderr);
        return 2;
    }
    constexpr std::size_t colours = std::size_t{1} << 24;
    std::vector<unsigned char> levels(2 * colours), pixels(3 * colours);
    for (std::size_t c = 0; c < colours; ++c) {
        const auto R = static_cast<unsigned char>(c >> 16), G = static_cast<unsigned char>(c >> 8),
                   B = static_cast<unsigned char>(c);
        levels[c] = gray_level(R, G, B);
        pixels[3 * c] = B;
        pixels[3 * c + 1] = G;
        pixels[3 * c + 2] = R;
    }
    for (std::size_t at = 0; at < colours; at += 4096)
        gray_pixels(pixels.data() + 3 * at, 4096);
    for (std::size_t c = 0; c < colours; ++c)
        levels[colours + c] = pixels[3 * c];
    std::FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr || std::fwrite(levels.data(), 1, levels.size(), out) != levels.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
