// The platform layer on Windows.  Names are UTF-16 and are opened by the wide
// calls, so any name works whatever the system's code page.  Standard output
// is a console (shown through its UTF-16 interface, on any code page) or a
// stream of code page 932 bytes, in text mode: each "\n" goes out as CR LF.
#include "platform.h"
#include "platform/folders.h"
#include "windows_paths.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace sys {

namespace {

HANDLE handle(file f)
{
    return reinterpret_cast<HANDLE>(f);
}

file from(HANDLE h)
{
    return h == INVALID_HANDLE_VALUE ? no_file : reinterpret_cast<file>(h);
}

// Reads and writes ask for at most this much at once (ReadFile and
// WriteFile take 32-bit counts).
constexpr std::size_t most = 1u << 30;

constexpr UINT code_page_932 = 932;

bool starts_with(const std::wstring &s, const wchar_t *prefix)
{
    return s.compare(0, std::wcslen(prefix), prefix) == 0;
}

} // namespace

std::wstring full_path(const wchar_t *path)
{
    // The size asked first, then the path; a folder renamed in between
    // makes the second call ask for more: tried again.
    for (DWORD size = MAX_PATH;;) {
        std::wstring full(size, L'\0');
        const DWORD n = GetFullPathNameW(path, size, &full[0], nullptr);
        if (n == 0)
            return path;
        if (n < size) {
            full.resize(n);
            return full;
        }
        size = n;
    }
}

namespace {

// The long form of `typed`, whose full path is `full`.
std::wstring long_form(const std::wstring &typed, const std::wstring &full)
{
    if (starts_with(typed, LR"(\\?\)") || starts_with(typed, LR"(\\.\)"))
        return typed; // already the system's own form: taken as it stands
    if (starts_with(full, LR"(\\?\)") || starts_with(full, LR"(\\.\)"))
        return full; // a device, such as NUL
    if (starts_with(full, LR"(\\)"))
        return LR"(\\?\UNC\)" + full.substr(2); // \\server\share\...
    return LR"(\\?\)" + full;
}

} // namespace

std::wstring long_path(const wchar_t *path)
{
    return long_form(path, full_path(path));
}

namespace {

// The length of the volume that begins the full path `full`: "C:\" (3), or
// "\\server\share" up to the separator after it; 0 for any other form.
std::size_t volume_length(const std::wstring &full)
{
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\')
        return 3;
    if (!starts_with(full, LR"(\\)") || starts_with(full, LR"(\\?\)") || starts_with(full, LR"(\\.\)"))
        return 0;
    const std::size_t server_end = full.find(L'\\', 2);
    if (server_end == std::wstring::npos || server_end == 2 || server_end + 1 == full.size() ||
        full[server_end + 1] == L'\\')
        return 0;
    return std::min(full.find(L'\\', server_end + 1), full.size());
}

} // namespace

