// libpng against libspng, the two PNG libraries Debian packages, on what
// monovert asks of one: reading an 8-bit RGB PNG a row at a time, and
// writing an 8-bit grey PNG a row at a time (zlib's default level, the
// library's default filters).  doc/performance.md keeps the figures and
// why monovert reads and writes with libpng.
//
//   png_libraries IN.png [RUNS]      (RUNS: 5; the medians are printed)
//
// The grey rows written are the green samples of the map read.
#include <png.h>
#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Also stops a run whose two decoders disagree. The temporary files are not removed on this path.
[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "png_libraries: %s\n", what);
    std::exit(1);
}

// Must not return, as libpng does not expect to go on after an error.
[[noreturn]] void png_failed(png_structp, png_const_charp what)
{
    die(what);
}

// The steady clock never steps back when the system time is set, but its zero point is arbitrary,
// so only the difference of two calls has a meaning.
double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Rows lie one after another without padding: the sample at column i of row r is grey[r * width +
// i]. The vector keeps its storage from run to run, so only the first run's read has to allocate
// it.
struct image {
    std::uint32_t width = 0, height = 0;
    std::vector<unsigned char> grey;
};

// Reads every row with libpng; the green samples kept in `out`.
void read_libpng(const char *path, image &out)
{
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        die("cannot open the input");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_read_info(png, info);
    // Turns palette entries into RGB and transparency into an alpha channel. The test below sees
    // the result, so an RGB file with a transparent colour has four channels and is refused.
    png_set_expand(png);
    png_read_update_info(png, info);
    if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != 3)
        die("an 8-bit RGB PNG, please");
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    // One factor is widened first, so that the product is not cut to 32 bits.
    out.grey.resize(std::size_t{out.width} * out.height);
    std::vector<unsigned char> row(png_get_rowbytes(png, info));
    for (std::uint32_t r = 0; r < out.height; ++r) {
        png_read_row(png, row.data(), nullptr);
        for (std::uint32_t i = 0; i < out.width; ++i)
            out.grey[std::size_t{r} * out.width + i] = row[3 * i + 1];
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
}

void read_libspng(const char *path, image &out)
{
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        die("cannot open the input");
    spng_ctx *ctx = spng_ctx_new(0);
    spng_set_png_file(ctx, f);
    spng_ihdr ihdr{};
    // This looks at the file's own colour type, before any conversion, so a palette file is
    // refused here even though read_libpng expands it.
    if (spng_get_ihdr(ctx, &ihdr) != 0 || ihdr.bit_depth != 8 || ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR)
        die("an 8-bit RGB PNG, please");
    out.width = ihdr.width;
    out.height = ihdr.height;
    out.grey.resize(std::size_t{out.width} * out.height);
    // In progressive mode the call takes no image buffer and only prepares the decoder. The rows
    // are then fetched one by one, to match the libpng loop.
    if (spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE) != 0)
        die("libspng could not start decoding");
    std::vector<unsigned char> row(3 * std::size_t{out.width});
    for (std::uint32_t r = 0; r < out.height; ++r) {
        const int e = spng_decode_row(ctx, row.data(), row.size());
        // libspng reports the end of the image together with the last row, so SPNG_EOI is no
        // failure and that row's samples are still used.
        if (e != 0 && e != SPNG_EOI)
            die(spng_strerror(e));
        for (std::uint32_t i = 0; i < out.width; ++i)
            out.grey[std::size_t{r} * out.width + i] = row[3 * i + 1];
    }
    spng_ctx_free(ctx);
    std::fclose(f);
}

void write_libpng(const image &in, const char *path)
{
    std::FILE *f = std::fopen(path, "wb");
    if (f == nullptr)
        die("cannot open the output");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, in.width, in.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t r = 0; r < in.height; ++r)
        png_write_row(png, in.grey.data() + std::size_t{r} * in.width);
    // Finishes the compressed data and writes the closing chunk, so it belongs to the time
    // measured.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(f) != 0)
        die("the output could not be closed");
}

void write_libspng(const image &in, const char *path)
{
    std::FILE *f = std::fopen(path, "wb");
    if (f == nullptr)
        die("cannot open the output");
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_file(ctx, f);
    spng_ihdr ihdr{};
    ihdr.width = in.width;
    ihdr.height = in.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    spng_set_ihdr(ctx, &ihdr);
    // SPNG_FMT_PNG says the rows come in the layout the header states, here one byte a pixel.
    // SPNG_ENCODE_FINALIZE has the file completed after the last row, so no closing call follows
    // the loop.
    if (spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0)
        die("libspng could not start encoding");
    for (std::uint32_t r = 0; r < in.height; ++r) {
        const int e = spng_encode_row(ctx, in.grey.data() + std::size_t{r} * in.width, in.width);
        if (e != 0 && e != SPNG_EOI)
            die(spng_strerror(e));
    }
    // The context goes first, while the file it writes to is still open; fclose then flushes the
    // rest and reports a failed write.
    spng_ctx_free(ctx);
    if (std::fclose(f) != 0)
        die("the output could not be closed");
}

// Takes a copy, since sorting reorders it. Five values give the one at index 2; four give the mean
// of those at 1 and 2. The vector must not be empty, which main ensures by making at least one
// run.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Gives -1 when the file cannot be opened, and the table then shows that figure.
long file_size(const char *path)
{
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        return -1;
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fclose(f);
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: png_libraries IN.png [RUNS]\n");
        return 2;
    }
    // atoi gives 0 for text that is not a number, and max turns 0 and negative counts into one
    // run.
    const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<double> read_png, read_spng, write_png, write_spng;
    image a, b;
    for (int k = 0; k < runs; ++k) {
        // Each time covers opening the file, the whole loop and closing it. The libraries take
        // turns within a run, so a slow spell of the machine is likely to touch both.
        double t = now_ms();
        read_libpng(argv[1], a);
        read_png.push_back(now_ms() - t);
        t = now_ms();
        read_libspng(argv[1], b);
        read_spng.push_back(now_ms() - t);
        // Done between the timed spans. It also allows both writers to be given a, so that they
        // compress the same samples.
        if (a.grey != b.grey)
            die("the two libraries read different pixels");
        t = now_ms();
        write_libpng(a, "png_libraries-libpng.png");
        write_png.push_back(now_ms() - t);
        t = now_ms();
        write_libspng(a, "png_libraries-libspng.png");
        write_spng.push_back(now_ms() - t);
    }
    std::printf("| %u × %u, median of %d | libpng %s | libspng %s |\n", a.width, a.height, runs, PNG_LIBPNG_VER_STRING,
                spng_version_string());
    std::printf("|---|---|---|\n");
    std::printf("| read, RGB rows | %.1f ms | %.1f ms |\n", median(read_png), median(read_spng));
    std::printf("| write, grey rows | %.1f ms | %.1f ms |\n", median(write_png), median(write_spng));
    std::printf("| grey PNG written | %ld bytes | %ld bytes |\n", file_size("png_libraries-libpng.png"),
                file_size("png_libraries-libspng.png"));
    // The files can go only now, because the line above still measures them.
    std::remove("png_libraries-libpng.png");
    std::remove("png_libraries-libspng.png");
    return 0;
}
