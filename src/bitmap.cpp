#include "bitmap.h"

#include "console.h"
#include "pixels.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// The input is read into a ring of four blocks, converted there in place,
// and written from it; a fixed buffer, whatever the image size.  The byte at
// file offset o lives at buf[o % ring] (the output's offsets are the input's).
//
// Every read fills the rest of a block and every write but the last empties
// a whole block, so both stay on boundaries of 256 KiB in the files: the
// system then copies aligned data and keeps the output in large pages of its
// cache, markedly faster than writes that start or end anywhere.  A block is
// written once its last pixel is converted, which may need the first bytes
// of the next: hence at least two blocks.  Four let the reads run ahead
// while the blocks before are converted beside them.
constexpr std::size_t page = 4096;
constexpr std::size_t block = 256 * 1024;
constexpr std::size_t ring = 4 * block;

struct stream {
    sys::file in, out;
    conversion_mode mode;
    bool eof;          // the input has delivered its last byte, or failed
    bool read_failed;  // a read of the input failed: not its end
    bool write_failed; // a write to the output failed (comparing: the output
                       // holds another byte, or no more); no more are tried
    bool out_unread;   // comparing: a read of the output failed
    std::uint64_t written, pos, end; // file offsets
    unsigned char *buf; // the ring: working memory, or own_ring
};

stream s;
alignas(page) unsigned char own_ring[ring];

// Prints a text, unless the conversion only checks.
void tell(text_id id, unsigned long long a = 0, unsigned long long b = 0)
{
    if (s.mode != conversion_mode::check)
        say(id, a, b);
}

unsigned char *at(std::uint64_t offset)
{
    return s.buf + offset % ring;
}

