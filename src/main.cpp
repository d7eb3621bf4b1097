// monovert: turns a false-colour EPMA element map (24-bit BMP) into a grey
// BMP of the same geometry whose grey levels follow the element concentration.
//
//   monovert IN.bmp OUT.bmp
//
// Exit statuses: 0 done; 1 a file cannot be opened, or the output is the
// input (or holds its bytes, which a conversion would change, or cannot be
// told from it) or the file or pipe of standard output; 2 wrong argument count; 3 the input ends early or
// cannot be read; 24 not 24-bit; 42 not a BMP file; 255 the output could
// not be written or closed, which wins over every other failure.
#include "bitmap.h"
#include "codecs/map.h"
#include "console.h"
#include "platform/platform.h"
#include "run.h"

#include <initializer_list>

// Prints the closing line: the 26 stored bytes, each less one, and a line end.
void print_trailer();

namespace {

constexpr int exit_usage = 2;
constexpr int exit_open = 1;

// The closing line, 26 bytes, each stored as its value plus one.
const unsigned char trailer[26] = {
    'n', 'p', 'o', 'p', 'w', 'f', 's', 'u', ';', '!', 'F', 'Q', 'N',
    'B', '!', 'n', 'b', 'q', '!', 'u', 'p', '!', 'h', 's', 'f', 'z',
};

// The status of a run that ends with the closing line.
int quit(int status)
{
    print_trailer();
    return status;
}

// The run's files, closed on every ending that has not closed them itself:
// a process may make many runs (the Python module's).
struct open_files {
    sys::file in = sys::no_file, out = sys::no_file, held = sys::no_file;
    ~open_files()
    {
        for (const sys::file f : {in, out, held})
            if (f != sys::no_file)
                sys::close(f);
        codecs::end_run();
    }
};

} // namespace

void print_trailer()
{
    char line[sizeof trailer + 1];
    for (std::size_t i = 0; i < sizeof trailer; ++i)
        line[i] = static_cast<char>(trailer[i] - 1);
    line[sizeof trailer] = '\n';
    say_bytes(line, sizeof line);
}

#ifndef MONOVERT_DRIVER_ONLY
int MONOVERT_MAIN(int argc, path_char **argv)
{
    sys::prepare_process();
    console_init();
    return run_program(argc, argv);
}
#endif

