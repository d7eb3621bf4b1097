// monovert-drop.exe: a drop target for Explorer.  Maps dropped onto it (or
// onto a shortcut to it) are converted into grey maps beside them by the
// folder job (folder/job.h), which walks, names and runs monovert.exe, from
// the same folder, on each map in a process of its own; this program is the
// window: one line a map as it ends, a summary, and a key before it closes.
//
// - A dropped folder is `monovert FOLDER FOLDER`: every map in it and below,
//   its grey map beside it.
// - Dropped files are converted beside them as their folder's walk would
//   name them (folder::job's start for chosen files): the folder's other
//   files keep their names, the grey maps of an earlier run are replaced.
//   A file that is no map by its name (folder/names.h) is skipped and said
//   so; a file dropped with a folder that holds it is the folder's.
// - The lines are the folder job's own texts (console.h), in UTF-16.
//
// A program rather than a batch file: Explorer quotes a dropped name only
// when it holds a space, and cmd.exe takes &, (, ), %, ! and ^ in an
// unquoted name as its own syntax.  Here names arrive as UTF-16 arguments
// and are taken as they are spelled (sys::exact_long_path): Win32's own
// paths strip a dot or a space at the end of a name, so that a map in a
// folder "s1." (as WSL, Samba shares and Macs make them) would be read from
// "s1" beside it.  The window shows the paths as dropped.
#include "console.h"
#include "folder/job.h"
#include "folder/names.h"
#include "platform/folders.h"
#include "platform/windows_paths.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <map>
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
void show(const std::wstring &line)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD done = 0;
    const std::wstring text = line + L"\r\n";
    if (on_console()) {
        WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
        return;
    }
    const int size = WideCharToMultiByte(932, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, "?", nullptr);
    std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(932, 0, text.data(), static_cast<int>(text.size()), &bytes[0], size, "?", nullptr);
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
}

// A text of the console table as the window shows it: "%s" replaced by
// `first`, then `second`; "%d" by `a`, then `b`; its line end left out (a
// line is shown whole).
std::wstring text(text_id id, const std::wstring &first = L"", const std::wstring &second = L"",
                  unsigned long long a = 0, unsigned long long b = 0)
{
    const std::wstring t = sys::from_utf8(text_bytes(id, true));
    std::wstring line;
    bool first_done = false, a_done = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == L'%' && i + 1 < t.size() && t[i + 1] == L's') {
            line += first_done ? second : first;
            first_done = true;
            ++i;
        } else if (t[i] == L'%' && i + 1 < t.size() && t[i + 1] == L'd') {
            line += std::to_wstring(a_done ? b : a);
            a_done = true;
            ++i;
        } else if (t[i] != L'\n') {
            line += t[i];
        }
    }
    return line;
}

// ---- Names ---------------------------------------------------------------

std::wstring file_name(const std::wstring &path)
{
    return path.substr(path.find_last_of(L"\\/") + 1);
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

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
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

// The folder above `path` (\\?\ form), or "" above a volume's root.
std::wstring parent_of(const std::wstring &path)
{
    std::wstring p = path;
    while (!p.empty() && p.back() == L'\\')
        p.pop_back();
    const std::size_t cut = p.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut < 4)
        return {};
    p.resize(cut);
    if (p.back() == L':') // \\?\C: is the drive; its root is \\?\C:\ .
        p += L'\\';
    return p;
}

// ---- What was dropped ----------------------------------------------------

struct dropped {
    std::wstring path;       // \\?\ form, as spelled
    bool folder = false;
    sys::identity who;       // all 0 where it cannot be told
    bool known = false;
    std::size_t group = 0;   // a file's: the folder it is converted with
};

// A file or folder's key: its identity where told, else its path.
std::wstring key_of(const dropped &d)
{
    return d.known ? L"i" + std::to_wstring(d.who.volume) + L":" + std::to_wstring(d.who.id) : L"p" + d.path;
}

// Whether `path` lies in one of `folders`, at any depth: by who the folders
// above it are, whatever path reached them.
bool inside(const std::wstring &path, const std::vector<sys::identity> &folders)
{
    for (std::wstring at = parent_of(path); !at.empty(); at = parent_of(at)) {
        sys::identity who;
        if (sys::is_folder(at, &who) && !(who == sys::identity{}) &&
            std::find(folders.begin(), folders.end(), who) != folders.end())
            return true;
        if (at.size() >= 2 && at[at.size() - 2] == L':')
            break; // a drive's root
    }
    return false;
}

