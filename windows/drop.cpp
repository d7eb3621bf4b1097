// monovert-drop.exe: a drop target for Explorer.  Maps dropped onto it (or
// onto a shortcut to it) are each converted by monovert.exe, from the same
// folder, into a grey map beside the map in the format its name says:
// NAME-grey.png for a .png, NAME-grey.tif for a .tif or .tiff, NAME-grey.bmp
// for any other (monovert.exe reads a map by its contents, and writes the
// format of the output's name).  A dropped folder stands for every .bmp,
// .png, .tif and .tiff in it and below it.  One line a map tells how it
// went, a summary follows, and the window waits for a key before it closes.
//
// A program rather than a batch file: Explorer quotes a dropped name only
// when it holds a space, and cmd.exe takes &, (, ), %, ! and ^ in an
// unquoted name as its own syntax.  Here names arrive as UTF-16 arguments
// and reach monovert.exe quoted, whatever they hold.
//
// Every file is reached by the \\?\ form of its path, which Windows takes as
// it stands: folders are walked, maps read and grey maps written through it,
// and monovert.exe gets it.  Win32's own paths strip a dot or a space at the
// end of a name, so that a folder "s1." (as WSL, Samba shares and Macs make
// them) would be read as "s1" beside it: its maps never converted, and a map
// dropped from it would have the other folder's map converted in its place.
// The window shows the paths as dropped.
//
// Nothing is lost:
// - monovert.exe writes into a new temporary file beside the grey map's
//   name, which takes that name (MoveFileExW, replacing an older grey map at
//   once) only when the program ended with 0; otherwise it is removed, and
//   an older grey map stays as it was.  So a map cut short, or a file that
//   is no map, leaves nothing behind.
// - Each map of one drop gets a grey map of its own: when two would have the
//   same name (b.bmp and b.dib, c.tif and c.tiff), the one named as its
//   grey map's format keeps NAME-grey.EXT and the other gets its whole name,
//   b.dib-grey.bmp, c.tiff-grey.tif.  a.bmp and a.png differ already:
//   a-grey.bmp, a-grey.png.
// - No map of the drop is overwritten, dropped or found in a dropped folder:
//   a map whose grey map would be one of them, by whatever path it was
//   reached (the platform layer compares the files, not their names), is
//   skipped.
// - A map or a folder reached twice (by two paths, a link) is converted once.
#include "platform/platform.h"
#include "platform/windows_paths.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

bool on_console()
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// A line on the console as it is, elsewhere (a file, a pipe) in code page
// 932 with CR LF, as monovert.exe writes.
void say(const std::wstring &line)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD done = 0;
    if (on_console()) {
        const std::wstring text = line + L"\r\n";
        WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
        return;
    }
    const std::wstring text = line + L"\r\n";
    const int size = WideCharToMultiByte(932, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, "?", nullptr);
    std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(932, 0, text.data(), static_cast<int>(text.size()), &bytes[0], size, "?", nullptr);
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
}

// ---- Names ---------------------------------------------------------------

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

std::wstring file_name(const std::wstring &path)
{
    return path.substr(path.find_last_of(L"\\/") + 1);
}

std::wstring folder_of(const std::wstring &path)
{
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// `name` in `folder`, which may end in a separator (a drive's root does).
std::wstring in_folder(const std::wstring &folder, const std::wstring &name)
{
    return !folder.empty() && is_separator(folder.back()) ? folder + name : folder + L"\\" + name;
}

// Compared as Windows compares file names: ordinal, case ignored.
int compare(const std::wstring &a, const std::wstring &b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) -
           CSTR_EQUAL;
}

bool same_name(const std::wstring &a, const std::wstring &b)
{
    return compare(a, b) == 0;
}

struct name_order {
    bool operator()(const std::wstring &a, const std::wstring &b) const { return compare(a, b) < 0; }
};
using name_set = std::set<std::wstring, name_order>;

// A folder's entries in the order of their names, case ignored; names that
// differ in case alone (a folder set case-sensitive, a Samba share) are two
// entries, lower case first.
struct listing_order {
    bool operator()(const std::wstring &a, const std::wstring &b) const
    {
        const int c = compare(a, b);
        return c != 0 ? c < 0 : b < a;
    }
};

