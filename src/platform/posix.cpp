// The platform layer on POSIX systems.  Names are bytes and are used and
// printed as given; standard output is a stream of bytes, shown as UTF-8
// on a terminal whose locale says so.
#include "platform.h"
#include "platform/folders.h"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace sys {

namespace {

int fd(file f)
{
    return static_cast<int>(f);
}

std::atomic<bool> reads_stopped{false};

} // namespace

void prepare_process()
{
    // A closed standard descriptor is the lowest free one: the output, opened
    // next, would become standard output and get the messages written into
    // its map.  Taken in order, each closed one is the lowest free when the
    // null device is opened for it.
    // Where the null device cannot be opened (a container without one), the
    // reading end of a pipe whose writing end is closed takes the place: it
    // reads nothing, and every write to it fails, so the messages are lost
    // but never land in the map.
    for (int std_fd = STDIN_FILENO; std_fd <= STDERR_FILENO; ++std_fd)
        if (fcntl(std_fd, F_GETFD) == -1 && errno == EBADF) {
            const int null = ::open("/dev/null", O_RDWR);
            int ends[2];
            if (null >= 0 && null != std_fd) {
                dup2(null, std_fd);
                ::close(null);
            } else if (null < 0 && pipe(ends) == 0) {
                ::close(ends[1]); // ends[0], the lowest free, is std_fd
            }
        }
    // Without this, `monovert in.bmp out.bmp | head` would end by SIGPIPE
    // halfway through the output; now a console text that cannot be written
    // is dropped, and a write to an output whose reader has gone fails (EPIPE).
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a write past a file-size limit (ulimit -f) would end the run
    // by SIGXFSZ, untold; now it fails (EFBIG) and is told as a failed write.
    std::signal(SIGXFSZ, SIG_IGN);
}

file open_input(const path_char *path)
{
    // A named pipe is opened without waiting: the open would be held until
    // somebody opens it for writing, and when it is also the output
    // (monovert p p) nobody ever does.  It stays non-blocking until
    // wait_for_input.  Anything else is opened as usual, waiting where the
    // system waits: a file whose lease is held elsewhere (a Samba oplock, an
    // NFS delegation) opens once the holder gives it up, where a
    // non-blocking open fails.
    struct stat st;
    const bool fifo = ::stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
    const int in = ::open(path, O_RDONLY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
    // A directory opens for reading on some systems but is no file to convert.
    if (in >= 0 && (fstat(in, &st) != 0 || S_ISDIR(st.st_mode) ||
                    (!S_ISFIFO(st.st_mode) && fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK) != 0))) {
        ::close(in);
        return no_file;
    }
    return in < 0 ? no_file : in;
}

file open_output(const path_char *path, bool &created)
{
    // Made here, or opened as it is: O_EXCL says which, where a look
    // before the open would only guess.
    // A name that is there opens as it is; a link to nothing (which O_EXCL
    // also refuses) is made at the link's end, by this run.
    int out = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = out >= 0;
    if (out < 0 && errno == EEXIST) {
        out = ::open(path, O_WRONLY | O_CLOEXEC);
        if (out < 0 && errno == ENOENT) {
            out = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            created = out >= 0;
        }
    }
    return out < 0 ? no_file : out;
}

bool is_regular_file(file f)
{
    struct stat st;
    return fstat(fd(f), &st) == 0 && S_ISREG(st.st_mode);
}

