// The floor a PNG or TIFF converter built on libpng or libtiff can reach:
// the library's own read-and-write loop, with the settings monovert uses,
// and between them only the levels, by monovert's per-pixel path
// (gray_pixels, on rows of blue, green, red): it writes the same bytes as
// monovert, so both compress the same data.  bench/compare.sh times
// monovert against it.
//
//   codec_floor IN.png OUT.png        8-bit grey PNG, compressed as monovert
//                                     chooses on the first rows
//   codec_floor IN.tif OUT.tif        8-bit grey TIFF, LZW, libtiff's strips
//   codec_floor --rgb IN.bmp OUT.png|OUT.tif
//                                     the bench's inputs: a 24-bit BMP into
//                                     an 8-bit RGB PNG or an LZW RGB TIFF in
//                                     strips, a row at a time
//
// Written in the C subset, linked to the libraries (not loaded as monovert
// loads them: the loading is part of what monovert is timed with).
#include "pixels.h"

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every failure ends here with exit status 1. Being noreturn, it lets callers go on using a
// pointer after its null test without another branch. An output already begun stays on disk as it
// is.
[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "codec_floor: %s\n", what);
    std::exit(1);
}

// libpng's errors end the run here (no long jump back).
[[noreturn]] void png_failed(png_structp, png_const_charp what)
{
    die(what);
}

// Case counts: "A.PNG" does not end with ".png". The length test comes first, so s + n - k cannot
// point before the start of a name shorter than the ending.
bool ends_with(const char *s, const char *end)
{
    const std::size_t n = std::strlen(s), k = std::strlen(end);
    return n >= k && std::strcmp(s + n - k, end) == 0;
}

// malloc(0) may return null without having failed, so an empty request asks for one byte and null
// can only mean that memory ran out. The result is not cleared.
void *allocate(std::size_t n)
{
    void *p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr)
        die("out of memory");
    return p;
}

// ---- writers of grey rows (monovert's settings) ----------------------------

struct grey_png {
    std::FILE *f = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
};

// Opens the file and writes all that precedes the pixel data. The compression is still open at
// this point: the caller must call set_choice before its first row. A density of 0 on either axis
// leaves pHYs out.
void grey_png_start(grey_png &w, const char *path, std::uint32_t width, std::uint32_t height,
                    std::uint32_t x_ppm, std::uint32_t y_ppm)
{
    if ((w.f = std::fopen(path, "wb")) == nullptr)
        die("cannot open the output");
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, nullptr);
    w.info = png_create_info_struct(w.png);
    png_init_io(w.png, w.f);
    png_set_IHDR(w.png, w.info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (x_ppm > 0 && y_ppm > 0)
        png_set_pHYs(w.png, w.info, x_ppm, y_ppm, PNG_RESOLUTION_METER);
    // This writes the chunks that come before the image data, so the size and the density must be
    // set by now.
    png_write_info(w.png, w.info);
}

// monovert's choice of the grey rows' compression (src/codecs/png_io.cpp):
// each of these on the first rows, up to 64 KiB, counted; the fewest
// bytes win, a tie going to the first.
const int choices[3][2] = {{PNG_FILTER_NONE, Z_RLE}, {PNG_ALL_FILTERS, Z_RLE}, {PNG_ALL_FILTERS, Z_FILTERED}};

// Stands in for a file in choose: the bytes are dropped and only their number is added to the
// std::size_t that the io pointer names.
void counted(png_structp png, png_bytep, png_size_t n)
{
    *static_cast<std::size_t *>(png_get_io_ptr(png)) += n;
}

// Must run before the first png_write_row on png: the deflate stream takes its level and strategy
// when the image data begins, and filters that look at the row above need libpng to keep that row
// from the start. k is an index into choices, 0 to 2.
void set_choice(png_structp png, int k)
{
    png_set_filter(png, PNG_FILTER_TYPE_BASE, choices[k][0]);
    png_set_compression_level(png, Z_DEFAULT_COMPRESSION);
    png_set_compression_strategy(png, choices[k][1]);
}