// Paths as they name files: the folder as it is spelled, case and all (a.bmp
// in S1 and in s1 may be two files), the file's name with case ignored, as
// Windows compares the names in one folder.  The same file reached by
// another spelling or path is told by its identity, not here.
struct path_order {
    bool operator()(const std::wstring &a, const std::wstring &b) const
    {
        const std::size_t sa = a.find_last_of(L"\\/") + 1, sb = b.find_last_of(L"\\/") + 1;
        const int c = a.compare(0, sa, b, 0, sb);
        return c != 0 ? c < 0 : compare(a.substr(sa), b.substr(sb)) < 0;
    }
};
using path_set = std::set<std::wstring, path_order>;

bool ends_with(const std::wstring &name, const std::wstring &end)
{
    return name.size() >= end.size() && same_name(name.substr(name.size() - end.size()), end);
}

const std::wstring bmp = L".bmp", png = L".png", tif = L".tif", tiff = L".tiff", grey_end = L"-grey.bmp";
const std::wstring grey_extensions[] = {bmp, png, tif};

// The extension of a map's grey map, the format monovert.exe writes it in:
// the map's own format as its name says (a PNG for .png, a TIFF for .tif
// and .tiff), a BMP for any other name.
std::wstring grey_extension(const std::wstring &name)
{
    if (ends_with(name, png))
        return png;
    if (ends_with(name, tif) || ends_with(name, tiff))
        return tif;
    return bmp;
}

// Whether a dropped folder's file `name` is a map: named .bmp, .png, .tif
// or .tiff.
bool is_map_name(const std::wstring &name)
{
    return ends_with(name, bmp) || ends_with(name, png) || ends_with(name, tif) || ends_with(name, tiff);
}

// The temporary file of a PNG or TIFF grey map ("~monovert-7.tmp.png"),
// left behind only by a run that was ended while it converted: no map.
bool is_temporary(const std::wstring &name)
{
    const std::wstring start = L"~monovert-";
    if (name.compare(0, start.size(), start) != 0 || !(ends_with(name, L".tmp" + png) || ends_with(name, L".tmp" + tif)))
        return false;
    const std::size_t past = name.size() - 8;
    if (past <= start.size())
        return false;
    for (std::size_t i = start.size(); i < past; ++i)
        if (name[i] < L'0' || name[i] > L'9')
            return false;
    return true;
}

// The name without its extension (the whole name when it has none).
std::wstring stem(const std::wstring &name)
{
    const std::size_t dot = name.find_last_of(L'.');
    return dot != std::wstring::npos && dot > 0 ? name.substr(0, dot) : name;
}

// A path as the window shows it, without the \\?\ by which it is opened:
// \\?\C:\maps as C:\maps, \\?\UNC\server\share as \\server\share.
std::wstring readable(const std::wstring &path)
{
    if (path.compare(0, 8, LR"(\\?\UNC\)") == 0)
        return LR"(\\)" + path.substr(8);
    if (path.compare(0, 4, LR"(\\?\)") == 0 && path.size() >= 6 && path[5] == L':')
        return path.substr(4);
    return path;
}

// How a dropped folder is shown: its name, or for the root of a drive or a
// share, which has none, the root itself (Z:\, \\server\share).
std::wstring folder_label(std::wstring path)
{
    while (path.size() > 1 && is_separator(path.back()))
        path.pop_back();
    if (path.size() == 2 && path[1] == L':')
        return path + L"\\";
    if (path.size() > 2 && is_separator(path[0]) && is_separator(path[1]) &&
        std::count_if(path.begin() + 2, path.end(), is_separator) <= 1)
        return path;
    return file_name(path);
}

// ---- What was dropped ----------------------------------------------------

struct map_file {
    std::wstring path;  // full path, \\?\ form
    std::wstring shown; // as the window names it: the file's name, or the folder's and below
    bool dropped = false; // a file dropped as such, not (only) found in a dropped folder
};

// The identity of the file or folder at `path` (its volume and its ID), by
// whatever path or link it is reached; empty when it cannot be told.
std::wstring identity_of(const std::wstring &path)
{
    const HANDLE h = CreateFileW(sys::openable_path(path.c_str()).c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    std::wstring id;
    FILE_ID_INFO info;
    BY_HANDLE_FILE_INFORMATION old;
    if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
        id = L"i" + std::to_wstring(info.VolumeSerialNumber) + L":";
        for (const unsigned char byte : info.FileId.Identifier)
            id += std::to_wstring(byte) + L".";
    } else if (GetFileInformationByHandle(h, &old)) {
        id = L"h" + std::to_wstring(old.dwVolumeSerialNumber) + L":" + std::to_wstring(old.nFileIndexHigh) + L"." +
             std::to_wstring(old.nFileIndexLow);
    }
    CloseHandle(h);
    return id;
}

