// Maps in PNG and TIFF (and BMP to and from them): a format is a reader that
// gives rows of pixels and a writer that takes rows of grey levels.  The
// driver picks the reader by the input's first bytes and the writer by the
// output's name; convert_map() walks the rows between them through the tone
// function, which never learns the format.  A BMP converted into a BMP never
// comes here: the bitmap stream (bitmap.cpp) does that, byte for byte.
#pragma once

#include "bitmap.h"
#include "console.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace codecs {

// The limits, checked before anything large is allocated.  Rows are read
// and written one at a time, so a map of any height streams in the memory
// of a few rows; the width is bounded so that a row stays a few megabytes.
// Where a format keeps its pixels in larger units (an interlaced PNG: the
// whole image; a TIFF in tiles or planar strips: a band of tiles or strips)
// that unit is held, up to max_held bytes.
constexpr std::uint32_t max_side = 1000000;          // pixels, for width and height
constexpr std::uint64_t max_held = 256ull << 20;     // bytes held at once

// What a reader or writer ran into: 0, or a status with its text (and the
// text's numbers).
struct outcome {
    int status = 0;
    text_id text = TEXT_COUNT;
    unsigned long long a = 0, b = 0;
    explicit operator bool() const { return status != 0; }
};

struct map_info {
    std::uint32_t width = 0, height = 0;
    // Pixels per metre, across and down; 0 where the map does not say.
    std::uint32_t x_ppm = 0, y_ppm = 0;
};

// The program needs no C++ runtime at run time (nothing to load at its
// start): the codecs allocate with the C library, never throw, and keep
// their one reader and one writer of a run in static storage for its
// whole length, ended by end_run.

// Bytes from the C library's memory, freed with their holder; empty when
// the system gave none.
class bytes {
public:
    bytes() = default;
    bytes(const bytes &) = delete;
    bytes &operator=(const bytes &) = delete;
    ~bytes() { std::free(p); }
    bool allocate(std::size_t n)
    {
        std::free(p);
        p = static_cast<unsigned char *>(std::calloc(n == 0 ? 1 : n, 1));
        size_ = p == nullptr ? 0 : n;
        return p != nullptr;
    }
    unsigned char *data() const { return p; }
    std::size_t size() const { return size_; }

private:
    unsigned char *p = nullptr;
    std::size_t size_ = 0;
};

// Rows of pixels, from the top row down: three bytes a pixel, in the order
// blue, green, red (the tone function's fast path takes them so).
class map_reader {
public:
    virtual outcome start(map_info &info);
    virtual outcome row(unsigned char *bgr);
    // After the last row: a failure the reader's library let pass (a read
    // that failed where the library reads on without it), or 0.
    virtual outcome end();

protected:
    ~map_reader() = default;
};

// Rows of grey levels, from the top row down.  False: a write failed.
// ready() loads the writer's library, before any row is read: its absence
// is told as the run's failure, not as a failed write after the walk.
class map_writer {
public:
    virtual outcome ready();
    virtual bool start(const map_info &info);
    virtual bool row(const unsigned char *grey);
    virtual bool finish();

protected:
    ~map_writer() = default;
};

enum class format { bmp, png, tiff };

// The input's format by its first bytes: PNG and TIFF by their signatures,
// anything else is taken for a BMP (whose checks then say what it is not).
format input_format(const unsigned char *first, std::size_t n);

// The open input's format, by its first bytes read where they lie (a pipe
// has no positions, and is taken for a BMP); `read_failed` where reading a
// file (one with a size) failed.
format input_format(sys::file in, bool &read_failed);

// The output's format by its name's extension, in any case: .png, .tif or
// .tiff; any other name a BMP.
format output_format(const path_char *path);

// The run's reader or writer of a format, made once.
map_reader &bmp_reader(sys::file in);
map_reader &png_reader(sys::file in);
map_reader &tiff_reader(sys::file in);
// The TIFF reader that reads an 8-bit grey TIFF too (MinIsBlack, as the
// program writes its grey maps), each level as a pixel of that grey: for
// the page's pictures of grey maps (web/preview.cpp), never a map's run.
map_reader &grey_tiff_reader(sys::file in);
map_writer &bmp_writer(sys::file out);
map_writer &png_writer(sys::file out);
map_writer &tiff_writer(sys::file out);

// On Linux, libpng and libtiff are loaded by the first run that needs them, not at
// the program's start: a BMP's run then loads no more than it did without
// them (libtiff, with what it needs in turn, a C++ runtime among them,
// costs every run several milliseconds, more than converting a small map).
// Each codec lists its functions, X(name), and keeps them in a struct of
// members made by MONOVERT_FUNCTION_MEMBER, filled by
// MONOVERT_LOAD_FUNCTION from the library `so` into `l`, clearing `all`
// where one is missing.  The Windows program has them linked in
// (MONOVERT_LINKED_CODECS): MONOVERT_LINK_FUNCTION fills `l` with them.
#define MONOVERT_FUNCTION_MEMBER(f) decltype(&::f) f = nullptr;
#define MONOVERT_LINK_FUNCTION(f) l.f = &::f;
#define MONOVERT_LOAD_FUNCTION(f)                                                                      \
    if (void *found = sys::library_function(so, #f))                                                   \
        std::memcpy(&l.f, &found, sizeof found);                                                       \
    else                                                                                               \
        all = false;

// Calls `end` at the end of every run (end_run), from the first call on.
void at_end_of_run(void (*end)());

// Ends the run's reader and writer: what they hold (libpng's and libtiff's
// structures, an interlaced image, a band of tiles) is freed, nothing more
// is written.  A process may make several runs (the Python module's).
void end_run();

// Makes a T in static storage of its own, for the run (for the functions
// above): the one of an earlier run is ended first.
template <class T, class... Args> T &made_once(Args... args)
{
    alignas(T) static unsigned char place[sizeof(T)];
    static T *made = nullptr;
    static bool ends_with_run = false;
    if (!ends_with_run) {
        ends_with_run = true;
        at_end_of_run([] {
            if (made != nullptr)
                made->T::~T(); // T itself: made here, never a base
            made = nullptr;
        });
    }
    if (made != nullptr)
        made->T::~T();
    made = new (place) T(args...);
    return *made;
}

// SIZE_REFUSED for a map of no pixels or beyond max_side; 0 otherwise.
outcome check_size(std::uint64_t width, std::uint64_t height);

// Converts the open input (of format `from`) into the open output (`to`),
// printing the geometry and a progress line per row as the bitmap stream
// does.  The result is told as convert_bitmap's: a failure's text is
// printed here, after the output got what was written until then.
conversion_result convert_map(sys::file in, format from, sys::file out, format to);

} // namespace codecs