std::wstring exact_long_path(const wchar_t *typed)
{
    std::wstring path = typed;
    if (starts_with(path, LR"(\\?\)"))
        return path; // the system's own form: taken as it stands
    std::replace(path.begin(), path.end(), L'/', L'\\');
    // Any other device form (\\.\, //?/, //./) is resolved by Win32 as any
    // path is, a dot or a space at a name's end stripped: one that names a
    // drive's folder (\\.\C:\...) or a share (\\.\UNC\server\share\...) is
    // taken as that path, typed without it.  Another device (\\.\pipe\...,
    // \\.\C: the volume itself) as the system resolves it.
    if (starts_with(path, LR"(\\?\)") || starts_with(path, LR"(\\.\)")) {
        const std::wstring device = path.substr(4);
        const bool drive = device.size() >= 3 && ((device[0] >= L'A' && device[0] <= L'Z') ||
                                                  (device[0] >= L'a' && device[0] <= L'z')) &&
                           device[1] == L':' && device[2] == L'\\';
        if (drive)
            path = device;
        else if (device.size() > 4 && _wcsnicmp(device.c_str(), LR"(UNC\)", 4) == 0)
            path = LR"(\\)" + device.substr(4);
        else
            return long_path(typed);
    }
    // The folder the names hang from, as the system gives it (a full path),
    // and where the names begin: the path's own volume (C:\, \\server\share),
    // else the current folder of its drive (C:names), the root of the
    // current drive (\names) or the current folder (names).
    std::wstring from;
    std::size_t names = volume_length(path);
    if (names != 0)
        from = path.substr(0, names);
    else if (path.size() >= 2 && path[1] == L':')
        from = full_path(path.substr(0, names = 2).c_str());
    else if (starts_with(path, L"\\") && !starts_with(path, LR"(\\)"))
        from = full_path(LR"(\)"), names = 1;
    else if (!starts_with(path, L"\\"))
        from = full_path(L".");
    const std::size_t volume = volume_length(from);
    if (volume == 0)
        return long_path(typed); // a form this does not know: as the system resolves it
    std::vector<std::wstring> kept;
    const auto take = [&kept](const std::wstring &s, std::size_t at) {
        while (at < s.size()) {
            const std::size_t end = std::min(s.find(L'\\', at), s.size());
            const std::wstring name = s.substr(at, end - at);
            if (name == L"..") {
                if (!kept.empty())
                    kept.pop_back();
            } else if (!name.empty() && name != L".") {
                kept.push_back(name);
            }
            at = end + 1;
        }
    };
    take(from, volume);
    take(path, names);
    std::wstring exact = from[1] == L':' ? LR"(\\?\)" + from.substr(0, 3)
                                         : LR"(\\?\UNC\)" + from.substr(2, volume - 2) + L"\\";
    for (std::size_t i = 0; i < kept.size(); ++i)
        exact += (i == 0 ? L"" : L"\\") + kept[i];
    return exact;
}

std::wstring openable_path(const wchar_t *path)
{
    // The limit counts the full path: a short name in a deep folder passes it too.
    const std::wstring full = full_path(path);
    return full.size() < MAX_PATH ? std::wstring(path) : long_form(path, full);
}

void prepare_process()
{
    // Nothing to do: Windows has no signal for a closed pipe; a write to one
    // fails (ERROR_NO_DATA).
}

file open_input(const path_char *path)
{
    // Others may read and write it meanwhile: an output that names this
    // same file then opens, and is recognised as the input (may_be_same_file).
    const HANDLE h = CreateFileW(openable_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(h);
        return no_file;
    }
    return from(h);
}

void wait_for_input(file)
{
    // Nothing to do: open_input has waited as the system waits.
}

bool is_regular_file(file f)
{
    return GetFileType(handle(f)) == FILE_TYPE_DISK;
}

file open_output(const path_char *path, bool &created)
{
    // OPEN_ALWAYS: created when absent, never cut here (truncate_empty does,
    // once the file is known not to be the input); ERROR_ALREADY_EXISTS
    // after it says the file was there.
    const HANDLE h = CreateFileW(openable_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    created = h != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS;
    return from(h);
}

namespace {

enum class file_kind { disk, other, unknown };

file_kind kind_of(HANDLE h)
{
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_DISK)
        return file_kind::disk;
    return type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR ? file_kind::unknown : file_kind::other;
}

} // namespace

namespace {

enum class sameness { same, different, unknown };

// Files on disk are told apart by volume and file ID, which name a file
// whatever the spelling of its path (case, "./", "/" for "\", short names)
// and through hard and symbolic links: the 128-bit ID where the system gives
// one (ReFS's 64-bit index is not unique), else the 64-bit index.
sameness compare_ids(HANDLE a, HANDLE b)
{
    FILE_ID_INFO ia, ib;
    if (GetFileInformationByHandleEx(a, FileIdInfo, &ia, sizeof ia) &&
        GetFileInformationByHandleEx(b, FileIdInfo, &ib, sizeof ib))
        return ia.VolumeSerialNumber == ib.VolumeSerialNumber &&
                       std::memcmp(&ia.FileId, &ib.FileId, sizeof ia.FileId) == 0
                   ? sameness::same
                   : sameness::different;
    BY_HANDLE_FILE_INFORMATION ha, hb;
    if (GetFileInformationByHandle(a, &ha) && GetFileInformationByHandle(b, &hb))
        return ha.dwVolumeSerialNumber == hb.dwVolumeSerialNumber &&
                       ha.nFileIndexHigh == hb.nFileIndexHigh && ha.nFileIndexLow == hb.nFileIndexLow
                   ? sameness::same
                   : sameness::different;
    return sameness::unknown;
}

} // namespace