// Compresses the same rows once for each entry of choices, each time as a complete small PNG, and
// returns the index of the smallest. grey holds rows * width bytes without gaps, and rows must be
// at least 1, as a PNG cannot be empty.
int choose(const unsigned char *grey, std::uint32_t width, std::uint32_t rows)
{
    int best = 0;
    std::size_t least = SIZE_MAX;
    for (int k = 0; k < 3; ++k) {
        std::size_t n = 0;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_write_fn(png, &n, counted, nullptr);
        // The height given is the number of sample rows, not the image's, so that libpng finishes
        // the deflate stream with the last of them and the count covers all the compressed bytes.
        png_set_IHDR(png, info, width, rows, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        set_choice(png, k);
        for (std::uint32_t r = 0; r < rows; ++r)
            png_write_row(png, grey + std::size_t{r} * width);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        // Strictly less, so the earlier entry keeps a tie: counts of 900, 700 and 700 give 1. The
        // signature, IHDR and IEND are the same size in each trial and do not sway the result.
        if (n < least) {
            least = n;
            best = k;
        }
    }
    return best;
}

// ---- PNG to grey PNG --------------------------------------------------------

void png_to_png(const char *in_path, const char *out_path)
{
    std::FILE *in = std::fopen(in_path, "rb");
    if (in == nullptr)
        die("cannot open the input");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, nullptr);
    png_infop info = png_create_info_struct(png);
    grey_png out;
    png_init_io(png, in);
    png_read_info(png, info);
    const std::uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    // A pHYs without a unit gives only the pixel's aspect, not a density, so it is dropped: zeros
    // make grey_png_start write none.
    if (!png_get_pHYs(png, info, &x, &y, &unit) || unit != PNG_RESOLUTION_METER)
        x = y = 0;
    // libpng gives the rows as gray_pixels takes them.
    png_set_bgr(png);
    // From here the getters describe the rows as they will be delivered, after the swap to blue
    // first. The checks and the row size below rely on that.
    png_read_update_info(png, info);
    if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != 3 ||
        png_get_interlace_type(png, info) != PNG_INTERLACE_NONE)
        die("the floor reads 8-bit RGB PNGs that are not interlaced");
    auto *row = static_cast<unsigned char *>(allocate(png_get_rowbytes(png, info)));
    // Whole rows that fit in 64 KiB, at least one and at most the image's. A width of 1000 gives
    // 65536 / 1000 = 65 rows, or 40 if the image has only 40; a width of 100000 gives 0, raised to
    // 1.
    std::uint32_t first = 64 * 1024 / width;
    first = first == 0 ? 1 : first > height ? height : first;
    auto *grey = static_cast<unsigned char *>(allocate(std::size_t{first} * width));
    grey_png_start(out, out_path, width, height, x, y);
    for (std::uint32_t r = 0; r < height; ++r) {
        png_read_row(png, row, nullptr);
        gray_pixels(row, width);
        // The first rows each have their own place in the buffer. Later ones all reuse its start,
        // which is free by then because the held rows have been written.
        unsigned char *g = grey + (r < first ? std::size_t{r} * width : 0);
        // gray_pixels leaves the same level in all three bytes of a pixel, so the first is enough.
        for (std::uint32_t i = 0; i < width; ++i)
            g[i] = row[3 * i];
        // True exactly once, as first lies between 1 and the height, so even an image shorter than
        // 64 KiB gets its choice and its rows written.
        if (r + 1 == first) {
            set_choice(out.png, choose(grey, width, first));
            for (std::uint32_t k = 0; k < first; ++k)
                png_write_row(out.png, grey + std::size_t{k} * width);
        } else if (r >= first) {
            png_write_row(out.png, g);
        }
    }
    png_read_end(png, nullptr);
    png_write_end(out.png, nullptr);
    // stdio may still hold the last bytes, so a full disk can first show when the stream is
    // closed.
    if (std::fclose(out.f) != 0)
        die("the output could not be closed");
    std::fclose(in);
}

// ---- TIFF to grey TIFF ------------------------------------------------------

TIFF *grey_tiff_start(const char *path, std::uint32_t width, std::uint32_t height, std::uint16_t unit, float x,
                      float y)
{
    TIFF *t = TIFFOpen(path, "w");
    if (t == nullptr)
        die("cannot open the output");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Asked for only now because libtiff works out the default from the length of a row, which
    // hangs on the width, bits, samples and planar layout set above.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    if (x > 0 && y > 0) {
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, unit);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, x);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, y);
    }
    return t;
}

void tiff_to_tiff(const char *in_path, const char *out_path)
{
    // The "m" keeps libtiff from mapping the file into memory, so the input is read by ordinary
    // reads.
    TIFF *in = TIFFOpen(in_path, "rm");
    if (in == nullptr)
        die("cannot open the input");
    std::uint32_t width = 0, height = 0;
    std::uint16_t samples = 1, bits = 0, planar = 1, unit = RESUNIT_INCH;
    float x = 0, y = 0;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
    // The defaulted getter fills in the standard's value when a tag is absent; a file without
    // BitsPerSample thus reports 1 and is refused below.
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(in, TIFFTAG_RESOLUTIONUNIT, &unit);
    // Both resolutions or neither: with one missing, both become 0 and grey_tiff_start writes no
    // resolution.
    if (!TIFFGetField(in, TIFFTAG_XRESOLUTION, &x) || !TIFFGetField(in, TIFFTAG_YRESOLUTION, &y))
        x = y = 0;
    if (bits != 8 || samples != 3 || planar != PLANARCONFIG_CONTIG || TIFFIsTiled(in))
        die("the floor reads 8-bit RGB TIFFs in chunky strips");
    auto *row = static_cast<unsigned char *>(allocate(static_cast<std::size_t>(TIFFScanlineSize64(in))));
    auto *grey = static_cast<unsigned char *>(allocate(width));
    TIFF *out = grey_tiff_start(out_path, width, height, unit, x, y);
    for (std::uint32_t r = 0; r < height; ++r) {
        // Rows are taken strictly in order, as libtiff needs to decode a compressed strip.
        if (TIFFReadScanline(in, row, r, 0) < 0)
            die("libtiff failed reading");
        // Red and blue swapped in place: gray_pixels takes blue first.
        for (std::uint32_t i = 0; i < width; ++i) {
            const unsigned char red = row[3 * i];
            row[3 * i] = row[3 * i + 2];
            row[3 * i + 2] = red;
        }
        gray_pixels(row, width);
        for (std::uint32_t i = 0; i < width; ++i)
            grey[i] = row[3 * i];
        if (TIFFWriteScanline(out, grey, r, 0) < 0)
            die("libtiff failed writing");
    }
    // Closing the output writes its last strip and the directory, without which the file could not
    // be read.
    TIFFClose(out);
    TIFFClose(in);
}

