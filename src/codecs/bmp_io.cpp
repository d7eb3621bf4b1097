// A 24-bit BMP as a map: read (into a PNG or TIFF) and written (from one).
// Rows are read and written at their places in the file, so that the
// bottom-up order of a BMP and the top-down order of the others meet in
// the memory of one row.
#include "map.h"


namespace codecs {

namespace {

std::uint32_t le32(const unsigned char *p)
{
    return p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void put_le32(unsigned char *p, std::uint64_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

class bmp_in : public map_reader {
public:
    explicit bmp_in(sys::file f) : in(f) {}

    // The header's checks and fields as the bitmap stream reads them.
    outcome start(map_info &info) override
    {
        unsigned char h[header::size];
        const std::ptrdiff_t got = sys::read_at(in, h, sizeof h, 0);
        if (got < 0)
            return {exit_ends_early, READ_FAILED};
        if (got < header::size || h[header::signature] != 'B' || h[header::signature + 1] != 'M')
            return {exit_not_bmp, NOT_BMP};
        if ((h[header::bit_count] | h[header::bit_count + 1] << 8) != 24)
            return {exit_not_24bit, NOT_24BIT_1};
        const std::uint32_t height = le32(h + header::height);
        top_down = height >> 31;
        info.width = le32(h + header::width);
        info.height = top_down ? 0 - height : height;
        // biXPelsPerMeter and biYPelsPerMeter, where positive.
        const std::uint32_t x = le32(h + 38), y = le32(h + 42);
        info.x_ppm = x >> 31 ? 0 : x;
        info.y_ppm = y >> 31 ? 0 : y;
        if (const outcome o = check_size(info.width, info.height))
            return o;
        const std::uint32_t offset = le32(h + header::pixel_offset);
        first = offset > header::size ? offset : header::size;
        row_bytes = row_length(info.width);
        width = info.width;
        rows = info.height;
        return {};
    }

    outcome row(unsigned char *bgr) override
    {
        const std::uint64_t r = top_down ? next : rows - 1 - next;
        ++next;
        const std::size_t n = 3 * std::size_t{width};
        const std::ptrdiff_t got = sys::read_at(in, bgr, n, first + r * row_bytes);
        if (got < 0)
            return {exit_ends_early, READ_FAILED};
        if (static_cast<std::size_t>(got) < n)
            return {exit_ends_early, ENDS_EARLY};
        return {};
    }

private:
    sys::file in;
    bool top_down = false;
    std::uint32_t width = 0, rows = 0, next = 0;
    std::uint64_t first = 0, row_bytes = 0;
};

// Top-down (a negative height), rows in the order the map gives them, so
// that the file grows row by row: a run that stops leaves the header and
// the rows converted, as a BMP map's run does, never a file of the whole
// size with rows never read in it (a small PNG may claim gigapixels).  A
// standard 54-byte header, no colour table.
class bmp_out : public map_writer {
public:
    explicit bmp_out(sys::file f) : out(f) {}

    bool start(const map_info &info) override
    {
        width = info.width;
        rows = info.height;
        row_bytes = row_length(width);
        if (!line.allocate(static_cast<std::size_t>(row_bytes))) // (a few megabytes: max_side)
            return false;
        const std::uint64_t image = row_bytes * rows;
        const bool fits = header::size + image <= 0xffffffffu;
        unsigned char h[header::size] = {'B', 'M'};
        put_le32(h + 2, fits ? header::size + image : 0);
        put_le32(h + header::pixel_offset, header::size);
        put_le32(h + 14, 40);
        put_le32(h + header::width, width);
        put_le32(h + header::height, 0u - rows); // top-down
        h[26] = 1;  // planes
        h[header::bit_count] = 24;
        put_le32(h + 34, fits ? image : 0);
        put_le32(h + 38, info.x_ppm);
        put_le32(h + 42, info.y_ppm);
        return sys::write_at(out, h, sizeof h, 0);
    }

    bool row(const unsigned char *grey) override
    {
        unsigned char *p = line.data();
        for (std::size_t i = 0; i < width; ++i)
            p[3 * i] = p[3 * i + 1] = p[3 * i + 2] = grey[i];
        return sys::write_at(out, line.data(), line.size(), header::size + next++ * row_bytes);
    }

    bool finish() override { return true; }

private:
    sys::file out;
    std::uint32_t width = 0, rows = 0, next = 0;
    std::uint64_t row_bytes = 0;
    bytes line;
};

} // namespace

map_reader &bmp_reader(sys::file in)
{
    return made_once<bmp_in>(in);
}

map_writer &bmp_writer(sys::file out)
{
    return made_once<bmp_out>(out);
}

} // namespace codecs
