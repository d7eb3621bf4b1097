// TIFF maps through libtiff: 8-bit RGB or palette pixels, chunky or planar,
// in strips or tiles, uncompressed, LZW, Deflate or PackBits (the first image
// of the file); an 8-bit grey TIFF written, LZW-compressed.
//
// libtiff is loaded when a run first needs it (see map.h), or linked in.
// Nothing of libtiff's reaches standard error: its handlers are ours.
#include "map.h"

#include <tiffio.h>

#include <cmath>
#include <cstring>

namespace codecs {

namespace {

#define MONOVERT_TIFF_FUNCTIONS(X)                                                                       \
    X(TIFFSetErrorHandler) X(TIFFSetWarningHandler) X(TIFFClientOpen) X(TIFFClose) X(TIFFGetField)          \
    X(TIFFGetFieldDefaulted) X(TIFFSetField) X(TIFFIsTiled) X(TIFFReadScanline) X(TIFFReadEncodedStrip)     \
    X(TIFFReadTile) X(TIFFWriteScanline) X(TIFFComputeStrip) X(TIFFScanlineSize64) X(TIFFDefaultStripSize) \
    X(TIFFNumberOfStrips) X(TIFFNumberOfTiles) X(TIFFGetStrileOffset) X(TIFFGetStrileByteCount)          \
    X(TIFFStripSize64) X(TIFFTileSize64) X(TIFFCleanup) X(TIFFFlush)

struct library {
    MONOVERT_TIFF_FUNCTIONS(MONOVERT_FUNCTION_MEMBER)
};

void quiet(const char *, const char *, va_list) {}

// The library, loaded once; null where the system has none.
const library *tiff()
{
    static library lib;
    static int state = 0; // 0 not tried, 1 loaded, -1 not there
    if (state == 0) {
        state = -1;
        library &l = lib;
#ifdef MONOVERT_LINKED_CODECS
        MONOVERT_TIFF_FUNCTIONS(MONOVERT_LINK_FUNCTION)
#else
        void *so = sys::load_library(MONOVERT_LIBTIFF);
        if (so == nullptr)
            return nullptr;
        bool all = true;
        MONOVERT_TIFF_FUNCTIONS(MONOVERT_LOAD_FUNCTION)
        if (!all)
            return nullptr;
#endif
        lib.TIFFSetErrorHandler(quiet);
        lib.TIFFSetWarningHandler(quiet);
        state = 1;
    }
    return state == 1 ? &lib : nullptr;
}

// The file as libtiff sees it: read and written at a position of its own.
struct file_io {
    sys::file f;
    std::uint64_t pos = 0;
    bool read_failed = false, write_failed = false;
};

// A failed read is given to libtiff as one that found the file's end (no
// bytes), and remembered: libtiff takes the count of a failed read, -1, for
// a count of bytes read, and clears the byte before its buffer.
tmsize_t io_read(thandle_t h, void *buf, tmsize_t n)
{
    file_io &io = *static_cast<file_io *>(h);
    const std::ptrdiff_t r = sys::read_at(io.f, buf, static_cast<std::size_t>(n), io.pos);
    if (r < 0) {
        io.read_failed = true;
        return 0;
    }
    io.pos += static_cast<std::uint64_t>(r);
    return r;
}

tmsize_t io_write(thandle_t h, void *buf, tmsize_t n)
{
    file_io &io = *static_cast<file_io *>(h);
    if (io.write_failed || !sys::write_at(io.f, buf, static_cast<std::size_t>(n), io.pos)) {
        io.write_failed = true;
        return -1;
    }
    io.pos += static_cast<std::uint64_t>(n);
    return n;
}

toff_t io_size(thandle_t h)
{
    const std::int64_t n = sys::file_size(static_cast<file_io *>(h)->f);
    return n < 0 ? 0 : static_cast<toff_t>(n);
}

toff_t io_seek(thandle_t h, toff_t off, int whence)
{
    file_io &io = *static_cast<file_io *>(h);
    if (whence == SEEK_CUR)
        off += io.pos;
    else if (whence == SEEK_END)
        off += io_size(h);
    return io.pos = off;
}

int io_close(thandle_t)
{
    return 0;
}

int io_map(thandle_t, void **, toff_t *)
{
    return 0;
}

void io_unmap(thandle_t, void *, toff_t) {}

TIFF *open(const library &lib, file_io &io, const char *mode)
{
    return lib.TIFFClientOpen("map", mode, &io, io_read, io_write, io_seek, io_close, io_size, io_map, io_unmap);
}

// a × b × c, or max_held + 1 where that is beyond max_held (without
// overflowing on the way).
std::uint64_t held(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1)
{
    if (a > max_held || b > max_held || c > max_held || a * b > max_held || a * b * c > max_held)
        return a == 0 || b == 0 || c == 0 ? 0 : max_held + 1;
    return a * b * c;
}

// Pixels per metre from a TIFF resolution and its unit (2 inch, 3 cm).
std::uint32_t per_metre(float r, std::uint16_t unit)
{
    const double ppm = unit == RESUNIT_INCH ? r / 0.0254 : unit == RESUNIT_CENTIMETER ? r * 100.0 : 0.0;
    return ppm >= 1 && ppm < 4e9 ? static_cast<std::uint32_t>(std::lround(ppm)) : 0;
}

class tiff_in : public map_reader {
public:
    explicit tiff_in(sys::file f, bool grey_maps = false) : io{f}, grey_too(grey_maps) {}
    tiff_in(const tiff_in &) = delete;
    tiff_in &operator=(const tiff_in &) = delete;
    ~tiff_in()
    {
        if (tif != nullptr)
            lib->TIFFCleanup(tif);
    }

