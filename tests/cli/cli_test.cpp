// End-to-end runs of the built program: exit status, console bytes and the
// output file, checked together.  Console texts are written here in UTF-8 and
// converted with iconv(3); paths go out as the bytes given.
//
// The same cases run the Windows program through Wine (MONOVERT_RUNNER).  Its
// texts end their lines in CR LF and print paths in code page 932; what it
// prints is turned back (from_windows_lines, shown) and compared alike.
#include "../bmp_fixture.h"
#include "../text_util.h"
#include "tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const std::string trailer = "monovert: EPMA map to grey\n";

constexpr bool windows = MONOVERT_WINDOWS;
const std::string runner = MONOVERT_RUNNER; // runs the program, if it is not native

// ---- Files and runs ----------------------------------------------------

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// The Windows program ends each line of its texts with CR LF ("\r" alone
// stays one CR): turned back into "\n", after checking that no line feed
// went out alone.
std::string from_windows_lines(const std::string &text)
{
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        else if (text[i] == '\n')
            ADD_FAILURE() << "a line feed without its carriage return at byte " << i;
        lines += text[i];
    }
    return lines;
}

// What a terminal shows of Wine's console: it hides and shows the cursor
// around each write (ESC [?25l, ESC [?25h), and draws trailing spaces as
// "erase to the line's end" (ESC [K) and a move right of n columns (ESC [nC).
std::string screen_text(const std::string &text)
{
    std::string screen;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\x1b[") != 0) {
            screen += text[i];
            continue;
        }
        std::size_t end = text.find_first_of("ABCDHJKhl", i + 2);
        if (end == std::string::npos) {
            ADD_FAILURE() << "an unfinished escape sequence at byte " << i;
            break;
        }
        const std::string arg = text.substr(i + 2, end - i - 2);
        if (text[end] == 'C')
            screen.append(arg.empty() ? 1 : std::stoul(arg), ' ');
        else if (text[end] != 'K' && arg != "?25")
            ADD_FAILURE() << "an escape sequence not expected: ESC [" << arg << text[end];
        i = end;
    }
    return screen;
}

struct run_result {
    int status;
    std::string out;
};

// Where standard output goes; a pipe_closed_early is a pipe whose reader
// takes the first 100 bytes and goes away, as `monovert ... | head -c 100`.
enum class stdout_kind { file, pipe, pipe_closed_early, terminal };
constexpr std::size_t read_before_closing = 100;

struct large_map;

class Cli : public testing::Test {
protected:
    std::string dir;     // the files of one test
    std::string capture; // the program's standard output and error

    void SetUp() override
    {
        const std::string tmp = std::filesystem::temp_directory_path().string();
        std::string a = tmp + "/monovert-test-XXXXXX", b = tmp + "/monovert-out-XXXXXX";
        ASSERT_NE(mkdtemp(&a[0]), nullptr);
        ASSERT_NE(mkdtemp(&b[0]), nullptr);
        dir = a;
        capture = b;
    }

    void TearDown() override
    {
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        nftw(capture.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Converts the map whole, then cut inside a pixel two thirds in.
    void expect_whole_and_cut(const large_map &map);

    // The file that a run's standard output goes to (stdout_kind::file).
    std::string stdout_file() const { return capture + "/stdout"; }

    // Runs monovert with the arguments and standard output to `to`; `env`
    // replaces the environment; `shell`, when given, is a shell command that
    // runs the program as "$0" "$@" (to set a limit or redirect first).
    run_result run(const std::vector<std::string> &args, stdout_kind to = stdout_kind::file,
                   const std::vector<std::string> *env = nullptr,
                   const std::string &program = MONOVERT_BINARY, const std::string &shell = "") const
    {
        const std::string out = stdout_file(), err = capture + "/stderr";
        int reader = -1, writer = -1; // a pipe's or a pseudo-terminal's two ends
        if (to == stdout_kind::terminal) {
            // Raw, so that the terminal passes every byte as the program wrote it.
            struct termios raw;
            cfmakeraw(&raw);
            if (openpty(&reader, &writer, nullptr, &raw, nullptr) != 0) {
                ADD_FAILURE() << "no pseudo-terminal";
                return {-1, ""};
            }
        } else if (to == stdout_kind::pipe || to == stdout_kind::pipe_closed_early) {
            int ends[2];
            if (pipe(ends) != 0) {
                ADD_FAILURE() << "no pipe";
                return {-1, ""};
            }
            reader = ends[0];
            writer = ends[1];
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (to == stdout_kind::file)
            posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        else {
            posix_spawn_file_actions_adddup2(&fa, writer, 1);
            posix_spawn_file_actions_addclose(&fa, reader);
        }
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char *> argv;
        if (!shell.empty())
            for (const char *a : {"/bin/sh", "-c", shell.c_str()})
                argv.push_back(const_cast<char *>(a));
        if (!runner.empty())
            argv.push_back(const_cast<char *>(runner.c_str()));
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        if (env) {
            for (const std::string &e : *env)
                envp.push_back(const_cast<char *>(e.c_str()));
            // Wine's own settings (its prefix, its quiet) stay.
            for (char **e = environ; !runner.empty() && *e; ++e)
                if (std::string(*e).rfind("WINE", 0) == 0)
                    envp.push_back(*e);
            envp.push_back(nullptr);
        }
        pid_t pid;
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(),
                                   env ? envp.data() : environ);
        posix_spawn_file_actions_destroy(&fa);
        // Read until the program's end closes the pipe (EOF) or terminal (EIO).
        std::string shown;
        if (to != stdout_kind::file) {
            close(writer);
            const std::size_t most = to == stdout_kind::pipe_closed_early ? read_before_closing : SIZE_MAX;
            char chunk[4096];
            ssize_t n;
            while (shown.size() < most &&
                   ((n = read(reader, chunk, std::min(sizeof chunk, most - shown.size()))) > 0 ||
                    (n < 0 && errno == EINTR)))
                if (n > 0)
                    shown.append(chunk, static_cast<std::size_t>(n));
            close(reader);
        }
        int status = 0;
        if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            ADD_FAILURE() << "monovert did not run to an exit";
            return {-1, ""};
        }
        EXPECT_EQ(read_file(err), "") << "nothing goes to standard error";
        std::string text = to == stdout_kind::file ? read_file(out) : shown;
        if (windows)
            text = from_windows_lines(to == stdout_kind::terminal ? screen_text(text) : text);
        return {WEXITSTATUS(status), text};
    }

    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }
};

// Runs a tool of the build machine (found on PATH) to its end, what it
// prints going to `log`: its exit status, or -1 when it did not run to one.
int run_tool(const std::vector<std::string> &args, const std::string &log)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// ---- What the machine may not give -------------------------------------------------
//
// Some tests need what a machine may withhold: a mount namespace, a FUSE
// file system, ptrace (strace).  A container is commonly made without
// CAP_SYS_ADMIN and without /dev/fuse, and a chroot whose root is no mount
// of its own cannot make a mount namespace.  Each of these probes tries the
// very thing, and says why it does not work here ("" where it does); a test
// that needs it is then skipped with that reason.  A tool that is missing is
// no such reason (tools/install-test-deps installs it): the test then runs,
// and fails saying so.

// A folder of a probe's own for its files, or "" where none can be made.
std::string probe_place(const char *what)
{
    std::string place = std::filesystem::temp_directory_path().string() + "/monovert-probe-" + what + "-XXXXXX";
    return mkdtemp(&place[0]) ? place : "";
}

