// monovert: turns false-colour EPMA element maps into grey maps of the same
// geometry whose grey levels follow the element concentration.
//
//   monovert IN OUT                            one map: BMP (24-bit), PNG or TIFF,
//                                              written in the format of OUT's name
//   monovert [--format=png|tiff|bmp] MAPS GREY every map in the folder MAPS and below,
//                                              into the same tree under GREY (src/folder)
//
// The exit statuses are in status.h: 0 done; 1 a file cannot be opened, or
// the output is the input (or holds its bytes, which a conversion would
// change, or cannot be told from it) or the file or pipe of standard output;
// 2 a wrong option or count of arguments; 3 the input ends early or cannot
// be read; 4 a damaged PNG or TIFF; 24 not 24-bit; 25 a TIFF of a kind not
// read, or a PNG or TIFF without its library; 26 a size beyond the limits;
// 42 no BMP (nor PNG nor TIFF); 255 the output could not be written or
// closed, which wins over every other failure.  The folder job adds 5 (a map
// failed or was skipped) and 6 (no maps).
#include "bitmap.h"
#include "codecs/map.h"
#include "console.h"
#include "folder/job.h"
#include "platform/folders.h"
#include "platform/platform.h"
#include "run.h"
#include "status.h"

#include <initializer_list>

namespace {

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


namespace {

int usage()
{
    for (text_id line : {USAGE_1, USAGE_2, USAGE_3, USAGE_4, USAGE_5, USAGE_6, USAGE_7, USAGE_8, USAGE_9, USAGE_10})
        say(line);
    return quit(exit_usage);
}

// Whether `arg` starts with the ASCII `start`.
bool starts_with(const path_char *arg, const char *start)
{
    for (; *start != 0; ++arg, ++start)
        if (*arg != static_cast<path_char>(*start))
            return false;
    return true;
}

// The command's words: the options (--format=NAME or --format NAME; "--"
// ends them, so that a file named like one is reached) and the two paths.
// Only a word that starts with "--" is an option: `monovert IN OUT` reads
// every other name as it is.
struct command {
    const path_char *in = nullptr, *out = nullptr;
    bool one_file = false; // --file: IN is one map, a file (the folder job's own runs)
    bool format_given = false;
    folder::grey_format format = folder::grey_format::own;
};

bool parse(int argc, path_char **argv, command &c)
{
    int paths = 0;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const path_char *arg = argv[i];
        if (options && starts_with(arg, "--")) {
            if (arg[2] == 0) {
                options = false;
                continue;
            }
            if (starts_with(arg, "--file") && arg[6] == 0 && !c.one_file) {
                c.one_file = true;
                continue;
            }
            const path_char *value = nullptr;
            if (starts_with(arg, "--format="))
                value = arg + 9;
            else if (starts_with(arg, "--format") && arg[8] == 0 && i + 1 < argc)
                value = argv[++i];
            if (value == nullptr || c.format_given || !folder::format_named(sys::to_utf8(value), c.format))
                return false;
            c.format_given = true;
            continue;
        }
        if (++paths == 1)
            c.in = arg;
        else if (paths == 2)
            c.out = arg;
    }
    return paths == 2;
}

// Whether the output may be the input, by any path, link or second mount,
// told before it is cut: 0 when it is another file, else the run's status
// (its text said).  `held` is where a file that already holds the result is
// kept open to be compared with instead of written.
int refuse_same_file(sys::file in, sys::file out, const path_char *out_path, bool mapped, sys::file &held)
{
    if (sys::may_be_same_file(in, out)) {
        say(OUT_IS_IN, out_path);
        return quit(exit_open);
    }
    // An output that holds the input's bytes may be the input itself, seen
    // through a second mount: it is never cut nor written.  Where the
    // conversion gives those very bytes (an all-white map, or one of no
    // rows, whose grey map is itself) it already holds the result: the run
    // compares instead of writing.  A quiet comparison first, so that an
    // output that would change is refused before anything is said of it.
    switch (sys::same_size_time_and_bytes(in, out, out_path, held)) {
    case sys::same_bytes::no:
        return 0;
    case sys::same_bytes::unknown:
        say(OUT_UNCHECKED, out_path);
        return quit(exit_open);
    case sys::same_bytes::yes:
        break;
    }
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
    return 0;
}

// How a run that converted ends, once every file is closed: a failed write
// or close is the graver failure, said last, and its status is the run's.
int report_end(const conversion_result &result, bool closed, bool compared, const path_char *out_path)
{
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
    return exit_done;
}

// One map converted into one grey map: `monovert IN OUT`.  With
// `only_a_file`, an input that is no file on a disk (a pipe, a device) is
// refused as one that cannot be opened.
int convert_file(const path_char *in_path, const path_char *out_path, bool only_a_file)
{
    open_files files;
    const sys::file in = files.in = sys::open_input(in_path);
    if (in == sys::no_file || (only_a_file && !sys::is_regular_file(in))) {
        say(IN_OPEN_FAILED);
        return quit(exit_open);
    }
    say(IN_OPENED, in_path);

    // Opened without truncating, so that an output that turns out to be the
    // input itself is left intact; cut to zero after.  One this run made is
    // another file, however alike the two look.
    bool created = false;
    const sys::file out = files.out = sys::open_output(out_path, created);
    if (out == sys::no_file) {
        say(OUT_OPEN_FAILED, out_path);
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
    sys::file &held = files.held;
    if (!created)
        if (const int refused = refuse_same_file(in, out, out_path, mapped, held))
            return refused;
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
    // system).
    const conversion_result result = mapped                 ? codecs::convert_map(in, from, out, to)
                                     : held == sys::no_file ? convert_bitmap(in, out)
                                                            : convert_bitmap(in, held, conversion_mode::compare);
    sys::close(in);
    if (held != sys::no_file)
        sys::close(held);
    const bool closed = sys::close(out) == 0;
    const bool compared = held != sys::no_file;
    files.in = files.out = held = sys::no_file;
    return report_end(result, closed, compared, out_path);
}

} // namespace

int run_program(int argc, path_char **argv)
{
    command c;
    if (!parse(argc, argv, c))
        return usage();
    // A folder is converted map by map, into a tree of grey maps.
    if (!c.one_file && sys::is_folder(c.in))
        return folder::run_folder(c.in, c.out, c.format);
    // One map: its grey map's format is its output's name's.
    if (c.format_given)
        return usage();
    say(ARG_1, c.in);
    say(ARG_2, c.out);
    return convert_file(c.in, c.out, c.one_file);
}
