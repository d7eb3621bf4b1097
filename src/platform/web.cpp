// The platform layer in a web page (WebAssembly, built with emscripten).
// The page's Worker hands over the input's bytes as they are asked for and
// takes the output's: both are files of the page.  There is no second thread.  Standard output
// is the page's transcript, which shows each text as it is printed (a
// terminal of code page 932 bytes); the page reads the bytes as they are
// written.
#include "platform.h"
#include "platform/folders.h"

#include <emscripten/emscripten.h>

#include "cp932_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace sys {

namespace {

// The two files of a run are the page's: the Worker reads the input for
// the program as it asks for bytes (Module.readInput in turn,
// Module.readInputAt at a position; a slice of the map's file at a time),
// and keeps what the program writes (Module.writeOutput, at a position);
// Module.inputSize says there is an input, and its size.  Whatever the
// paths say, the file opened for reading is the input and the one opened
// for writing the output; the paths only appear in the texts.  Their bytes
// never enter the program's memory but a block at a time, so that memory
// stays the same whatever the map's size.  The output's CRC-32 (for the
// page's zip of all grey maps) is worked out here, as its bytes are
// written in turn, and handed over when the output is closed
// (Module.outputCrc); where the writer goes back over bytes it wrote (a
// TIFF's header), those bytes are read back first
// (Module.readOutput), and the CRC-32 changed by what they become.
EM_JS(int, page_has_input, (), { return Module['inputSize'] !== undefined ? 1 : 0; });

EM_JS(double, page_input_size, (), { return Module['inputSize']; });

// The bytes read (0 at the input's end), or -1 when the browser could not read them.
EM_JS(int, page_read, (unsigned char *buf, std::size_t n), { return Module['readInput'](buf >>> 0, n >>> 0); });

EM_JS(int, page_read_at, (unsigned char *buf, std::size_t n, double at),
      { return Module['readInputAt'](buf >>> 0, n >>> 0, at); });

EM_JS(void, page_truncate_output, (), { Module['truncateOutput'](); });

// Written at `at`; the bytes written, or -1.
EM_JS(int, page_write, (const unsigned char *buf, std::size_t n, double at),
      { return Module['writeOutput'](buf >>> 0, n >>> 0, at); });

// Up to n bytes of the output from `at`: the count.
EM_JS(int, page_read_output, (unsigned char *buf, std::size_t n, double at),
      { return Module['readOutput'](buf >>> 0, n >>> 0, at); });

EM_JS(void, page_output_crc, (std::uint32_t crc), { Module['outputCrc'](crc >>> 0); });

// CRC-32 (the zip's: reflected, polynomial EDB88320), eight bytes a step
// from eight tables (a byte a step would take as long as the conversion).
class crc32 {
public:
    crc32()
    {
        for (std::uint32_t n = 0; n < 256; n++) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table_[0][n] = c;
        }
        for (std::uint32_t n = 0; n < 256; n++)
            for (int t = 1; t < 8; t++)
                table_[t][n] = (table_[t - 1][n] >> 8) ^ table_[0][table_[t - 1][n] & 0xFF];
    }

    void reset() { c_ = 0xFFFFFFFFu; }

    void add(const unsigned char *p, std::size_t n)
    {
        std::uint32_t c = c_;
        for (; n >= 8; n -= 8, p += 8) {
            std::uint32_t first; // (WebAssembly is little-endian)
            std::memcpy(&first, p, 4);
            const std::uint32_t lo = c ^ first;
            c = table_[7][lo & 0xFF] ^ table_[6][(lo >> 8) & 0xFF] ^ table_[5][(lo >> 16) & 0xFF] ^
                table_[4][lo >> 24] ^ table_[3][p[4]] ^ table_[2][p[5]] ^ table_[1][p[6]] ^ table_[0][p[7]];
        }
        for (; n > 0; n--, p++)
            c = table_[0][(c ^ *p) & 0xFF] ^ (c >> 8);
        c_ = c;
    }

