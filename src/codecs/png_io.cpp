// PNG maps through libpng: every colour type and bit depth read (palette,
// grey, grey with alpha, RGB, RGBA; 1 to 16 bits; interlaced), an 8-bit
// grey PNG written.  libpng reports its errors by a long jump back to the
// call that set it (setjmp); the functions that set one hold nothing that
// needs destroying.  Nothing of libpng's reaches standard error: its errors
// and warnings come to handlers of ours.
#include "map.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace codecs {

namespace {

#define MONOVERT_PNG_FUNCTIONS(X) X(png_create_info_struct) X(png_create_read_struct) X(png_create_write_struct) X(png_error) X(png_get_bit_depth) X(png_get_channels) X(png_get_image_height) X(png_get_image_width) X(png_get_interlace_type) X(png_get_io_ptr) X(png_get_rowbytes) X(png_read_end) X(png_read_image) X(png_read_info) X(png_read_row) X(png_read_update_info) X(png_set_expand) X(png_set_interlace_handling) X(png_set_read_fn) X(png_set_user_limits) X(png_set_write_fn) X(png_write_end) X(png_write_info) X(png_write_row) X(png_longjmp) X(png_set_IHDR) X(png_set_pHYs) X(png_get_pHYs) X(png_set_longjmp_fn) X(png_destroy_read_struct) X(png_destroy_write_struct) X(png_set_keep_unknown_chunks) X(png_get_color_type) X(png_get_PLTE) X(png_set_packing) X(png_set_filter) X(png_set_compression_level) X(png_set_compression_strategy)

struct library {
    MONOVERT_PNG_FUNCTIONS(MONOVERT_FUNCTION_MEMBER)
};

// libpng, loaded by the first run that needs it (see map.h), or linked in;
// null where the system has none.
const library *lib = nullptr;

bool load()
{
    static library loaded;
    static int state = 0; // 0 not tried, 1 loaded, -1 not there
    if (state == 0) {
        state = -1;
        library &l = loaded;
#ifdef MONOVERT_LINKED_CODECS
        MONOVERT_PNG_FUNCTIONS(MONOVERT_LINK_FUNCTION)
        const bool all = true;
#else
        void *so = sys::load_library(MONOVERT_LIBPNG);
        bool all = so != nullptr;
        if (all) {
            MONOVERT_PNG_FUNCTIONS(MONOVERT_LOAD_FUNCTION)
        }
#endif
        if (all) {
            state = 1;
            lib = &loaded;
        }
    }
    return state == 1;
}

[[noreturn]] void on_error(png_structp png, png_const_charp)
{
    lib->png_longjmp(png, 1);
    std::abort(); // png_longjmp does not return
}

void on_warning(png_structp, png_const_charp) {}

// 16 bits to 8 by rounding to the nearest: v × 255 / 65535 (v / 257), which
// never falls half-way.
inline unsigned char to_8_bits(unsigned v)
{
    return static_cast<unsigned char>((v * 255 + 32767) / 65535);
}

class png_in : public map_reader {
public:
    explicit png_in(sys::file f) : in(f) {}
    png_in(const png_in &) = delete;
    png_in &operator=(const png_in &) = delete;
    ~png_in()
    {
        if (png != nullptr)
            lib->png_destroy_read_struct(&png, &info_ptr, nullptr);
    }