    outcome start(map_info &info) override
    {
        lib = tiff();
        if (lib == nullptr)
            return {exit_kind_not_read, TIFF_UNAVAILABLE};
        // The first image's directory must lie inside the file.
        unsigned char h[16];
        const std::ptrdiff_t got = sys::read_at(io.f, h, sizeof h, 0);
        if (got < 0)
            return {exit_ends_early, READ_FAILED};
        const bool big = h[0] == 'M';
        auto num = [&](int at, int n) {
            std::uint64_t v = 0;
            for (int i = 0; i < n; ++i)
                v |= std::uint64_t{h[at + (big ? n - 1 - i : i)]} << (8 * i);
            return v;
        };
        const bool bigtiff = num(2, 2) == 43;
        const std::uint64_t size = io_size(&io);
        const std::uint64_t directory = bigtiff ? num(8, 8) : num(4, 4);
        if (got < (bigtiff ? 16 : 8) || directory >= size)
            return {exit_ends_early, TIFF_OUTSIDE};
        // The Photometric the file states: libtiff reads a palette image
        // whose colour map is missing or of the wrong length as grey, or
        // as RGB where it has three samples.  And the values of the tags
        // read here must lie inside the file: libtiff passes over such a
        // tag (a colour map, the resolution) or fails on it as on damage.
        std::uint16_t stated = 0xffff;
        bool outside = false;
        if (!read_directory(directory, size, bigtiff, big, stated, outside))
            return {exit_ends_early, READ_FAILED};
        if (outside)
            return {exit_ends_early, TIFF_OUTSIDE};
        tif = open(*lib, io, "rm");
        if (tif == nullptr || io.read_failed)
            return io.read_failed ? outcome{exit_ends_early, READ_FAILED} : outcome{exit_damaged, DAMAGED_TIFF};

        std::uint32_t w = 0, l = 0;
        lib->TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        lib->TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l);
        std::uint16_t compression = 1, bits = 1, sample_format = 1, photometric = 0, samples = 1, planar = 1;
        lib->TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
        lib->TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        lib->TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
        lib->TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        lib->TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
        const bool photometric_given = lib->TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
        if (stated == PHOTOMETRIC_PALETTE && photometric != PHOTOMETRIC_PALETTE)
            return {exit_damaged, DAMAGED_TIFF};
        if (compression != COMPRESSION_NONE && compression != COMPRESSION_LZW &&
            compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE &&
            compression != COMPRESSION_PACKBITS)
            return {exit_kind_not_read, TIFF_COMPRESSION, compression};
        if (bits != 8 || sample_format != SAMPLEFORMAT_UINT)
            return {exit_kind_not_read, TIFF_SAMPLES, bits, sample_format};
        palette = photometric == PHOTOMETRIC_PALETTE && samples == 1;
        if (!photometric_given)
            return {exit_kind_not_read, TIFF_NO_PHOTOMETRIC, samples};
        grey = grey_too && photometric == PHOTOMETRIC_MINISBLACK && samples == 1;
        if (!palette && !grey && !(photometric == PHOTOMETRIC_RGB && samples >= 3))
            return {exit_kind_not_read, TIFF_COLOURS, photometric, samples};
        info.width = w;
        info.height = l;
        if (const outcome o = check_size(w, l))
            return o;
        float x = 0, y = 0;
        std::uint16_t unit = RESUNIT_INCH;
        lib->TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
        if (lib->TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && lib->TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y)) {
            info.x_ppm = per_metre(x, unit);
            info.y_ppm = per_metre(y, unit);
            if (info.x_ppm == 0 || info.y_ppm == 0)
                info.x_ppm = info.y_ppm = 0;
        }
        if (palette) {
            std::uint16_t *r, *g, *b;
            if (!lib->TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b))
                return {exit_damaged, DAMAGED_TIFF};
            // A colour map holds 16 bits a value, most writers v × 257 or
            // v × 256, a few old ones v itself: read as libtiff's own RGBA
            // reading does, the high byte, or the value where none is
            // above 255.
            bool eight = true;
            for (int i = 0; i < 256; ++i)
                eight = eight && r[i] < 256 && g[i] < 256 && b[i] < 256;
            const int shift = eight ? 0 : 8;
            for (int i = 0; i < 256; ++i) {
                colours[3 * i] = static_cast<unsigned char>(b[i] >> shift);
                colours[3 * i + 1] = static_cast<unsigned char>(g[i] >> shift);
                colours[3 * i + 2] = static_cast<unsigned char>(r[i] >> shift);
            }
        }
        width = w;
        rows = l;
        planes = planar == PLANARCONFIG_SEPARATE ? (palette || grey ? 1 : 3) : 1;
        stride = planar == PLANARCONFIG_SEPARATE ? 1 : samples;
        // Every strip or tile must lie inside the file; one that is read
        // must have a place and bytes (libtiff leaves those the file does
        // not list at offset 0 with no bytes).  libtiff holds a strip or
        // tile whole, as stored and as decoded: both within max_held.
        const bool tiled = lib->TIFFIsTiled(tif);
        const std::uint32_t units = tiled ? lib->TIFFNumberOfTiles(tif) : lib->TIFFNumberOfStrips(tif);
        const std::uint32_t read = planar == PLANARCONFIG_SEPARATE ? units / samples * planes : units;
        for (std::uint32_t i = 0; i < units; ++i) {
            const std::uint64_t at = lib->TIFFGetStrileOffset(tif, i), n = lib->TIFFGetStrileByteCount(tif, i);
            if (at > size || n > size - at)
                return {exit_ends_early, TIFF_OUTSIDE};
            if (i < read && (at == 0 || n == 0))
                return {exit_damaged, DAMAGED_TIFF};
            if (n > max_held)
                return {exit_size_refused, tiled ? HELD_TILE : HELD_STRIP, max_held >> 20};
        }
        const std::uint64_t unit_bytes = tiled ? lib->TIFFTileSize64(tif) : lib->TIFFStripSize64(tif);
        if (unit_bytes == 0)
            return {exit_damaged, DAMAGED_TIFF};
        if (unit_bytes > max_held)
            return {exit_size_refused, tiled ? HELD_TILE : HELD_STRIP, max_held >> 20};
        if (!tiled && planar != PLANARCONFIG_SEPARATE && compression != COMPRESSION_PACKBITS) {
            // Chunky strips: a row at a time.  (Not PackBits: some writers
            // let a run go on into the next row, which libtiff, decoding a
            // row, cuts off; a whole strip it decodes as it stands.)
            band_rows = 1;
            scanlines = true;
            const std::uint64_t line = lib->TIFFScanlineSize64(tif);
            if (line == 0 || line > max_held) // (a row of a strip that passed, so not reached)
                return {exit_size_refused, HELD_STRIP, max_held >> 20};
            if (!band.allocate(static_cast<std::size_t>(line)))
                return {exit_size_refused, SIZE_REFUSED, w, l};
            return {};
        }
        // Otherwise a band of rows, as tall as a strip or a tile, is held.
        if (tiled) {
            lib->TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_w);
            lib->TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_l);
            if (tile_w == 0 || tile_l == 0)
                return {exit_damaged, DAMAGED_TIFF};
            band_rows = tile_l;
            band_width = (std::uint64_t{w} + tile_w - 1) / tile_w * tile_w;
        } else {
            std::uint32_t per_strip = l;
            lib->TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &per_strip);
            band_rows = per_strip == 0 || per_strip > l ? l : per_strip;
            band_width = w;
        }
        const std::uint64_t plane_bytes = held(band_rows, band_width, stride);
        const std::uint64_t tile_bytes = tiled ? held(tile_w, tile_l, stride) : 0;
        if (plane_bytes > max_held || tile_bytes > max_held || plane_bytes * planes + tile_bytes > max_held)
            return {exit_size_refused, tiled ? HELD_TILE_ROW : planes > 1 ? HELD_PLANE_STRIPS : HELD_STRIP,
                    max_held >> 20};
        if (!band.allocate(static_cast<std::size_t>(plane_bytes * planes)) ||
            (tiled && !tile.allocate(std::size_t{tile_w} * tile_l * stride)))
            return {exit_size_refused, SIZE_REFUSED, w, l};
        return {};
    }

    outcome row(unsigned char *bgr) override
    {
        const std::uint32_t r = next++;
        const unsigned char *plane[3];
        const std::uint64_t plane_bytes = std::uint64_t{band_rows} * band_width * stride;
        if (scanlines) {
            if (lib->TIFFReadScanline(tif, band.data(), r, 0) < 0)
                return failure();
        } else if (r % band_rows == 0 && !read_band(r)) {
            return failure();
        }
        for (unsigned p = 0; p < planes; ++p)
            plane[p] = band.data() + p * plane_bytes + std::uint64_t{r % band_rows} * band_width * stride;
        for (std::size_t i = 0; i < width; ++i) {
            if (palette) {
                std::memcpy(bgr + 3 * i, colours + 3 * plane[0][i], 3);
            } else if (grey) {
                bgr[3 * i] = bgr[3 * i + 1] = bgr[3 * i + 2] = plane[0][i * stride];
            } else if (planes == 3) {
                bgr[3 * i] = plane[2][i];
                bgr[3 * i + 1] = plane[1][i];
                bgr[3 * i + 2] = plane[0][i];
            } else {
                const unsigned char *s = plane[0] + i * stride;
                bgr[3 * i] = s[2];
                bgr[3 * i + 1] = s[1];
                bgr[3 * i + 2] = s[0];
            }
        }
        return {};
    }

    outcome end() override
    {
        return io.read_failed ? outcome{exit_ends_early, READ_FAILED} : outcome{};
    }