bool may_be_same_file(file a, file b)
{
    struct stat sa, sb;
    if (fstat(fd(a), &sa) != 0 || fstat(fd(b), &sb) != 0)
        return true; // not known to be two files
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// What a file is, how long, and when it was last written.
struct file_facts {
    bool regular;
    long long size;
    long long modified; // the modification time, in nanoseconds

    bool operator!=(const file_facts &o) const
    {
        return regular != o.regular || size != o.size || modified != o.modified;
    }
};

// Asks the file system itself where the system can (statx): a FUSE or
// network file system may otherwise be answered from attributes cached a
// second ago, before the file's last write through another path.
bool facts_of(int f, file_facts &facts)
{
#ifdef AT_STATX_FORCE_SYNC
    struct statx sx;
    constexpr unsigned wanted = STATX_TYPE | STATX_SIZE | STATX_MTIME;
    if (statx(f, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, wanted, &sx) == 0 &&
        (sx.stx_mask & wanted) == wanted) {
        facts = {S_ISREG(sx.stx_mode), static_cast<long long>(sx.stx_size),
                 sx.stx_mtime.tv_sec * 1000000000LL + sx.stx_mtime.tv_nsec};
        return true;
    }
#endif
    struct stat st;
    if (fstat(f, &st) != 0)
        return false;
    facts = {S_ISREG(st.st_mode), static_cast<long long>(st.st_size),
             st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    return true;
}

// Reads exactly `n` bytes at `at`, short only at the file's end; -1 on an
// error.
long long read_at(int f, unsigned char *buf, std::size_t n, off_t at)
{
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(f, buf + got, n - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(got);
}

} // namespace

namespace {

// Reads `n` bytes at `at` as the file system holds them, not as cached: a
// mount that keeps file contents cached (bindfs -o kernel_cache) serves the
// bytes a file held when last read through it, though written since through
// the other path.  Only the blocks compared leave the cache: the conversion
// that follows an earlier grey map reads the input from it.
long long read_fresh(int f, unsigned char *buf, std::size_t n, off_t at)
{
    posix_fadvise(f, at, static_cast<off_t>(n), POSIX_FADV_DONTNEED);
    return read_at(f, buf, n, at);
}

// The answer for two regular files of the facts `a` and `b`: see
// same_size_time_and_bytes.
same_bytes compared(int in, const file_facts &a, const file_facts &b, int out, const path_char *out_path,
                    file &reader)
{
    // Times within a rounding of each other: a mount may show them to the
    // second (sshfs) or two (FAT), where the other path shows nanoseconds.
    // Empty files hold the same bytes too.
    constexpr long long rounding = 2000000000;
    if (a.size != b.size || a.modified - b.modified >= rounding || b.modified - a.modified >= rounding)
        return same_bytes::no;
    // Read until a byte differs, which tells two files: at once for an
    // earlier grey map; to the end only for a copy of the map, which is rare.
    // Never waits: a pipe put in the output's place meanwhile would hold the
    // open until somebody writes to it.
    const int again = ::open(out_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (again < 0)
        return same_bytes::unknown;
    // Compared only while the name still stands for the output (not for a
    // file put in its place meanwhile); a read that fails or comes short of
    // the other leaves them not known to be two files.
    same_bytes found = same_bytes::unknown;
    struct stat r, o;
    if (fstat(again, &r) == 0 && fstat(out, &o) == 0 && r.st_dev == o.st_dev && r.st_ino == o.st_ino) {
        found = same_bytes::yes;
        static unsigned char x[32 * 1024], y[sizeof x], x2[sizeof x], y2[sizeof x];
        for (off_t at = 0; found == same_bytes::yes && at < a.size; at += static_cast<off_t>(sizeof x)) {
            const long long n = read_fresh(in, x, sizeof x, at);
            if (n < 0 || read_fresh(again, y, static_cast<std::size_t>(n), at) != n) {
                found = same_bytes::unknown;
                break;
            }
            const std::size_t k = static_cast<std::size_t>(n);
            // A byte written between the two reads differs too, though the
            // file is one: two files only where both read again alike (in
            // the other order).
            if (std::memcmp(x, y, k) != 0)
                found = read_fresh(again, y2, k, at) == n && read_fresh(in, x2, k, at) == n &&
                                std::memcmp(x, x2, k) == 0 && std::memcmp(y, y2, k) == 0
                            ? same_bytes::no
                            : same_bytes::unknown;
            if (k < sizeof x)
                break;
        }
    }
    if (found == same_bytes::yes)
        reader = again;
    else
        ::close(again);
    return found;
}

} // namespace

same_bytes same_size_time_and_bytes(file in, file out, const path_char *out_path, file &reader)
{
    reader = no_file;
    file_facts a, b;
    if (!facts_of(fd(in), a) || !facts_of(fd(out), b))
        return same_bytes::unknown;
    if (!a.regular || !b.regular)
        return same_bytes::no;
    same_bytes found = compared(fd(in), a, b, fd(out), out_path, reader);
    // A file that changes while it is checked (written, or growing) may show
    // two lengths, or two bytes, though it is one: the answer stands only
    // where neither file changed meanwhile.
    file_facts a2, b2;
    if (!facts_of(fd(in), a2) || !facts_of(fd(out), b2) || a2 != a || b2 != b) {
        if (reader != no_file)
            ::close(fd(reader));
        reader = no_file;
        found = same_bytes::unknown;
    }
    return found;
}

bool rewind(file f)
{
    return lseek(fd(f), 0, SEEK_SET) == 0;
}

bool is_standard_output(file f)
{
    struct stat so, st;
    return fstat(STDOUT_FILENO, &so) == 0 && fstat(fd(f), &st) == 0 && so.st_dev == st.st_dev &&
           so.st_ino == st.st_ino && !S_ISCHR(st.st_mode);
}

std::size_t kept_length(const path_char *path)
{
    return std::strlen(path);
}

bool truncate_empty(file f)
{
    if (reads_stopped)
        return false;
    struct stat st;
    if (fstat(fd(f), &st) != 0)
        return false;
    return !S_ISREG(st.st_mode) || st.st_size == 0 || ftruncate(fd(f), 0) == 0;
}

void wait_for_input(file in)
{
    // Only a pipe still non-blocking (open_input) waits: it may have had no
    // writer yet, and reads as ended until one comes.  Linux tells a hang-up
    // only once a writer has come and gone.
    const int flags = fcntl(fd(in), F_GETFL);
    if (flags < 0 || !(flags & O_NONBLOCK))
        return;
    pollfd p = {fd(in), POLLIN, 0};
    int ready;
    while (((ready = poll(&p, 1, 100)) == 0 || (ready < 0 && errno == EINTR)) && !reads_stopped)
        ;
    fcntl(fd(in), F_SETFL, flags & ~O_NONBLOCK);
}

void stop_reads(bool stop)
{
    reads_stopped = stop;
}

std::ptrdiff_t read(file f, void *buf, std::size_t n)
{
    if (reads_stopped)
        return -1;
    ssize_t r;
    do
        r = ::read(fd(f), buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

std::ptrdiff_t write(file f, const void *buf, std::size_t n)
{
    ssize_t w;
    do
        w = ::write(fd(f), buf, n);
    while (w < 0 && errno == EINTR);
    return w == 0 ? -1 : w;
}

int close(file f)
{
    return ::close(fd(f)) == 0 ? 0 : -1;
}

namespace {

pthread_mutex_t memory_lock = PTHREAD_MUTEX_INITIALIZER;

} // namespace

void *working_memory(std::size_t n)
{
    constexpr std::uintptr_t region = 2 * 1024 * 1024;
    static unsigned char *next, *end;
    struct held {
        held() { pthread_mutex_lock(&memory_lock); }
        ~held() { pthread_mutex_unlock(&memory_lock); }
    } alone;
    if (end == nullptr) {
        // Twice the size, so that an aligned region lies within: large pages
        // are aligned to their size.  The rest goes back.
        void *p = mmap(nullptr, 2 * region, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t aligned = (at + region - 1) & ~(region - 1);
        if (aligned > at)
            munmap(p, aligned - at);
        munmap(reinterpret_cast<void *>(aligned + region), at + region - aligned);
        next = reinterpret_cast<unsigned char *>(aligned);
        end = next + region;
#ifdef MADV_HUGEPAGE
        madvise(next, region, MADV_HUGEPAGE); // a hint: ordinary pages without it
#endif
    }
    n = (n + 4095) & ~std::size_t{4095};
    if (static_cast<std::size_t>(end - next) < n)
        return nullptr;
    void *piece = next;
    next += n;
    return piece;
}

namespace {

struct shared_counter {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t grown = PTHREAD_COND_INITIALIZER;
    std::uint64_t value = 0;
};
shared_counter counters[counter_count];

void *thread_main(void *run)
{
    reinterpret_cast<void (*)()>(run)();
    return nullptr;
}

} // namespace

bool start_thread(void (*run)())
{
    const char *threads = std::getenv("MONOVERT_THREADS");
    if (threads != nullptr && std::strcmp(threads, "1") == 0)
        return false;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, thread_main, reinterpret_cast<void *>(run)) != 0)
        return false;
    pthread_detach(thread);
    return true;
}

void publish(counter c, std::uint64_t value)
{
    shared_counter &k = counters[c];
    pthread_mutex_lock(&k.lock);
    if (value > k.value) {
        k.value = value;
        pthread_cond_signal(&k.grown);
    }
    pthread_mutex_unlock(&k.lock);
}

std::uint64_t wait_until(counter c, std::uint64_t at_least)
{
    shared_counter &k = counters[c];
    pthread_mutex_lock(&k.lock);
    while (k.value < at_least)
        pthread_cond_wait(&k.grown, &k.lock);
    const std::uint64_t value = k.value;
    pthread_mutex_unlock(&k.lock);
    return value;
}

void restart_counters()
{
    for (shared_counter &k : counters) {
        pthread_mutex_lock(&k.lock);
        k.value = 0;
        pthread_mutex_unlock(&k.lock);
    }
}

void forget_threads_after_fork()
{
    for (shared_counter &k : counters)
        k = shared_counter{};
    const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    memory_lock = fresh;
    reads_stopped = false;
}

output_kind standard_output()
{
    if (isatty(STDOUT_FILENO) != 1)
        return output_kind::stream;
    const bool utf8 = std::setlocale(LC_CTYPE, "") != nullptr &&
                      std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    return utf8 ? output_kind::console : output_kind::terminal;
}

void write_console(const char *utf8, std::size_t n)
{
    while (n > 0) {
        const std::ptrdiff_t w = write(STDOUT_FILENO, utf8, n);
        if (w < 0)
            return; // a console gone away: nothing left to tell
        utf8 += w;
        n -= static_cast<std::size_t>(w);
    }
}

std::ptrdiff_t read_at(file f, void *buf, std::size_t n, std::uint64_t at)
{
    if (reads_stopped)
        return -1;
    if (at > static_cast<std::uint64_t>(INT64_MAX))
        return 0;
    return static_cast<std::ptrdiff_t>(read_at(fd(f), static_cast<unsigned char *>(buf), n, static_cast<off_t>(at)));
}

bool write_at(file f, const void *buf, std::size_t n, std::uint64_t at)
{
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    while (n > 0) {
        const ssize_t w = pwrite(fd(f), p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        at += static_cast<std::uint64_t>(w);
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::int64_t file_size(file f)
{
    struct stat st;
    if (fstat(fd(f), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

void *load_library(const char *name)
{
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void *library_function(void *library, const char *name)
{
    return dlsym(library, name);
}

const char *path_text(const path_char *path, bool)
{
    return path; // the bytes as given, in either case
}

} // namespace sys

// ---- The folder job (folders.h) -----------------------------------------

namespace sys {

std::string to_utf8(const path_string &name)
{
    return name;
}

path_string from_utf8(const std::string &name)
{
    return name;
}

namespace {

identity identity_of(const struct stat &st)
{
    identity who;
    who.volume = static_cast<std::uint64_t>(st.st_dev);
    who.id = static_cast<std::uint64_t>(st.st_ino);
    who.size = static_cast<std::uint64_t>(st.st_size);
    who.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return who;
}

} // namespace

bool list_folder(const path_string &folder, std::vector<entry> &entries)
{
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = dir_fd < 0 ? nullptr : fdopendir(dir_fd);
    if (dir == nullptr) {
        if (dir_fd >= 0)
            ::close(dir_fd);
        return false;
    }
    bool whole = true;
    for (;;) {
        errno = 0;
        const dirent *d = readdir(dir);
        if (d == nullptr) {
            whole = errno == 0;
            break;
        }
        const std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        entry e;
        e.name = name;
        // lstat first: a link to a folder is never walked; a link to a file
        // is the file it names.
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            e.kind = entry_kind::gone;
        } else if (S_ISLNK(st.st_mode)) {
            if (fstatat(dir_fd, name.c_str(), &st, 0) != 0)
                e.kind = entry_kind::gone;
            else
                e.kind = S_ISDIR(st.st_mode) ? entry_kind::linked_folder
                         : S_ISREG(st.st_mode) ? entry_kind::plain_file
                                               : entry_kind::special;
        } else {
            e.kind = S_ISDIR(st.st_mode) ? entry_kind::folder : S_ISREG(st.st_mode) ? entry_kind::plain_file : entry_kind::special;
        }
        if (e.kind != entry_kind::gone) {
            e.who = identity_of(st);
            e.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        }
        entries.push_back(std::move(e));
    }
    closedir(dir);
    return whole;
}

bool is_folder(const path_string &path, identity *who)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (who != nullptr)
        *who = identity_of(st);
    return true;
}

bool file_identity(const path_string &path, identity &who)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    who = identity_of(st);
    return true;
}

unsigned long process_number()
{
    return static_cast<unsigned long>(getpid());
}

bool is_folder(const path_char *path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_folder(const path_string &path)
{
    if (::mkdir(path.c_str(), 0777) == 0)
        return true;
    return errno == EEXIST && is_folder(path);
}

bool exists(const path_string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool readable(const path_string &path)
{
    const file f = open_input(path.c_str());
    if (f == no_file)
        return false;
    close(f);
    return true;
}

bool replace_file(const path_string &from, const path_string &to)
{
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool remove_file(const path_string &path)
{
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

void remove_empty_folder(const path_string &path)
{
    ::rmdir(path.c_str());
}

unsigned processor_count()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

namespace {

// The first line of a small file of the system, "" where there is none.
std::string first_line(const char *path)
{
    std::string line;
    if (FILE *f = std::fopen(path, "re")) {
        char buf[4096];
        if (std::fgets(buf, sizeof buf, f) != nullptr)
            line = buf;
        std::fclose(f);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

} // namespace

std::uint64_t memory_size()
{
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    std::uint64_t size = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
    // A container's limit (cgroup v2: the process's group's memory.max)
    // is the memory the run has.
    const std::string group = first_line("/proc/self/cgroup");
    if (group.compare(0, 3, "0::") == 0) {
        const std::string max = first_line(("/sys/fs/cgroup" + group.substr(3) + "/memory.max").c_str());
        if (!max.empty() && max.find_first_not_of("0123456789") == std::string::npos) {
            const std::uint64_t limit = std::strtoull(max.c_str(), nullptr, 10);
            if (limit > 0 && (size == 0 || limit < size))
                size = limit;
        }
    }
    return size;
}

namespace {

std::vector<path_string> worker_command;

// The interrupt's pipe: the handler writes a byte, wait_worker polls it.
int interrupt_pipe[2] = {-1, -1};
volatile sig_atomic_t interrupted_by = 0;

void on_interrupt(int signal)
{
    interrupted_by = signal;
    const char byte = 1;
    const ssize_t ignored = ::write(interrupt_pipe[1], &byte, 1);
    (void)ignored;
}

} // namespace

void set_worker_command(const std::vector<path_string> &command)
{
    worker_command = command;
}

bool start_worker(const path_string &in, const path_string &out, worker &w)
{
    if (worker_command.empty()) {
        // This program, by the file it was started from, whatever its name
        // or the folder it was started in.
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return false;
        worker_command.push_back(path_string(self, static_cast<std::size_t>(n)));
    }
    // Everything the child needs is made before the fork: between fork and
    // exec it may only make calls that are safe after a fork (another
    // thread of the parent may have held a lock).
    std::vector<const char *> argv;
    for (const path_string &a : worker_command)
        argv.push_back(a.c_str());
    // One map, never a folder or a pipe that took its name since the walk;
    // and a name that starts with "--" is no option.
    argv.push_back("--file");
    argv.push_back("--");
    argv.push_back(in.c_str());
    argv.push_back(out.c_str());
    argv.push_back(nullptr);
    // Its end is known by a descriptor of the process (pidfd_open, Linux
    // 5.3 and later), else by a pipe whose writing end only the program
    // holds: a process forked meanwhile by another thread of this one
    // (the Python module's) could hold that end too, and keep the end from
    // being seen until it exits.
    static const bool pidfds = [] {
        const long self = syscall(SYS_pidfd_open, getpid(), 0);
        if (self >= 0)
            ::close(static_cast<int>(self));
        return self >= 0;
    }();
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int ends[2] = {-1, -1};
    if (null < 0 || (!pidfds && pipe2(ends, O_CLOEXEC) != 0)) {
        if (null >= 0)
            ::close(null);
        return false;
    }
    // fork, not posix_spawn: posix_spawn costs this process less (no page
    // tables copied, no copy-on-write faults after), but it waits until the
    // program is loaded in the child, one start after the other, where
    // after a fork the children load it on their own cores.  Measured on a
    // folder of 500 maps of 512 × 512 (bench/folder.sh), posix_spawn took
    // this process's time from 80 ms to 34 ms and the run's from 81 ms to
    // 97 ms.
    const pid_t pid = fork();
    if (pid == 0) {
        // A pipe's writing end stays open in the program until it ends.
        // Standard output and input go to the null device; standard error
        // stays (a sanitizer's report).  The signals this process handles
        // are the program's own again after exec; those it ignores (a
        // background job's Ctrl-C) stay ignored.
        dup2(null, STDOUT_FILENO);
        dup2(null, STDIN_FILENO);
        if (ends[1] >= 0)
            fcntl(ends[1], F_SETFD, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    ::close(null);
    if (ends[1] >= 0)
        ::close(ends[1]);
    int ended = ends[0];
    if (pid > 0 && pidfds) {
        const long p = syscall(SYS_pidfd_open, pid, 0);
        ended = static_cast<int>(p);
        if (p < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return false;
        }
    }
    if (pid < 0) {
        if (ended >= 0)
            ::close(ended);
        return false;
    }
    w.process = pid;
    w.ended = ended;
    return true;
}

namespace {

worker_end reap(const worker &w)
{
    int status = 0;
    pid_t got = 0;
    while ((got = waitpid(static_cast<pid_t>(w.process), &status, 0)) < 0 && errno == EINTR) {
    }
    ::close(fd(w.ended));
    worker_end end;
    // (With SIGCHLD ignored the system takes the status itself: never a
    // success then.)
    if (got < 0) {
        end.lost = true;
        return end;
    }
    if (WIFSIGNALED(status)) {
        end.crashed = true;
        end.signal = static_cast<unsigned long>(WTERMSIG(status));
        end.interrupted = WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGHUP;
    } else {
        end.status = WEXITSTATUS(status);
    }
    return end;
}

} // namespace

waited wait_worker(const std::vector<worker> &running, int timeout_ms, std::size_t &which, worker_end &end)
{
    std::vector<pollfd> fds;
    for (const worker &w : running)
        fds.push_back({fd(w.ended), POLLIN, 0});
    if (interrupt_pipe[0] >= 0)
        fds.push_back({interrupt_pipe[0], POLLIN, 0});
    for (;;) {
        if (interrupted_by != 0)
            return waited::interrupted;
        const int n = poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms);
        // An interrupt to the terminal's processes ends the conversions
        // too: those that end by it are the interrupt's, not crashes.
        if (interrupted_by != 0)
            return waited::interrupted;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return waited::timeout;
        for (std::size_t i = 0; i < running.size(); ++i)
            if (fds[i].revents != 0) {
                // Readable: the process ended (a pidfd), or the pipe's
                // writing end closed with it (nothing is ever written).
                which = i;
                end = reap(running[i]);
                return waited::ended;
            }
    }
}

void stop_worker(const worker &w)
{
    kill(static_cast<pid_t>(w.process), SIGKILL);
    reap(w);
}

void watch_interrupts()
{
    // The conversions' statuses are the job's: a SIGCHLD that the process
    // was started with ignored would let the system drop them.
    struct sigaction child {};
    if (sigaction(SIGCHLD, nullptr, &child) == 0 && child.sa_handler == SIG_IGN)
        signal(SIGCHLD, SIG_DFL);
    if (interrupt_pipe[0] < 0 && pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
}

bool interrupt_seen()
{
    return interrupted_by != 0;
}

void end_interrupted()
{
    const int s = interrupted_by != 0 ? static_cast<int>(interrupted_by) : SIGINT;
    std::fflush(stdout);
    signal(s, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, s);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(s);
    _exit(128 + s);
}

double seconds_now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

} // namespace sys