bool is_folder(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(sys::openable_path(path.c_str()).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What a folder holds, as the walk needs it.
struct listing {
    std::wstring folder;
    name_set names;                                     // every entry
    std::multimap<std::wstring, std::wstring, name_order> by_stem; // files, by their names' stems
};

// The name of the file whose grey map `name` would be, as this program names
// grey maps (NAME-grey.bmp, NAME.EXT-grey.bmp, NAME.EXT-grey (2).bmp; .png
// and .tif alike): what comes before "-grey", and in `ext` the grey map's
// extension; empty for a name that is none.
std::wstring grey_base(const std::wstring &name, std::wstring &ext)
{
    for (const std::wstring &e : grey_extensions)
        if (ends_with(name, e))
            ext = e;
    if (ext.empty())
        return {};
    if (ends_with(name, L"-grey" + ext))
        return name.substr(0, name.size() - 5 - ext.size());
    const std::wstring end = L")" + ext, open = L"-grey (";
    if (!ends_with(name, end))
        return {};
    const std::size_t at = name.rfind(open);
    if (at == std::wstring::npos || at == 0)
        return {};
    const std::size_t digits = at + open.size(), past = name.size() - end.size();
    if (digits >= past)
        return {};
    for (std::size_t i = digits; i < past; ++i)
        if (name[i] < L'0' || name[i] > L'9')
            return {};
    return name.substr(0, at);
}

// Whether `name` in a folder is a grey map this program wrote for a file
// beside it: NAME-grey.bmp beside NAME.bmp (NAME-grey.png beside NAME.png,
// NAME-grey.tif beside NAME.tif or NAME.tiff), NAME.EXT-grey.bmp (or
// numbered, NAME.EXT-grey (2).bmp; .png, .tif) beside NAME.EXT, or
// NAME-grey.bmp beside a file of another extension dropped on its own
// earlier (a.dib's a-grey.bmp).  Not that last one when that file (a.dib)
// is dropped now: its grey map is written anew, and a file of that name is
// kept as a map of its own, not overwritten.
bool is_grey_map(const std::wstring &name, const listing &in, const std::set<std::wstring> &dropped_ids)
{
    std::wstring ext;
    const std::wstring of = grey_base(name, ext);
    if (of.empty())
        return false;
    if (in.names.count(of + ext) != 0 || in.names.count(of) != 0 || (ext == tif && in.names.count(of + tiff) != 0))
        return true;
    if (!ends_with(name, grey_end))
        return false;
    const auto same_stem = in.by_stem.equal_range(of);
    for (auto f = same_stem.first; f != same_stem.second; ++f) {
        const std::wstring id = identity_of(in_folder(in.folder, f->second));
        if (id.empty() || dropped_ids.count(id) == 0)
            return true;
    }
    return false;
}

// Every map (.bmp, .png, .tif, .tiff) in `folder` and below, as if dropped
// one by one, but for grey maps this program wrote (and its temporary
// files); each folder's maps in the order of their names, then its
// subfolders.  Links to folders are not followed (a link to a
// folder above would never end), and a folder already walked in this drop
// (reached again by another path) is not walked again: false then.  A folder
// that cannot be read is said.
bool collect(const std::wstring &folder, const std::wstring &shown, std::vector<map_file> &maps, int &failed,
             std::set<std::wstring> &walked, const std::set<std::wstring> &dropped_ids)
{
    const std::wstring id = identity_of(folder);
    if (!id.empty() && !walked.insert(id).second)
        return false;
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileExW(sys::openable_path(in_folder(folder, L"*").c_str()).c_str(),
                                         FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            ++failed;
            say(L"[失敗] " + shown + L": フォルダを読めませんでした。");
        }
        return true;
    }
    listing here{folder, {}, {}};
    std::set<std::wstring, listing_order> files, folders;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        here.names.insert(name);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            if (!is_map_name(name))
                here.by_stem.emplace(stem(name), name);
            else if (!is_temporary(name))
                files.insert(name);
        } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            folders.insert(name);
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
    for (const std::wstring &name : files)
        if (!is_grey_map(name, here, dropped_ids))
            maps.push_back({in_folder(folder, name), in_folder(shown, name)});
    for (const std::wstring &name : folders)
        collect(in_folder(folder, name), in_folder(shown, name), maps, failed, walked, dropped_ids);
    return true;
}

