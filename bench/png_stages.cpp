// What a PNG → PNG conversion's time is made of, and how the grey PNG
// writer's settings trade time for size (doc/performance.md keeps the
// figures and the settings chosen from them).
//
//   png_stages IN.png [RUNS] [FILTERS:LEVEL:STRATEGY[:MEMLEVEL]...]
//
// IN.png: an 8-bit RGB PNG that is not interlaced (bench/codec_floor --rgb
// makes them).  Each stage is timed alone, on data held in memory, RUNS
// times (3), and the median printed:
//
//   inflate     zlib's inflate of the IDAT stream alone (the filtered rows)
//   read rows   libpng's reading of every row: inflate and unfiltering
//   tone        gray_pixels over every row
//   write       libpng's writing of the grey rows (filtering and deflate),
//               to memory, for each setting: FILTERS one of none, sub, up,
//               avg, paeth, all (libpng's adaptive choice among the five,
//               its default for grey), LEVEL zlib's 0 to 9, STRATEGY one of
//               default, filtered, rle, huffman (libpng's own default for
//               filtered rows is filtered), MEMLEVEL zlib's 1 to 9 (8);
//               level 0 stores, so its time is the filtering's and the
//               copies' alone.
//
// Without settings a grid is timed: every filter choice at libpng's
// defaults, then levels and strategies.
#include "pixels.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "png_stages: %s\n", what);
    std::exit(1);
}

