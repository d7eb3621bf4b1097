// Long paths on Windows: the \\?\ form, made from the full path.
#include "platform/windows_paths.h"

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

struct path_case {
    const wchar_t *typed, *long_form;
};

TEST(WindowsPaths, LongFormOfEveryKindOfPath)
{
    // Relative paths are taken from C:\windows.
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\windows"));
    const path_case cases[] = {
        {LR"(C:\maps\Fe.bmp)", LR"(\\?\C:\maps\Fe.bmp)"},
        {LR"(C:\maps\.\2026\..\Fe.bmp)", LR"(\\?\C:\maps\Fe.bmp)"},
        {LR"(C:/maps/2026/Fe.bmp)", LR"(\\?\C:\maps\2026\Fe.bmp)"},
        {LR"(maps\Fe.bmp)", LR"(\\?\C:\windows\maps\Fe.bmp)"},
        {LR"(..\Fe.bmp)", LR"(\\?\C:\Fe.bmp)"},
        {LR"(\\server\share\maps\Fe.bmp)", LR"(\\?\UNC\server\share\maps\Fe.bmp)"},
        {LR"(//server/share/maps/../Fe.bmp)", LR"(\\?\UNC\server\share\Fe.bmp)"},
        {LR"(\\?\C:\maps\Fe.bmp)", LR"(\\?\C:\maps\Fe.bmp)"},
        {LR"(\\?\UNC\server\share\Fe.bmp)", LR"(\\?\UNC\server\share\Fe.bmp)"},
    };
    for (const path_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.typed)));
        EXPECT_EQ(sys::long_path(c.typed), c.long_form);
    }
}

// A name may end in a dot or a space (WSL, Samba shares and Macs make such
// folders): the exact long form keeps it, where the full path strips it and
// names another file ("s1.\a.bmp" would be "s1\a.bmp").
TEST(WindowsPaths, ExactLongFormKeepsEveryNameAsTyped)
{
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\windows"));
    const path_case cases[] = {
        {LR"(C:\maps\s1.\a.bmp)", LR"(\\?\C:\maps\s1.\a.bmp)"},
        {LR"(C:\maps\s2 \b.bmp)", LR"(\\?\C:\maps\s2 \b.bmp)"},
        {LR"(C:\maps\s1..\a.bmp. )", LR"(\\?\C:\maps\s1..\a.bmp. )"},
        {LR"(C:\maps\...\a.bmp)", LR"(\\?\C:\maps\...\a.bmp)"},
        {LR"(C:\maps\s1.\)", LR"(\\?\C:\maps\s1.)"},
        {LR"(C:\maps\.\2026\..\s1.\a.bmp)", LR"(\\?\C:\maps\s1.\a.bmp)"},
        {LR"(C:\..\maps\a.bmp)", LR"(\\?\C:\maps\a.bmp)"},
        {LR"(C:/maps//s1./a.bmp)", LR"(\\?\C:\maps\s1.\a.bmp)"},
        {LR"(C:\)", LR"(\\?\C:\)"},
        {LR"(s1.\a.bmp)", LR"(\\?\C:\windows\s1.\a.bmp)"},
        {LR"(..\s1 \a.bmp)", LR"(\\?\C:\s1 \a.bmp)"},
        {LR"(\s1.\a.bmp)", LR"(\\?\C:\s1.\a.bmp)"},
        {LR"(C:s1.\a.bmp)", LR"(\\?\C:\windows\s1.\a.bmp)"},
        {LR"(\\server\share\s1.\a.bmp)", LR"(\\?\UNC\server\share\s1.\a.bmp)"},
        {LR"(//server/share/maps/../s1./a.bmp)", LR"(\\?\UNC\server\share\s1.\a.bmp)"},
        {LR"(\\server\share)", LR"(\\?\UNC\server\share\)"},
        {LR"(\\server\share\..\a.bmp)", LR"(\\?\UNC\server\share\a.bmp)"},
        {LR"(\\?\C:\maps\s1.\a.bmp)", LR"(\\?\C:\maps\s1.\a.bmp)"},
        {LR"(\\?\UNC\server\share\s1.\a.bmp)", LR"(\\?\UNC\server\share\s1.\a.bmp)"},
        {LR"(\\?\C:/maps/s1./a.bmp)", LR"(\\?\C:/maps/s1./a.bmp)"},
        // The other device forms, which Win32 resolves as it does any path.
        {LR"(\\.\C:\maps\s1.\a.bmp)", LR"(\\?\C:\maps\s1.\a.bmp)"},
        {LR"(//?/C:/maps/s1./a.bmp)", LR"(\\?\C:\maps\s1.\a.bmp)"},
        {LR"(//./c:/maps/s2 /b.bmp)", LR"(\\?\c:\maps\s2 \b.bmp)"},
        {LR"(\\?/C:\maps\s1.\a.bmp)", LR"(\\?\C:\maps\s1.\a.bmp)"},
        {LR"(\\.\C:\maps\.\2026\..\s1.\a.bmp)", LR"(\\?\C:\maps\s1.\a.bmp)"},
        {LR"(\\.\C:\)", LR"(\\?\C:\)"},
        {LR"(\\.\UNC\server\share\s1.\a.bmp)", LR"(\\?\UNC\server\share\s1.\a.bmp)"},
        {LR"(//?/unc/server/share/s1./a.bmp)", LR"(\\?\UNC\server\share\s1.\a.bmp)"},
        // Devices that are no folder's path: as the system has them.
        {LR"(\\.\C:)", LR"(\\.\C:)"},
        {LR"(\\.\pipe\maps)", LR"(\\.\pipe\maps)"},
        {LR"(//./pipe/maps)", LR"(\\.\pipe\maps)"},
        {LR"(\\.\UNC\server)", LR"(\\.\UNC\server)"},
    };
    for (const path_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.typed)));
        EXPECT_EQ(sys::exact_long_path(c.typed), c.long_form);
    }
}

TEST(WindowsPaths, OnlyPathsPastTheLimitAreOpenedInTheLongForm)
{
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\windows"));
    // 3 + 255 + 1 = 259 characters fit in MAX_PATH with the final null; 260 do not.
    const std::wstring fits = L"C:\\" + std::wstring(255, L'a') + L"b";
    EXPECT_EQ(sys::openable_path(fits.c_str()), fits);
    const std::wstring too_long = fits + L"c";
    EXPECT_EQ(sys::openable_path(too_long.c_str()), L"\\\\?\\" + too_long);
    // The full path counts: a short relative name in C:\windows (10 characters).
    const std::wstring relative(250, L'r');
    EXPECT_EQ(sys::openable_path(relative.c_str()), L"\\\\?\\C:\\windows\\" + relative);
    EXPECT_EQ(sys::openable_path(L"Fe.bmp"), L"Fe.bmp");
}

} // namespace