    std::uint32_t value() const { return c_ ^ 0xFFFFFFFFu; }

    // n bytes already added, `after` bytes before the last one added, were
    // `was` and are now `now`.  A CRC-32 is linear: the register is what it
    // was and, XORed in, the register of the change alone (the bytes'
    // XOR, from a register of 0) carried on over the `after` bytes, as over
    // so many zero bytes.  (Instead of adding every byte again.)
    void change(const unsigned char *was, const unsigned char *now, std::size_t n, std::uint64_t after)
    {
        std::uint32_t d = 0;
        for (std::size_t k = 0; k < n; k++)
            d = table_[0][(d ^ was[k] ^ now[k]) & 0xFF] ^ (d >> 8);
        c_ ^= times(d, zero_bytes(after));
    }

private:
    // a × b modulo the polynomial, the register's bits reflected (bit 31 is
    // the coefficient of x⁰).
    static std::uint32_t times(std::uint32_t a, std::uint32_t b)
    {
        std::uint32_t product = 0;
        for (std::uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
            if ((a & bit) != 0)
                product ^= b;
            b = (b & 1) != 0 ? 0xEDB88320u ^ (b >> 1) : b >> 1; // b × x
        }
        return product;
    }

    // What n zero bytes multiply a register by: x^(8n), by squaring.
    static std::uint32_t zero_bytes(std::uint64_t n)
    {
        std::uint32_t power = 0x80000000u, square = 0x00800000u; // x⁰, x⁸
        for (; n != 0; n >>= 1, square = times(square, square))
            if ((n & 1) != 0)
                power = times(power, square);
        return power;
    }

    std::uint32_t table_[8][256];
    std::uint32_t c_ = 0xFFFFFFFFu;
};

crc32 output_crc;

// The output: where write() goes on, its size, how far the CRC-32 has
// taken it in turn, and whether bytes it needed could not be read back
// (then it reads the whole output again at the end).  A writer going back
// over bytes it wrote (a TIFF's header) changes the CRC-32 by what it
// changed; a gap it leaves is summed as it is when the write after it is
// made.
std::uint64_t output_end = 0, output_size = 0, output_summed = 0;
bool output_sum_again = false;

constexpr file input = 0, output = 1;

std::uint64_t counters[counter_count];

// The code point that starts at p (moved past it); a byte that starts no
// well-formed UTF-8 character is one code point that no code page has.
char32_t next_utf8(const char *&p)
{
    constexpr char32_t none = 0xFFFFFFFF;
    const auto lead = static_cast<unsigned char>(*p++);
    if (lead < 0x80)
        return lead;
    const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (more == 0)
        return none;
    char32_t c = lead & (0x3F >> more);
    for (int k = 0; k < more; k++) {
        const auto next = static_cast<unsigned char>(*p);
        if ((next & 0xC0) != 0x80)
            return none;
        c = (c << 6) | (next & 0x3F);
        p++;
    }
    return c;
}

// A character's code page 932 bytes (one, or a lead and a trail byte as
// lead * 256 + trail), as Windows writes them with no look-alike stand-ins
// (WC_NO_BEST_FIT_CHARS): '?' for one it lacks.  A character that has two
// pairs goes to the first, except that lead bytes ED and EE (NEC's copies
// of IBM's kanji, later found at FA to FC) are never written: U+9AD9 is
// FB FC, U+2170 FA 40.
std::uint16_t to_cp932(char32_t c)
{
    struct pair {
        char32_t c;
        std::uint16_t bytes;
    };
    static const std::vector<pair> pairs = [] {
        std::vector<pair> all;
        unsigned row = 0;
        for (const auto &leads : cp932_leads)
            for (unsigned lead = leads[0]; lead <= leads[1]; lead++, row++) {
                const char *p = cp932_rows[row];
                for (unsigned trail = cp932_trail_first; trail <= cp932_trail_last; trail++) {
                    const char32_t ch = next_utf8(p);
                    if (ch != 0x7F && lead != 0xED && lead != 0xEE)
                        all.push_back({ch, static_cast<std::uint16_t>(lead << 8 | trail)});
                }
            }
        std::stable_sort(all.begin(), all.end(), [](const pair &a, const pair &b) { return a.c < b.c; });
        return all;
    }();
    if (c < 0x80)
        return static_cast<std::uint16_t>(c);
    if (c >= 0xFF61 && c <= 0xFF9F) // half-width katakana
        return static_cast<std::uint16_t>(0xA1 + (c - 0xFF61));
    const auto at = std::lower_bound(pairs.begin(), pairs.end(), c, [](const pair &a, char32_t b) { return a.c < b; });
    return at != pairs.end() && at->c == c ? at->bytes : '?';
}

} // namespace