    outcome start(map_info &info) override
    {
        if (!load())
            return {exit_kind_not_read, PNG_UNAVAILABLE};
        png = lib->png_create_read_struct(PNG_LIBPNG_VER_STRING, this, on_error, on_warning);
        if (png != nullptr)
            info_ptr = lib->png_create_info_struct(png);
        if (info_ptr == nullptr)
            return {exit_size_refused, SIZE_REFUSED};
        if (setjmp((*lib->png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))))
            return failure();
        lib->png_set_read_fn(png, this, on_read);
        // The program's own limits apply, after the header is read.
        lib->png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        // Of the chunks beside the image only pHYs is read; the others
        // (text, colour profiles, ...) are passed over unread.  libpng
        // would take each whole, in a buffer of the length it states,
        // zeroed first: 2 GB for a short file whose chunk claims it.
        static const png_byte resolution[] = {'p', 'H', 'Y', 's', 0};
        lib->png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
        lib->png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, resolution, 1);
        lib->png_read_info(png, info_ptr);
        info.width = lib->png_get_image_width(png, info_ptr);
        info.height = lib->png_get_image_height(png, info_ptr);
        if (const outcome o = check_size(info.width, info.height))
            return o;
        png_uint_32 x, y;
        int unit;
        if (lib->png_get_pHYs(png, info_ptr, &x, &y, &unit) && unit == PNG_RESOLUTION_METER && x > 0 && y > 0) {
            info.x_ppm = x;
            info.y_ppm = y;
        }
        // A palette's indexes a byte each, looked up here: an index past the
        // palette is damage (libpng would draw it black, other readers
        // otherwise).  Grey of 1, 2 or 4 bits to 8 (scaled to 0..255), a
        // transparent colour to an alpha channel (ignored here); 16 bits
        // stay 16, for the program's own rounding to 8.
        indexed = lib->png_get_color_type(png, info_ptr) == PNG_COLOR_TYPE_PALETTE;
        if (indexed) {
            png_colorp colours = nullptr;
            int count = 0;
            if (!lib->png_get_PLTE(png, info_ptr, &colours, &count) || count <= 0 || count > 256)
                return {exit_damaged, DAMAGED_PNG};
            for (int k = 0; k < count; ++k) {
                palette[3 * k] = colours[k].blue;
                palette[3 * k + 1] = colours[k].green;
                palette[3 * k + 2] = colours[k].red;
            }
            colour_count = static_cast<unsigned>(count);
            lib->png_set_packing(png);
        } else {
            lib->png_set_expand(png);
        }
        interlaced = lib->png_get_interlace_type(png, info_ptr) != PNG_INTERLACE_NONE;
        if (interlaced)
            lib->png_set_interlace_handling(png);
        lib->png_read_update_info(png, info_ptr);
        channels = lib->png_get_channels(png, info_ptr);
        wide = lib->png_get_bit_depth(png, info_ptr) == 16;
        width = info.width;
        rows = info.height;
        const std::size_t row_bytes = lib->png_get_rowbytes(png, info_ptr);
        if (interlaced) {
            // The passes spread every row over the whole file: the image is
            // held, within the program's limit.
            if (std::uint64_t{row_bytes} * rows > max_held)
                return {exit_size_refused, HELD_INTERLACED, max_held >> 20};
            if (!whole.allocate(row_bytes * rows) || !pointers.allocate(rows * sizeof(png_bytep)))
                return {exit_size_refused, SIZE_REFUSED, info.width, info.height};
            for (std::size_t r = 0; r < rows; ++r)
                row_pointers()[r] = whole.data() + r * row_bytes;
            if (!read_image())
                return failure();
        } else if (!line.allocate(row_bytes)) {
            return {exit_size_refused, SIZE_REFUSED, info.width, info.height};
        }
        return {};
    }

    outcome row(unsigned char *bgr) override
    {
        const unsigned char *p;
        if (interlaced) {
            p = row_pointers()[next];
        } else {
            if (!read_row())
                return failure();
            p = line.data();
        }
        // The last row read, the rest of the file is: the image data's end
        // and its checksums.
        if (++next == rows && !interlaced && !read_end())
            return failure();
        if (indexed) {
            for (std::size_t i = 0; i < width; ++i) {
                if (p[i] >= colour_count)
                    return {exit_damaged, DAMAGED_PNG};
                std::memcpy(bgr + 3 * i, palette + 3 * p[i], 3);
            }
            return {};
        }
        const std::size_t step = wide ? 2 : 1;
        for (std::size_t i = 0; i < width; ++i, p += channels * step) {
            unsigned char rgb[3];
            for (unsigned c = 0; c < 3; ++c) {
                const unsigned char *s = p + (channels < 3 ? 0 : c * step);
                rgb[c] = wide ? to_8_bits(unsigned{s[0]} << 8 | s[1]) : s[0];
            }
            bgr[3 * i] = rgb[2];
            bgr[3 * i + 1] = rgb[1];
            bgr[3 * i + 2] = rgb[0];
        }
        return {};
    }

