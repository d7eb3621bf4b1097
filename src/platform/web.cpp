// The platform layer in a web page (WebAssembly, built with emscripten).
// The page hands over the input's bytes and takes the output's: both are
// files in the page's memory.  There is no second thread.  Standard output
// is the page's transcript, which shows each text as it is printed (a
// terminal of code page 932 bytes); the page reads the bytes as they are
// written.
#include "platform.h"

#include <emscripten/emscripten.h>

#include "cp932_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sys {

namespace {

// The two files of a run are the page's: Module.input, the input's bytes
// (a Uint8Array), and Module.output, into which the output is written; the
// page reads Module.outputSize of its bytes once the run has ended.
// Whatever the paths say, the file opened for reading is the input and the
// one opened for writing the output; the paths only appear in the texts.
// Their bytes never enter the program's memory but a block at a time, so
// that memory stays the same whatever the map's size.
EM_JS(int, page_has_input, (), { return Module['input'] ? 1 : 0; });

EM_JS(std::size_t, page_read, (unsigned char *buf, std::size_t n), {
    const input = Module['input'];
    const at = Module['inputPos'] || 0;
    const k = Math.min(n >>> 0, input.length - at);
    HEAPU8.set(input.subarray(at, at + k), buf >>> 0);
    Module['inputPos'] = at + k;
    return k;
});

EM_JS(void, page_truncate_output, (), { Module['outputSize'] = Module['outputPos'] = 0; });

EM_JS(std::size_t, page_write, (const unsigned char *buf, std::size_t n), {
    n >>>= 0;
    let output = Module['output'];
    const at = Module['outputPos'] || 0;
    if (!output || at + n > output.length) {
        // Past the end of the array the page gave (it may be the input's
        // own, written over): one just large enough.  Only a map's last few
        // bytes go there (a last row's padding missing from the input, a
        // header block cut short), so it grows once or twice, not row by row.
        const grown = new Uint8Array(at + n);
        if (output) grown.set(output.subarray(0, Module['outputSize'] || 0));
        Module['output'] = output = grown;
    }
    output.set(HEAPU8.subarray(buf >>> 0, (buf >>> 0) + n), at);
    Module['outputPos'] = at + n;
    Module['outputSize'] = Math.max(Module['outputSize'] || 0, at + n);
    return n;
});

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

file open_output(const path_char *)
{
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

bool truncate_empty(file f)
{
    if (f != output)
        return false;
    page_truncate_output();
    return true;
}

std::ptrdiff_t read(file f, void *buf, std::size_t n)
{
    return f == input ? static_cast<std::ptrdiff_t>(page_read(static_cast<unsigned char *>(buf), n)) : -1;
}

std::ptrdiff_t write(file f, const void *buf, std::size_t n)
{
    if (f != output || n == 0)
        return -1;
    return static_cast<std::ptrdiff_t>(page_write(static_cast<const unsigned char *>(buf), n));
}

int close(file f)
{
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