// Why no mount namespace with a read-only bind mount in it (as `unshare
// --mount sh -c 'mount --bind ...'` makes) may be made here, or "".
std::string mount_namespace_unavailable()
{
    const std::string place = probe_place("mount");
    if (place.empty())
        return "";
    const std::string file = place + "/file", log = place + "/log";
    write_file(file, "");
    const int status = run_tool({"unshare", "--mount", "sh", "-c",
                                 "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\"", file},
                                log);
    const std::string said = read_file(log);
    nftw(place.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return status > 0 ? "no mount namespace may be made here (unshare --mount, then a bind mount): " + said : "";
}

// Why no FUSE file system may be mounted here, or "": fusermount3, the
// mounter that libfuse uses where the process may not mount itself, mounts
// one on an empty folder (handing the open /dev/fuse back through the
// socket named by _FUSE_COMMFD, as it does for libfuse), and unmounts it.
// Without /dev/fuse, or without the right to mount, it cannot.
std::string fuse_unavailable()
{
    const std::string place = probe_place("fuse");
    if (place.empty())
        return "";
    const std::string at = place + "/mnt", log = place + "/log";
    mkdir(at.c_str(), 0700);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclose(&fa, ends[0]);
    std::vector<std::string> env_strings = {"_FUSE_COMMFD=" + std::to_string(ends[1])};
    for (char **e = environ; *e; ++e)
        if (std::string(*e).rfind("_FUSE_COMMFD=", 0) != 0)
            env_strings.push_back(*e);
    std::vector<char *> env;
    for (std::string &e : env_strings)
        env.push_back(&e[0]);
    env.push_back(nullptr);
    char *argv[] = {const_cast<char *>("fusermount3"), const_cast<char *>("--"), const_cast<char *>(at.c_str()),
                    nullptr};
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(ends[1]);
    int status = 0;
    const bool ran = rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    // (The /dev/fuse it handed back, never read, goes with the socket.)
    close(ends[0]);
    std::string why;
    if (ran && WEXITSTATUS(status) == 0)
        run_tool({"fusermount3", "-u", "-z", at}, log);
    else if (ran)
        why = "no FUSE file system may be mounted here (fusermount3 ended with status " +
              std::to_string(WEXITSTATUS(status)) + "): " + read_file(log);
    nftw(place.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return why;
}

// Why strace cannot trace a program here (no ptrace), or "".
std::string ptrace_unavailable()
{
    const std::string place = probe_place("ptrace");
    if (place.empty())
        return "";
    const std::string log = place + "/log";
    const int status = run_tool({"strace", "-f", "-qq", "-o", "/dev/null", "true"}, log);
    const std::string said = read_file(log);
    nftw(place.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return status > 0 ? "strace cannot trace a program here (no ptrace): " + said : "";
}

// A FUSE file system on `at`, mounted by `command` (bindfs, close_fails_fs:
// each returns once it is mounted and goes on in the background), and
// unmounted at the end.  `error` says why it is not mounted, if it is not:
// a test that needs it fails, rather than passing without it (a test skips
// first where fuse_unavailable() says the machine mounts none).
class fuse_mount {
public:
    fuse_mount(const std::vector<std::string> &command, const std::string &at, const std::string &log)
        : at_(at), log_(log)
    {
        if (command[0].empty()) {
            error = "its program was not built: libfuse3 is missing (tools/install-deps installs it)";
            return;
        }
        const int status = run_tool(command, log_);
        struct stat here, parent;
        if (status != 0)
            error = command[0] + " ended with status " + std::to_string(status) + ": " + read_file(log_) +
                    " (tools/install-deps installs bindfs and fuse3; mounting needs /dev/fuse and root)";
        else if (stat(at_.c_str(), &here) != 0 || stat((at_ + "/..").c_str(), &parent) != 0 ||
                 here.st_dev == parent.st_dev)
            error = command[0] + " returned, but nothing is mounted on " + at_;
    }
    fuse_mount(const fuse_mount &) = delete;
    fuse_mount &operator=(const fuse_mount &) = delete;
    ~fuse_mount()
    {
        if (error.empty())
            run_tool({"fusermount3", "-u", "-z", at_}, log_);
    }

    std::string error; // empty once mounted

private:
    std::string at_, log_;
};

// ---- Bitmaps -------------------------------------------------------------

using bmp::grey;
using bmp::header;
using bmp::px;

// A 5 × 3 map, no two colours alike, red and blue distinct in every pixel,
// one padding byte per row (each a different value), then bytes past the
// last row.  The grey levels are the documented ones for these colours.
char map_padding(std::size_t y, std::size_t)
{
    return "\xAB\xCD\xEF"[y];
}
const std::string map_rows =
    bmp::rows({px(255, 0, 0) + px(0, 0, 255) + px(255, 255, 0) + px(255, 128, 0) + px(0, 0, 50),
               px(255, 0, 1) + px(255, 1, 0) + px(10, 9, 10) + px(10, 10, 9) + px(200, 190, 185),
               px(100, 50, 150) + px(220, 200, 210) + px(0, 100, 100) + px(151, 150, 140) + px(150, 151, 140)},
              map_padding);
const std::string grey_rows = bmp::rows({grey(255) + grey(94) + grey(147) + grey(201) + grey(41),
                                         grey(94) + grey(254) + grey(18) + grey(147) + grey(255),
                                         grey(72) + grey(87) + grey(58) + grey(156) + grey(139)},
                                        map_padding);
const std::string map_file = header(5, 3) + map_rows;

// ---- Console texts ----------------------------------------------------------

// The encoding the expected texts are written in: code page 932, unless a
// test of the UTF-8 terminal output switches it.
bool expect_utf8 = false;

std::string sj(const std::string &utf8)
{
    return expect_utf8 ? utf8 : to_cp932(utf8);
}

std::string usage()
{
    return sj(u8"使用方法：monovert [24bit-bmpファイル名] [出力ファイル名（～.bmp）]\n"
              u8"このプログラムはEPMAで測定したカラー元素マップファイルを白黒ファイルとして\n"
              u8"出力するものです。\n"
              u8"EPMAカラー元素マップの明度は元素濃度に比例していません。そのため、そのまま\n"
              u8"白黒印刷すると、明度は元素濃度を表しません。このプログラムは、カラーを解析して\n"
              u8"元素濃度に比例した白黒画像に変換します。\n"
              u8"入力ファイルは24ビットbmpファイル（フルカラー）でなければなりません。\n"
              u8"作成される出力ファイルも24ビットbmp形式のファイルです。\n"
              u8"PNG、TIFFのマップも読み書きできます（出力の形式は出力ファイル名の拡張子で決まります）。\n"
              u8"フォルダを指定すると、その中のすべてのマップを変換します："
              u8"monovert [--format=png|tiff|bmp] マップのフォルダ 出力フォルダ\n") +
           trailer;
}

// A path as printed: the bytes given, on POSIX; the Windows program prints
// it in code page 932 among code page 932 texts.
std::string shown(const std::string &path)
{
    return windows ? sj(path) : path;
}

std::string args(const std::string &in, const std::string &out)
{
    return sj(u8"一番目の引数は[") + shown(in) + sj(u8"]\n二番目の引数は[") + shown(out) +
           sj(u8"]\n");
}

std::string in_opened(const std::string &in)
{
    return sj(u8"入力ファイル") + shown(in) + sj(u8"をオープンしました。\n");
}

std::string opened(const std::string &in, const std::string &out)
{
    return args(in, out) + in_opened(in) + sj(u8"出力ファイル") + shown(out) +
           sj(u8"をオープンしました。\n");
}

// The dimension report, the two start lines and the progress lines of rows 1..rows.
std::string walk(unsigned long long tate0, unsigned long long yoko0, unsigned long long yokoall,
                 unsigned long long redund, unsigned long long rows)
{
    std::string s = "tate0=" + std::to_string(tate0) + "    yoko0=" + std::to_string(yoko0) +
                    "\n" + sj(u8"yokoall(横幅*3+α)=") + std::to_string(yokoall) + "   " +
                    sj(u8"redund(α)=") + std::to_string(redund) + "\n" +
                    sj(u8"ピクセルの読み込みと書き込みを行います。\n") +
                    sj(u8"       行目の処理をしています。　　　　\r");
    for (unsigned long long row = 1; row <= rows; ++row) {
        char number[16];
        std::snprintf(number, sizeof number, "%6llu", row);
        s += sj(u8"現在の処理行=") + number +
             sj(u8"　　　　　　　　　　　　　　　　　　　\r");
    }
    return s;
}

std::string done()
{
    return sj(u8"処理が完了しました。\n") + trailer;
}

const std::string ends_early = sj(u8"\n入力ファイルが途中で終わっています。終了します。\n");
// A file that is no map: the refusal, then what the program reads.
const std::string not_bmp = sj(u8"このファイルはbmpファイルではありません。\n"
                               u8"このプログラムが読めるのはBMP（24ビット）、PNG、TIFFのファイルです。\n");
const std::string read_failed = sj(u8"\n入力ファイルを読み込めませんでした。終了します。\n");

// The refusal of an output that holds the input's bytes (not known to be
// the input itself), and the whole transcript of that run.
std::string holds_input(const std::string &in, const std::string &out)
{
    return args(in, out) + in_opened(in) + sj(u8"出力ファイル") + shown(out) +
           sj(u8"は入力ファイルと同じ内容です（同じファイルかもしれません）。終了します。\n") + trailer;
}

// The refusal of an output not known to be another file than the input.
std::string unchecked(const std::string &out)
{
    return sj(u8"出力ファイル") + shown(out) +
           sj(u8"が入力ファイルとは別のファイルであることを確かめられませんでした。終了します。\n");
}

// ---- Arguments and opening ----------------------------------------------------

TEST_F(Cli, WrongArgumentCountPrintsUsageAndCreatesNothing)
{
    const std::vector<std::vector<std::string>> counts = {
        {}, {path("a.bmp")}, {path("a.bmp"), path("b.bmp"), path("c.bmp")}};
    for (const auto &a : counts) {
        SCOPED_TRACE(a.size());
        const run_result r = run(a);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, usage());
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(Cli, InputThatCannotBeOpenedCreatesNoOutput)
{
    // (A folder is a folder job's: tests/folder.)
    for (const std::string &in : {path("missing.bmp")}) {
        SCOPED_TRACE(in);
        const std::string out = path("out.bmp");
        const run_result r = run({in, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, args(in, out) +
                             sj(u8"指定のファイルをオープンできませんでした。終了します。\n") +
                             trailer);
        EXPECT_FALSE(exists(out));
    }
}

TEST_F(Cli, OutputInMissingFolder)
{
    const std::string in = path("map.bmp"), out = path("no/such/grey.bmp");
    write_file(in, map_file);
    const run_result r = run({in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, args(in, out) + in_opened(in) + sj(u8"出力ファイル") + shown(out) +
                         sj(u8"をオープンできませんでした。終了します。\n") + trailer);
}

TEST_F(Cli, OutputNamingTheInputLeavesItIntact)
{
    const std::string in = path("map.bmp");
    write_file(in, map_file);
    ASSERT_EQ(link(in.c_str(), path("hard.bmp").c_str()), 0);
    ASSERT_EQ(symlink(in.c_str(), path("soft.bmp").c_str()), 0);
    std::vector<std::string> outs = {in, dir + "/./map.bmp", path("hard.bmp"), path("soft.bmp")};
    if (windows) {
        // Other spellings of the same name: case, and the drive with "\".
        std::string backslashed = "Z:" + in;
        std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
        outs.insert(outs.end(), {path("MAP.BMP"), backslashed});
    }
    for (const std::string &out : outs) {
        SCOPED_TRACE(out);
        const run_result r = run({in, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, args(in, out) + in_opened(in) + sj(u8"出力ファイル") + shown(out) +
                             sj(u8"は入力ファイルと同じです。終了します。\n") + trailer);
        EXPECT_EQ(read_file(in), map_file);
    }
}

TEST_F(Cli, JapaneseNamesOfFilesAndFolders)
{
    // On POSIX the names' UTF-8 bytes stay UTF-8 among code page 932 texts;
    // the Windows program opens them by their UTF-16 names and prints them
    // in code page 932.
    ASSERT_EQ(mkdir(path(u8"鉄の元素マップ").c_str(), 0700), 0);
    const std::string in = path(u8"鉄の元素マップ/試料１.bmp");
    const std::string out = path(u8"鉄の元素マップ/灰色.bmp");
    write_file(in, map_file);
    const run_result r = run({in, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, opened(in, out) + walk(3, 5, 16, 1, 3) + done());
    EXPECT_EQ(read_file(out), header(5, 3) + grey_rows);
}

TEST_F(Cli, PathsOfDeepFolders)
{
    // Input and output some 330 characters long, past Windows' MAX_PATH
    // (260), echoed as typed.
    std::string folder = dir;
    for (int depth = 1; depth <= 7; ++depth) {
        folder += "/EPMA-2026-project-sample-element-map-level-" + std::to_string(depth);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    const std::string in = folder + "/Fe-map.bmp", out = folder + "/Fe-map-grey.bmp";
    ASSERT_GT(in.size(), 300u);
    write_file(in, map_file);
    const run_result r = run({in, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, opened(in, out) + walk(3, 5, 16, 1, 3) + done());
    EXPECT_EQ(read_file(out), header(5, 3) + grey_rows);
}

// ---- Conversion ------------------------------------------------------------

TEST_F(Cli, SmallMapConvertsByteExact)
{
    // Bytes past the last row do not reach the output.
    const std::string in = path("map.bmp"), out = path("grey.bmp");
    write_file(in, map_file + "trailing bytes");
    const run_result r = run({in, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, opened(in, out) + walk(3, 5, 16, 1, 3) + done());
    EXPECT_EQ(read_file(out), header(5, 3) + grey_rows);
}

TEST_F(Cli, ExistingLongerOutputIsCutToTheNewLength)
{
    const std::string in = path("map.bmp"), out = path("grey.bmp");
    write_file(in, map_file);
    write_file(out, std::string(5000, 'x'));
    EXPECT_EQ(run({in, out}).status, 0);
    EXPECT_EQ(read_file(out), header(5, 3) + grey_rows);
}

TEST_F(Cli, NewOutputIsReadableAndWritableByItsOwnerOnly)
{
    if (windows)
        GTEST_SKIP() << "on Windows a new file takes the permissions of its folder";
    const std::string in = path("map.bmp"), out = path("grey.bmp");
    write_file(in, map_file);
    const mode_t old = umask(0);
    EXPECT_EQ(run({in, out}).status, 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

struct shape_case {
    const char *name;
    std::string input;  // the whole input file
    std::string output; // the whole expected output file
    unsigned long long tate0, yoko0, yokoall, redund;
    unsigned long long rows = tate0; // progress lines printed
};

TEST_F(Cli, Shapes)
{
    const std::string red_row = px(255, 0, 0) + px(0, 0, 255) + "\x11\x22";
    const std::string grey_row = grey(255) + grey(94) + "\x11\x22";
    const std::string wide_map = header(21845, 1) + std::string(3 * 21845, '\0') + "\x5A";
    const shape_case cases[] = {
        {"height 0", header(4, 0) + "unused", header(4, 0), 0, 4, 12, 0},
        // Width 0: rows of no bytes, so nothing to walk and no progress line,
        // whatever the height says and whatever follows the header.
        {"width 0", header(0, 3) + "unused", header(0, 3), 3, 0, 0, 0, 0},
        // Found by fuzzing: 54 bytes that once walked 2^31 empty rows.
        {"width 0, height -2^31", header(0, INT32_MIN), header(0, INT32_MIN), 2147483648ull, 0, 0,
         0, 0},
        {"width 0, height 318767001", header(0, 318767001) + "x", header(0, 318767001), 318767001,
         0, 0, 0, 0},
        {"width 0, colour table", header(0, 7, 24, 58) + "TBL!" + "unused",
         header(0, 7, 24, 58) + "TBL!", 7, 0, 0, 0, 0},
        // 2^16 has a low half of 0, but is a width like any other.
        {"width 65536", header(65536, 1) + std::string(3 * 65536, '\x80'),
         header(65536, 1) + std::string(3 * 65536, '\xFF'), 1, 65536, 196608, 0},
        // Top-down: |height| rows, the header (and its sign) kept.
        {"top-down", header(2, -2) + red_row + red_row, header(2, -2) + grey_row + grey_row, 2, 2,
         8, 2},
        // A colour table between the header block and the rows passes through.
        {"bfOffBits 62", header(2, 1, 24, 62) + "TABLE..." + red_row,
         header(2, 1, 24, 62) + "TABLE..." + grey_row, 1, 2, 8, 2},
        {"bfOffBits 0", header(2, 1, 24, 0) + red_row, header(2, 1, 24, 0) + grey_row, 1, 2, 8, 2},
        // A row of 65,536 bytes (no 16-bit wrap); black is white here.
        {"width 21845", wide_map,
         header(21845, 1) + std::string(3 * 21845, '\xFF') + "\x5A", 1, 21845, 65536, 1},
        // Only the last row's padding missing: written as zeros.
        {"last padding dropped", header(2, 2) + red_row + red_row.substr(0, 6),
         header(2, 2) + grey_row + grey_row.substr(0, 6) + std::string(2, '\0'), 2, 2, 8, 2},
        {"last padding half there", header(2, 2) + red_row + red_row.substr(0, 7),
         header(2, 2) + grey_row + grey_row.substr(0, 7) + std::string(1, '\0'), 2, 2, 8, 2},
    };
    for (const shape_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = path("map.bmp"), out = path("grey.bmp");
        write_file(in, c.input);
        const run_result r = run({in, out});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, opened(in, out) + walk(c.tate0, c.yoko0, c.yokoall, c.redund, c.rows) +
                             done());
        EXPECT_EQ(read_file(out), c.output);
    }
}

// ---- Inputs that are not 24-bit BMP files ------------------------------------------

struct reject_case {
    const char *name;
    std::string input;
    std::string output; // the header block as written
    int status;
};

TEST_F(Cli, RejectedInputsLeaveTheHeaderBlockOnly)
{
    const std::string not_24 = sj(u8"24bitモードのbmpファイルではありません。\n"
                                  u8"このプログラムは24bitモードのbmpファイル専用です。\n");
    const std::string bmp8 = header(5, 3, 8) + std::string(1024, 'p') + map_rows;
    const std::string bmp32 = header(5, 3, 32) + std::string(60, 'p');
    const std::string zip = "PK\x03\x04" + std::string(96, 'z');
    const reject_case cases[] = {
        {"8-bit", bmp8, bmp8.substr(0, 54), 24},
        {"32-bit", bmp32, bmp32.substr(0, 54), 24},
        {"no signature", zip, zip.substr(0, 54), 42},
        {"only B", "BZ" + map_file.substr(2), "BZ" + map_file.substr(2, 52), 42},
        // Shorter than the header block: zero-filled to 54 bytes.
        {"empty", "", std::string(54, '\0'), 42},
        {"just BM", "BM", "BM" + std::string(52, '\0'), 42},
        {"53 bytes", map_file.substr(0, 53), map_file.substr(0, 53) + '\0', 42},
    };
    for (const reject_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = path("in.bmp"), out = path("out.bmp");
        write_file(in, c.input);
        const run_result r = run({in, out});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, opened(in, out) + (c.status == 24 ? not_24 : not_bmp));
        EXPECT_EQ(read_file(out), c.output);
    }
}

// ---- Inputs that end early -----------------------------------------------------------

struct cut_case {
    std::size_t kept;          // bytes of the 5 × 3 map's rows left in the input
    std::size_t written;       // bytes of its grey rows that reach the output
    unsigned long long rows;   // progress lines printed
};

TEST_F(Cli, InputEndingEarlyKeepsWhatWasConvertedAndFails)
{
    // Rows are 16 bytes: 5 pixels and 1 padding byte.  No partial pixel is written.
    const cut_case cases[] = {
        {0, 0, 1},   {1, 0, 1},   {2, 0, 1},   {3, 3, 1},   {15, 15, 1}, {16, 16, 2},
        {31, 31, 2}, {32, 32, 3}, {44, 44, 3}, {45, 44, 3}, {46, 44, 3},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.kept);
        const std::string in = path("map.bmp"), out = path("grey.bmp");
        write_file(in, header(5, 3) + map_rows.substr(0, c.kept));
        const run_result r = run({in, out});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, opened(in, out) + walk(3, 5, 16, 1, c.rows) + ends_early);
        EXPECT_EQ(read_file(out), header(5, 3) + grey_rows.substr(0, c.written));
    }
}

// Colours (R, G, B) and their documented grey levels.
const int documented[][4] = {{255, 0, 0, 255},    {0, 0, 255, 94},      {255, 255, 0, 147},
                             {255, 128, 0, 201},  {0, 0, 50, 41},       {255, 0, 1, 94},
                             {10, 9, 10, 18},     {200, 190, 185, 255}, {220, 200, 210, 87},
                             {151, 150, 140, 156}, {100, 50, 150, 72}};

// About three megabytes, three times the program's buffer, so that its
// conversion goes on beside the reads and writes: rows of 1001 pixels and
// one padding byte, so pixels straddle every boundary where the program
// reads and writes.  The padding bytes count the rows.
struct large_map {
    static constexpr int width = 1001, height = 1000, row_bytes = 3 * width + 1;
    std::string rows, greys;

    // A colour and its grey level.
    struct coloured {
        int r, g, b, grey;
    };

    // `pixel(x, y)` gives each pixel's colour and level, row by row.
    template <typename Pixel>
    explicit large_map(Pixel pixel)
    {
        std::vector<std::string> colours(height), levels(height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const coloured c = pixel(x, y);
                colours[static_cast<std::size_t>(y)] += px(c.r, c.g, c.b);
                levels[static_cast<std::size_t>(y)] += grey(c.grey);
            }
        const auto count = [](std::size_t y, std::size_t) { return static_cast<char>(y); };
        rows = bmp::rows(colours, count);
        greys = bmp::rows(levels, count);
    }

    // Documented pairs of colour and level.
    large_map()
        : large_map([](int x, int y) {
              const int *c = documented[(7 * y + x) % std::size(documented)];
              return coloured{c[0], c[1], c[2], c[3]};
          })
    {
    }
};

void Cli::expect_whole_and_cut(const large_map &map)
{
    const std::string head = header(map.width, map.height);
    const std::string in = path("map.bmp"), out = path("grey.bmp");
    for (const std::size_t kept : {map.rows.size(), map.rows.size() * 2 / 3 + 1}) {
        SCOPED_TRACE(kept);
        write_file(in, head + map.rows.substr(0, kept));
        const run_result r = run({in, out});
        if (kept == map.rows.size()) {
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(read_file(out) == head + map.greys);
        } else {
            // Ends inside a pixel: every whole pixel before it is converted.
            EXPECT_EQ(r.status, 3);
            EXPECT_TRUE(read_file(out) == head + map.greys.substr(0, kept - (kept % map.row_bytes) % 3));
        }
    }
}

TEST_F(Cli, MapOfManyBlocksConvertsByteExact)
{
    expect_whole_and_cut(large_map());
}

TEST_F(Cli, MapOfManyColoursConvertsByteExact)
{
    // Colours that hardly repeat, as a resized map or one through JPEG
    // holds: the program converts from its tables, on both its threads.
    // Levels from the tone function.
    std::uint32_t seed = 2024;
    expect_whole_and_cut(large_map([&seed](int, int) {
        seed = seed * 1664525u + 1013904223u;
        const auto r = static_cast<unsigned char>(seed >> 24), g = static_cast<unsigned char>(seed >> 16),
                   b = static_cast<unsigned char>(seed >> 8);
        return large_map::coloured{r, g, b, gray_level(r, g, b)};
    }));
}

TEST_F(Cli, MapFromAPipeConvertsByteExact)
{
    // As `monovert <(gunzip -c map.bmp.gz) grey.bmp` gives it: a pipe, read
    // in whatever pieces it holds.  Here they are of 4,099 bytes.
    if (windows)
        GTEST_SKIP() << "Wine opens a Unix pipe by name without waiting for data: a read of an "
                        "empty one ends at once with nothing, as at its end";
    const large_map map;
    const std::string file = header(map.width, map.height) + map.rows;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFD, 0), 0); // the program inherits the read end
    const auto old_handler = std::signal(SIGPIPE, SIG_IGN); // a failed run must not end the test
    std::thread writer([&file, fd = ends[1]] {
        for (std::size_t at = 0; at < file.size(); at += 4099)
            if (write(fd, file.data() + at, std::min<std::size_t>(4099, file.size() - at)) < 0)
                break;
        close(fd);
    });
    const std::string out = path("grey.bmp");
    const run_result r = run({"/dev/fd/" + std::to_string(ends[0]), out});
    close(ends[0]); // a writer still going now fails instead of waiting
    writer.join();
    std::signal(SIGPIPE, old_handler);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(out) == header(map.width, map.height) + map.greys);
}

TEST_F(Cli, NamedPipeAsInputWaitsForItsWriter)
{
    // A named pipe opens without waiting for a writer: given as the output
    // too, it is refused at once (it used to hold the open for ever, nobody
    // ever writing to it); given as the input alone, a writer that comes a
    // moment later, or opens at once and writes a moment later, has its map
    // converted.  `timeout` ends a run that waits for ever (status 124).
    if (windows)
        GTEST_SKIP() << "Wine opens a named pipe for reading and writing at once (O_RDWR): it never "
                        "waits for a writer, and reads an empty one as ended";
    const std::string fifo = path("map.fifo"), out = path("grey.bmp");
    const std::string within_a_minute = "exec timeout 60 \"$0\" \"$@\"";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const run_result both = run({fifo, fifo}, stdout_kind::file, nullptr, MONOVERT_BINARY, within_a_minute);
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.out, args(fifo, fifo) + in_opened(fifo) + sj(u8"出力ファイル") + shown(fifo) +
                            sj(u8"は入力ファイルと同じです。終了します。\n") + trailer);

    struct {
        const char *name;
        int before_open_ms, before_write_ms;
    } const writers[] = {
        {"a writer that comes later", 500, 0},
        {"a writer that writes later", 0, 500},
    };
    for (const auto &w : writers) {
        SCOPED_TRACE(w.name);
        std::thread writer([&fifo, &w] {
            std::this_thread::sleep_for(std::chrono::milliseconds(w.before_open_ms));
            const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC); // waits for a reader
            std::this_thread::sleep_for(std::chrono::milliseconds(w.before_write_ms));
            if (write(fd, map_file.data(), map_file.size()) < 0)
                ADD_FAILURE() << "the map could not be written into the pipe";
            close(fd);
        });
        const auto old_handler = std::signal(SIGPIPE, SIG_IGN); // a failed run must not end the test
        const run_result r = run({fifo, out}, stdout_kind::file, nullptr, MONOVERT_BINARY, within_a_minute);
        // A reader of its own, so that a writer still waiting for one (the
        // program gone before it opened the pipe) ends.
        const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer.join();
        close(release);
        std::signal(SIGPIPE, old_handler);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, opened(fifo, out) + walk(3, 5, 16, 1, 3) + done());
        EXPECT_EQ(read_file(out), header(5, 3) + grey_rows);
    }
}

TEST_F(Cli, NamedPipeWithoutWriterStoppedLeavesTheOlderOutput)
{
    // A run stopped while it waits for the pipe's writer has cut nothing: the
    // older grey map stays whole (it was cut to 0 bytes before the wait).
    // The program is stopped once it holds the output open (its descriptors
    // in /proc) and a moment has passed.
    if (windows)
        GTEST_SKIP() << "Wine never waits for a named pipe's writer (see NamedPipeAsInputWaitsForItsWriter)";
    const std::string fifo = path("map.fifo"), out = path("grey.bmp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string older = header(5, 3) + grey_rows;
    write_file(out, older);
    const std::string stop_when_waiting =
        "\"$0\" \"$@\" & exec 2>/dev/null; n=0; " // the shell's own word on the stop aside
        "until ls -l /proc/$!/fd 2>/dev/null | grep -q grey.bmp || [ $n -ge 600 ]; do sleep 0.05; n=$((n+1)); done; "
        "sleep 0.3; kill -TERM $!; wait $!";
    const run_result r = run({fifo, out}, stdout_kind::file, nullptr, MONOVERT_BINARY, stop_when_waiting);
    EXPECT_EQ(r.status, 128 + SIGTERM) << "the program was to be waiting for a writer";
    EXPECT_EQ(read_file(out), older);
}

TEST_F(Cli, LeasedInputOpensOnceTheLeaseIsGivenUp)
{
    // A file whose write lease another process holds (as Samba's oplocks and
    // NFS delegations are held) opens once the holder gives it up: the
    // program waits in open, and the holder, told so (SIGIO), lets go 0.2 s
    // later.  A non-blocking open failed at once instead (status 1).
    if (windows)
        GTEST_SKIP() << "a lease is a Linux file's, held against Linux opens";
    const std::string in = path("leased.bmp"), out = path("grey.bmp");
    write_file(in, map_file);
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    sigset_t sigio, before;
    sigemptyset(&sigio);
    sigaddset(&sigio, SIGIO);
    pthread_sigmask(SIG_BLOCK, &sigio, &before); // the holder takes SIGIO by sigtimedwait
    const pid_t holder = fork();
    if (holder == 0) {
        // The lease wants the holder's read-only descriptor to be the file's only one.
        close(told[0]);
        const int f = open(in.c_str(), O_RDONLY | O_CLOEXEC);
        int error = f < 0 || fcntl(f, F_SETLEASE, F_WRLCK) != 0 ? errno : 0;
        if (write(told[1], &error, sizeof error) != sizeof error || error != 0)
            _exit(2);
        const timespec minute = {60, 0}, a_moment = {0, 200000000};
        const bool broken = sigtimedwait(&sigio, nullptr, &minute) == SIGIO;
        nanosleep(&a_moment, nullptr);
        fcntl(f, F_SETLEASE, F_UNLCK);
        _exit(broken ? 0 : 1);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_GT(holder, 0);
    close(told[1]);
    int error = -1;
    const bool answered = read(told[0], &error, sizeof error) == sizeof error;
    close(told[0]);
    if (!answered || error != 0) {
        int ignored;
        waitpid(holder, &ignored, 0);
        GTEST_SKIP() << "no write lease on a file here (F_SETLEASE: " << std::strerror(error)
                     << "); it needs the file's owner or CAP_LEASE, and a file system that grants leases";
    }
    const run_result r = run({in, out});
    int held = 0;
    ASSERT_EQ(waitpid(holder, &held, 0), holder);
    EXPECT_TRUE(WIFEXITED(held) && WEXITSTATUS(held) == 0) << "the lease holder was told to let go";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, opened(in, out) + walk(3, 5, 16, 1, 3) + done());
    EXPECT_EQ(read_file(out), header(5, 3) + grey_rows);
}

TEST_F(Cli, LastPaddingDroppedWhereTheBufferIsFull)
{
    // Inputs as large as the program's buffer (1 MiB), whose last row lacks
    // its padding; rows hold `width` pixels and padding bytes that count the
    // rows.  The zeros written for the missing padding must not land on
    // bytes not yet written.
    constexpr std::size_t buffer = 1024 * 1024;
    struct {
        std::uint32_t width, gap; // gap: bytes between the header block and the rows
        std::size_t missing, size; // padding bytes missing; the input's size
    } const cases[] = {
        {1, 3, 1, buffer},     // ends on the boundary, 1 byte missing
        {2, 3, 2, buffer - 1}, // ends 1 byte before it, 2 missing
        {1, 2, 1, buffer - 1}, // ends 1 byte before it, 1 missing
        {1, 3, 1, 3 * buffer}, // three buffers, converted beside the reads and writes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        SCOPED_TRACE(c.size);
        const std::size_t padding = (4 - 3 * c.width % 4) % 4;
        const std::size_t row = 3 * c.width + padding;
        ASSERT_EQ((c.size - 54 - c.gap + c.missing) % row, 0u) << "whole rows";
        const int height = static_cast<int>((c.size - 54 - c.gap + c.missing) / row);
        std::vector<std::string> colours(static_cast<std::size_t>(height)), levels(colours.size());
        for (std::size_t y = 0; y < colours.size(); ++y)
            for (std::uint32_t x = 0; x < c.width; ++x) {
                const int *colour = documented[(y + x) % std::size(documented)];
                colours[y] += px(colour[0], colour[1], colour[2]);
                levels[y] += grey(colour[3]);
            }
        const auto count = [](std::size_t y, std::size_t) { return static_cast<char>(y); };
        std::string rows = bmp::rows(colours, count), greys = bmp::rows(levels, count);
        const std::string head = header(c.width, height, 24, 54 + c.gap) + std::string(c.gap, 'g');
        rows.resize(rows.size() - c.missing);
        greys.replace(greys.size() - c.missing, c.missing, c.missing, '\0');
        ASSERT_EQ(head.size() + rows.size(), c.size);
        const std::string in = path("map.bmp"), out = path("grey.bmp");
        write_file(in, head + rows);
        const run_result r = run({in, out});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_file(out) == head + greys);
    }
}

TEST_F(Cli, HugeDeclaredSizeEndsEarlyWithoutOverflow)
{
    // Width 2^32 - 1 and height -2^31: the true values are printed, and the
    // output holds just the two pixels the file has.
    const std::string in = path("map.bmp"), out = path("grey.bmp");
    const std::string head = header(0xFFFFFFFFu, INT32_MIN);
    write_file(in, head + px(255, 0, 0) + px(0, 0, 255) + "\x01\x02");
    const run_result r = run({in, out});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, opened(in, out) + walk(2147483648ull, 4294967295ull, 12884901888ull, 3, 1) +
                         ends_early);
    EXPECT_EQ(read_file(out), head + grey(255) + grey(94));
}

TEST_F(Cli, MissingColourTableEndsEarly)
{
    // Also with rows of no bytes: the table is still owed.
    for (const std::uint32_t width : {1u, 0u}) {
        SCOPED_TRACE(width);
        const std::string in = path("map.bmp"), out = path("grey.bmp");
        const std::string head = header(width, 1, 24, 1078);
        write_file(in, head + "only part of a colour table");
        const run_result r = run({in, out});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, opened(in, out) + walk(1, width, 4 * width, width, 0) + ends_early);
        EXPECT_EQ(read_file(out), head + "only part of a colour table");
    }
}

// ---- Inputs that cannot be read ----------------------------------------------------------

struct unreadable_case {
    const char *name;
    std::uint32_t width, height, gap; // gap: bytes between the header block and the rows
    bool last_padding_dropped;
};

TEST_F(Cli, ReadErrorEndsAsTheInputEndingEarly)
{
    // Each read of the input in turn fails (EIO, injected by strace), until
    // a run makes no read that fails: each such run ends with status 3 and
    // says that the input could not be read, never 0 (a failed read taken
    // for the input's end, where the last row's padding may be missing) nor
    // 42 (a header that failed taken for a short one); the output keeps what
    // the reads before delivered, converted, as when the input ends there.
    if (windows)
        GTEST_SKIP() << "strace injects errors into Linux system calls, not Wine's";
    if (const std::string why = ptrace_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const unreadable_case cases[] = {
        {"5 × 3, one read", 5, 3, 0, false},
        {"last padding dropped: a read that ends the file", 2, 2, 0, true},
        // Read in blocks of 256 KiB: two blocks and the last row's padding.
        {"2 × 256 KiB and a padding byte", 1001, 174, 1539, false},
    };
    for (const unreadable_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t pixel_bytes = 3 * c.width, redund = (4 - pixel_bytes % 4) % 4,
                            row_bytes = pixel_bytes + redund, first = 54 + c.gap;
        std::vector<std::string> colours(c.height), levels(c.height);
        for (std::uint32_t y = 0; y < c.height; ++y)
            for (std::uint32_t x = 0; x < c.width; ++x) {
                const int *colour = documented[(7 * y + x) % std::size(documented)];
                colours[y] += px(colour[0], colour[1], colour[2]);
                levels[y] += grey(colour[3]);
            }
        const auto count = [](std::size_t y, std::size_t) { return static_cast<char>(y + 1); };
        const std::string head = header(c.width, static_cast<std::int32_t>(c.height), 24, first) +
                                 std::string(c.gap, 'g');
        std::string input = head + bmp::rows(colours, count), greys = head + bmp::rows(levels, count);
        if (c.last_padding_dropped) {
            input.resize(input.size() - redund);
            greys.replace(greys.size() - redund, redund, redund, '\0');
        }
        const std::string in = path("map.bmp"), out = path("grey.bmp"), log = capture + "/strace.log";
        write_file(in, input);
        const std::string traced = std::filesystem::canonical(in).string();
        for (int n = 1;; ++n) {
            SCOPED_TRACE("read " + std::to_string(n) + " fails");
            // (LeakSanitizer, in the sanitizers' build, cannot work under strace.)
            const run_result r = run({in, out}, stdout_kind::file, nullptr, MONOVERT_BINARY,
                                     "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "
                                     "exec strace -f -qq -o '" + log + "' -e trace=read -P '" + traced +
                                         "' -e inject=read:error=EIO:when=" + std::to_string(n) +
                                         " \"$0\" \"$@\"");
            // The bytes that the reads before the failed one delivered.
            std::istringstream reads(read_file(log));
            std::uint64_t delivered = 0;
            bool failed = false;
            for (std::string line; !failed && std::getline(reads, line);) {
                failed = line.find("(INJECTED)") != std::string::npos;
                const std::size_t result = line.rfind(" = ");
                ASSERT_NE(result, std::string::npos) << line;
                if (!failed)
                    delivered += std::stoull(line.substr(result + 3));
            }
            if (!failed) {
                ASSERT_GT(n, 1) << "no read was made";
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, opened(in, out) + walk(c.height, c.width, row_bytes, redund, c.height) +
                                     done());
                EXPECT_TRUE(read_file(out) == greys);
                break;
            }
            // Kept: the header and gap as delivered, then whole pixels and
            // the padding bytes delivered.
            std::uint64_t kept = delivered, rows = 0;
            if (delivered >= first) {
                const std::uint64_t row = (delivered - first) / row_bytes, in_row = (delivered - first) % row_bytes;
                kept = first + row * row_bytes + (in_row < pixel_bytes ? in_row - in_row % 3 : in_row);
                rows = std::min<std::uint64_t>(row + 1, c.height);
            }
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.out, opened(in, out) +
                                 (delivered >= 54 ? walk(c.height, c.width, row_bytes, redund, rows) : "") +
                                 read_failed);
            EXPECT_TRUE(read_file(out) == greys.substr(0, kept)) << "delivered " << delivered;
            ASSERT_LT(n, 100) << "reads without end";
        }
    }
}