int run_program(int argc, path_char **argv)
{
    if (argc != 3) {
        for (text_id line : {USAGE_1, USAGE_2, USAGE_3, USAGE_4, USAGE_5, USAGE_6, USAGE_7, USAGE_8, USAGE_9, USAGE_10})
            say(line);
        return quit(exit_usage);
    }
    const path_char *in_path = argv[1];
    const path_char *out_path = argv[2];
    say(ARG_1, in_path);
    say(ARG_2, out_path);

    open_files files;
    const sys::file in = files.in = sys::open_input(in_path);
    if (in == sys::no_file) {
        say(IN_OPEN_FAILED);
        return quit(exit_open);
    }
    say(IN_OPENED, in_path);

    // Opened without truncating, so that an output that turns out to be the
    // input itself (by any path or link, or through a second mount of its
    // folder) is left intact; cut to zero after.
    const sys::file out = files.out = sys::open_output(out_path);
    if (out == sys::no_file) {
        say(OUT_OPEN_FAILED, out_path);
        return quit(exit_open);
    }
    if (sys::may_be_same_file(in, out)) {
        say(OUT_IS_IN, out_path);
        return quit(exit_open);
    }
    // A PNG or TIFF map, in or out: the reader by the input's first bytes,
    // the writer by the output's name.  A BMP into a BMP stays the bitmap
    // stream's.  A read of a file that failed is told as the bitmap stream
    // tells one, once the output is open.
    bool first_read_failed = false;
    const codecs::format from = codecs::input_format(in, first_read_failed);
    const codecs::format to = codecs::output_format(out_path);
    const bool mapped = from != codecs::format::bmp || to != codecs::format::bmp;
    // An output that holds the input's bytes may be the input itself, seen
    // through a second mount: it is never cut nor written.  Where the
    // conversion gives those very bytes (an all-white map, or one of no
    // rows, whose grey map is itself) it already holds the result: the run
    // compares instead of writing.  A quiet comparison first, so that an
    // output that would change is refused before anything is said of it.
    sys::file &held = files.held;
    switch (sys::same_size_time_and_bytes(in, out, out_path, held)) {
    case sys::same_bytes::no:
        break;
    case sys::same_bytes::unknown:
        say(OUT_UNCHECKED, out_path);
        return quit(exit_open);
    case sys::same_bytes::yes: {
        // A map of another format is never its own conversion.
        if (mapped) {
            say(OUT_HOLDS_IN, out_path);
            return quit(exit_open);
        }
        // The input that cannot be read ends the run as anywhere else; the
        // output that cannot be read is not known to be another file.
        const conversion_result check = convert_bitmap(in, held, conversion_mode::check);
        if (check.read_failed) {
            say(READ_FAILED);
            return exit_ends_early;
        }
        if (check.unread || !sys::rewind(in) || !sys::rewind(held)) {
            say(OUT_UNCHECKED, out_path);
            return quit(exit_open);
        }
        if (!check.written) {
            say(OUT_HOLDS_IN, out_path);
            return quit(exit_open);
        }
        break;
    }
    }
    // The messages go to standard output: a map written there as well would
    // have them written over it.  (Where they are kept instead, as the
    // Python module's convert keeps them, nothing else goes there: an
    // output that took the number of a closed standard output is a file
    // like any other.)
    if (console_prints() && sys::is_standard_output(out)) {
        say(OUT_IS_STDOUT, out_path);
        return quit(exit_open);
    }
    // A named pipe as the input is waited on before the output is cut: a
    // run stopped while nobody writes to it leaves an older map intact.
    sys::wait_for_input(in);
    if (held == sys::no_file && !sys::truncate_empty(out)) {
        say(OUT_OPEN_FAILED, out_path);
        return quit(exit_open);
    }
    say(OUT_OPENED, out_path);
    if (first_read_failed) {
        say(READ_FAILED);
        sys::close(in);
        if (held != sys::no_file)
            sys::close(held);
        files.in = files.out = held = sys::no_file;
        if (sys::close(out) != 0) {
            say(WRITE_FAILED);
            return exit_write_failed;
        }
        return exit_ends_early;
    }

    // The output is closed and checked on every ending, and the completion
    // line waits for that: a close can be the first to report that the data
    // did not reach the disk (a full disk or a quota, on a network file
    // system).  A failed write or close is the graver failure: said last,
    // and its status is the run's.
    const conversion_result result = mapped                 ? codecs::convert_map(in, from, out, to)
                                     : held == sys::no_file ? convert_bitmap(in, out)
                                                            : convert_bitmap(in, held, conversion_mode::compare);
    sys::close(in);
    if (held != sys::no_file)
        sys::close(held);
    const bool closed = sys::close(out) == 0;
    const bool compared = held != sys::no_file;
    files.in = files.out = held = sys::no_file;
    // Compared, nothing was written: a read of the input that failed ends
    // the run as anywhere else (its line said); an output that no longer
    // holds the result, or whose read failed (either file changed or failed
    // since the quiet comparison), is not known to be another file.
    if (compared && closed) {
        if (result.read_failed)
            return result.status;
        if (!result.written) {
            say_bytes("\n", 1); // past the progress line
            say(OUT_UNCHECKED, out_path);
            return quit(exit_open);
        }
    }
    if (!result.written || !closed) {
        say(WRITE_FAILED);
        // The closing line only after a whole walk, as ever: the bitmap
        // stream's own failures have none.
        if (result.status == 0)
            return quit(exit_write_failed);
        return exit_write_failed;
    }
    if (result.status != 0)
        return result.status;
    say(DONE);
    print_trailer();
    return 0;
}
