// Nanoseconds per pixel of the per-pixel path, as the program uses it: a
// block of file bytes copied into the buffer, then converted there in place.
//
//   build/bench/pixels_bench
#include "gray.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

void convert_blocks(benchmark::State &state, const std::vector<unsigned char> &source)
{
    std::vector<unsigned char> work(source.size());
    const std::size_t pixels = source.size() / 3;
    for (auto _ : state) {
        std::memcpy(work.data(), source.data(), source.size());
        gray_pixels(work.data(), pixels);
        benchmark::DoNotOptimize(work.data());
    }
    // Seconds per pixel: shown as, say, "1.2n" for 1.2 ns.
    state.counters["per_pixel"] = benchmark::Counter(
        static_cast<double>(pixels),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The bundled 256 x 256 sample map: a few hundred colours with counting noise.
void epma_map(benchmark::State &state)
{
    std::ifstream f(MONOVERT_SAMPLE_MAP, std::ios::binary);
    std::vector<unsigned char> file{std::istreambuf_iterator<char>(f), {}};
    if (file.size() < 54 + 3) {
        state.SkipWithError("cannot read the sample map");
        return;
    }
    file.erase(file.begin(), file.begin() + 54); // rows of 768 bytes, no padding
    convert_blocks(state, file);
}
BENCHMARK(epma_map);

// Every colour once, 16,777,216 pixels: no colour repeats.
void all_colours(benchmark::State &state)
{
    std::vector<unsigned char> px(3u << 24);
    for (std::size_t c = 0; c < (1u << 24); ++c) {
        px[3 * c] = static_cast<unsigned char>(c);
        px[3 * c + 1] = static_cast<unsigned char>(c >> 8);
        px[3 * c + 2] = static_cast<unsigned char>(c >> 16);
    }
    convert_blocks(state, px);
}
BENCHMARK(all_colours)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