// ---- A failed write, a closed pipe ---------------------------------------------------

const std::string write_failed = sj(u8"\n出力ファイルに書き込めませんでした。終了します。\n");

// The endings of a run, each as a failed write or close leaves it.
struct ending_case {
    const char *name;
    std::string input;
    std::string console; // after the lines of opening, when the output fails
    std::string output;  // what the output holds when every write succeeds
};

std::vector<ending_case> endings()
{
    const std::string not_a_map = "notes, not a map\n";
    return {
        {"complete map", map_file, walk(3, 5, 16, 1, 3) + write_failed + trailer, header(5, 3) + grey_rows},
        {"map cut short", header(5, 3) + map_rows.substr(0, 20), walk(3, 5, 16, 1, 2) + ends_early + write_failed,
         header(5, 3) + grey_rows.substr(0, 19)},
        {"not a BMP", not_a_map, not_bmp + write_failed, not_a_map + std::string(54 - not_a_map.size(), '\0')},
        {"not 24-bit", header(5, 3, 8),
         sj(u8"24bitモードのbmpファイルではありません。\n"
            u8"このプログラムは24bitモードのbmpファイル専用です。\n") +
             write_failed,
         header(5, 3, 8)},
    };
}

TEST_F(Cli, FailedWriteWinsOverEveryOtherOutcome)
{
    // The other message first, then the write-failed line; the trailer
    // only where the walk completed.  Under Wine, Z:\dev\full is the same
    // device: writes fail with ERROR_DISK_FULL.
    std::vector<std::string> outs = {"/dev/full"};
    if (windows)
        outs.push_back("Z:\\dev\\full");
    const std::string in = path("map.bmp");
    for (const ending_case &c : endings())
        for (const std::string &out : outs) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(out);
            write_file(in, c.input);
            const run_result r = run({in, out});
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, opened(in, out) + c.console);
        }
}