void prepare_process()
{
}

file open_input(const path_char *)
{
    return page_has_input() ? input : no_file;
}

void wait_for_input(file)
{
}

bool is_regular_file(file)
{
    return true; // the page's input is a file it was given
}

file open_output(const path_char *, bool &created)
{
    created = false; // the page's output file is its own, told apart by its handle
    return output;
}

bool may_be_same_file(file a, file b)
{
    return a == b;
}

same_bytes same_size_time_and_bytes(file, file, const path_char *, file &reader)
{
    reader = no_file;
    return same_bytes::no; // the page's two files are never one
}

bool rewind(file)
{
    return false; // never asked: the output never holds the input's bytes
}

bool is_standard_output(file)
{
    return false; // the transcript is no file
}

std::size_t kept_length(const path_char *path)
{
    return std::strlen(path);
}

bool truncate_empty(file f)
{
    if (f != output)
        return false;
    output_crc.reset();
    output_end = output_size = output_summed = 0;
    output_sum_again = false;
    page_truncate_output();
    return true;
}

std::ptrdiff_t read(file f, void *buf, std::size_t n)
{
    return f == input ? static_cast<std::ptrdiff_t>(page_read(static_cast<unsigned char *>(buf), n)) : -1;
}

std::ptrdiff_t read_at(file f, void *buf, std::size_t n, std::uint64_t at)
{
    if (f != input)
        return -1;
    const auto size = static_cast<std::uint64_t>(page_input_size());
    if (at >= size)
        return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - at));
    return static_cast<std::ptrdiff_t>(page_read_at(static_cast<unsigned char *>(buf), n, static_cast<double>(at)));
}

bool write_at(file f, const void *buf, std::size_t n, std::uint64_t at)
{
    if (f != output)
        return false;
    if (n == 0)
        return true;
    const auto bytes = static_cast<const unsigned char *>(buf);
    static unsigned char block[4096];
    // The bytes summed already that this write goes over: the CRC-32
    // changed by what they were and will be (read before they are written).
    const std::size_t over = output_sum_again || at >= output_summed
                                 ? 0
                                 : static_cast<std::size_t>(std::min<std::uint64_t>(n, output_summed - at));
    for (std::size_t done = 0; done < over;) {
        const auto k = std::min(over - done, sizeof block);
        if (page_read_output(block, k, static_cast<double>(at + done)) != static_cast<int>(k)) {
            output_sum_again = true;
            break;
        }
        done += k;
        output_crc.change(block, bytes + done - k, k, output_summed - (at + done));
    }
    if (page_write(bytes, n, static_cast<double>(at)) != static_cast<int>(n))
        return false;
    // A gap left before this write (where a TIFF's header goes, written
    // last): summed as the output holds it now.
    for (std::uint64_t pos = output_summed; pos < at && !output_sum_again;) {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(at - pos, sizeof block));
        if (page_read_output(block, k, static_cast<double>(pos)) != static_cast<int>(k)) {
            output_sum_again = true;
            break;
        }
        output_crc.add(block, k);
        pos += k;
        output_summed = pos;
    }
    if (!output_sum_again && n > over) {
        output_crc.add(bytes + over, n - over);
        output_summed = at + n;
    }
    output_size = std::max<std::uint64_t>(output_size, at + n);
    return true;
}