// ---- Running monovert.exe ------------------------------------------------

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

constexpr long not_started = -1000;

// Runs monovert.exe on one map, its messages to NUL; its exit status, or
// not_started for a program that could not be started.
long convert(const std::wstring &program, const std::wstring &in, const std::wstring &out)
{
    std::wstring command = quoted(program) + L" " + quoted(in) + L" " + quoted(out);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = start.hStdError = nul;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &start, &process);
    CloseHandle(nul);
    if (!started)
        return not_started;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return static_cast<long>(static_cast<LONG>(status));
}

std::wstring outcome(long status)
{
    switch (status) {
    case 0: return L"変換しました。";
    case 1: return L"ファイルを開けませんでした。";
    case 3: return L"ファイルが途中で終わっているか（不完全なファイル）、読み込めませんでした。";
    case 24: return L"24ビットのBMPファイルではありません。";
    case 4: return L"PNGまたはTIFFファイルのデータが壊れています。";
    case 25: return L"読み込めない種類のTIFFファイルです。";
    case 26: return L"画像の大きさが扱える範囲を超えています（または画素がありません）。";
    case 42: return L"BMP、PNG、TIFFのどのファイルでもありません。";
    case -1: return L"出力ファイルに書き込めませんでした。";
    case not_started: return L"monovert.exe を起動できませんでした（同じフォルダにありますか）。";
    default: return L"変換できませんでした。";
    }
}

