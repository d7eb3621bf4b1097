// What the folder job asks of the operating system: folders listed and
// made, files renamed and removed, and each map's conversion run as a
// process of its own.  Implemented beside the rest of the platform layer
// (posix.cpp, windows.cpp); the web page has no folder job.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sys {

// A path as the system takes it: bytes on POSIX, UTF-16 on Windows.
using path_string = std::basic_string<path_char>;

// The separator the system writes between a path's parts.
#ifdef _WIN32
constexpr path_char separator = L'\\';
#else
constexpr path_char separator = '/';
#endif

// A name as UTF-8 (on POSIX the bytes as they are; on Windows a name that
// holds a lone surrogate keeps it, as WTF-8), and back.
std::string to_utf8(const path_string &name);
path_string from_utf8(const std::string &name);

// Who a file or folder is, by whatever path or link it is reached: its
// volume and its number there.  Its size and time of change come along:
// a second mount of a folder (a FUSE file system such as bindfs) shows its
// files under another volume, but with their numbers, sizes and times.
struct identity {
    std::uint64_t volume = 0, id = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0; // nanoseconds
    bool operator==(const identity &o) const { return volume == o.volume && id == o.id; }
    bool operator<(const identity &o) const { return volume != o.volume ? volume < o.volume : id < o.id; }
};

// Whether two files may be one seen through two mounts: the same number,
// size and time, on any volume.
inline bool looks_alike(const identity &a, const identity &b)
{
    return a.id == b.id && a.size == b.size && a.modified == b.modified;
}

// What a folder's entry is, links to files followed, links to folders not.
enum class entry_kind {
    plain_file,    // a file that holds bytes (or a link to one)
    folder,        // a folder, not reached through a link
    linked_folder, // a link to a folder (or a junction), never followed
    special,       // a named pipe, a device, a socket: never opened
    gone,          // no longer there, or a link to nothing
};

struct entry {
    path_string name;
    entry_kind kind = entry_kind::gone;
    std::uint64_t size = 0; // of a file
    identity who;           // of a file or folder; all 0 where it cannot be told
    bool hidden = false;    // marked hidden by the system (Windows), beside names that start with a dot
};

// The entries of a folder, "." and ".." left out, in no order; false when
// the folder cannot be read (`entries` then holds what was read).
bool list_folder(const path_string &folder, std::vector<entry> &entries);

// Whether `path` is a folder (through links too), and who it is.
bool is_folder(const path_string &path, identity *who = nullptr);
// The same for a path as the program was given it: nothing allocated, so
// that a run of one map allocates no more than it did before folders.
bool is_folder(const path_char *path);

// Who the file at `path` is (through links); false where there is none or
// it cannot be told.
bool file_identity(const path_string &path, identity &who);

// This process's number, for names of its own.
unsigned long process_number();

// Makes the folder where it is absent (its parent must be there): true when
// it is a folder afterwards.
bool make_folder(const path_string &path);

// Whether anything (a file, a folder, a link, even one to nothing) has
// this name.
bool exists(const path_string &path);

// Whether the file at `path` can be opened to be read.
bool readable(const path_string &path);

// Gives `from` the name `to` at once, replacing a file of that name.
bool replace_file(const path_string &from, const path_string &to);

// Removes the file; true when it is gone.
bool remove_file(const path_string &path);

// Removes the folder where it is empty.
void remove_empty_folder(const path_string &path);

// How many conversions the machine runs at once with profit: the
// processors this process may use.
unsigned processor_count();

// The machine's memory, in bytes; 0 where it cannot be told.
std::uint64_t memory_size();

// ---- Conversions in processes of their own ----
//
// Each map is converted by a process of its own, the program run as
// `monovert MAP TEMPORARY`: a library that fails inside one map's
// conversion (even by a crash) ends that process only, and the memory of
// each is the one run's.  Its console text goes to the null device; only
// its exit status comes back.

// The program and the arguments before the two paths; by default this
// program itself.  (The Python module runs its interpreter's
// `python -m monovert`.)
void set_worker_command(const std::vector<path_string> &command);

struct worker {
    std::intptr_t process = -1; // the process id, or its handle
    std::intptr_t ended = -1;   // what tells that it ended (a pipe's end)
};

// How a worker ended: its exit status (0 to 255; -1 on Windows as 255), or
// the signal or exception that ended it.
struct worker_end {
    int status = 0;
    bool crashed = false;
    unsigned long signal = 0; // a POSIX signal, or a Windows exception code
    bool lost = false;        // how it ended cannot be told (its status was taken elsewhere)
    bool interrupted = false; // ended by an interrupt (Ctrl-C, SIGTERM, SIGHUP), not by a fault
};

// Starts a worker converting `in` into `out`; false when no process can be
// started.
bool start_worker(const path_string &in, const path_string &out, worker &w);

enum class waited { ended, interrupted, timeout };

// Waits up to `timeout_ms` (negative: without end) until one of `running`
// ends (its index in `which`, how in `end`; it is gone then), or until an
// interrupt (watch_interrupts) comes.
waited wait_worker(const std::vector<worker> &running, int timeout_ms, std::size_t &which, worker_end &end);

// Ends a worker at once and waits for it.
void stop_worker(const worker &w);

// From now on Ctrl-C (and on POSIX SIGTERM and SIGHUP) makes wait_worker
// return `interrupted` instead of ending the process; end_interrupted then
// ends it as the signal would have.
void watch_interrupts();
[[noreturn]] void end_interrupted();

// Whether an interrupt came since watch_interrupts (false without it).
bool interrupt_seen();

// Seconds since some fixed moment, for the progress line.
double seconds_now();

} // namespace sys