private:
    static void on_read(png_structp png, png_bytep data, png_size_t n)
    {
        png_in &self = *static_cast<png_in *>(lib->png_get_io_ptr(png));
        while (n > 0) {
            const std::ptrdiff_t r = sys::read(self.in, data, n);
            if (r <= 0) {
                (r < 0 ? self.read_failed : self.ended) = true;
                lib->png_error(png, "read");
            }
            data += r;
            n -= static_cast<std::size_t>(r);
        }
    }

    bool read_row()
    {
        if (setjmp((*lib->png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))))
            return false;
        lib->png_read_row(png, line.data(), nullptr);
        return true;
    }

    bool read_image()
    {
        if (setjmp((*lib->png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))))
            return false;
        lib->png_read_image(png, row_pointers());
        lib->png_read_end(png, nullptr);
        return true;
    }

    bool read_end()
    {
        if (setjmp((*lib->png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))))
            return false;
        lib->png_read_end(png, nullptr);
        return true;
    }

    // What stopped libpng: the input's end or a failed read, else damage.
    outcome failure() const
    {
        if (read_failed)
            return {exit_ends_early, READ_FAILED};
        if (ended)
            return {exit_ends_early, ENDS_EARLY};
        return {exit_damaged, DAMAGED_PNG};
    }

    sys::file in;
    png_structp png = nullptr;
    png_infop info_ptr = nullptr;
    bool ended = false, read_failed = false, interlaced = false, wide = false, indexed = false;
    unsigned channels = 0, colour_count = 0;
    unsigned char palette[3 * 256] = {}; // blue, green, red
    std::size_t width = 0, rows = 0, next = 0;
    bytes line, whole, pointers;

    png_bytep *row_pointers() const { return reinterpret_cast<png_bytep *>(pointers.data()); }
};

// How the grey rows are compressed: libpng's row filters and zlib's
// strategy, at zlib's default level (6; RLE ignores it).  Measured on maps
// of each kind (bench/png_stages, doc/performance.md): an element map's
// flat areas of a few levels, and the blocks of a map through JPEG, are
// smallest and fastest unfiltered, as runs of a level (RLE); a resized
// map's as runs of libpng's filtered rows; a map of smooth ramps (every
// colour) only at libpng's own defaults, filtered rows deflated, which on
// the others is three to seven times slower for no smaller a file.
// Listed fastest first.
struct compression {
    int filters, strategy;
};
constexpr compression compressions[] = {
    {PNG_FILTER_NONE, Z_RLE},
    {PNG_ALL_FILTERS, Z_RLE},
    {PNG_ALL_FILTERS, Z_FILTERED},
};
constexpr int zlib_level = Z_DEFAULT_COMPRESSION;

// The map's first rows, up to this many bytes (at least one row), are
// written each way to learn which gives the fewest bytes: that way writes
// the map, a tie going to the faster.  The choice depends on the rows
// alone, so every door writes the same bytes.  On the maps measured, 64 KiB
// chose as 256 KiB did, in a quarter of the time.
constexpr std::size_t trial_bytes = 64 * 1024;

void count_bytes(png_structp png, png_bytep, png_size_t n)
{
    *static_cast<std::uint64_t *>(lib->png_get_io_ptr(png)) += n;
}

void no_flush(png_structp) {}

// The grey rows' header; where the map is known, before any row is written.
void set_header(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height)
{
    lib->png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                      PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
}

// The rows' compression: after the header is written, before the first row.
void set_compression(png_structp png, const compression &c)
{
    lib->png_set_filter(png, PNG_FILTER_TYPE_BASE, c.filters);
    lib->png_set_compression_level(png, zlib_level);
    lib->png_set_compression_strategy(png, c.strategy);
}

// Writes the whole grey PNG of the `rows` rows at `grey` with `c` into
// `png`, whose writes count its bytes; false where libpng failed.
bool write_counted(png_structp png, png_infop info, std::uint64_t *n, const unsigned char *grey,
                   std::uint32_t width, std::uint32_t rows, const compression &c)
{
    if (setjmp((*lib->png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))))
        return false;
    lib->png_set_write_fn(png, n, count_bytes, no_flush);
    set_header(png, info, width, rows);
    lib->png_write_info(png, info);
    set_compression(png, c);
    for (std::uint32_t r = 0; r < rows; ++r)
        lib->png_write_row(png, grey + std::size_t{r} * width);
    lib->png_write_end(png, nullptr);
    return true;
}