[[noreturn]] void png_failed(png_structp, png_const_charp what)
{
    die(what);
}

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F> double median_ms(int runs, F &&f)
{
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const double t0 = now_ms();
        f();
        t.push_back(now_ms() - t0);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

std::uint32_t be32(const unsigned char *p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct memory_in {
    const std::vector<unsigned char> *file;
    std::size_t at;
};

void read_memory(png_structp png, png_bytep data, png_size_t n)
{
    auto &m = *static_cast<memory_in *>(png_get_io_ptr(png));
    if (m.at + n > m.file->size())
        die("the PNG ends early");
    std::memcpy(data, m.file->data() + m.at, n);
    m.at += n;
}

void write_memory(png_structp png, png_bytep data, png_size_t n)
{
    auto &out = *static_cast<std::vector<unsigned char> *>(png_get_io_ptr(png));
    out.insert(out.end(), data, data + n);
}

struct setting {
    std::string filters;
    int level;
    std::string strategy;
    int mem_level = 8; // zlib's memLevel, libpng's default 8
};

int filter_mask(const std::string &name)
{
    if (name == "none")
        return PNG_FILTER_NONE;
    if (name == "sub")
        return PNG_FILTER_SUB;
    if (name == "up")
        return PNG_FILTER_UP;
    if (name == "avg")
        return PNG_FILTER_AVG;
    if (name == "paeth")
        return PNG_FILTER_PAETH;
    if (name == "all")
        return PNG_ALL_FILTERS;
    die("filters: none, sub, up, avg, paeth or all");
}

int strategy_of(const std::string &name)
{
    if (name == "default")
        return Z_DEFAULT_STRATEGY;
    if (name == "filtered")
        return Z_FILTERED;
    if (name == "rle")
        return Z_RLE;
    if (name == "huffman")
        return Z_HUFFMAN_ONLY;
    die("strategy: default, filtered, rle or huffman");
}

setting parse(const char *s)
{
    const char *a = std::strchr(s, ':');
    const char *b = a == nullptr ? nullptr : std::strchr(a + 1, ':');
    if (b == nullptr)
        die("a setting is FILTERS:LEVEL:STRATEGY[:MEMLEVEL]");
    const char *c = std::strchr(b + 1, ':');
    return {std::string(s, a), std::atoi(a + 1), std::string(b + 1, c == nullptr ? b + 1 + std::strlen(b + 1) : c),
            c == nullptr ? 8 : std::atoi(c + 1)};
}

// The grey rows written with `s`, to memory; its size.
std::size_t write_grey(const std::vector<unsigned char> &grey, std::uint32_t width, std::uint32_t height,
                       const setting &s, std::vector<unsigned char> &out)
{
    out.clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, write_memory, nullptr);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filter_mask(s.filters));
    png_set_compression_level(png, s.level);
    png_set_compression_strategy(png, strategy_of(s.strategy));
    png_set_compression_mem_level(png, s.mem_level);
    png_write_info(png, info);
    for (std::uint32_t r = 0; r < height; ++r)
        png_write_row(png, grey.data() + std::size_t{r} * width);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out.size();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        die("usage: png_stages IN.png [RUNS] [FILTERS:LEVEL:STRATEGY...]");
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<setting> settings;
    for (int i = 3; i < argc; ++i)
        settings.push_back(parse(argv[i]));
    if (settings.empty()) {
        for (const char *f : {"none", "sub", "up", "avg", "paeth", "all"})
            settings.push_back({f, 6, "filtered"});
        for (const char *f : {"all", "up", "sub", "none"})
            for (int level : {0, 1, 2, 3, 4, 5, 9})
                for (const char *st : {"filtered", "default", "rle"})
                    settings.push_back({f, level, st});
    }

    std::FILE *f = std::fopen(argv[1], "rb");
    if (f == nullptr)
        die("cannot open the input");
    std::vector<unsigned char> file;
    unsigned char buf[1 << 16];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        file.insert(file.end(), buf, buf + n);
    std::fclose(f);

    // The IDAT stream, its chunks joined.
    std::vector<unsigned char> idat;
    std::uint32_t width = 0, height = 0;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t len = be32(&file[at]);
        const unsigned char *type = &file[at + 4];
        if (std::memcmp(type, "IHDR", 4) == 0) {
            width = be32(&file[at + 8]);
            height = be32(&file[at + 12]);
            if (file[at + 16] != 8 || file[at + 17] != 2 || file[at + 20] != 0)
                die("an 8-bit RGB PNG that is not interlaced, please");
        }
        if (std::memcmp(type, "IDAT", 4) == 0)
            idat.insert(idat.end(), &file[at + 8], &file[at + 8 + len]);
        at += 12 + std::size_t{len};
    }
    const std::size_t row_bytes = 3 * std::size_t{width};
    std::vector<unsigned char> filtered((row_bytes + 1) * height);
    const double inflate_ms = median_ms(runs, [&] {
        z_stream z{};
        if (inflateInit(&z) != Z_OK)
            die("inflateInit");
        z.next_in = idat.data();
        z.avail_in = static_cast<uInt>(idat.size());
        z.next_out = filtered.data();
        z.avail_out = static_cast<uInt>(filtered.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END)
            die("the IDAT stream does not inflate");
        inflateEnd(&z);
    });

    std::vector<unsigned char> rgb(row_bytes * height);
    const double read_ms = median_ms(runs, [&] {
        memory_in m{&file, 0};
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_read_fn(png, &m, read_memory);
        png_read_info(png, info);
        png_set_bgr(png);
        png_read_update_info(png, info);
        for (std::uint32_t r = 0; r < height; ++r)
            png_read_row(png, rgb.data() + r * row_bytes, nullptr);
        png_read_end(png, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
    });

    std::vector<unsigned char> work(rgb.size()), grey(std::size_t{width} * height);
    const double tone_ms = median_ms(runs, [&] {
        std::memcpy(work.data(), rgb.data(), rgb.size());
        for (std::uint32_t r = 0; r < height; ++r) {
            unsigned char *row = work.data() + r * row_bytes;
            gray_pixels(row, width);
            for (std::uint32_t i = 0; i < width; ++i)
                grey[std::size_t{r} * width + i] = row[3 * i];
        }
    });
    const double copy_ms = median_ms(runs, [&] { std::memcpy(work.data(), rgb.data(), rgb.size()); });

    std::printf("%s, %u × %u, median of %d\n\n", argv[1], width, height, runs);
    std::printf("| stage | ms |\n|---|---|\n");
    std::printf("| inflate (zlib alone) | %.1f |\n", inflate_ms);
    std::printf("| read rows (inflate and unfiltering, libpng) | %.1f |\n", read_ms);
    std::printf("| tone (gray_pixels, and the grey bytes taken) | %.1f |\n", tone_ms - copy_ms);
    std::printf("\n| filters | level | strategy | memLevel | write ms | grey PNG bytes |\n|---|---|---|---|---|---|\n");
    std::vector<unsigned char> out;
    for (const setting &s : settings) {
        std::size_t size = 0;
        const double ms = median_ms(runs, [&] { size = write_grey(grey, width, height, s, out); });
        std::printf("| %s | %d | %s | %d | %.1f | %zu |\n", s.filters.c_str(), s.level, s.strategy.c_str(), s.mem_level, ms,
                    size);
        std::fflush(stdout);
    }
    return 0;
}