// A map of 2,100 rows: its progress lines (some 120 kB) fill a pipe (64 kB
// here) that nobody reads.
struct tall_map {
    static constexpr int height = 2100;
    std::string file, grey_file;
    tall_map()
    {
        const std::size_t n = std::size(documented);
        std::vector<std::string> colours, levels;
        for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
            const int *c = documented[y % n], *d = documented[(y + 3) % n];
            colours.push_back(px(c[0], c[1], c[2]) + px(d[0], d[1], d[2]) + px(255, 0, 0));
            levels.push_back(grey(c[3]) + grey(d[3]) + grey(255));
        }
        const auto pad = [](std::size_t, std::size_t i) { return "\x5A\xA5\x0F"[i]; };
        file = bmp::file(colours, false, pad);
        grey_file = bmp::file(levels, false, pad);
    }
};

TEST_F(Cli, ReaderOfTheConsoleGoneConversionGoesOn)
{
    // As `monovert map.bmp grey.bmp | head -c 100`: the texts that no longer
    // reach anybody are dropped; the output is complete, the status 0.
    const tall_map map;
    const std::string in = path("map.bmp"), out = path("grey.bmp");
    write_file(in, map.file);
    const run_result r = run({in, out}, stdout_kind::pipe_closed_early);
    EXPECT_EQ(r.status, 0);
    // The first 100 bytes (fewer once CR LF is turned back into LF).
    EXPECT_GE(r.out.size(), read_before_closing - 5);
    EXPECT_EQ(r.out, (opened(in, out) + walk(tall_map::height, 3, 12, 3, tall_map::height) + done())
                         .substr(0, r.out.size()));
    EXPECT_TRUE(read_file(out) == map.grey_file);
}