// The bytes a grey PNG of the `rows` rows at `grey` takes with `c`, counted,
// not kept; UINT64_MAX where libpng fails (no memory).
std::uint64_t trial_size(const unsigned char *grey, std::uint32_t width, std::uint32_t rows, const compression &c)
{
    std::uint64_t n = 0;
    png_structp png = lib->png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    png_infop info = png == nullptr ? nullptr : lib->png_create_info_struct(png);
    const bool done = info != nullptr && write_counted(png, info, &n, grey, width, rows, c);
    if (png != nullptr)
        lib->png_destroy_write_struct(&png, &info);
    return done ? n : UINT64_MAX;
}

// Grey, 8 bits (colour type 0), with the map's resolution where known.
class png_out : public map_writer {
public:
    explicit png_out(sys::file f) : out(f) {}
    png_out(const png_out &) = delete;
    png_out &operator=(const png_out &) = delete;
    ~png_out()
    {
        if (png != nullptr)
            lib->png_destroy_write_struct(&png, &info_ptr);
    }

    outcome ready() override
    {
        return load() ? outcome{} : outcome{exit_kind_not_read, PNG_UNAVAILABLE};
    }

    bool start(const map_info &info) override
    {
        if (!load())
            return false;
        png = lib->png_create_write_struct(PNG_LIBPNG_VER_STRING, this, on_error, on_warning);
        if (png != nullptr)
            info_ptr = lib->png_create_info_struct(png);
        if (info_ptr == nullptr)
            return false;
        if (setjmp((*lib->png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))))
            return false;
        lib->png_set_write_fn(png, this, on_write, nullptr);
        set_header(png, info_ptr, info.width, info.height);
        if (info.x_ppm > 0 && info.y_ppm > 0)
            lib->png_set_pHYs(png, info_ptr, info.x_ppm, info.y_ppm, PNG_RESOLUTION_METER);
        lib->png_write_info(png, info_ptr);
        width = info.width;
        trial_rows = static_cast<std::uint32_t>(
            std::min<std::size_t>(info.height, std::max<std::size_t>(1, trial_bytes / width)));
        return trial.allocate(std::size_t{trial_rows} * width);
    }

    bool row(const unsigned char *grey) override
    {
        // The first rows are held until the compression is chosen on them.
        if (held < trial_rows) {
            std::memcpy(trial.data() + std::size_t{held} * width, grey, width);
            return ++held < trial_rows || choose();
        }
        return write_row(grey);
    }

    bool finish() override
    {
        if (setjmp((*lib->png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))))
            return false;
        lib->png_write_end(png, nullptr);
        return true;
    }

private:
    // Compresses the rows held each way, counting the bytes, and writes them
    // the way that took the fewest.  A trial that failed (no memory) fails
    // the write: another choice would give other bytes.
    bool choose()
    {
        std::size_t best = 0;
        std::uint64_t least = UINT64_MAX;
        for (std::size_t k = 0; k < sizeof compressions / sizeof compressions[0]; ++k) {
            const std::uint64_t n = trial_size(trial.data(), width, held, compressions[k]);
            if (n == UINT64_MAX)
                return false;
            if (n < least) {
                least = n;
                best = k;
            }
        }
        return write_held(compressions[best]);
    }

    bool write_held(const compression &c)
    {
        if (setjmp((*lib->png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))))
            return false;
        set_compression(png, c);
        for (std::uint32_t r = 0; r < held; ++r)
            lib->png_write_row(png, trial.data() + std::size_t{r} * width);
        return true;
    }

    bool write_row(const unsigned char *grey)
    {
        if (setjmp((*lib->png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))))
            return false;
        lib->png_write_row(png, grey);
        return true;
    }

    static void on_write(png_structp png, png_bytep data, png_size_t n)
    {
        png_out &self = *static_cast<png_out *>(lib->png_get_io_ptr(png));
        while (n > 0) {
            const std::ptrdiff_t w = sys::write(self.out, data, n);
            if (w < 0)
                lib->png_error(png, "write");
            data += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    sys::file out;
    png_structp png = nullptr;
    png_infop info_ptr = nullptr;
    std::uint32_t width = 0, trial_rows = 0, held = 0;
    bytes trial; // the first trial_rows rows, until the compression is chosen
};

} // namespace

map_reader &png_reader(sys::file in)
{
    return made_once<png_in>(in);
}

map_writer &png_writer(sys::file out)
{
    return made_once<png_out>(out);
}

} // namespace codecs
