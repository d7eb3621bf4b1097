// The per-pixel path against the tone function, pixel by pixel: any bytes,
// cut into calls of any lengths.  gray_pixels keeps state between calls (its
// memo, the choice of memo or tables, the AVX2 groups), so a fault that hangs
// on what came before shows here.
//
// Built by fuzz/run.sh with AFL++'s compiler and -fsanitize=fuzzer.
//
// Input: a byte n, then n bytes that give the calls' lengths in pixels (each
// times 4, so that calls of 64 pixels and more, where the path changes its
// mind, are common), then the pixels; what the lengths leave goes in a last call.
#include "pixels.h"
#include "tone.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t calls = std::min<std::size_t>(data[0], size - 1);
    const std::uint8_t *lengths = data + 1;
    const std::uint8_t *pixels = lengths + calls;
    const std::size_t count = static_cast<std::size_t>(data + size - pixels) / 3;

    std::vector<unsigned char> buf(pixels, pixels + 3 * count);
    std::size_t done = 0;
    for (std::size_t k = 0; k <= calls && done < count; ++k) {
        const std::size_t n = k < calls ? std::min<std::size_t>(4 * lengths[k], count - done)
                                        : count - done;
        // Each call gets a buffer of its own size, so that reading or
        // writing past its end is caught.
        std::vector<unsigned char> call(buf.begin() + static_cast<std::ptrdiff_t>(3 * done),
                                        buf.begin() + static_cast<std::ptrdiff_t>(3 * (done + n)));
        gray_pixels(call.data(), n);
        if (n > 0)
            std::memcpy(buf.data() + 3 * done, call.data(), call.size());
        done += n;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char want = gray_level(pixels[3 * i + 2], pixels[3 * i + 1], pixels[3 * i]);
        if (buf[3 * i] != want || buf[3 * i + 1] != want || buf[3 * i + 2] != want)
            std::abort();
    }
    return 0;
}