TEST_F(Cli, OutputPipeWhoseReaderGoesIsAFailedWrite)
{
    // The output a named pipe whose reader takes 100 bytes and goes away:
    // the write-failed line and 255, not an end by a signal.
    if (windows)
        GTEST_SKIP() << "Wine opens a named pipe for reading and writing at once (O_RDWR): the "
                        "program is its own reader, and a full pipe never fails";
    const large_map map;
    const std::string in = path("map.bmp"), out = path("grey.fifo");
    write_file(in, header(map.width, map.height) + map.rows);
    ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&out, &got] {
        const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
        char chunk[read_before_closing];
        for (ssize_t n; got.size() < sizeof chunk && (n = read(fd, chunk, sizeof chunk - got.size())) > 0;)
            got.append(chunk, static_cast<std::size_t>(n));
        close(fd);
    });
    const run_result r = run({in, out});
    reader.join();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, opened(in, out) + walk(map.height, map.width, map.row_bytes, 1, map.height) +
                         write_failed + trailer);
    EXPECT_EQ(got, header(map.width, map.height) + map.greys.substr(0, read_before_closing - 54));
}

TEST_F(Cli, FileSizeLimitIsAFailedWrite)
{
    // Under `ulimit -f`, a write past the limit fails (EFBIG) and is told as
    // any failed write, rather than ending the run by SIGXFSZ, untold.  The
    // messages go to a pipe, which no limit concerns.
    if (windows)
        GTEST_SKIP() << "a file-size limit and its signal are POSIX's; Windows has neither";
    const std::string in = path("map.bmp"), out = path("grey.bmp");
    for (const ending_case &c : endings()) {
        SCOPED_TRACE(c.name);
        write_file(in, c.input);
        const run_result r = run({in, out}, stdout_kind::pipe, nullptr, MONOVERT_BINARY,
                                 "ulimit -f 0 && exec \"$0\" \"$@\"");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, opened(in, out) + c.console);
        EXPECT_EQ(read_file(out), "");
    }
    // A limit inside a block (2000 blocks of 512 bytes): every byte below it
    // is written.
    const large_map map;
    write_file(in, header(map.width, map.height) + map.rows);
    const run_result r = run({in, out}, stdout_kind::pipe, nullptr, MONOVERT_BINARY,
                             "ulimit -f 2000 && exec \"$0\" \"$@\"");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, opened(in, out) + walk(map.height, map.width, map.row_bytes, 1, map.height) +
                         write_failed + trailer);
    EXPECT_TRUE(read_file(out) == (header(map.width, map.height) + map.greys).substr(0, 2000 * 512));
}