// ---- The window's lines --------------------------------------------------

struct counts {
    unsigned long long converted = 0, failed = 0, skipped = 0;
};

// A failure or a skip, told by the folder job's texts.
std::wstring why(const folder::map_result &r)
{
    if (r.reason == WHY_CRASHED || r.reason == WHY_INTERRUPTED)
        return text(r.reason, L"", L"", r.signal);
    std::wstring line = text(r.reason);
    if (r.status != 0)
        line += text(STATUS_TAIL, L"", L"", static_cast<unsigned long long>(r.status));
    return line;
}

// A map's line: `shown` is how the window names the map.
void tell(const folder::map_result &r, const std::wstring &shown, counts &c)
{
    const std::wstring grey = sys::from_utf8(r.grey_relative);
    const std::wstring grey_name = file_name(grey);
    switch (r.outcome) {
    case folder::map_result::converted:
        ++c.converted;
        show(text(FOLDER_DONE, shown, grey_name));
        return;
    case folder::map_result::skipped:
        ++c.skipped;
        show(text(FOLDER_SKIPPED, shown) + why(r));
        return;
    case folder::map_result::failed: {
        ++c.failed;
        // A failed conversion leaves nothing: a grey map there now is an
        // older one, which stays.
        std::wstring line = text(FOLDER_FAILED, shown) + why(r);
        const DWORD a = r.grey.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(r.grey.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0)
            line += ((a & FILE_ATTRIBUTE_READONLY) != 0 && r.reason == WHY_NOT_REPLACED
                         ? L"前の " + grey_name + L" は読み取り専用なので、そのままです。"
                         : L"前の " + grey_name + L" はそのままです。");
        show(line);
        return;
    }
    }
}

// Runs a started job to its end, each map's line as it ends; `shown` names
// a map by its path below the job's folder.  Ctrl-C ends every conversion,
// its temporary file removed, then the window, as the key would not.
template <typename Shown>
void run(folder::job &j, Shown shown, counts &c, std::vector<folder::map_result> *results = nullptr)
{
    for (;;) {
        folder::map_result r;
        const folder::job::step s = j.next(r);
        if (s == folder::job::step::done)
            return;
        if (s == folder::job::step::interrupted) {
            j.stop();
            sys::end_interrupted();
        }
        if (s != folder::job::step::result)
            continue;
        tell(r, shown(sys::from_utf8(r.relative)), c);
        if (results != nullptr)
            results->push_back(r);
    }
}

std::wstring backslashed(std::wstring relative)
{
    std::replace(relative.begin(), relative.end(), L'/', L'\\');
    return relative;
}

