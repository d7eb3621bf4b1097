#include "bitmap.h"

#include "console.h"
#include "gray.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int exit_not_bmp = 42;
constexpr int exit_not_24bit = 24;
constexpr int exit_ends_early = 3;

// The input is read into one buffer in blocks, converted there in place, and
// written from it: buf[start, pos) is done and waits to be written,
// buf[pos, end) is read but not yet looked at.  A fixed buffer, whatever the
// image size.  Every byte sits at the same offset within a page of the buffer
// as within a page of the files (the output's offsets are the input's), so
// that the system copies aligned data, markedly faster than unaligned.
constexpr std::size_t page = 4096;
constexpr std::size_t block = 256 * 1024;

struct stream {
    int in, out;
    bool eof;          // the input has delivered its last byte
    bool write_failed; // a write to the output failed; no more are tried
    std::uint64_t offset; // file offset of buf[start]
    std::size_t start, pos, end;
    alignas(page) unsigned char buf[page + block];
};

stream s;

void write_out(const unsigned char *p, std::size_t n)
{
    while (n > 0 && !s.write_failed) {
        const ssize_t w = write(s.out, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            s.write_failed = true;
            break;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Writes what is done and moves the rest to the first page.  Unless `all`,
// the write stops at the last page boundary, and the done bytes after it
// wait for the next: writes that end inside a page cost the system more.
void flush(bool all = false)
{
    std::size_t upto = all ? s.pos : std::max(s.start, s.pos & ~(page - 1));
    write_out(s.buf + s.start, upto - s.start);
    s.offset += upto - s.start;
    const std::size_t at = static_cast<std::size_t>(s.offset % page);
    std::memmove(s.buf + at, s.buf + upto, s.end - upto);
    s.pos = at + (s.pos - upto);
    s.end = at + (s.end - upto);
    s.start = at;
}

// Makes at least `n` (<= block) unread bytes available, unless the input
// ends first; tells whether it did.  A read error counts as the end.
bool fill(std::size_t n)
{
    while (s.end - s.pos < n && !s.eof) {
        flush();
        const ssize_t r = read(s.in, s.buf + s.end, sizeof s.buf - s.end);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            s.eof = true;
        else
            s.end += static_cast<std::size_t>(r);
    }
    return s.end - s.pos >= n;
}

// Copies up to `n` bytes unchanged; returns how many the input still had.
std::uint64_t pass(std::uint64_t n)
{
    std::uint64_t done = 0;
    while (done < n && fill(1)) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, s.end - s.pos));
        s.pos += k;
        done += k;
    }
    return done;
}

// Ends the process: the output first gets every byte done so far.
[[noreturn]] void quit(int status, text_id first, text_id second = TEXT_COUNT)
{
    flush(true);
    say(first);
    if (second != TEXT_COUNT)
        say(second);
    std::exit(status);
}

std::uint32_t le32(const unsigned char *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

std::uint64_t row_length(std::uint32_t yoko0)
{
    return (3 * std::uint64_t{yoko0} + 3) & ~std::uint64_t{3};
}

bool convert_bitmap(int input, int output)
{
    s.in = input;
    s.out = output;

    // The header block goes to the output before any check.  A file shorter
    // than the block cannot be a BMP file: the block is zero-filled past its end.
    if (!fill(header::size)) {
        std::memset(s.buf + s.end, 0, header::size - s.end);
        s.end = s.pos = header::size;
        quit(exit_not_bmp, NOT_BMP);
    }
    const unsigned char *h = s.buf;
    s.pos = header::size;
    if (h[header::signature] != 'B' || h[header::signature + 1] != 'M')
        quit(exit_not_bmp, NOT_BMP);
    if ((h[header::bit_count] | h[header::bit_count + 1] << 8) != 24)
        quit(exit_not_24bit, NOT_24BIT_1, NOT_24BIT_2);

    const std::uint32_t yoko0 = le32(h + header::width);
    const std::uint32_t height = le32(h + header::height);
    // A negative height marks a top-down bitmap with |height| rows; the
    // unsigned negation also gives 2^31 for -2^31.
    const std::uint32_t tate0 = height >> 31 ? 0 - height : height;
    const std::uint32_t offset = le32(h + header::pixel_offset);
    const std::uint64_t yokoall = row_length(yoko0);
    const std::uint64_t redund = yokoall - 3 * std::uint64_t{yoko0};

    say(TATE0, tate0);
    say(YOKO0, yoko0);
    say(YOKOALL, yokoall, redund);
    say(START_1);
    say(START_2);

    // A larger information header or a colour table passes through unchanged.
    if (offset > header::size) {
        const std::uint64_t extra = offset - header::size;
        if (pass(extra) < extra)
            quit(exit_ends_early, ENDS_EARLY);
    }

    for (std::uint64_t row = 1; row <= tate0; ++row) {
        say(PROGRESS, row);
        for (std::uint64_t left = yoko0; left > 0;) {
            // A pixel is converted only when all three of its bytes are here.
            if (!fill(3))
                quit(exit_ends_early, ENDS_EARLY);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, (s.end - s.pos) / 3));
            gray_pixels(s.buf + s.pos, n);
            s.pos += 3 * n;
            left -= n;
        }
        const std::uint64_t missing = redund - pass(redund);
        if (missing > 0) {
            // Some writers drop the padding of the last row: write it as zeros.
            if (row != tate0)
                quit(exit_ends_early, ENDS_EARLY);
            flush();
            std::memset(s.buf + s.pos, 0, missing);
            s.end = s.pos += missing;
        }
    }
    flush(true);
    return !s.write_failed;
}