// Comparing: the output's next bytes, read, must be the `n` at `p`.
void compare_out(const unsigned char *p, std::size_t n)
{
    static unsigned char held[64 * 1024];
    while (n > 0 && !s.write_failed) {
        const std::ptrdiff_t r = sys::read(s.out, held, std::min(n, sizeof held));
        if (r <= 0 || std::memcmp(held, p, static_cast<std::size_t>(r)) != 0) {
            s.write_failed = true;
            s.out_unread = r < 0;
            break;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

void write_out(const unsigned char *p, std::size_t n)
{
    if (s.mode != conversion_mode::write) {
        compare_out(p, n);
        return;
    }
    while (n > 0 && !s.write_failed) {
        const std::ptrdiff_t w = sys::write(s.out, p, n);
        if (w < 0) {
            s.write_failed = true;
            break;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// --- The conversion, by the rows' geometry, in pieces.
//
// Once the header is read, every pixel's place in the file is known: row r
// starts at first + r × row_bytes and holds pixel_bytes of pixels, then its
// padding.  The pixels are converted in pieces of the file: piece i holds
// the pixels whose first byte lies at offsets [i × piece, (i + 1) × piece).
// A piece is ready once the walk has passed its last pixel.
//
// On a large image a second thread converts the pieces in order as the walk
// hands them over, while this thread reads, walks and writes.  Whoever
// claims a piece converts it: this thread claims the next one too, rather
// than wait, once the tables are complete (maps of many colours, whose
// conversion takes longer than the reads and writes).
constexpr std::uint64_t piece = 32 * 1024;
static_assert(block % piece == 0, "a block holds whole pieces");

struct conversion {
    std::uint64_t first, row_bytes, pixel_bytes, rows; // the geometry
    std::uint64_t pixels_end;                         // just past the last pixel
    std::uint64_t pieces_end;                         // just past the last piece
};
conversion cv;

// A second thread converts beside this one, when the image is larger than
// the ring and the system gives one.
bool beside;

// The first piece nobody has claimed; claims go in order.
std::atomic<std::uint64_t> next_piece;

// Piece i is converted once finished[i % slots] holds i + 1.  The pieces not
// yet written all lie in the ring, so they never share a slot.
constexpr std::size_t slots = 2 * ring / piece;
std::atomic<std::uint64_t> finished[slots];

// This thread's count of the pieces converted from the first on.
std::uint64_t settled;

// The walk must reach this offset before piece i can be converted.
std::uint64_t ready_at(std::uint64_t i)
{
    return std::min((i + 1) * piece + 2, cv.pixels_end);
}

bool claim(std::uint64_t i)
{
    return next_piece.compare_exchange_strong(i, i + 1);
}

// Converts `n` pixels at file offset `from`, in runs that stop at the
// ring's end.
void convert_at(std::uint64_t from, std::uint64_t n, void (*convert)(unsigned char *, std::size_t))
{
    while (n > 0) {
        const std::uint64_t before_end = (ring - from % ring) / 3;
        if (before_end == 0) {
            // This pixel wraps around the ring's end: converted in a copy.
            unsigned char px[3];
            for (unsigned i = 0; i < 3; ++i)
                px[i] = *at(from + i);
            convert(px, 1);
            for (unsigned i = 0; i < 3; ++i)
                *at(from + i) = px[i];
            from += 3;
            --n;
            continue;
        }
        const std::uint64_t k = std::min(n, before_end);
        convert(at(from), static_cast<std::size_t>(k));
        from += 3 * k;
        n -= k;
    }
}

// Converts the pixels of piece i that end at or below `ready`, and marks the
// piece finished.
void convert_piece(std::uint64_t i, std::uint64_t ready, void (*convert)(unsigned char *, std::size_t))
{
    const std::uint64_t from = std::max(i * piece, cv.first), to = (i + 1) * piece;
    for (std::uint64_t r = cv.rows == 0 ? 0 : (from - cv.first) / cv.row_bytes; r < cv.rows; ++r) {
        const std::uint64_t row = cv.first + r * cv.row_bytes;
        if (row >= to || row >= ready)
            break;
        // Bytes from the row's start: the first pixel starting at or after
        // `from`, and the end of the last one starting before `to`.
        const std::uint64_t lo = from > row ? (from - row + 2) / 3 * 3 : 0;
        const std::uint64_t hi = std::min({cv.pixel_bytes, (to - row + 2) / 3 * 3, (ready - row) / 3 * 3});
        if (lo < hi)
            convert_at(row + lo, (hi - lo) / 3, convert);
    }
    finished[i % slots].store(i + 1, std::memory_order_release);
}

// The second thread: claims each piece as soon as it is ready, converts it
// and says so; says when it ends.
void convert_beside()
{
    for (std::uint64_t seen = 0;;) {
        const std::uint64_t i = next_piece.load();
        if (i >= cv.pieces_end) {
            sys::publish(sys::thread_ended, 1);
            return;
        }
        while (seen < ready_at(i))
            seen = sys::wait_until(sys::handed_over, seen + 1);
        if (claim(i)) {
            convert_piece(i, seen, gray_pixels);
            sys::publish(sys::handed_back, i + 1);
        }
    }
}

// Lets the second thread go on up to pos, without waiting.
void hand_over()
{
    if (beside)
        sys::publish(sys::handed_over, s.pos);
}

// Makes sure that every pixel starting below `limit` (<= pos) is converted.
void settle(std::uint64_t limit)
{
    hand_over();
    const std::uint64_t needed = std::min((limit + piece - 1) / piece, cv.pieces_end);
    while (settled < needed) {
        const std::uint64_t i = settled;
        if (finished[i % slots].load(std::memory_order_acquire) == i + 1) {
            ++settled;
            continue;
        }
        const std::uint64_t next = next_piece.load();
        // Alone, or at the end of the walk (a piece cut short by the input's
        // end, which the second thread never finds ready, while it has
        // finished all before): the rest is this thread's.
        if (next == i && (!beside || s.pos < ready_at(i))) {
            claim(i);
            convert_piece(i, s.pos, gray_pixels);
        } else if (beside && tables_complete() && next < cv.pieces_end && ready_at(next) <= s.pos && claim(next)) {
            convert_piece(next, s.pos, gray_pixels_from_tables);
        } else {
            sys::wait_until(sys::handed_back, i + 1);
        }
    }
}

// Writes the walked bytes up to file offset `limit` (<= pos), converted, in
// at most two pieces where they wrap around the ring's end.
void write_to(std::uint64_t limit)
{
    if (s.written < limit)
        settle(limit);
    while (s.written < limit) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(limit - s.written, ring - s.written % ring));
        write_out(at(s.written), n);
        s.written += n;
    }
}

// Makes at least `n` (a few) unread bytes available, unless the input ends
// or a read fails first; tells whether it did.
bool fill(std::size_t n)
{
    while (s.end - s.pos < n && !s.eof) {
        // A check has its answer at the first difference: no more is read.
        if (s.mode == conversion_mode::check && s.write_failed) {
            s.eof = true;
            break;
        }
        // Read up to the end of the current block; its earlier occupant, a
        // ring ago, is walked (pos is within a few bytes of end) and goes
        // out first, converted.
        // Either way the conversion may go on up to pos meanwhile.
        const std::size_t len = block - s.end % block;
        if (s.end + len > s.written + ring)
            write_to(s.end + len - ring);
        else
            hand_over();
        const std::ptrdiff_t r = sys::read(s.in, at(s.end), len);
        if (r > 0) {
            s.end += static_cast<std::uint64_t>(r);
        } else {
            s.eof = true;
            s.read_failed = r < 0;
        }
    }
    return s.end - s.pos >= n;
}

// Copies up to `n` bytes unchanged; returns how many the input still had.
std::uint64_t pass(std::uint64_t n)
{
    std::uint64_t done = 0;
    while (done < n && fill(1)) {
        const std::uint64_t k = std::min(n - done, s.end - s.pos);
        s.pos += k;
        done += k;
    }
    return done;
}

// Walks up to `n` whole pixels from pos, as many as have been read (at least
// one, given fill(3)); returns how many.  They are converted later, by
// settle(), on this thread or beside it.
std::uint64_t take_pixels(std::uint64_t n)
{
    const std::uint64_t k = std::min(n, (s.end - s.pos) / 3);
    s.pos += 3 * k;
    return k;
}

// Ends the second thread, once every piece the walk needs is converted: it
// may wait for a piece that never comes (the input ended early).  Woken
// with nothing left to claim, it ends; the next conversion of the process
// (the Python module makes many) starts with counters of its own.
void end_beside()
{
    if (!beside)
        return;
    next_piece = cv.pieces_end;
    sys::publish(sys::handed_over, UINT64_MAX);
    sys::wait_until(sys::thread_ended, 1);
    sys::restart_counters();
    beside = false;
}

// Ends the walk: the output gets every byte done so far; compared, it must
// hold no byte past them.
conversion_result finish(int status)
{
    write_to(s.pos);
    end_beside();
    unsigned char more;
    if (s.mode != conversion_mode::write && !s.write_failed) {
        const std::ptrdiff_t r = sys::read(s.out, &more, 1);
        s.write_failed = r != 0;
        s.out_unread = r < 0;
    }
    return {status, !s.write_failed, s.read_failed, s.out_unread};
}

// Stops the walk at a failure: the output first gets every byte done so far,
// then the failure is told.  The driver closes the output and ends the run.
conversion_result stop(int status, text_id first, text_id second = TEXT_COUNT)
{
    const conversion_result result = finish(status);
    tell(first);
    if (second != TEXT_COUNT)
        tell(second);
    return result;
}

// Stops the walk where the input ended, or where reading it failed.
conversion_result stop_early()
{
    return stop(exit_ends_early, s.read_failed ? READ_FAILED : ENDS_EARLY);
}

std::uint32_t le32(const unsigned char *p)
{
    return p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

} // namespace

std::uint64_t row_length(std::uint32_t yoko0)
{
    return (3 * std::uint64_t{yoko0} + 3) & ~std::uint64_t{3};
}

conversion_result convert_bitmap(sys::file input, sys::file output, conversion_mode mode)
{
    // A run may convert twice (a check, then the comparison itself): each
    // starts afresh, in the same ring.
    unsigned char *buf = s.buf;
    if (buf == nullptr)
        buf = static_cast<unsigned char *>(sys::working_memory(ring));
    if (buf == nullptr)
        buf = own_ring;
    s = stream{input, output, mode, false, false, false, false, 0, 0, 0, buf};
    cv = conversion{};
    beside = false;
    settled = 0;
    next_piece = 0;
    for (std::atomic<std::uint64_t> &f : finished)
        f.store(0);

    // The header block goes to the output before any check.  A file shorter
    // than the block cannot be a BMP file: the block is zero-filled past its
    // end.  One that cannot be read may be: what it gave passes on.
    if (!fill(header::size)) {
        if (s.read_failed) {
            s.pos = s.end;
            return stop_early();
        }
        std::memset(s.buf + s.end, 0, static_cast<std::size_t>(header::size - s.end));
        s.end = s.pos = header::size;
        return stop(exit_not_bmp, NOT_BMP, FORMATS_READ);
    }
    const unsigned char *h = s.buf;
    s.pos = header::size;
    if (h[header::signature] != 'B' || h[header::signature + 1] != 'M')
        return stop(exit_not_bmp, NOT_BMP, FORMATS_READ);
    if ((h[header::bit_count] | h[header::bit_count + 1] << 8) != 24)
        return stop(exit_not_24bit, NOT_24BIT_1, NOT_24BIT_2);

    const std::uint32_t yoko0 = le32(h + header::width);
    const std::uint32_t height = le32(h + header::height);
    // A negative height marks a top-down bitmap with |height| rows; the
    // unsigned negation also gives 2^31 for -2^31.
    const std::uint32_t tate0 = height >> 31 ? 0 - height : height;
    const std::uint32_t offset = le32(h + header::pixel_offset);
    const std::uint64_t yokoall = row_length(yoko0);
    const std::uint64_t redund = yokoall - 3 * std::uint64_t{yoko0};

    tell(TATE0, tate0);
    tell(YOKO0, yoko0);
    tell(YOKOALL, yokoall, redund);
    tell(START_1);
    tell(START_2);

    // A larger information header or a colour table passes through unchanged.
    if (offset > header::size) {
        const std::uint64_t extra = offset - header::size;
        if (pass(extra) < extra)
            return stop_early();
    }

    // Rows of no bytes hold nothing to walk: a header could otherwise declare
    // 2^31 of them, each with its progress line, in a file of 54 bytes.
    const std::uint64_t rows = yoko0 == 0 ? 0 : tate0;
    // A header may declare more rows than any file holds (2^31 of 12 GB):
    // the pixels' end is capped at 2^62, where the walk ends early anyway.
    constexpr std::uint64_t cap = std::uint64_t{1} << 62;
    const std::uint64_t pixels_end = rows == 0                      ? s.pos
                                     : rows - 1 > cap / yokoall ? cap
                                                                : s.pos + (rows - 1) * yokoall + 3 * std::uint64_t{yoko0};
    cv = {s.pos, yokoall, 3 * std::uint64_t{yoko0}, rows, pixels_end, (pixels_end + piece - 1) / piece};
    settled = s.pos / piece;
    next_piece = settled;
    // rows < ring (2^20) keeps the product below 2^54.  A comparison runs
    // on this thread alone: a run may make two, and a thread started for
    // the first would still wait for its walk.
    beside = mode == conversion_mode::write && (rows >= ring || rows * yokoall > ring) &&
             sys::start_thread(convert_beside);
    for (std::uint64_t row = 1; row <= rows; ++row) {
        tell(PROGRESS, row);
        for (std::uint64_t left = yoko0; left > 0;) {
            // A pixel is converted only when all three of its bytes are here.
            if (!fill(3))
                return stop_early();
            left -= take_pixels(left);
        }
        const std::uint64_t missing = redund - pass(redund);
        if (missing > 0) {
            // Some writers drop the padding of the last row: write it as
            // zeros, where the file truly ends there.
            if (row != rows || s.read_failed)
                return stop_early();
            write_to(s.pos); // frees the whole ring for the zeros
            for (std::uint64_t i = 0; i < missing; ++i)
                *at(s.pos + i) = 0;
            s.end = s.pos += missing;
        }
    }
    return finish(0);
}
