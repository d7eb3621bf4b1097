// The walk between a reader and a writer of maps, and the choice of both.
#include "map.h"

#include "pixels.h"

#include <algorithm>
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

namespace {

// --- The grey rows, written on a second thread.
//
// Reading a PNG (inflate, unfiltering) and writing one (filtering, deflate)
// take about as long as each other, and neither needs the other's data:
// so on a map of more than a quarter of a million pixels, this thread
// reads and tones each row into a ring of grey rows while a second one
// hands them to the writer in order.  The writer gets the same rows in the
// same order either way, so its bytes do not depend on the thread count:
// where the system gives no second thread (the page), or the run is told
// to use one (sys::start_thread), this thread writes each row itself.
//
// handed_over counts the rows put into the ring; the last count is sent
// with `ended` set, so that the writer stops there (after all the rows, or
// those before a failure).  handed_back counts the rows the writer is done
// with, whose places may then be filled again.  Each count is published a
// batch of rows at a time (a quarter of the ring), so that a thread that
// waits is woken 256 times on a 4096 × 4096 map, not at every row; this
// thread publishes what it holds before it waits, and so never waits for
// rows the writer cannot get.
//
// The ring, 256 KiB (at least two rows), holds four times the rows on
// which the PNG writer tries its compressions (png_io.cpp), so that this
// thread reads on while it tries them: a ring of only those rows left the
// map of every colour 4 % slower, and one of 1 MiB was no faster, for 1 MiB
// more memory on a wide map.  A smaller map is written on this thread, each
// row from one place: a thread started for it would cost more than it
// saves.
constexpr std::size_t ring_bytes = 256 * 1024;
constexpr std::uint64_t beside_from = 256 * 1024; // pixels
constexpr std::uint64_t ended = std::uint64_t{1} << 63;

struct row_ring {
    map_writer *writer;
    unsigned char *rows; // `slots` rows of `width` bytes
    std::size_t width, slots, batch;
    bool written;        // every row so far reached the writer's output
};
row_ring ring;

void write_beside()
{
    for (std::uint64_t r = 0;;) {
        const std::uint64_t v = sys::wait_until(sys::handed_over, r + 1);
        const std::uint64_t n = v & ~ended;
        if (r >= n)
            break; // only the last count, with `ended`, leaves nothing new
        // After a failed write no more are tried; the rows are still taken.
        for (; r < n; ++r) {
            if (ring.written)
                ring.written = ring.writer->row(ring.rows + r % ring.slots * ring.width);
            if ((r + 1) % ring.batch == 0)
                sys::publish(sys::handed_back, r + 1);
        }
    }
    sys::publish(sys::thread_ended, 1);
}

// Ends the second thread once it has written the `rows` handed over: the
// output then holds them, as a run on one thread leaves it.  The next
// conversion of the process (the Python module makes many) starts with
// counters of its own.
bool end_beside(std::uint64_t rows)
{
    sys::publish(sys::handed_over, rows | ended);
    sys::wait_until(sys::thread_ended, 1);
    sys::restart_counters();
    return ring.written;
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

    const std::size_t width = info.width;
    const bool two = std::uint64_t{width} * info.height > beside_from;
    const std::size_t slots =
        two ? std::min<std::size_t>(info.height, std::max<std::size_t>(2, ring_bytes / width)) : 1;
    bytes bgr, grey;
    if (!bgr.allocate(3 * width) || !grey.allocate(slots * width)) {
        const outcome o{exit_size_refused, SIZE_REFUSED, info.width, info.height};
        tell(o);
        return {o.status, true, false, false};
    }
    ring = {&writer, grey.data(), width, slots, std::max<std::size_t>(1, slots / 4), writer.start(info)};
    const bool beside = ring.written && two && sys::start_thread(write_beside);
    // The rows the writer has been handed so far, on either thread, and
    // (beside) of them those published.
    std::uint64_t handed = 0, published = 0;
    auto stop = [&](const outcome &o) -> conversion_result {
        const bool written = beside ? end_beside(handed) : ring.written;
        tell(o);
        return {o.status, written, false, false};
    };
    for (std::uint32_t row = 1; row <= info.height; ++row) {
        say(PROGRESS, row);
        if (const outcome o = reader.row(bgr.data()))
            return stop(o);
        gray_pixels(bgr.data(), info.width);
        // The row's place in the ring, once the writer is done with the row
        // that had it.
        if (beside && handed >= slots) {
            if (published < handed)
                sys::publish(sys::handed_over, published = handed);
            sys::wait_until(sys::handed_back, handed - slots + 1);
        }
        unsigned char *g = grey.data() + (beside ? handed % slots * width : 0);
        for (std::size_t i = 0; i < width; ++i)
            g[i] = bgr.data()[3 * i];
        ++handed;
        if (beside) {
            if (handed % ring.batch == 0)
                sys::publish(sys::handed_over, published = handed);
        } else if (ring.written) // after a failed write no more are tried; the walk goes on
            ring.written = writer.row(g);
    }
    if (const outcome o = reader.end())
        return stop(o);
    bool written = beside ? end_beside(handed) : ring.written;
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