TEST_F(Cli, FailedCloseIsToldOnEveryEnding)
{
    // Network file systems report a full disk or a quota when the file is
    // closed.  Here a file system of the tests' own (FUSE) fails every close
    // of a file written: each ending then tells it as a failed write, after
    // its own message, and ends with 255.  Every byte reached the file.
    if (windows)
        GTEST_SKIP() << "Wine closes the Unix file behind a handle itself and reports no error of it";
    if (const std::string why = fuse_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string folder = path("folder"), mnt = path("mnt");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    const fuse_mount mounted({CLOSE_FAILS_FS, folder, mnt}, mnt, capture + "/fuse.log");
    ASSERT_EQ(mounted.error, "");
    const std::string in = path("map.bmp"), out = mnt + "/grey.bmp";
    for (const ending_case &c : endings()) {
        SCOPED_TRACE(c.name);
        write_file(in, c.input);
        const run_result r = run({in, out});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, opened(in, out) + c.console);
        EXPECT_EQ(read_file(folder + "/grey.bmp"), c.output);
    }
}

// ---- The program's own streams ------------------------------------------------------------

TEST_F(Cli, ClosedStandardStreamsNeverBecomeTheOutput)
{
    // As `monovert tall.bmp grey.bmp <&- >&-`: the output, opened into the
    // lowest free descriptor, would be standard output and get the messages
    // (of the tall map more than a buffer's worth, written during the run).
    // Windows has no closed descriptors: a process has its standard handles
    // or none.  Wine started with closed ones loses a program's writes and
    // ends it with status 0 (a program that writes a file and its standard
    // output, nothing more, does the same), so there is nothing of this
    // program's to test under Wine.
    if (windows)
        GTEST_SKIP() << "Wine started with closed descriptors loses any program's writes";
    const tall_map map;
    const std::string in = path("map.bmp"), out = path("grey.bmp");
    write_file(in, map.file);
    for (const char *closed : {">&-", "<&- >&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closed);
        std::remove(out.c_str());
        const run_result r = run({in, out}, stdout_kind::file, nullptr, MONOVERT_BINARY,
                                 std::string("exec \"$0\" \"$@\" ") + closed);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(read_file(out) == map.grey_file);
    }
}

TEST_F(Cli, ClosedStandardStreamsWithoutANullDeviceNeverBecomeTheOutput)
{
    // Where the null device cannot be opened (here a file on a read-only
    // mount over it, in a mount namespace of the run's own), no more do the
    // messages land in the map.
    if (windows)
        GTEST_SKIP() << "Wine started with closed descriptors loses any program's writes";
    if (const std::string why = mount_namespace_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const tall_map map;
    const std::string in = path("map.bmp"), out = path("grey.bmp"), no_null = path("no-null");
    write_file(in, map.file);
    write_file(no_null, "");
    const run_result r = run({in, out}, stdout_kind::file, nullptr, MONOVERT_BINARY,
                             "exec unshare --mount sh -c 'mount --bind \"" + no_null +
                                 "\" /dev/null && mount -o remount,bind,ro /dev/null && "
                                 "exec \"$0\" \"$@\" <&- >&-' \"$0\" \"$@\"");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(out) == map.grey_file);
}

TEST_F(Cli, OutputThatIsStandardOutputIsRefused)
{
    // As `monovert map.bmp /dev/stdout > o.bmp`: the map and the messages
    // would be written over each other.  Refused before the map is written:
    // standard output holds the messages alone, after what it held before.
    const std::string in = path("map.bmp"), log = path("log.txt");
    write_file(in, map_file);
    const std::string earlier = "an earlier run\n";
    struct {
        const char *name;
        std::string out;
        stdout_kind to;
        std::string shell; // how standard output is redirected, if not by the test
        bool posix;        // names only POSIX systems have
    } const cases[] = {
        {"its own name", stdout_file(), stdout_kind::file, "", false},
        {"appended to", log, stdout_kind::file, "exec \"$0\" \"$@\" >>\"" + log + "\"", false},
        {"/dev/stdout", "/dev/stdout", stdout_kind::file, "", true},
        {"/dev/fd/1", "/dev/fd/1", stdout_kind::file, "", true},
        {"/dev/stdout, a pipe", "/dev/stdout", stdout_kind::pipe, "", true},
        {"/dev/stdout, appended to", "/dev/stdout", stdout_kind::file, "exec \"$0\" \"$@\" >>\"" + log + "\"", true},
    };
    for (const auto &c : cases) {
        if (c.posix && windows)
            continue;
        SCOPED_TRACE(c.name);
        write_file(log, earlier);
        const run_result r = run({in, c.out}, c.to, nullptr, MONOVERT_BINARY, c.shell);
        const std::string said = args(in, c.out) + in_opened(in) + sj(u8"出力ファイル") + shown(c.out) +
                                 sj(u8"は標準出力と同じです。終了します。\n") + trailer;
        EXPECT_EQ(r.status, 1);
        if (c.shell.empty()) {
            EXPECT_EQ(r.out, said);
        } else {
            EXPECT_EQ(r.out, "");
            const std::string logged = read_file(log);
            ASSERT_EQ(logged.substr(0, earlier.size()), earlier);
            const std::string added = logged.substr(earlier.size());
            EXPECT_EQ(windows ? from_windows_lines(added) : added, said);
        }
        EXPECT_EQ(read_file(in), map_file);
    }
    // A device that keeps nothing may take both.
    const run_result r = run({in, windows ? "NUL" : "/dev/null"}, stdout_kind::file, nullptr, MONOVERT_BINARY,
                             "exec \"$0\" \"$@\" >/dev/null");
    EXPECT_EQ(r.status, 0);
}

// ---- The output through a second mount ---------------------------------------------------

TEST_F(Cli, OutputThatIsTheInputThroughASecondMountLeavesItIntact)
{
    if (const std::string why = fuse_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // `bindfs d m`: m shows d's files under other device and file numbers,
    // as a FUSE or network file system shows a folder also seen directly.
    // With kernel_cache, m serves the bytes a file held when last read
    // through it: the map, read once through m, then written again through
    // d with other bytes of its length (exported anew), is still the input.
    std::string other_map = map_file;
    for (std::size_t k = 54; k < other_map.size(); ++k)
        other_map[k] = static_cast<char>(other_map[k] ^ 0x5a);
    // (The Windows program, under Wine, reads what the cache holds: it has
    // no way to ask past it.)
    std::vector<std::vector<std::string>> options = {{}};
    if (!MONOVERT_WINDOWS)
        options.push_back({"-o", "kernel_cache"});
    for (const auto &option : options) {
        const std::string name = option.empty() ? "plain" : "cached";
        const std::string d = path("d-" + name), m = path("m-" + name);
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(m.c_str(), 0700), 0);
        std::vector<std::string> command = {"bindfs"};
        command.insert(command.end(), option.begin(), option.end());
        command.insert(command.end(), {d, m});
        const fuse_mount mounted(command, m, capture + "/fuse.log");
        ASSERT_EQ(mounted.error, "");
        write_file(d + "/map.bmp", map_file);
        EXPECT_EQ(read_file(m + "/map.bmp"), map_file);
        write_file(d + "/map.bmp", other_map);
        for (const auto &io : {std::make_pair(d, m), std::make_pair(m, d)}) {
            const std::string in = io.first + "/map.bmp", out = io.second + "/map.bmp";
            SCOPED_TRACE(name + ": " + in + " -> " + out);
            const run_result r = run({in, out});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, holds_input(in, out));
            EXPECT_EQ(read_file(d + "/map.bmp"), other_map);
        }
    }
}

TEST_F(Cli, OutputOfTheInputsSizeAndTimeIsToldApartByItsBytes)
{
    if (const std::string why = fuse_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // An output of the input's size, modified less than 2 seconds apart
    // (a mount may round the time), may be the input seen through the second
    // mount: it is read, and refused only when every byte is the input's (so
    // is a byte-identical copy of that age).
    const std::string d = path("d"), m = path("m");
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(m.c_str(), 0700), 0);
    const fuse_mount mounted({"bindfs", d, m}, m, capture + "/fuse.log");
    ASSERT_EQ(mounted.error, "");
    const std::string in = m + "/map.bmp", copy = d + "/copy.bmp";
    write_file(d + "/map.bmp", map_file);
    struct stat map_stat;
    ASSERT_EQ(stat((d + "/map.bmp").c_str(), &map_stat), 0);
    std::string last_differs = map_file, first_differs = map_file;
    last_differs.back() ^= 1;
    first_differs.front() ^= 1;
    struct {
        const char *name;
        std::string bytes;
        int seconds_later; // the copy's modification time after the map's
        bool refused;
    } const cases[] = {
        {"byte-identical, same time", map_file, 0, true},
        {"byte-identical, a second later (a time rounded)", map_file, 1, true},
        {"last byte differs, same time", last_differs, 0, false},
        {"first byte differs, same time", first_differs, 0, false},
        {"first byte differs, a second later", first_differs, 1, false},
        {"byte-identical, 2 seconds later", map_file, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(copy, c.bytes);
        timespec times[2] = {map_stat.st_atim, map_stat.st_mtim};
        times[1].tv_sec += c.seconds_later;
        ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
        const run_result r = run({in, copy});
        if (c.refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, holds_input(in, copy));
            EXPECT_EQ(read_file(copy), c.bytes);
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, opened(in, copy) + walk(3, 5, 16, 1, 3) + done());
            EXPECT_EQ(read_file(copy), header(5, 3) + grey_rows);
        }
        EXPECT_EQ(read_file(d + "/map.bmp"), map_file);
    }
}