std::int64_t file_size(file f)
{
    if (f == input)
        return static_cast<std::int64_t>(page_input_size());
    return f == output ? static_cast<std::int64_t>(output_size) : -1;
}

std::ptrdiff_t write(file f, const void *buf, std::size_t n)
{
    if (f != output || n == 0)
        return -1;
    if (!write_at(f, buf, n, output_end))
        return -1;
    output_end += n;
    return static_cast<std::ptrdiff_t>(n);
}

int close(file f)
{
    if (f == output) {
        if (output_sum_again) { // the CRC-32 of the bytes as they are now, read back
            static unsigned char block[64 * 1024];
            output_crc.reset();
            for (std::uint64_t at = 0; at < output_size;) {
                const int got = page_read_output(block, sizeof block, static_cast<double>(at));
                if (got <= 0)
                    break;
                output_crc.add(block, static_cast<std::size_t>(got));
                at += static_cast<std::uint64_t>(got);
            }
        }
        page_output_crc(output_crc.value());
    }
    return f == input || f == output ? 0 : -1;
}

void *working_memory(std::size_t)
{
    return nullptr; // the program's own memory serves
}

bool start_thread(void (*)())
{
    return false; // one thread: the conversion runs beside nothing
}

void publish(counter c, std::uint64_t value)
{
    counters[c] = std::max(counters[c], value);
}

std::uint64_t wait_until(counter c, std::uint64_t)
{
    return counters[c]; // never waited for: nothing runs beside
}

void restart_counters()
{
    for (std::uint64_t &k : counters)
        k = 0;
}

output_kind standard_output()
{
    return output_kind::terminal;
}

void write_console(const char *utf8, std::size_t n)
{
    std::fwrite(utf8, 1, n, stdout);
}

const char *path_text(const path_char *path, bool console)
{
    // The page passes file names in UTF-8; among code page 932 texts they
    // go out as code page 932, as the Windows program writes them, one
    // character at a time, "?" for a character that it lacks.
    static std::string bytes;
    if (console)
        return path;
    bytes.clear();
    for (const char *p = path; *p != '\0';) {
        const std::uint16_t c = to_cp932(next_utf8(p));
        if (c > 0xFF)
            bytes += static_cast<char>(c >> 8);
        bytes += static_cast<char>(c & 0xFF);
    }
    return bytes.c_str();
}

} // namespace sys

// ---- The folder job (folders.h): none in a page ---------------------------
//
// The page has no folders of its own: the person picks the maps, and the
// page names their grey maps through folder/names.h.  No input is a folder.

namespace sys {

std::string to_utf8(const path_string &name)
{
    return name;
}

path_string from_utf8(const std::string &name)
{
    return name;
}

bool list_folder(const path_string &, std::vector<entry> &)
{
    return false;
}

bool is_folder(const path_string &, identity *)
{
    return false;
}

bool is_folder(const path_char *)
{
    return false;
}

bool file_identity(const path_string &, identity &)
{
    return false;
}

unsigned long process_number()
{
    return 1;
}

bool make_folder(const path_string &)
{
    return false;
}

bool exists(const path_string &)
{
    return false;
}

bool readable(const path_string &)
{
    return false;
}

bool replace_file(const path_string &, const path_string &)
{
    return false;
}

bool remove_file(const path_string &)
{
    return false;
}

unsigned processor_count()
{
    return 1;
}

std::uint64_t memory_size()
{
    return 0;
}

void set_worker_command(const std::vector<path_string> &) {}

bool start_worker(const path_string &, const path_string &, worker &)
{
    return false;
}

waited wait_worker(const std::vector<worker> &, int, std::size_t &, worker_end &)
{
    return waited::timeout;
}

void stop_worker(const worker &) {}

void watch_interrupts() {}

bool interrupt_seen()
{
    return false;
}

void remove_empty_folder(const path_string &) {}

void end_interrupted()
{
    std::abort();
}

double seconds_now()
{
    return 0;
}

} // namespace sys