// A new, empty file beside `grey` for monovert.exe to write: created here,
// so that it is no file that was there before.  A short name of its own,
// not one made from the grey map's: that may already be as long as a name
// can be; ending as the grey map's for a PNG or TIFF, the format
// monovert.exe writes by.  Empty on failure.
std::wstring temporary_beside(const std::wstring &grey)
{
    const std::wstring ext = grey_extension(grey);
    for (int n = 1; n <= 1000; ++n) {
        const std::wstring temp =
            folder_of(grey) + L"~monovert-" + std::to_wstring(n) + L".tmp" + (ext == bmp ? L"" : ext);
        const HANDLE h = CreateFileW(sys::openable_path(temp.c_str()).c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return temp;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    return {};
}

// Whether the file at `path` may be one of `files` (open files): false when
// there is none at `path`.
bool may_be_one_of(const std::wstring &path, const std::vector<sys::file> &files)
{
    const sys::file f = sys::open_input(path.c_str());
    if (f == sys::no_file)
        return false;
    bool same = false;
    for (const sys::file other : files)
        same = same || sys::may_be_same_file(f, other);
    sys::close(f);
    return same;
}

// The maps of a drop, open, to be known by whatever path they are reached:
// by their identities where these can be told (looked up at once, however
// many maps a folder holds), else file by file.
struct open_maps {
    std::vector<sys::file> files;
    std::map<std::wstring, std::size_t> by_identity;
    std::vector<std::size_t> unknown; // those whose identity cannot be told

    // The first of the maps that the file at `path` may be; -1 when none
    // is, or there is no file at `path`.
    long which(const std::wstring &path) const
    {
        const sys::file f = sys::open_input(path.c_str());
        if (f == sys::no_file)
            return -1;
        long found = -1;
        const std::wstring id = identity_of(path);
        if (id.empty()) {
            for (std::size_t i = 0; i < files.size() && found < 0; ++i)
                if (files[i] != sys::no_file && sys::may_be_same_file(f, files[i]))
                    found = static_cast<long>(i);
        } else {
            const auto known = by_identity.find(id);
            if (known != by_identity.end())
                found = static_cast<long>(known->second);
            for (const std::size_t i : unknown)
                if ((found < 0 || i < static_cast<std::size_t>(found)) && sys::may_be_same_file(f, files[i]))
                    found = static_cast<long>(i);
        }
        sys::close(f);
        return found;
    }
};

// Waits for a key, on a console only (a window that Explorer opened).
void wait_for_key()
{
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (!GetConsoleMode(in, &mode))
        return;
    say(L"何かキーを押すと閉じます。");
    FlushConsoleInputBuffer(in);
    for (;;) {
        INPUT_RECORD record;
        DWORD read = 0;
        if (!ReadConsoleInputW(in, &record, 1, &read) || read == 0)
            return;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)
            return;
    }
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    const std::wstring here(self, n);
    const std::wstring program = here.substr(0, here.find_last_of(L"\\/") + 1) + L"monovert.exe";

    if (argc < 2) {
        say(L"monovert-drop: EPMAのカラー元素マップ（24ビットBMP、PNG、TIFF）をこのアイコンにドロップすると、");
        say(L"それぞれ「名前-grey.bmp」（PNGは「名前-grey.png」、TIFFは「名前-grey.tif」）として同じフォルダに白黒で保存します。");
        wait_for_key();
        return 2;
    }
    int converted = 0, failed = 0, skipped = 0;

    // The maps, each once; every one of them, open, to be known by whatever
    // path it is reached later.
    std::vector<map_file> maps;
    std::set<std::wstring> walked, dropped_ids;
    for (int i = 1; i < argc; ++i) {
        const std::wstring path = sys::exact_long_path(argv[i]);
        if (!is_folder(path)) {
            const std::wstring id = identity_of(path);
            if (!id.empty())
                dropped_ids.insert(id);
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::wstring path = sys::exact_long_path(argv[i]);
        if (is_folder(path)) {
            const std::size_t before = maps.size();
            const std::wstring label = folder_label(readable(path));
            if (collect(path, label, maps, failed, walked, dropped_ids) && maps.size() == before)
                say(L"[フォルダ] " + label + L": 変換するマップ（BMP、PNG、TIFF）はありません。");
            continue;
        }
        maps.push_back({path, file_name(path), true});
    }
    {
        // A map given twice (a folder and a file in it, or by two paths) is
        // converted once: the files are compared, or where that cannot be
        // told their paths, as they are, case and all (a.bmp and A.BMP may
        // be two files: a folder set case-sensitive, a Samba share; each is
        // then converted, the second into A.BMP-grey.bmp).
        std::set<std::wstring> seen;
        std::vector<map_file> once;
        for (const map_file &m : maps) {
            const std::wstring id = identity_of(m.path);
            if (id.empty() ? seen.insert(L"p" + m.path).second : seen.insert(id).second)
                once.push_back(m);
            else if (m.dropped)
                for (map_file &o : once)
                    o.dropped = o.dropped || identity_of(o.path) == id;
        }
        maps.swap(once);
    }
    open_maps inputs;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        inputs.files.push_back(sys::open_input(maps[i].path.c_str()));
        const std::wstring id = inputs.files[i] == sys::no_file ? L"" : identity_of(maps[i].path);
        if (inputs.files[i] == sys::no_file)
            continue;
        if (id.empty())
            inputs.unknown.push_back(i);
        else
            inputs.by_identity.emplace(id, i);
    }
    const path_set map_paths(
        [&] {
            path_set s;
            for (const map_file &m : maps)
                s.insert(m.path);
            return s;
        }());

    // The grey maps' names, decided before any is written: NAME-grey.EXT,
    // first for the maps named as their grey maps' format (.bmp, .png,
    // .tif), so that which map keeps it does not depend on the order of the
    // drop; a map whose NAME-grey.EXT another map took gets its whole name,
    // NAME.X-grey.EXT, then a number.  A name that is one of the maps is
    // never given; when it is the map's own NAME-grey.EXT, the map is
    // skipped.
    path_set taken;
    std::vector<std::wstring> greys(maps.size());
    std::vector<bool> skip(maps.size(), false);
    const auto own_grey = [&](std::size_t i) {
        const std::wstring &path = maps[i].path;
        return folder_of(path) + stem(file_name(path)) + L"-grey" + grey_extension(path);
    };
    const auto next_free = [&](std::size_t i) {
        const std::wstring whole = maps[i].path, ext = grey_extension(whole);
        for (int k = 1;; ++k) {
            const std::wstring name =
                k == 1 ? whole + L"-grey" + ext : whole + L"-grey (" + std::to_wstring(k) + L")" + ext;
            if (taken.count(name) == 0 && map_paths.count(name) == 0)
                return name;
        }
    };
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < maps.size(); ++i) {
            if (ends_with(maps[i].path, grey_extension(maps[i].path)) != (pass == 0))
                continue;
            const std::wstring own = own_grey(i);
            if (map_paths.count(own) != 0)
                skip[i] = true;
            else
                greys[i] = taken.count(own) == 0 ? own : next_free(i);
            if (!skip[i])
                taken.insert(greys[i]);
        }

    // The grey maps written so far, by their file names: the same folder
    // reached by two paths would otherwise give two maps one grey map.
    std::multimap<std::wstring, std::wstring, name_order> written;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const map_file &map = maps[i];
        std::wstring grey = skip[i] ? own_grey(i) : greys[i];
        // Never over a map of this drop, dropped or found in a dropped
        // folder, by whatever path it is reached.
        long other = inputs.which(grey);
        if (skip[i] && other < 0)
            for (std::size_t j = 0; j < maps.size() && other < 0; ++j)
                if (!path_order()(maps[j].path, grey) && !path_order()(grey, maps[j].path))
                    other = static_cast<long>(j);
        if (skip[i] || other >= 0) {
            ++skipped;
            say(L"[スキップ] " + map.shown + L": 出力ファイル " + file_name(grey) +
                (other < 0 || maps[static_cast<std::size_t>(other)].dropped
                     ? L" もドロップされたファイルなので、上書きしません。"
                     : L" はドロップされたフォルダのマップなので、上書きしません。"));
            continue;
        }
        for (;;) {
            std::vector<sys::file> earlier;
            const auto same_names = written.equal_range(file_name(grey));
            for (auto w = same_names.first; w != same_names.second; ++w) {
                const sys::file f = sys::open_input(w->second.c_str());
                if (f != sys::no_file)
                    earlier.push_back(f);
            }
            const bool clash = may_be_one_of(grey, earlier);
            for (const sys::file f : earlier)
                sys::close(f);
            if (!clash)
                break;
            grey = next_free(i);
            taken.insert(grey);
        }

        const DWORD grey_attributes = GetFileAttributesW(sys::openable_path(grey.c_str()).c_str());
        const bool had_grey = grey_attributes != INVALID_FILE_ATTRIBUTES;
        const std::wstring kept = had_grey ? L"前の " + file_name(grey) + L" はそのままです。" : L"";
        // A read-only grey map is kept, as Windows keeps it (MoveFileExW
        // would replace it all the same on some file systems).
        if (had_grey && (grey_attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            (grey_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            ++failed;
            say(L"[失敗] " + map.shown + L": 出力ファイル " + file_name(grey) + L" は読み取り専用なので、置き換えません。" +
                kept);
            continue;
        }
        // A name longer than Windows allows a name to be (255 characters)
        // is no file any folder can hold.
        if (file_name(grey).size() > 255) {
            ++failed;
            say(L"[失敗] " + map.shown + L": 出力ファイル " + file_name(grey) + L" は名前が長すぎます。" + kept);
            continue;
        }
        const std::wstring temp = temporary_beside(grey);
        if (temp.empty()) {
            ++failed;
            say(L"[失敗] " + map.shown + L": 出力ファイル " + file_name(grey) + L" のフォルダに書き込めませんでした。" + kept);
            continue;
        }
        const long status = convert(program, map.path, temp);
        if (status == 0 && MoveFileExW(sys::openable_path(temp.c_str()).c_str(),
                                       sys::openable_path(grey.c_str()).c_str(), MOVEFILE_REPLACE_EXISTING)) {
            ++converted;
            written.emplace(file_name(grey), grey);
            say(L"[完了] " + map.shown + L" → " + file_name(grey));
            continue;
        }
        DeleteFileW(sys::openable_path(temp.c_str()).c_str());
        ++failed;
        if (status == 0)
            say(L"[失敗] " + map.shown + L": 出力ファイル " + file_name(grey) +
                L" を置き換えられませんでした（読み取り専用か、使用中です）。" + kept);
        else
            say(L"[失敗] " + map.shown + L": " + outcome(status) + L"（終了ステータス " + std::to_wstring(status) +
                L"）" + kept);
    }
    for (const sys::file f : inputs.files)
        if (f != sys::no_file)
            sys::close(f);
    say(L"変換 " + std::to_wstring(converted) + L"、失敗 " + std::to_wstring(failed) + L"、スキップ " +
        std::to_wstring(skipped));
    wait_for_key();
    return failed + skipped == 0 ? 0 : 1;
}