TEST_F(Cli, OutputThatIsTheInputBeingWrittenLeavesItIntact)
{
    if (const std::string why = fuse_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // A map being written by another program while it is checked, seen
    // directly and through a second mount: a file system of the tests' own
    // (FUSE) changes the file in the folder whenever it is looked at through
    // the mount, between the run's two looks at it.  It then shows two
    // lengths, or a byte that differs, though it is one file: not known to
    // be another file than the input, it is refused, and never cut.
    const std::string d = path("d"), m = path("m");
    for (const std::string mode : {"grows", "rewrites"}) {
        ASSERT_EQ(mkdir((d + mode).c_str(), 0700), 0);
        ASSERT_EQ(mkdir((m + mode).c_str(), 0700), 0);
        const fuse_mount mounted({CHANGING_FS, mode, d + mode, m + mode}, m + mode, capture + "/fuse.log");
        ASSERT_EQ(mounted.error, "");
        const std::string direct = d + mode + "/map.bmp", mount = m + mode + "/map.bmp";
        for (const auto &io : {std::make_pair(direct, mount), std::make_pair(mount, direct)}) {
            const std::string &in = io.first, &out = io.second;
            SCOPED_TRACE(mode + ": " + in + " -> " + out);
            write_file(direct, map_file);
            const run_result r = run({in, out});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, args(in, out) + in_opened(in) + unchecked(out) + trailer);
            // What the writer changed, and nothing else.
            std::string now = read_file(direct);
            if (mode == "grows") {
                EXPECT_GT(now.size(), map_file.size());
                now.resize(std::min(now.size(), map_file.size()));
            } else if (now.size() > 100) {
                now[100] = map_file[100];
            }
            EXPECT_EQ(now, map_file);
        }
    }
}

// ---- An output that holds the input's bytes ------------------------------------------------

// A map and what converting it over an output of its own bytes does.
struct own_bytes_case {
    const char *name;
    std::string input;
    int status;          // 1: refused, the output left as it is
    std::string console; // after the lines of opening, when not refused
};

// A 5 × 3 map of white pixels, the padding bytes counting the rows: its grey
// map is itself.
std::string white_rows()
{
    return bmp::rows(std::vector<std::string>(3, grey(255) + grey(255) + grey(255) + grey(255) + grey(255)),
                     [](std::size_t y, std::size_t) { return static_cast<char>(y + 1); });
}

std::vector<own_bytes_case> own_bytes_cases()
{
    const std::string white = header(5, 3) + white_rows();
    std::string one_red = white;
    one_red[54 + 16 + 2] = '\xFE'; // (254, 255, 255): near-white, 255, but not itself
    const std::string whole = walk(3, 5, 16, 1, 3) + done();
    return {
        // Converting gives the very bytes: the output already holds the result.
        {"all white", white, 0, whole},
        {"height 0", header(4, 0), 0, walk(0, 4, 12, 0, 0) + done()},
        {"width 0", header(0, 3), 0, walk(3, 0, 0, 0, 0) + done()},
        // So it does for a failure: the first run left these bytes, and said so.
        {"all white, cut after a row and a pixel", white.substr(0, 54 + 16 + 3), 3,
         walk(3, 5, 16, 1, 2) + ends_early},
        {"not a BMP, 54 bytes", std::string(54, 'z'), 42, not_bmp},
        // Converting would change them.
        {"colour map", map_file, 1, ""},
        {"all white but one pixel", one_red, 1, ""},
        {"all white, bytes after the last row", white + "more", 1, ""},
        {"all white, last padding dropped", white.substr(0, white.size() - 1), 1, ""},
        {"shorter than a header", "BM", 1, ""},
        {"empty (its conversion is 54 bytes)", "", 1, ""},
    };
}

TEST_F(Cli, MapThatIsItsOwnGreyMapConvertsAgain)
{
    // An all-white map, or one of no rows, converts into its own bytes.  The
    // grey map of a first run that ends within 2 seconds of the map's last
    // change (as the times below are set) holds the map's bytes at its time:
    // the second run, and every later one, converts as the first did.
    for (const own_bytes_case &c : own_bytes_cases()) {
        if (c.status != 0)
            continue;
        SCOPED_TRACE(c.name);
        const std::string in = path("map.bmp"), out = path("grey.bmp");
        std::remove(out.c_str());
        write_file(in, c.input);
        for (int run_number : {1, 2}) {
            SCOPED_TRACE(run_number);
            const run_result r = run({in, out});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, opened(in, out) + c.console);
            EXPECT_EQ(read_file(out), c.input);
            struct stat map_stat;
            ASSERT_EQ(stat(in.c_str(), &map_stat), 0);
            const timespec times[2] = {map_stat.st_atim, map_stat.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), times, 0), 0);
        }
    }
}

TEST_F(Cli, OutputHoldingTheInputsBytesIsWrittenNever)
{
    if (const std::string why = fuse_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // An output that holds the input's bytes, of its time, may be the input
    // itself seen through a second mount, or a copy (`cp -p`): nothing tells
    // them apart.  It is never written.  Where converting would give those
    // very bytes, it holds the result already, and the run ends as it would
    // have; where converting would change them, it is refused before
    // anything is said of it or done to it.
    const std::string d = path("d"), m = path("m");
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(m.c_str(), 0700), 0);
    const fuse_mount mounted({"bindfs", d, m}, m, capture + "/fuse.log");
    ASSERT_EQ(mounted.error, "");
    const std::string in = d + "/map.bmp";
    for (const bool copy : {true, false}) {
        // The copy in the map's folder, with the map's times; the map itself
        // through the second mount.
        const std::string out = copy ? d + "/copy.bmp" : m + "/map.bmp";
        for (const own_bytes_case &c : own_bytes_cases()) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(out);
            write_file(in, c.input);
            struct stat before;
            ASSERT_EQ(stat(in.c_str(), &before), 0);
            if (copy) {
                write_file(out, c.input);
                const timespec times[2] = {before.st_atim, before.st_mtim};
                ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), times, 0), 0);
            }
            const run_result r = run({in, out});
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, c.status == 1 ? holds_input(in, out) : opened(in, out) + c.console);
            EXPECT_EQ(read_file(in), c.input);
            EXPECT_EQ(read_file(out), c.input);
            struct stat after;
            ASSERT_EQ(stat((copy ? out : in).c_str(), &after), 0);
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "written";
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "written";
        }
    }
}

TEST_F(Cli, ReadErrorWhileComparingWithAnOutputOfTheInputsBytes)
{
    // An all-white map and its copy of the same time: the run compares
    // twice (a quiet check, then with the usual lines), writing nothing.  A
    // read of the input that fails in either is a read error, as anywhere
    // else: status 3 and its words.  A read of the output that fails leaves
    // it not known to be another file: status 1 and those words.  Neither
    // is a refusal of an output whose bytes a conversion would change
    // (nothing says so), nor a failed write (nothing was written); the copy
    // is left as it is.
    if (windows)
        GTEST_SKIP() << "strace injects errors into Linux system calls, not Wine's";
    if (const std::string why = ptrace_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string white = header(5, 3) + white_rows();
    const std::string in = path("map.bmp"), out = path("copy.bmp"), log = capture + "/strace.log";
    write_file(in, white);
    struct stat map_stat;
    ASSERT_EQ(stat(in.c_str(), &map_stat), 0);
    const timespec times[2] = {map_stat.st_atim, map_stat.st_mtim};
    struct {
        std::string failing; // the file whose read fails
        int status;
        std::string last_words;
    } const cases[] = {
        {in, 3, read_failed},
        {out, 1, unchecked(out) + trailer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failing);
        const std::string traced = std::filesystem::canonical(c.failing).string();
        for (int n = 1;; ++n) {
            SCOPED_TRACE("read " + std::to_string(n) + " fails");
            write_file(out, white);
            ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), times, 0), 0);
            // Only read(2): the first comparison, by pread, is left alone.
            const run_result r = run({in, out}, stdout_kind::file, nullptr, MONOVERT_BINARY,
                                     "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "
                                     "exec strace -f -qq -o '" + log + "' -e trace=read -P '" + traced +
                                         "' -e inject=read:error=EIO:when=" + std::to_string(n) + " \"$0\" \"$@\"");
            EXPECT_EQ(read_file(out), white);
            if (read_file(log).find("(INJECTED)") == std::string::npos) {
                ASSERT_GT(n, 1) << "no read was made";
                EXPECT_EQ(r.status, 0);
                break;
            }
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out.find(sj(u8"同じ内容です")), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find(write_failed), std::string::npos) << r.out;
            ASSERT_GE(r.out.size(), c.last_words.size());
            EXPECT_EQ(r.out.substr(r.out.size() - c.last_words.size()), c.last_words);
            ASSERT_LT(n, 100) << "reads without end";
        }
    }
}

TEST_F(Cli, InputChangedBetweenTheTwoComparisons)
{
    // An all-white map and its copy of the same time; the map is changed (a
    // pixel made dark blue, grey 41) once the quiet check has read it, while
    // strace stops the run before the second comparison.  The copy then no
    // longer holds the result: not known to be another file than the input,
    // and nothing was written to it, so the run ends as a refusal, status 1,
    // not as a failed write.
    if (windows)
        GTEST_SKIP() << "strace delays Linux system calls, not Wine's";
    if (const std::string why = ptrace_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string white = header(5, 3) + white_rows();
    const std::string in = path("map.bmp"), out = path("copy.bmp");
    write_file(in, white);
    write_file(out, white);
    struct stat map_stat;
    ASSERT_EQ(stat(in.c_str(), &map_stat), 0);
    const timespec times[2] = {map_stat.st_atim, map_stat.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), times, 0), 0);
    // strace stops the program (SIGSTOP) after the rewind of the map before
    // the second comparison, and logs it: the map is changed then, and the
    // program continued (SIGCONT), however long that takes.
    const std::string log = capture + "/strace.log";
    run_result r{};
    std::thread program([&] {
        r = run({in, out}, stdout_kind::file, nullptr, MONOVERT_BINARY,
                "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "
                "exec strace -f -qq -o '" + log + "' -e trace=lseek -P '" + std::filesystem::canonical(in).string() +
                    "' -e inject=lseek:signal=SIGSTOP:when=1 \"$0\" \"$@\"");
    });
    const std::string stopped = "--- stopped by SIGSTOP ---";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(log).find(stopped) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string held = read_file(log);
    EXPECT_NE(held.find(stopped), std::string::npos) << "the run was not held";
    std::string changed = white;
    changed.replace(54 + 3, 3, px(0, 0, 50));
    {
        std::fstream f(in, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(54 + 3);
        f.write(&changed[54 + 3], 3);
    }
    // Each line of the log begins with the program's process number (-f).
    if (held.find(stopped) != std::string::npos)
        kill(static_cast<pid_t>(std::stol(held)), SIGCONT);
    program.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, opened(in, out) + walk(3, 5, 16, 1, 3) + "\n" + unchecked(out) + trailer);
    EXPECT_EQ(read_file(in), changed);
    EXPECT_EQ(read_file(out), white);
}

