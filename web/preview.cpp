// The page's pictures of a map and of its grey map, as the program itself
// reads them (the reader that the file's first bytes choose, src/codecs),
// in every browser: none has to decode a TIFF, nor the page to trust the
// browser's reading of a BMP or PNG.  Called by the page's preview Worker
// (worker.js) on an instance of the program whose main never runs, whose
// input is the file the Worker reads for it as it reads a map's for a run
// (src/platform/web.cpp).
//
// The picture is at most `side` pixels on its longer side, each of its
// pixels the mean of the map's pixels it covers, summed as the rows are
// read: what is held is a row of the map and a row of sums, whatever the
// map's size, besides the picture itself.
#include "codecs/map.h"

#include <emscripten/emscripten.h>

#include <cstddef>
#include <cstdint>

namespace {

codecs::bytes picture; // RGBA, a row after another, until the next call
std::uint32_t picture_width = 0, picture_height = 0;

// The picture's side of a map's side: n scaled by side / longest, rounded,
// at least 1; n itself where the map is no larger than that.
std::uint32_t scaled(std::uint32_t n, std::uint32_t longest, std::uint32_t side)
{
    if (longest <= side)
        return n;
    const std::uint64_t m = (std::uint64_t{n} * side + longest / 2) / longest;
    return m == 0 ? 1 : static_cast<std::uint32_t>(m);
}

// The picture of the input, or false where it could not be read (or no
// memory was there for it).
bool draw(std::uint32_t side)
{
    const sys::file in = sys::open_input("");
    if (in == sys::no_file || side == 0)
        return false;
    bool read_failed = false;
    const codecs::format format = codecs::input_format(in, read_failed);
    if (read_failed)
        return false;
    codecs::map_reader &reader = format == codecs::format::png    ? codecs::png_reader(in)
                                 : format == codecs::format::tiff ? codecs::grey_tiff_reader(in)
                                                                  : codecs::bmp_reader(in);
    codecs::map_info info;
    if (reader.start(info))
        return false;
    const std::uint32_t w = info.width, h = info.height, longest = w > h ? w : h;
    const std::uint32_t out_w = scaled(w, longest, side), out_h = scaled(h, longest, side);
    // (w at most max_side: a row of a few megabytes.)
    codecs::bytes row, sums;
    if (!row.allocate(3 * std::size_t{w}) || !sums.allocate(3 * sizeof(std::uint64_t) * out_w) ||
        !picture.allocate(4 * std::size_t{out_w} * out_h))
        return false;
    auto *sum = reinterpret_cast<std::uint64_t *>(sums.data());
    // The map's column i falls into the picture's column i × out_w / w, its
    // row r into row r × out_h / h (each of the picture's at least one of
    // the map's: out_w ≤ w, out_h ≤ h).
    std::uint32_t y = 0, rows_in = 0;
    for (std::uint32_t r = 0; r < h; ++r) {
        if (reader.row(row.data()))
            return false;
        std::uint32_t x = 0;
        std::uint64_t next_column = (std::uint64_t{w} + out_w - 1) / out_w; // the first map column of x + 1
        for (std::uint32_t i = 0; i < w; ++i) {
            if (i == next_column) {
                ++x;
                next_column = ((std::uint64_t{x} + 1) * w + out_w - 1) / out_w;
            }
            const unsigned char *p = row.data() + 3 * std::size_t{i};
            sum[3 * x] += p[2]; // (red, green, blue from blue, green, red)
            sum[3 * x + 1] += p[1];
            sum[3 * x + 2] += p[0];
        }
        ++rows_in;
        if (r + 1 < h && (std::uint64_t{r} + 1) * out_h / h == y)
            continue;
        // The picture's row y is whole: each pixel the mean, rounded, of
        // the map's columns that fall into its column, over rows_in rows.
        unsigned char *out = picture.data() + 4 * std::size_t{out_w} * y;
        std::uint64_t first = 0;
        for (std::uint32_t k = 0; k < out_w; ++k) {
            const std::uint64_t after = ((std::uint64_t{k} + 1) * w + out_w - 1) / out_w;
            const std::uint64_t count = (after - first) * rows_in;
            first = after;
            for (std::size_t c = 0; c < 3; ++c) {
                out[4 * k + c] = static_cast<unsigned char>((sum[3 * k + c] + count / 2) / count);
                sum[3 * k + c] = 0;
            }
            out[4 * k + 3] = 255;
        }
        ++y;
        rows_in = 0;
    }
    if (reader.end())
        return false;
    picture_width = out_w;
    picture_height = out_h;
    return true;
}

} // namespace

extern "C" {

// The picture of the input (Module.inputSize and Module.readInputAt, as
// for a run), at most `side` pixels on its longer side: its RGBA bytes,
// monovert_preview_width() × monovert_preview_height() pixels; null where
// the input is no map the program reads (or no memory was there).
EMSCRIPTEN_KEEPALIVE const unsigned char *monovert_preview(std::uint32_t side)
{
    const bool drawn = draw(side);
    codecs::end_run(); // (the reader and its library's structures freed)
    if (!drawn) {
        picture.allocate(0);
        picture_width = picture_height = 0;
        return nullptr;
    }
    return picture.data();
}

EMSCRIPTEN_KEEPALIVE std::uint32_t monovert_preview_width()
{
    return picture_width;
}

EMSCRIPTEN_KEEPALIVE std::uint32_t monovert_preview_height()
{
    return picture_height;
}

} // extern "C"