// Waits for a key, on a console only (a window that Explorer opened).
void wait_for_key()
{
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (!GetConsoleMode(in, &mode))
        return;
    show(L"何かキーを押すと閉じます。");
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
        show(L"monovert-drop: EPMAのカラー元素マップ（24ビットBMP、PNG、TIFF）をこのアイコンにドロップすると、");
        show(L"それぞれ「名前-grey.bmp」（PNGは「名前-grey.png」、TIFFは「名前-grey.tif」）として同じフォルダに白黒で保存します。");
        wait_for_key();
        return 2;
    }
    sys::set_worker_command({program});
    sys::watch_interrupts();
    if (!sys::exists(program))
        show(L"monovert.exe が見つかりません（monovert-drop.exe と同じフォルダに置いてください）。");

    // What was dropped, each once: a folder reached again (by a link, a
    // mapped drive) or inside another dropped folder is that folder's, and
    // so is a file in one; the files of one folder are converted together.
    std::vector<dropped> drops;
    std::vector<sys::identity> folders;
    std::map<std::wstring, bool> seen;
    for (int i = 1; i < argc; ++i) {
        dropped d;
        d.path = sys::exact_long_path(argv[i]);
        d.folder = sys::is_folder(d.path, &d.who);
        d.known = d.folder ? !(d.who == sys::identity{}) : sys::file_identity(d.path, d.who);
        if (!seen.emplace(key_of(d), true).second)
            continue;
        if (d.folder && d.known)
            folders.push_back(d.who);
        drops.push_back(d);
    }
    std::vector<dropped> once;
    std::map<std::wstring, std::size_t> groups; // a folder of dropped files, by its key
    std::vector<std::vector<std::size_t>> group_files;
    std::vector<sys::path_string> inside_files; // dropped files in dropped folders
    counts c;
    for (dropped &d : drops) {
        // A file that is no map by its name is said so at once, even in a
        // dropped folder (whose walk leaves it out unsaid).
        const std::wstring name = file_name(d.path);
        if (!d.folder && !folder::is_map_name(sys::to_utf8(name))) {
            ++c.skipped;
            show(text(FOLDER_SKIPPED, name) + (name.compare(0, 1, L".") == 0
                                                   ? L"名前が「.」で始まる（隠しファイルの）ため、変換しません。"
                                                   : L"名前が .bmp、.png、.tif、.tiff のどれでもないため、変換しません。"));
            continue;
        }
        // A file inside a dropped folder is converted by the folder's job,
        // as a map whatever its name looks like (a dropped d-grey.png is
        // never taken for d.png's grey map, nor written over).
        if (inside(d.path, folders)) {
            if (!d.folder)
                inside_files.push_back(d.path);
            continue;
        }
        if (!d.folder) {
            dropped parent;
            parent.path = parent_of(d.path);
            parent.known = sys::is_folder(parent.path, &parent.who) && !(parent.who == sys::identity{});
            const auto g = groups.emplace(key_of(parent), group_files.size());
            if (g.second)
                group_files.emplace_back();
            d.group = g.first->second;
            group_files[d.group].push_back(once.size());
        }
        once.push_back(d);
    }

    std::vector<bool> group_done(group_files.size(), false);
    for (const dropped &d : once) {
        if (d.folder) {
            // Grey maps beside their maps, as the program's folder job
            // writes them where GREY is MAPS.
            const std::wstring label = folder_label(readable(d.path));
            folder::job j;
            j.take_as_maps(inside_files);
            text_id failure = TEXT_COUNT;
            if (j.start(d.path, d.path, folder::grey_format::own, failure) != 0) {
                ++c.failed;
                show(text(FOLDER_FAILED, label) + text(WHY_FOLDER_UNREADABLE));
                continue;
            }
            if (j.map_count() == 0) {
                show(text(FOLDER_NO_MAPS, label));
                continue;
            }
            const std::wstring above = is_separator(label.back()) ? label : label + L"\\"; // Z:\ ends in one
            run(j, [&above](const std::wstring &relative) { return above + backslashed(relative); }, c);
            continue;
        }
        if (group_done[d.group])
            continue;
        group_done[d.group] = true;
        // The maps of one folder, as dropped, by whichever path each came.
        const std::wstring folder = parent_of(d.path);
        std::vector<sys::path_string> names;
        std::vector<const dropped *> maps;
        for (const std::size_t i : group_files[d.group]) {
            names.push_back(file_name(once[i].path));
            maps.push_back(&once[i]);
        }
        folder::job j;
        text_id failure = TEXT_COUNT;
        if (j.start(folder, names, folder::grey_format::own, failure) != 0) {
            for (const std::wstring &name : names) {
                ++c.failed;
                show(text(FOLDER_FAILED, name) + text(WHY_FOLDER_UNREADABLE));
            }
            continue;
        }
        std::vector<folder::map_result> results;
        run(j, [](const std::wstring &relative) { return relative; }, c, &results);
        // A file that is not there (gone since, a link to nothing) has no
        // line of the job's.
        for (const dropped *m : maps) {
            const bool told = std::any_of(results.begin(), results.end(), [m](const folder::map_result &r) {
                sys::identity who;
                return m->known ? sys::file_identity(r.map, who) && who == m->who
                                : file_name(r.map) == file_name(m->path);
            });
            if (!told) {
                ++c.failed;
                show(text(FOLDER_FAILED, file_name(m->path)) + text(WHY_OPEN));
            }
        }
    }
    show(text(FOLDER_SUMMARY_1, L"", L"", c.converted, c.failed) + text(FOLDER_SUMMARY_2, L"", L"", c.skipped));
    wait_for_key();
    return c.failed + c.skipped == 0 ? 0 : 1;
}
