// Nanoseconds per pixel of the per-pixel path, as the program uses it: the
// rows of a large image converted in place, one call a row.  Between runs the
// image is restored untimed; the tables and memo carry over, as they do from
// row to row in the program.
//
//   build/bench/pixels_bench
#include "pixels.h"
#include "tone.h"
#include "synthetic_map.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

void convert_rows(benchmark::State &state, const std::vector<unsigned char> &source, std::size_t width)
{
    std::vector<unsigned char> work(source.size());
    const std::size_t row = 3 * width;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), source.data(), source.size());
        state.ResumeTiming();
        for (std::size_t at = 0; at < work.size(); at += row)
            gray_pixels(work.data() + at, width);
        benchmark::DoNotOptimize(work.data());
    }
    // Seconds per pixel: shown as, say, "1.2n" for 1.2 ns.
    state.counters["per_pixel"] = benchmark::Counter(
        static_cast<double>(source.size() / 3),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A synthetic element map of 2048 x 2048 pixels: a few hundred colours with
// counting noise, and large enough that no pattern repeats to help the
// processor's branch prediction (a small map converted over and over does).
void epma_map(benchmark::State &state)
{
    convert_rows(state, synthetic_map(2048, 2048), 2048);
}
BENCHMARK(epma_map)->Unit(benchmark::kMillisecond);

// The map enlarged 4 times by bilinear interpolation: tens of thousands of
// colours, each a few times.
void enlarged(benchmark::State &state)
{
    convert_rows(state, enlarged_map(2048, 2048, 4), 2048);
}
BENCHMARK(enlarged)->Unit(benchmark::kMillisecond);

// The map as a round trip through JPEG leaves it: blockwise noise of a few
// levels, still more colours.
void jpeg_like(benchmark::State &state)
{
    convert_rows(state, jpeg_like_map(2048, 2048), 2048);
}
BENCHMARK(jpeg_like)->Unit(benchmark::kMillisecond);

// Every colour once, 16,777,216 pixels: no colour repeats.
void all_colours(benchmark::State &state)
{
    std::vector<unsigned char> px(3u << 24);
    for (std::size_t c = 0; c < (1u << 24); ++c) {
        px[3 * c] = static_cast<unsigned char>(c);
        px[3 * c + 1] = static_cast<unsigned char>(c >> 8);
        px[3 * c + 2] = static_cast<unsigned char>(c >> 16);
    }
    convert_rows(state, px, 4096);
}
BENCHMARK(all_colours)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