bool may_be_same_file(file a, file b)
{
    // A device or a pipe (NUL, a console) is never the input's file, and is
    // never cut.
    const file_kind ka = kind_of(handle(a)), kb = kind_of(handle(b));
    if (ka == file_kind::unknown || kb == file_kind::unknown)
        return true;
    if (ka != file_kind::disk || kb != file_kind::disk)
        return false;
    return compare_ids(handle(a), handle(b)) != sameness::different; // unknown: not known to be two files
}

namespace {

// Reads up to `n` bytes, fewer only at the file's end or on an error.
// Reads exactly `n` bytes, short only at the file's end; false on an error.
bool read_fully(HANDLE h, unsigned char *buf, DWORD n, DWORD &got)
{
    got = 0;
    for (DWORD r = 0; got < n; got += r) {
        if (!ReadFile(h, buf + got, n - got, &r, nullptr))
            return false;
        if (r == 0)
            break;
    }
    return true;
}

} // namespace

namespace {

// A file's length and last write time (in units of 100 ns).
struct file_facts {
    unsigned long long size;
    long long modified;

    bool operator!=(const file_facts &o) const { return size != o.size || modified != o.modified; }
};

bool facts_of(HANDLE h, file_facts &facts)
{
    BY_HANDLE_FILE_INFORMATION i;
    if (!GetFileInformationByHandle(h, &i))
        return false;
    facts = {static_cast<unsigned long long>(i.nFileSizeHigh) << 32 | i.nFileSizeLow,
             static_cast<long long>(static_cast<unsigned long long>(i.ftLastWriteTime.dwHighDateTime) << 32 |
                                    i.ftLastWriteTime.dwLowDateTime)};
    return true;
}

// Moves back `n` bytes.
bool back(HANDLE h, DWORD n)
{
    LARGE_INTEGER by;
    by.QuadPart = -static_cast<LONGLONG>(n);
    return SetFilePointerEx(h, by, nullptr, FILE_CURRENT) != 0;
}

// The answer for two files on disk of the facts `a` and `b`: see
// same_size_time_and_bytes.
same_bytes compared(HANDLE in, const file_facts &a, const file_facts &b, HANDLE out, const path_char *out_path,
                    file &reader)
{
    // Times within a rounding of each other (in units of 100 ns): a mount
    // may show them to the second or two (FAT).  Empty files hold the same
    // bytes too.
    constexpr long long rounding = 20000000;
    if (a.size != b.size || a.modified - b.modified >= rounding || b.modified - a.modified >= rounding)
        return same_bytes::no;
    // Read until a byte differs, which tells two files: at once for an
    // earlier grey map; to the end only for a copy of the map, which is rare.
    // Compared only while the name still stands for the output; a read that
    // fails or comes short of the other leaves them not known to be two files.
    const HANDLE again = CreateFileW(openable_path(out_path).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (again == INVALID_HANDLE_VALUE)
        return same_bytes::unknown;
    same_bytes found = same_bytes::unknown;
    LARGE_INTEGER was;
    const LARGE_INTEGER start{};
    if (compare_ids(again, out) == sameness::same && SetFilePointerEx(in, start, &was, FILE_CURRENT) &&
        SetFilePointerEx(in, start, nullptr, FILE_BEGIN)) {
        found = same_bytes::yes;
        static unsigned char x[32 * 1024], y[sizeof x], x2[sizeof x], y2[sizeof x];
        for (DWORD n = sizeof x, m = 0, k = 0; found == same_bytes::yes && n == sizeof x;) {
            if (!read_fully(in, x, sizeof x, n) || !read_fully(again, y, n, m) || m != n) {
                found = same_bytes::unknown;
                break;
            }
            // A byte written between the two reads differs too, though the
            // file is one: two files only where both read again alike (in
            // the other order).
            if (std::memcmp(x, y, n) != 0)
                found = back(again, n) && back(in, n) && read_fully(again, y2, n, m) && m == n &&
                                read_fully(in, x2, n, k) && k == n && std::memcmp(x, x2, n) == 0 &&
                                std::memcmp(y, y2, n) == 0
                            ? same_bytes::no
                            : same_bytes::unknown;
        }
        if (!SetFilePointerEx(in, was, nullptr, FILE_BEGIN) || !SetFilePointerEx(again, start, nullptr, FILE_BEGIN))
            found = same_bytes::unknown;
    }
    if (found == same_bytes::yes)
        reader = from(again);
    else
        CloseHandle(again);
    return found;
}

} // namespace

same_bytes same_size_time_and_bytes(file in, file out, const path_char *out_path, file &reader)
{
    reader = no_file;
    if (kind_of(handle(in)) != file_kind::disk || kind_of(handle(out)) != file_kind::disk)
        return same_bytes::no;
    file_facts a, b;
    if (!facts_of(handle(in), a) || !facts_of(handle(out), b))
        return same_bytes::unknown;
    same_bytes found = compared(handle(in), a, b, handle(out), out_path, reader);
    // A file that changes while it is checked (written, or growing) may show
    // two lengths, or two bytes, though it is one: the answer stands only
    // where neither file changed meanwhile.
    file_facts a2, b2;
    if (!facts_of(handle(in), a2) || !facts_of(handle(out), b2) || a2 != a || b2 != b) {
        if (reader != no_file)
            CloseHandle(handle(reader));
        reader = no_file;
        found = same_bytes::unknown;
    }
    return found;
}

bool rewind(file f)
{
    const LARGE_INTEGER start{};
    return SetFilePointerEx(handle(f), start, nullptr, FILE_BEGIN) != 0;
}

bool is_standard_output(file f)
{
    // Pipes are never opened by name here (an anonymous pipe has none); a
    // console or NUL keeps nothing.
    const HANDLE so = GetStdHandle(STD_OUTPUT_HANDLE);
    if (so == nullptr || so == INVALID_HANDLE_VALUE)
        return false;
    if (so == handle(f))
        return true;
    if (kind_of(so) != file_kind::disk || kind_of(handle(f)) != file_kind::disk)
        return false;
    // Wine gives a standard handle made of an inherited Unix descriptor the
    // volume serial number 0 (and no 64-bit index): its file ID then tells.
    FILE_ID_INFO a, b;
    if (GetFileInformationByHandleEx(so, FileIdInfo, &a, sizeof a) &&
        GetFileInformationByHandleEx(handle(f), FileIdInfo, &b, sizeof b) && a.VolumeSerialNumber == 0)
        return std::memcmp(&a.FileId, &b.FileId, sizeof a.FileId) == 0;
    return compare_ids(so, handle(f)) == sameness::same;
}

std::size_t kept_length(const path_char *path)
{
    std::size_t n = std::wcslen(path);
    if (starts_with(path, LR"(\\?\)"))
        return n; // the system's own form: taken as it stands
    while (n > 0 && (path[n - 1] == L'.' || path[n - 1] == L' '))
        --n;
    return n;
}

bool truncate_empty(file f)
{
    LARGE_INTEGER size;
    if (GetFileType(handle(f)) != FILE_TYPE_DISK || !GetFileSizeEx(handle(f), &size) ||
        size.QuadPart == 0)
        return true;
    const LARGE_INTEGER start{};
    return SetFilePointerEx(handle(f), start, nullptr, FILE_BEGIN) && SetEndOfFile(handle(f));
}

std::ptrdiff_t read(file f, void *buf, std::size_t n)
{
    DWORD got = 0;
    if (ReadFile(handle(f), buf, static_cast<DWORD>(n < most ? n : most), &got, nullptr))
        return static_cast<std::ptrdiff_t>(got);
    // The writing end of a pipe closed: the input's end, not an error.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

std::ptrdiff_t write(file f, const void *buf, std::size_t n)
{
    DWORD put = 0;
    if (!WriteFile(handle(f), buf, static_cast<DWORD>(n < most ? n : most), &put, nullptr) ||
        put == 0)
        return -1;
    return static_cast<std::ptrdiff_t>(put);
}

int close(file f)
{
    return CloseHandle(handle(f)) ? 0 : -1;
}

namespace {

// The file's own position, kept across a read or write at another: ReadFile
// and WriteFile at an offset move it, on a handle that is not overlapped.
class kept_position {
public:
    explicit kept_position(HANDLE file_handle) : h(file_handle)
    {
        const LARGE_INTEGER zero{};
        kept = SetFilePointerEx(h, zero, &at, FILE_CURRENT) != 0;
    }
    kept_position(const kept_position &) = delete;
    kept_position &operator=(const kept_position &) = delete;
    ~kept_position()
    {
        if (kept)
            SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    }
    bool ok() const { return kept; }

private:
    HANDLE h;
    LARGE_INTEGER at{};
    bool kept = false;
};

OVERLAPPED at_offset(std::uint64_t at)
{
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(at);
    o.OffsetHigh = static_cast<DWORD>(at >> 32);
    return o;
}

} // namespace

std::ptrdiff_t read_at(file f, void *buf, std::size_t n, std::uint64_t at)
{
    // Only a file on a disk has positions (a pipe or a console has none).
    if (GetFileType(handle(f)) != FILE_TYPE_DISK)
        return -1;
    if (at > static_cast<std::uint64_t>(INT64_MAX))
        return 0;
    const kept_position position(handle(f));
    if (!position.ok())
        return -1;
    unsigned char *p = static_cast<unsigned char *>(buf);
    std::size_t got = 0;
    while (got < n) {
        OVERLAPPED o = at_offset(at + got);
        DWORD r = 0;
        const std::size_t ask = n - got < most ? n - got : most;
        if (!ReadFile(handle(f), p + got, static_cast<DWORD>(ask), &r, &o)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            return -1;
        }
        if (r == 0)
            break;
        got += r;
    }
    return static_cast<std::ptrdiff_t>(got);
}

bool write_at(file f, const void *buf, std::size_t n, std::uint64_t at)
{
    if (GetFileType(handle(f)) != FILE_TYPE_DISK)
        return false;
    const kept_position position(handle(f));
    if (!position.ok())
        return false;
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    while (n > 0) {
        OVERLAPPED o = at_offset(at);
        DWORD put = 0;
        const std::size_t ask = n < most ? n : most;
        if (!WriteFile(handle(f), p, static_cast<DWORD>(ask), &put, &o) || put == 0)
            return false;
        p += put;
        at += put;
        n -= put;
    }
    return true;
}

std::int64_t file_size(file f)
{
    LARGE_INTEGER size;
    if (GetFileType(handle(f)) != FILE_TYPE_DISK || !GetFileSizeEx(handle(f), &size))
        return -1;
    return size.QuadPart;
}

namespace {

struct shared_counter {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE grown = CONDITION_VARIABLE_INIT;
    std::uint64_t value = 0;
};
shared_counter counters[counter_count];

DWORD WINAPI thread_main(LPVOID run)
{
    reinterpret_cast<void (*)()>(run)();
    return 0;
}

} // namespace

void *working_memory(std::size_t)
{
    // Large pages need a privilege that ordinary accounts lack: the
    // program's own memory serves.
    return nullptr;
}

bool start_thread(void (*run)())
{
    wchar_t threads[2];
    if (GetEnvironmentVariableW(L"MONOVERT_THREADS", threads, 2) == 1 && threads[0] == L'1')
        return false;
    const HANDLE thread = CreateThread(nullptr, 0, thread_main, reinterpret_cast<LPVOID>(run), 0, nullptr);
    if (thread == nullptr)
        return false;
    CloseHandle(thread);
    return true;
}

void publish(counter c, std::uint64_t value)
{
    shared_counter &k = counters[c];
    AcquireSRWLockExclusive(&k.lock);
    if (value > k.value) {
        k.value = value;
        WakeConditionVariable(&k.grown);
    }
    ReleaseSRWLockExclusive(&k.lock);
}

std::uint64_t wait_until(counter c, std::uint64_t at_least)
{
    shared_counter &k = counters[c];
    AcquireSRWLockExclusive(&k.lock);
    while (k.value < at_least)
        SleepConditionVariableSRW(&k.grown, &k.lock, INFINITE, 0);
    const std::uint64_t value = k.value;
    ReleaseSRWLockExclusive(&k.lock);
    return value;
}

void restart_counters()
{
    for (shared_counter &k : counters) {
        AcquireSRWLockExclusive(&k.lock);
        k.value = 0;
        ReleaseSRWLockExclusive(&k.lock);
    }
}

output_kind standard_output()
{
    // A console is a character device whose console mode can be read; NUL
    // is a character device too, but no console.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_CHAR &&
        GetConsoleMode(out, &mode))
        return output_kind::console;
    return output_kind::stream;
}

void write_console(const char *utf8, std::size_t n)
{
    if (n == 0 || n > INT_MAX)
        return;
    const int len = static_cast<int>(n);
    const int wide = MultiByteToWideChar(CP_UTF8, 0, utf8, len, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, len, &text[0], wide);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    for (DWORD done = 0, put = 0; done < text.size(); done += put)
        if (!WriteConsoleW(out, text.data() + done, static_cast<DWORD>(text.size() - done), &put,
                           nullptr) ||
            put == 0)
            return; // a console gone away: nothing left to tell
}

const char *path_text(const path_char *path, bool console)
{
    // On a console the path as typed; among code page 932 bytes, its code
    // page 932 bytes, and "?" for a character that has none (no look-alike
    // stand-ins: WC_NO_BEST_FIT_CHARS).
    static std::string bytes;
    const UINT code_page = console ? CP_UTF8 : code_page_932;
    const DWORD flags = console ? 0 : WC_NO_BEST_FIT_CHARS;
    const char *unknown = console ? nullptr : "?";
    const int size = WideCharToMultiByte(code_page, flags, path, -1, nullptr, 0, unknown, nullptr);
    bytes.assign(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
    if (size > 0)
        WideCharToMultiByte(code_page, flags, path, -1, &bytes[0], size, unknown, nullptr);
    return bytes.c_str();
}

} // namespace sys

// ---- The folder job (folders.h) -----------------------------------------
//
// Every path of the walk is reached by its \\?\ form with its names as
// typed (exact_long_path): Win32's own paths strip a dot or a space at the
// end of a name, so that a folder "s1." (as WSL, Samba shares and Macs make
// them) would be read as "s1" beside it.  The conversions get that form too.

namespace sys {

std::string to_utf8(const path_string &name)
{
    // WTF-8: a lone surrogate is written as the three bytes it would have.
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned long c = static_cast<unsigned short>(name[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < name.size()) {
            const unsigned long d = static_cast<unsigned short>(name[i + 1]);
            if (d >= 0xDC00 && d < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

path_string from_utf8(const std::string &name)
{
    path_string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto b = static_cast<unsigned char>(name[i]);
        unsigned long c = b;
        std::size_t n = 1;
        if (b >= 0xF0 && i + 3 < name.size()) {
            c = (static_cast<unsigned long>(b & 0x07) << 18) |
                (static_cast<unsigned long>(static_cast<unsigned char>(name[i + 1]) & 0x3F) << 12) |
                (static_cast<unsigned long>(static_cast<unsigned char>(name[i + 2]) & 0x3F) << 6) |
                (static_cast<unsigned long>(static_cast<unsigned char>(name[i + 3]) & 0x3F));
            n = 4;
        } else if (b >= 0xE0 && i + 2 < name.size()) {
            c = (static_cast<unsigned long>(b & 0x0F) << 12) |
                (static_cast<unsigned long>(static_cast<unsigned char>(name[i + 1]) & 0x3F) << 6) |
                (static_cast<unsigned long>(static_cast<unsigned char>(name[i + 2]) & 0x3F));
            n = 3;
        } else if (b >= 0xC0 && i + 1 < name.size()) {
            c = (static_cast<unsigned long>(b & 0x1F) << 6) |
                (static_cast<unsigned long>(static_cast<unsigned char>(name[i + 1]) & 0x3F));
            n = 2;
        }
        if (c >= 0x10000) {
            out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
        i += n;
    }
    return out;
}

namespace {

std::wstring walk_path(const path_string &path)
{
    return exact_long_path(path.c_str());
}

bool identity_of_handle(HANDLE h, identity &who)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    who.volume = info.dwVolumeSerialNumber;
    who.id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    who.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    who.modified = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                             info.ftLastWriteTime.dwLowDateTime);
    return true;
}

// Opened for its attributes only, through links (FILE_FLAG_BACKUP_SEMANTICS
// opens folders too).
bool identity_at(const std::wstring &path, identity &who)
{
    const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool known = identity_of_handle(h, who);
    CloseHandle(h);
    return known;
}

} // namespace

bool list_folder(const path_string &folder, std::vector<entry> &entries)
{
    const std::wstring base = walk_path(folder);
    const std::wstring pattern = base + (base.back() == L'\\' ? L"*" : L"\\*");
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty drive's root
    bool whole = true;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        entry e;
        e.name = name;
        const std::wstring path = base + (base.back() == L'\\' ? L"" : L"\\") + name;
        const DWORD a = found.dwFileAttributes;
        e.hidden = (a & FILE_ATTRIBUTE_HIDDEN) != 0;
        if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            e.kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? entry_kind::linked_folder : entry_kind::folder;
        } else {
            // A link to a file is the file it names; a device has no place
            // in a folder on Windows.
            WIN32_FILE_ATTRIBUTE_DATA data;
            if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
                e.kind = entry_kind::gone;
            } else {
                e.kind = entry_kind::plain_file;
                e.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            }
        }
        if (e.kind == entry_kind::folder || e.kind == entry_kind::plain_file)
            identity_at(path, e.who);
        entries.push_back(std::move(e));
    } while (FindNextFileW(find, &found));
    whole = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(find);
    return whole;
}

bool is_folder(const path_string &path, identity *who)
{
    const std::wstring p = walk_path(path);
    const DWORD a = GetFileAttributesW(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return false;
    if (who != nullptr && !identity_at(p, *who))
        *who = identity{};
    return true;
}

bool is_folder(const path_char *path)
{
    return is_folder(path_string(path));
}

bool file_identity(const path_string &path, identity &who)
{
    return identity_at(walk_path(path), who);
}

unsigned long process_number()
{
    return GetCurrentProcessId();
}

bool make_folder(const path_string &path)
{
    const std::wstring p = walk_path(path);
    if (CreateDirectoryW(p.c_str(), nullptr))
        return true;
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool exists(const path_string &path)
{
    return GetFileAttributesW(walk_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool readable(const path_string &path)
{
    const file f = open_input(walk_path(path).c_str());
    if (f == no_file)
        return false;
    close(f);
    return true;
}

bool replace_file(const path_string &from, const path_string &to)
{
    // A read-only file is kept, as Windows keeps it on its own disks:
    // MoveFileExW replaces one all the same on others (a Samba share, Wine).
    const std::wstring target = walk_path(to);
    const DWORD a = GetFileAttributesW(target.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0 && (a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return MoveFileExW(walk_path(from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void remove_empty_folder(const path_string &path)
{
    RemoveDirectoryW(walk_path(path).c_str());
}

bool remove_file(const path_string &path)
{
    return DeleteFileW(walk_path(path).c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

unsigned processor_count()
{
    DWORD_PTR process = 0, system = 0;
    unsigned n = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1)
            ++n;
    if (n == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        n = info.dwNumberOfProcessors;
    }
    return n > 0 ? n : 1;
}

std::uint64_t memory_size()
{
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

namespace {

std::vector<path_string> worker_command;
HANDLE interrupt_event = nullptr;

BOOL WINAPI on_interrupt(DWORD)
{
    SetEvent(interrupt_event);
    return TRUE; // handled: the job ends its conversions, then itself
}

// An argument as the C runtime of the program started will read it back:
// in quotes, backslashes doubled where they come before a quote.
std::wstring quoted(const std::wstring &arg)
{
    std::wstring q = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        q.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        q += c;
    }
    q.append(2 * backslashes, L'\\');
    return q + L"\"";
}

} // namespace

void set_worker_command(const std::vector<path_string> &command)
{
    worker_command = command;
}

bool start_worker(const path_string &in, const path_string &out, worker &w)
{
    if (worker_command.empty()) {
        std::wstring self(32768, L'\0');
        const DWORD n = GetModuleFileNameW(nullptr, &self[0], static_cast<DWORD>(self.size()));
        if (n == 0 || n >= self.size())
            return false;
        self.resize(n);
        worker_command.push_back(self);
    }
    std::wstring line;
    for (const path_string &a : worker_command)
        line += (line.empty() ? L"" : L" ") + quoted(a);
    // One map, never a folder or a pipe that took its name since the walk.
    line += L" --file -- " + quoted(walk_path(in)) + L" " + quoted(walk_path(out));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = nul;
    start.hStdOutput = nul;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(worker_command[0].c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &start, &process);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!started)
        return false;
    CloseHandle(process.hThread);
    w.process = reinterpret_cast<std::intptr_t>(process.hProcess);
    w.ended = w.process;
    return true;
}

namespace {

worker_end reap(const worker &w)
{
    const HANDLE h = reinterpret_cast<HANDLE>(w.process);
    WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    worker_end end;
    // An exception's code (0xC0000005, an access violation) is a crash; -1,
    // the failed write, is 255 as a POSIX status is.
    if ((code & 0xF0000000u) == 0xC0000000u) {
        end.crashed = true;
        end.signal = code;
        end.interrupted = code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT);
    } else {
        end.status = static_cast<int>(code & 0xFF);
    }
    return end;
}

} // namespace

waited wait_worker(const std::vector<worker> &running, int timeout_ms, std::size_t &which, worker_end &end)
{
    // At most MAXIMUM_WAIT_OBJECTS (64) handles are waited on at once (more
    // fail at once, and the job would wait without end): the interrupt's
    // event and the first 63 workers, a later one seen once one of those ended.
    std::vector<HANDLE> handles;
    for (std::size_t w = 0; w < running.size() && w + 1 < MAXIMUM_WAIT_OBJECTS; ++w)
        handles.push_back(reinterpret_cast<HANDLE>(running[w].process));
    const std::size_t workers = handles.size();
    if (interrupt_event != nullptr)
        handles.push_back(interrupt_event);
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                           timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (r == WAIT_TIMEOUT || r == WAIT_FAILED)
        return waited::timeout;
    const std::size_t i = r - WAIT_OBJECT_0;
    if (i >= workers)
        return waited::interrupted;
    which = i;
    end = reap(running[i]);
    return waited::ended;
}

void stop_worker(const worker &w)
{
    TerminateProcess(reinterpret_cast<HANDLE>(w.process), 1);
    reap(w);
}

void watch_interrupts()
{
    if (interrupt_event == nullptr)
        interrupt_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_interrupt, TRUE);
}

bool interrupt_seen()
{
    return interrupt_event != nullptr && WaitForSingleObject(interrupt_event, 0) == WAIT_OBJECT_0;
}

void end_interrupted()
{
    std::fflush(stdout);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

double seconds_now()
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

} // namespace sys
