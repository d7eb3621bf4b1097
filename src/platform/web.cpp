// The platform layer in a web page (WebAssembly, built with emscripten).
// The page hands over the input's bytes and takes the output's: both are
// files in the page's memory.  There is no second thread.  Standard output
// is the page's transcript, which shows each text as it is printed (a
// terminal of code page 932 bytes); the page reads the bytes as they are
// written.
#include "platform.h"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <string>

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
        // own, written over): a larger one, doubling.
        const grown = new Uint8Array(Math.max(at + n, 2 * (output ? output.length : 0)));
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

} // namespace

void prepare_process()
{
}

file open_input(const path_char *)
{
    return page_has_input() ? input : no_file;
}

file open_output(const path_char *)
{
    return output;
}

bool may_be_same_file(file a, file b)
{
    return a == b;
}

bool same_size_time_and_bytes(file, file, const path_char *)
{
    return false; // the page's two files are never one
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
    // go out as code page 932, one character at a time, "?" for a
    // character that it lacks.
    static std::string bytes;
    if (console)
        return path;
    bytes.clear();
    static iconv_t to_932 = iconv_open("SHIFT_JIS", "UTF-8");
    for (const char *p = path; *p != '\0';) {
        const auto lead = static_cast<unsigned char>(*p);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        len = std::min(len, std::strlen(p));
        char in[4], out[8];
        std::memcpy(in, p, len);
        char *ip = in, *op = out;
        std::size_t il = len, ol = sizeof out;
        const bool ok = to_932 != reinterpret_cast<iconv_t>(-1) &&
                        iconv(to_932, &ip, &il, &op, &ol) == 0 && il == 0;
        bytes.append(ok ? std::string(out, op) : std::string("?"));
        p += len;
    }
    return bytes.c_str();
}

} // namespace sys
