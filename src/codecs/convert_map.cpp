// The walk between a reader and a writer of maps, and the choice of both.
#include "map.h"

#include "pixels.h"

#include <cstring>

namespace codecs {

format input_format(const unsigned char *first, std::size_t n)
{
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n >= 8 && std::memcmp(first, png, 8) == 0)
        return format::png;
    // Classic TIFF (42) and BigTIFF (43), either byte order.
    if (n >= 4 && ((first[0] == 'I' && first[1] == 'I' && (first[2] == 42 || first[2] == 43) && first[3] == 0) ||
                   (first[0] == 'M' && first[1] == 'M' && first[2] == 0 && (first[3] == 42 || first[3] == 43))))
        return format::tiff;
    return format::bmp;
}

format input_format(sys::file in, bool &read_failed)
{
    unsigned char first[8];
    const std::ptrdiff_t got = sys::read_at(in, first, sizeof first, 0);
    read_failed = got < 0 && sys::file_size(in) >= 0;
    return got > 0 ? input_format(first, static_cast<std::size_t>(got)) : format::bmp;
}

format output_format(const path_char *path)
{
    // The end of the name the file is given, lower-cased (ASCII letters only).
    const std::size_t n = sys::kept_length(path);
    auto ends_with = [&](const char *ext) {
        const std::size_t k = std::strlen(ext);
        if (n < k)
            return false;
        for (std::size_t i = 0; i < k; ++i) {
            path_char c = path[n - k + i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<path_char>(c - 'A' + 'a');
            if (c != static_cast<path_char>(ext[i]))
                return false;
        }
        return true;
    };
    if (ends_with(".png"))
        return format::png;
    if (ends_with(".tif") || ends_with(".tiff"))
        return format::tiff;
    return format::bmp;
}

namespace {

void tell(const outcome &o)
{
    say(o.text, o.a, o.b);
    if (o.text == NOT_24BIT_1)
        say(NOT_24BIT_2);
    if (o.text == NOT_BMP)
        say(FORMATS_READ);
}

} // namespace

conversion_result convert_map(sys::file in, format from, sys::file out, format to)
{
    map_reader &reader = from == format::png ? png_reader(in) : from == format::tiff ? tiff_reader(in) : bmp_reader(in);
    map_writer &writer = to == format::png ? png_writer(out) : to == format::tiff ? tiff_writer(out) : bmp_writer(out);

    map_info info;
    if (const outcome o = reader.start(info)) {
        tell(o);
        return {o.status, true, false, false};
    }
    if (const outcome o = writer.ready()) {
        tell(o);
        return {o.status, true, false, false};
    }
    // The geometry as the bitmap stream prints it: the rows, the pixels of
    // a row, and the row length and padding of the 24-bit BMP that holds
    // the map (whatever the output's format).
    const std::uint64_t yokoall = row_length(info.width);
    say(TATE0, info.height);
    say(YOKO0, info.width);
    say(YOKOALL, yokoall, yokoall - 3 * std::uint64_t{info.width});
    say(START_1);
    say(START_2);

    bytes bgr, grey;
    if (!bgr.allocate(3 * std::size_t{info.width}) || !grey.allocate(info.width)) {
        const outcome o{exit_size_refused, SIZE_REFUSED, info.width, info.height};
        tell(o);
        return {o.status, true, false, false};
    }
    bool written = writer.start(info);
    for (std::uint32_t row = 1; row <= info.height; ++row) {
        say(PROGRESS, row);
        if (const outcome o = reader.row(bgr.data())) {
            tell(o);
            return {o.status, written, false, false};
        }
        gray_pixels(bgr.data(), info.width);
        for (std::size_t i = 0; i < info.width; ++i)
            grey.data()[i] = bgr.data()[3 * i];
        // After a failed write no more are tried; the walk goes on.
        if (written)
            written = writer.row(grey.data());
    }
    if (const outcome o = reader.end()) {
        tell(o);
        return {o.status, written, false, false};
    }
    if (written)
        written = writer.finish();
    return {0, written, false, false};
}

outcome map_reader::start(map_info &)
{
    return {exit_not_bmp, NOT_BMP};
}

outcome map_reader::row(unsigned char *)
{
    return {exit_not_bmp, NOT_BMP};
}

outcome map_reader::end()
{
    return {};
}

outcome map_writer::ready()
{
    return {};
}

bool map_writer::start(const map_info &)
{
    return false;
}

bool map_writer::row(const unsigned char *)
{
    return false;
}

bool map_writer::finish()
{
    return false;
}

namespace {

// The readers and writers made so far, one of each kind at most.
void (*enders[8])();
std::size_t ender_count = 0;

} // namespace

void at_end_of_run(void (*end)())
{
    if (ender_count < sizeof enders / sizeof enders[0])
        enders[ender_count++] = end;
}

void end_run()
{
    for (std::size_t i = 0; i < ender_count; ++i)
        enders[i]();
}

outcome check_size(std::uint64_t width, std::uint64_t height)
{
    if (width == 0 || height == 0 || width > max_side || height > max_side)
        return {exit_size_refused, SIZE_REFUSED, width, height};
    return {};
}

} // namespace codecs
