// monovert-drop.exe: a drop target for Explorer.  Maps dropped onto it (or
// onto a shortcut to it) are each converted by monovert.exe, from the same
// folder, into NAME-grey.bmp beside the map; one line a map tells how it
// went, a summary follows, and the window waits for a key before it closes.
//
// A program rather than a batch file: Explorer quotes a dropped name only
// when it holds a space, and cmd.exe takes &, (, ), %, ! and ^ in an
// unquoted name as its own syntax.  Here names arrive as UTF-16 arguments
// and reach monovert.exe quoted, whatever they hold.
//
// Nothing dropped is overwritten: a map whose grey name is itself one of the
// dropped files is skipped (a.bmp and a-grey.bmp dropped together).
#include "platform/windows_paths.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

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

// NAME-grey.bmp beside NAME.bmp (or beside NAME, whatever its extension).
std::wstring grey_path(const std::wstring &path)
{
    const std::size_t name = path.find_last_of(L"\\/") + 1;
    const std::size_t dot = path.find_last_of(L'.');
    const std::size_t end = dot != std::wstring::npos && dot > name ? dot : path.size();
    return path.substr(0, end) + L"-grey.bmp";
}

std::wstring file_name(const std::wstring &path)
{
    return path.substr(path.find_last_of(L"\\/") + 1);
}

bool same_path(const std::wstring &a, const std::wstring &b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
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

// Runs monovert.exe on one map, its messages to NUL; its exit status, or
// a negative number for a program that could not be started.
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
        return -1000;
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
    case 3: return L"ファイルが途中で終わっています（不完全なファイル）。";
    case 24: return L"24ビットのBMPファイルではありません。";
    case 42: return L"BMPファイルではありません。";
    case -1: return L"出力ファイルに書き込めませんでした。";
    case -1000: return L"monovert.exe を起動できませんでした（同じフォルダにありますか）。";
    default: return L"変換できませんでした。";
    }
}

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
        say(L"monovert-drop: EPMAのカラー元素マップ（24ビットBMP）をこのアイコンにドロップすると、");
        say(L"それぞれ「名前-grey.bmp」として同じフォルダに白黒で保存します。");
        wait_for_key();
        return 2;
    }
    std::vector<std::wstring> dropped;
    for (int i = 1; i < argc; ++i)
        dropped.push_back(sys::full_path(argv[i]));

    int converted = 0, failed = 0, skipped = 0;
    for (const std::wstring &map : dropped) {
        const std::wstring grey = grey_path(map);
        bool is_dropped = false;
        for (const std::wstring &other : dropped)
            is_dropped = is_dropped || same_path(grey, other);
        if (is_dropped) {
            ++skipped;
            say(L"[スキップ] " + file_name(map) + L": 出力ファイル " + file_name(grey) +
                L" もドロップされたファイルなので、上書きしません。");
            continue;
        }
        const long status = convert(program, map, grey);
        if (status == 0) {
            ++converted;
            say(L"[完了] " + file_name(map) + L" → " + file_name(grey));
        } else {
            ++failed;
            say(L"[失敗] " + file_name(map) + L": " + outcome(status) + L"（終了ステータス " +
                std::to_wstring(status) + L"）");
        }
    }
    say(L"変換 " + std::to_wstring(converted) + L"、失敗 " + std::to_wstring(failed) + L"、スキップ " +
        std::to_wstring(skipped));
    wait_for_key();
    return failed + skipped == 0 ? 0 : 1;
}