TEST_F(Cli, ShortInputAndANewOutput)
{
    // An output the run creates is never the input, however alike the two
    // look: a new output is empty, like an input emptied a moment before,
    // and both bear the same second.  Each input is told as what it is, at
    // once after it was made and again when it is older (an empty input
    // and an older empty output still hold the same bytes: that case is
    // OutputOfTheInputsSizeAndTimeIsToldApartByItsBytes's).
    const std::string not_24 = sj(u8"24bitモードのbmpファイルではありません。\n"
                                  u8"このプログラムは24bitモードのbmpファイル専用です。\n");
    const struct {
        const char *what;
        std::string bytes;
        int status;
        std::string told;
        std::string written;
    } cases[] = {
        {"empty", "", 42, not_bmp, std::string(54, '\0')},
        {"10 bytes", "0123456789", 42, not_bmp, "0123456789" + std::string(44, '\0')},
        {"a header block of an 8-bit BMP", header(5, 2, 8), 24, not_24, header(5, 2, 8)},
    };
    const std::string in = path("short.bmp"), out = path("new.bmp");
    for (const auto &c : cases)
        for (const bool older : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (older ? ", older" : ", new"));
            write_file(in, c.bytes);
            if (older) {
                struct stat st;
                ASSERT_EQ(stat(in.c_str(), &st), 0);
                timespec times[2] = {st.st_atim, st.st_mtim};
                times[1].tv_sec -= 10;
                ASSERT_EQ(utimensat(AT_FDCWD, in.c_str(), times, 0), 0);
            }
            std::remove(out.c_str());
            const run_result r = run({in, out});
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, opened(in, out) + c.told);
            EXPECT_EQ(read_file(out), c.written);
        }
}

TEST_F(Cli, ALinkToNothingAsTheOutputIsANewOutput)
{
    // The output a link names, made by this run at the link's end, is a new
    // file like any other: an empty input made a moment before is told as
    // what it is, not as the output's own bytes.
    if (windows)
        GTEST_SKIP() << "a link to nothing is a Linux link, which Wine opens as a file that was there";
    const std::string in = path("empty.bmp"), out = path("link.bmp"), target = path("made.bmp");
    write_file(in, "");
    ASSERT_EQ(symlink(target.c_str(), out.c_str()), 0);
    const run_result r = run({in, out});
    EXPECT_EQ(r.status, 42);
    EXPECT_EQ(r.out, opened(in, out) + not_bmp);
    EXPECT_EQ(read_file(target), std::string(54, '\0'));
}

TEST_F(Cli, OutputThatCannotBeReadBackIsRefused)
{
    // An output of the input's size and time that cannot be read back, or
    // whose read fails, is not known to be another file than the input: it
    // is refused, left as it is, in words of its own.  The failures are
    // injected by strace into the calls on the output's name.
    if (windows)
        GTEST_SKIP() << "strace injects errors into Linux system calls, not Wine's";
    if (const std::string why = ptrace_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string in = path("map.bmp"), out = path("copy.bmp");
    write_file(in, map_file);
    struct {
        const char *name;
        std::string inject;
    } const cases[] = {
        // The first open would make it (and finds it there), the second
        // opens it to write, the third to read it back.
        {"opened again to be read: EACCES", "openat:error=EACCES:when=3"},
        {"read back: EIO", "pread64:error=EIO"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(out, map_file);
        struct stat map_stat;
        ASSERT_EQ(stat(in.c_str(), &map_stat), 0);
        const timespec times[2] = {map_stat.st_atim, map_stat.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), times, 0), 0);
        const run_result r = run({in, out}, stdout_kind::file, nullptr, MONOVERT_BINARY,
                                 "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "
                                 "exec strace -f -qq -o /dev/null -e trace=openat,pread64 -P '" +
                                     std::filesystem::canonical(out).string() + "' -e inject=" + c.inject +
                                     " \"$0\" \"$@\"");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, args(in, out) + in_opened(in) + sj(u8"出力ファイル") + shown(out) +
                             sj(u8"が入力ファイルとは別のファイルであることを確かめられませんでした。終了します。\n") +
                             trailer);
        EXPECT_EQ(read_file(out), map_file);
    }
}

// ---- The drop target (Windows) ---------------------------------------------------------

// A path as Windows programs under Wine see it: the Z: drive, backslashes.
std::string windows_path(const std::string &path)
{
    std::string w = "Z:" + path;
    std::replace(w.begin(), w.end(), '/', '\\');
    return w;
}

TEST_F(Cli, DropTargetConvertsEveryDroppedMap)
{
    if (!windows)
        GTEST_SKIP() << "monovert-drop.exe is the Windows program's";
    const std::string program = std::filesystem::path(MONOVERT_BINARY).parent_path().string() + "/monovert-drop.exe";
    // Names that break careless batch files, dropped as Explorer passes
    // them: full paths.
    const std::vector<std::string> names = {
        "Fe map (1).bmp", u8"鉄の試料.bmp", "Ti&Zr.bmp", "100%.bmp", "wow!.bmp", "a^b.bmp", "O'Brien.bmp",
        "%PATH%.bmp", "cut.bmp", "a.bmp", "a-grey.bmp",
    };
    std::vector<std::string> dropped;
    for (const std::string &name : names) {
        write_file(path(name), name == "cut.bmp" ? map_file.substr(0, 80) : map_file);
        dropped.push_back(windows_path(path(name)));
    }
    const run_result r = run(dropped, stdout_kind::pipe, nullptr, program);
    EXPECT_EQ(r.status, 1); // not every map converted
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::string stem = name.substr(0, name.size() - 4), grey = path(stem + "-grey.bmp");
        if (name == "a.bmp") {
            // Its grey map's name, a-grey.bmp, was dropped too, as a map:
            // left as it was, and a.bmp's grey map numbered.
            EXPECT_NE(r.out.find(sj(u8"[完了] a.bmp → a-grey-2.bmp\n")), std::string::npos);
            EXPECT_EQ(read_file(path("a-grey-2.bmp")), header(5, 3) + grey_rows);
        } else if (name == "cut.bmp") {
            EXPECT_NE(r.out.find(sj(u8"[失敗] cut.bmp: ファイルが途中で終わっているか（不完全なファイル）、読み込めませんでした。（終了ステータス 3）\n")),
                      std::string::npos);
        } else {
            EXPECT_NE(r.out.find(sj(u8"[完了] " + name + u8" → " + stem + "-grey.bmp\n")), std::string::npos);
            EXPECT_EQ(read_file(grey), header(5, 3) + grey_rows);
        }
        EXPECT_EQ(read_file(path(name)), name == "cut.bmp" ? map_file.substr(0, 80) : map_file) << "the map itself untouched";
    }
    EXPECT_NE(r.out.find(sj(u8"変換 10、失敗 1、スキップ 0\n")), std::string::npos);
}

// ---- Console encoding --------------------------------------------------------------

struct console_case {
    const char *name;
    stdout_kind to;
    std::vector<std::string> env;
    bool utf8; // UTF-8 expected, else code page 932
};

TEST_F(Cli, Utf8OnlyOnAUtf8Terminal)
{
    if (windows)
        GTEST_SKIP() << "on Windows a console is shown Unicode on any code page: WindowsConsole";
    const console_case cases[] = {
        {"terminal, LC_ALL UTF-8", stdout_kind::terminal, {"LC_ALL=C.UTF-8"}, true},
        {"terminal, LANG UTF-8", stdout_kind::terminal, {"LANG=C.UTF-8"}, true},
        {"terminal, LC_CTYPE UTF-8", stdout_kind::terminal, {"LC_CTYPE=C.UTF-8"}, true},
        {"terminal, C locale", stdout_kind::terminal, {"LC_ALL=C"}, false},
        {"terminal, LC_ALL=C over LANG UTF-8", stdout_kind::terminal, {"LC_ALL=C", "LANG=C.UTF-8"}, false},
        {"terminal, no locale", stdout_kind::terminal, {}, false},
        {"pipe, LC_ALL UTF-8", stdout_kind::pipe, {"LC_ALL=C.UTF-8"}, false},
        {"file, LC_ALL UTF-8", stdout_kind::file, {"LC_ALL=C.UTF-8"}, false},
    };
    const std::string in = path("map.bmp"), out = path("grey.bmp");
    write_file(in, map_file);
    for (const console_case &c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run({in, out}, c.to, &c.env);
        expect_utf8 = c.utf8;
        const std::string want = opened(in, out) + walk(3, 5, 16, 1, 3) + done();
        expect_utf8 = false;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(read_file(out), header(5, 3) + grey_rows);
    }
}

TEST_F(Cli, UsageOnAUtf8Terminal)
{
    if (windows)
        GTEST_SKIP() << "POSIX terminals only: WindowsConsole";
    const std::vector<std::string> env{"LANG=C.UTF-8"};
    const run_result r = run({}, stdout_kind::terminal, &env);
    expect_utf8 = true;
    const std::string want = usage();
    expect_utf8 = false;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, want);
}

TEST_F(Cli, WindowsConsole)
{
    if (!windows)
        GTEST_SKIP() << "the Windows program only";
    // Wine gives a program whose output is a terminal a console, and shows
    // it in the terminal's character set, here UTF-8: the texts and the path
    // as they were.  Files and pipes get code page 932 bytes.
    const console_case cases[] = {
        {"console", stdout_kind::terminal, {"LANG=C.UTF-8"}, true},
        {"pipe", stdout_kind::pipe, {"LANG=C.UTF-8"}, false},
        {"file", stdout_kind::file, {"LANG=C.UTF-8"}, false},
    };
    const std::string in = path(u8"鉄.bmp"), out = path("grey.bmp");
    write_file(in, map_file);
    for (const console_case &c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run({in, out}, c.to, &c.env);
        expect_utf8 = c.utf8;
        const std::string want = opened(in, out) + walk(3, 5, 16, 1, 3) + done();
        expect_utf8 = false;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(read_file(out), header(5, 3) + grey_rows);
    }
}

} // namespace