private:
    // The first directory's Photometric as the file holds it (0xffff where
    // it has none), and whether a tag that this reader uses has its values
    // beyond the file's `size` bytes; false where reading the directory
    // failed.
    bool read_directory(std::uint64_t at, std::uint64_t size, bool bigtiff, bool big, std::uint16_t &value,
                        bool &outside)
    {
        const unsigned count_bytes = bigtiff ? 8 : 2, entry = bigtiff ? 20 : 12;
        unsigned char n[8];
        if (sys::read_at(io.f, n, count_bytes, at) != static_cast<std::ptrdiff_t>(count_bytes))
            return false;
        auto num = [&](const unsigned char *p, int k) {
            std::uint64_t v = 0;
            for (int i = 0; i < k; ++i)
                v |= std::uint64_t{p[big ? k - 1 - i : i]} << (8 * i);
            return v;
        };
        // libtiff reads a directory of at most 4096 entries.
        std::uint64_t entries = num(n, static_cast<int>(count_bytes));
        if (entries > 4096)
            entries = 4096;
        bytes d;
        const std::size_t length = static_cast<std::size_t>(entries) * entry;
        if (!d.allocate(length))
            return false;
        const std::ptrdiff_t got = sys::read_at(io.f, d.data(), length, at + count_bytes);
        if (got < 0)
            return false;
        const unsigned field = bigtiff ? 8 : 4; // the bytes of a value held in the entry itself
        bool photometric_seen = false;
        for (std::size_t e = 0; (e + 1) * entry <= static_cast<std::size_t>(got); ++e) {
            const unsigned char *p = d.data() + e * entry;
            const std::uint64_t tag = num(p, 2), type = num(p + 2, 2);
            const std::uint64_t count = num(p + 4, static_cast<int>(field));
            if (!photometric_seen && tag == TIFFTAG_PHOTOMETRIC && (type == TIFF_SHORT || type == TIFF_LONG)) {
                const std::uint64_t v = num(p + 4 + field, type == TIFF_SHORT ? 2 : 4);
                value = v > 0xffff ? 0xfffe : static_cast<std::uint16_t>(v);
                photometric_seen = true;
            }
            const bool used = tag == TIFFTAG_BITSPERSAMPLE || tag == TIFFTAG_STRIPOFFSETS ||
                              tag == TIFFTAG_STRIPBYTECOUNTS || tag == TIFFTAG_XRESOLUTION ||
                              tag == TIFFTAG_YRESOLUTION || tag == TIFFTAG_COLORMAP || tag == TIFFTAG_TILEOFFSETS ||
                              tag == TIFFTAG_TILEBYTECOUNTS || tag == TIFFTAG_SAMPLEFORMAT;
            // The size of a value of each type (1 BYTE to 18 IFD8); 0 for a
            // type libtiff does not know, whose tag it passes over.
            static const unsigned char type_bytes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
            const std::uint64_t unit = type < 19 ? type_bytes[type] : 0;
            if (!used || unit == 0 || count > size) // (a count beyond the file's bytes is outside it)
                outside = outside || (used && unit != 0);
            else if (count * unit > field) {
                const std::uint64_t from = num(p + 4 + field, static_cast<int>(field));
                outside = outside || from > size || count * unit > size - from;
            }
        }
        return true;
    }

    // Reads the strips or the row of tiles that start at row `top`.
    bool read_band(std::uint32_t top)
    {
        const std::uint64_t plane_bytes = std::uint64_t{band_rows} * band_width * stride;
        for (unsigned p = 0; p < planes; ++p) {
            unsigned char *dest = band.data() + p * plane_bytes;
            if (tile_w == 0) {
                const std::uint32_t strip = lib->TIFFComputeStrip(tif, top, static_cast<std::uint16_t>(p));
                if (lib->TIFFReadEncodedStrip(tif, strip, dest, static_cast<tmsize_t>(plane_bytes)) < 0)
                    return false;
                continue;
            }
            for (std::uint32_t x = 0; x < width; x += tile_w) {
                if (lib->TIFFReadTile(tif, tile.data(), x, top, 0, static_cast<std::uint16_t>(p)) < 0)
                    return false;
                for (std::uint32_t y = 0; y < tile_l; ++y)
                    std::memcpy(dest + (std::uint64_t{y} * band_width + x) * stride,
                                tile.data() + std::uint64_t{y} * tile_w * stride, std::size_t{tile_w} * stride);
            }
        }
        return true;
    }

    outcome failure() const
    {
        return io.read_failed ? outcome{exit_ends_early, READ_FAILED} : outcome{exit_damaged, DAMAGED_TIFF};
    }

    file_io io;
    const library *lib = nullptr;
    TIFF *tif = nullptr;
    bool palette = false, scanlines = false;
    bool grey_too = false, grey = false; // (grey pixels read: grey_tiff_reader's)
    unsigned planes = 1, stride = 1;
    std::uint32_t width = 0, rows = 0, next = 0, band_rows = 1, tile_w = 0, tile_l = 0;
    std::uint64_t band_width = 0;
    bytes band, tile;
    unsigned char colours[3 * 256] = {};
};