// ---- the bench's inputs from a 24-bit BMP ---------------------------------

std::uint32_t le32(const unsigned char *p)
{
    return p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Turns the BMP's rows into top-down red, green, blue rows and gives each to one of two writers,
// set up beforehand by the output's ending; anything but ".png" becomes a TIFF.
void bmp_to_rgb(const char *in_path, const char *out_path)
{
    std::FILE *in = std::fopen(in_path, "rb");
    unsigned char h[54];
    // 54 bytes are the 14-byte file header and the 40-byte information header; byte 28 is the low
    // byte of the bits per pixel.
    if (in == nullptr || std::fread(h, 1, 54, in) != 54 || h[28] != 24)
        die("the input is not a 24-bit BMP");
    const std::uint32_t offset = le32(h + 10), width = le32(h + 18);
    const auto stated = static_cast<std::int32_t>(le32(h + 22));
    const bool bottom_up = stated > 0;
    // A negative height marks rows stored top first. Subtracting in unsigned arithmetic gives its
    // size without signed overflow: -2 is 4294967294 unsigned, and 0 minus that wraps to 2.
    const std::uint32_t height = bottom_up ? static_cast<std::uint32_t>(stated) : 0u - static_cast<std::uint32_t>(stated);
    const std::uint32_t x_ppm = le32(h + 38), y_ppm = le32(h + 42);
    // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes, stored as 18 / 4 * 4 =
    // 16, while 4 pixels take 12 and need no padding.
    const std::size_t stored = (3 * std::size_t{width} + 3) / 4 * 4;
    auto *bgr = static_cast<unsigned char *>(allocate(stored));
    auto *rgb = static_cast<unsigned char *>(allocate(3 * std::size_t{width}));
    const bool png = ends_with(out_path, ".png");
    png_structp w = nullptr;
    png_infop info = nullptr;
    std::FILE *out = nullptr;
    TIFF *t = nullptr;
    if (png) {
        if ((out = std::fopen(out_path, "wb")) == nullptr)
            die("cannot open the output");
        w = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, nullptr);
        info = png_create_info_struct(w);
        png_init_io(w, out);
        png_set_IHDR(w, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (x_ppm > 0 && y_ppm > 0)
            png_set_pHYs(w, info, x_ppm, y_ppm, PNG_RESOLUTION_METER);
        png_write_info(w, info);
    } else {
        if ((t = TIFFOpen(out_path, "w")) == nullptr)
            die("cannot open the output");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
        if (x_ppm > 0 && y_ppm > 0) {
            // TIFF has no unit of a metre, so the density is given per centimetre: 2835 per metre
            // becomes 28.35.
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
            TIFFSetField(t, TIFFTAG_XRESOLUTION, x_ppm / 100.0);
            TIFFSetField(t, TIFFTAG_YRESOLUTION, y_ppm / 100.0);
        }
    }
    for (std::uint32_t r = 0; r < height; ++r) {
        // Both writers want the top row first. In a bottom-up file of 3 rows, output row 0 is
        // stored row 2, so each row is sought rather than read on from the last.
        const std::uint32_t stored_row = bottom_up ? height - 1 - r : r;
        if (std::fseek(in, static_cast<long>(offset + stored_row * stored), SEEK_SET) != 0 ||
            std::fread(bgr, 1, stored, in) != stored)
            die("the BMP ends early");
        for (std::uint32_t i = 0; i < width; ++i) {
            rgb[3 * i] = bgr[3 * i + 2];
            rgb[3 * i + 1] = bgr[3 * i + 1];
            rgb[3 * i + 2] = bgr[3 * i];
        }
        if (png) {
            png_write_row(w, rgb);
        } else if (TIFFWriteScanline(t, rgb, r, 0) < 0) {
            die("libtiff failed writing");
        }
    }
    if (png) {
        png_write_end(w, nullptr);
        if (std::fclose(out) != 0)
            die("the output could not be closed");
    } else {
        TIFFClose(t);
    }
    std::fclose(in);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--rgb") == 0) {
        bmp_to_rgb(argv[2], argv[3]);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: codec_floor IN.png OUT.png | IN.tif OUT.tif | --rgb IN.bmp OUT.png|OUT.tif\n");
        return 2;
    }
    // The input's ending alone picks the path; any other name goes to libtiff, which refuses what
    // is not a TIFF.
    if (ends_with(argv[1], ".png"))
        png_to_png(argv[1], argv[2]);
    else
        tiff_to_tiff(argv[1], argv[2]);
    return 0;
}
