// The few things monovert asks of the operating system: files by name and by
// handle, and standard output as a console or as a stream of bytes.  One file
// a system implements them (posix.cpp, windows.cpp); the build picks it.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
using path_char = wchar_t; // names as the system keeps them: UTF-16
#define MONOVERT_MAIN wmain // so that arguments arrive as UTF-16, whatever the code page
#else
using path_char = char; // names as bytes, exactly as given
#define MONOVERT_MAIN main
#endif

namespace sys {

// Prepares the process, before anything else: a standard stream that was
// closed (`monovert a.bmp b.bmp >&-`) is given the null device, so that no
// file opened later takes its place and receives the messages; a reader that
// has gone away (a closed pipe) and a file-size limit (ulimit -f) make a
// write fail instead of ending the process.
void prepare_process();

// An open file: a descriptor on POSIX, a handle on Windows.
using file = std::intptr_t;
constexpr file no_file = -1;

// Opens an existing file for reading, in binary.  no_file when it cannot be
// opened or is a directory.  A named pipe that nobody writes to yet opens at
// once, so that it can be told to be the output too; it is waited on by
// wait_for_input.  Any other file opens as the system opens it, waiting
// where the system waits (for a lease held elsewhere to be given up).
file open_input(const path_char *path);

// Whether the open file is a file that holds bytes on a disk: not a pipe,
// a device, a terminal (for the folder job's one-map runs, `--file`).
bool is_regular_file(file f);

// Waits until an input named pipe has had a writer and holds data or has
// ended; the pipe then reads as any input does.  Called once the output is
// known to be another file and before it is cut, so that a run stopped while
// waiting leaves an older output intact.  Returns at once for anything else.
void wait_for_input(file in);

// The length of the name `path` as the system keeps it when it opens it: on
// Windows without the dots and spaces that end it (Win32 opens "grey.png. "
// as "grey.png"), unless in the \\?\ form; elsewhere the whole path.
std::size_t kept_length(const path_char *path);

// Opens a file for writing, in binary, creating it when absent (readable and
// writable by its owner alone, on POSIX) and leaving its contents alone.
// no_file on failure.  `created` tells that this call made the file: a new
// file is never the input, however alike the two look (both empty, made in
// the same second).
file open_output(const path_char *path, bool &created);

// Whether two open files may be one and the same file, by whatever names or
// links they were opened: true when they are, and also when the identity of
// either cannot be told (the query fails on some network and virtual file
// systems), so that a file that may be the input is never cut.
bool may_be_same_file(file a, file b);

// Whether two open files hold one and the same bytes, as the same file seen
// through a second mount of its folder does (a FUSE or network file system
// gives it another identity, so may_be_same_file tells two files): both
// files that hold bytes, of one size (0 too), modified less than 2 seconds
// apart (a mount may round the time), with equal bytes throughout, as the
// file system holds them (not a cache of them).  A byte-identical copy of
// that age holds them too.  `out`, opened as `out_path` for writing, is
// opened again by that name to be read: on `yes` that reader is `reader`,
// at the file's start, for the caller to compare with and close (no_file
// otherwise).  `unknown` when that or a read fails, and when either file
// changed (its length or time) while checked, or a byte that differs does
// not differ alike when read again: a file being written may show two
// lengths or two bytes, though it is one.  Leaves both files' positions as
// they were.
enum class same_bytes { no, yes, unknown };
same_bytes same_size_time_and_bytes(file in, file out, const path_char *out_path, file &reader);

// Moves to the start of a file that holds bytes; false where it cannot.
bool rewind(file f);

// Whether the file is the one that standard output goes to, a file or a
// pipe, by whatever name it was opened.  A terminal or a device such as the
// null device keeps nothing, and is never taken for it.
bool is_standard_output(file f);

// Cuts a file that holds bytes to zero length; leaves devices and pipes
// alone.  False on failure.
bool truncate_empty(file f);

// Reads up to `n` bytes: the count read, 0 at the end of the input, negative
// on an error.  An interrupted call is retried.
std::ptrdiff_t read(file f, void *buf, std::size_t n);

// On POSIX, for the Python module: from now on every read (read, read_at)
// fails, as a failed read does, wait_for_input returns and truncate_empty
// fails, so that the run ends soon (a Ctrl-C in Python stops a long
// conversion), and one stopped while it waits for its input leaves an
// older output intact; `false` makes them work again.
void stop_reads(bool stop);

// On POSIX, for the Python module, in the child of a fork: the counters,
// and the locks that threads of the parent may have held then, made anew,
// and reads working, for the child's own runs.
void forget_threads_after_fork();

// Writes up to `n` bytes: the count written (at least 1), negative on an
// error (a full disk, say).  An interrupted call is retried.
std::ptrdiff_t write(file f, const void *buf, std::size_t n);

// Closes the file: 0, or -1 when that failed.
int close(file f);

// For the PNG and TIFF codecs (on POSIX and Windows):
// reads and writes at a position, not moving the file's own.
//
// Reads up to `n` bytes at offset `at`, short only at the file's end: the
// count read, negative on an error or where the file has no positions (a
// pipe).
std::ptrdiff_t read_at(file f, void *buf, std::size_t n, std::uint64_t at);

// Writes the `n` bytes at offset `at`: false on an error (a full disk, a
// pipe).
bool write_at(file f, const void *buf, std::size_t n, std::uint64_t at);

// The size of a file that holds bytes; negative where it has none.
std::int64_t file_size(file f);

// On POSIX (the Windows program has the codecs' libraries linked in): a
// shared library of the system, loaded when first needed (a run that
// does not need it does not pay for its loading): null when it cannot be
// loaded.  Its function of the given name, null when absent.
void *load_library(const char *name);
void *library_function(void *library, const char *name);

// Working memory: `n` bytes, zeroed, aligned to 4 KiB, never freed.  The
// first call sets aside one region of 2 MiB, in a single large page where
// the system gives one: the program touches its buffers and tables all
// over, and each first touch of an ordinary 4 KiB page is a fault (some
// 10 µs each on some virtual machines, 3 ms for a 1 MiB buffer).  Calls
// take successive pieces of it; null once it is used up, or where the
// system gives none (the caller then uses memory of its own).  Two threads
// may call at once (the Python module's conversions beside its arrays').
void *working_memory(std::size_t n);

// A second thread, for work beside the reads and writes, and the counters
// through which the two threads meet.  Each counter only grows; a thread
// that publishes a new value wakes the one waiting for it.
//
// Starts `run` on a thread of its own; false when the system gives none,
// and when the environment holds MONOVERT_THREADS=1: a parent that runs a
// conversion on every core says so, where a second thread each would only
// compete for the cores (and the tests, to run the one-thread path).
bool start_thread(void (*run)());

// Three counters: what one thread hands over to the other, what comes
// back, and whether the second thread has ended.
enum counter { handed_over, handed_back, thread_ended, counter_count };

// Sets the counter to `value` (never below its value) and wakes its waiter.
void publish(counter c, std::uint64_t value);

// Waits until the counter is at least `at_least`; returns its value.
std::uint64_t wait_until(counter c, std::uint64_t at_least);

// Sets every counter back to 0, for the next conversion of the process
// (the Python module makes many): only while no thread waits on one.
void restart_counters();

// Where standard output goes.
enum class output_kind {
    console,  // a console that shows Unicode text: texts go through write_console
    terminal, // another terminal: code page 932 bytes, each text as soon as printed
    stream,   // a file, a pipe, a device: code page 932 bytes, through a buffer
};
output_kind standard_output();

// Shows UTF-8 text on the console, at once.
void write_console(const char *utf8, std::size_t n);

// A path as it is printed: UTF-8 on a console, else the bytes that stand for
// it among code page 932 texts.  Valid until the next call.
const char *path_text(const path_char *path, bool console);

} // namespace sys