// Grey, 8 bits, LZW-compressed (the compression that TIFF readers have
// read longest), in strips of about 8 KiB, with the map's resolution where
// known (in pixels per centimetre).
class tiff_out : public map_writer {
public:
    explicit tiff_out(sys::file f) : io{f} {}
    tiff_out(const tiff_out &) = delete;
    tiff_out &operator=(const tiff_out &) = delete;
    // Freed, not closed, and nothing more written: libtiff's cleanup
    // flushes what it holds and the directory, into a run that has ended
    // (its output closed, the number perhaps another file's by now, or in a
    // process forked meanwhile the parent's file): every write fails first.
    ~tiff_out()
    {
        io.write_failed = true;
        if (tif != nullptr)
            lib->TIFFCleanup(tif);
    }

    outcome ready() override
    {
        lib = tiff();
        return lib != nullptr ? outcome{} : outcome{exit_kind_not_read, TIFF_UNAVAILABLE};
    }

    bool start(const map_info &info) override
    {
        if (lib == nullptr || (tif = open(*lib, io, "w")) == nullptr)
            return false;
        lib->TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, info.width);
        lib->TIFFSetField(tif, TIFFTAG_IMAGELENGTH, info.height);
        lib->TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        lib->TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        lib->TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        lib->TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        lib->TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        lib->TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, lib->TIFFDefaultStripSize(tif, 0));
        if (info.x_ppm > 0 && info.y_ppm > 0) {
            lib->TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
            lib->TIFFSetField(tif, TIFFTAG_XRESOLUTION, info.x_ppm / 100.0);
            lib->TIFFSetField(tif, TIFFTAG_YRESOLUTION, info.y_ppm / 100.0);
        }
        return !io.write_failed;
    }

    bool row(const unsigned char *grey) override
    {
        return lib->TIFFWriteScanline(tif, const_cast<unsigned char *>(grey), next++, 0) >= 0 && !io.write_failed;
    }

    // The last strip and the directory written, or the run fails: libtiff
    // may fail here without a write failing (memory for the directory).
    bool finish() override
    {
        const bool flushed = lib->TIFFFlush(tif) == 1 && !io.write_failed;
        io.write_failed = io.write_failed || !flushed; // nothing more written after a failure
        lib->TIFFClose(tif);
        tif = nullptr;
        return flushed;
    }

private:
    file_io io;
    const library *lib = nullptr;
    TIFF *tif = nullptr;
    std::uint32_t next = 0;
};

} // namespace

map_reader &tiff_reader(sys::file in)
{
    return made_once<tiff_in>(in);
}

map_reader &grey_tiff_reader(sys::file in)
{
    return made_once<tiff_in>(in, true);
}

map_writer &tiff_writer(sys::file out)
{
    return made_once<tiff_out>(out);
}

} // namespace codecs
