// Paths on Windows: the forms in which the platform layer opens them.
#pragma once

#include <string>

namespace sys {

// The full path (GetFullPathNameW): relative to the current folder, with
// ".", ".." and "/" resolved.  The path as given if that fails.
std::wstring full_path(const wchar_t *path);

// The path in the \\?\ form, which the system opens at any length and takes
// as it stands: \\?\C:\... for a drive, \\?\UNC\server\share\... for a
// share; made from the full path, since that form resolves nothing.  A path
// already in the system's own form (\\?\, \\.\) is kept.
std::wstring long_path(const wchar_t *path);

// The path in the \\?\ form with its names as typed: "/" taken for "\",
// "." and ".." resolved, relative paths taken from the current folder, and
// every other name kept, where the full path would change it (Win32 strips a
// dot or a space at a name's end, so that "s1.\a.bmp", in a folder that WSL,
// a Samba share or a Mac made, would name "s1\a.bmp", another file).  For a
// path that names a file by its own spelling, as Explorer gives them.  A
// path already in the system's own form (\\?\) is kept; the other device
// forms of a drive's or a share's path (\\.\C:\..., //?/C:/...,
// \\.\UNC\server\share\...) are taken as that path; another device
// (\\.\pipe\...) is kept as the system resolves it.
std::wstring exact_long_path(const wchar_t *path);

// The path to open: as typed while its full path is shorter than MAX_PATH
// (260), else its long form, so that deep folders open even where the
// system's own long-path switch is off.
std::wstring openable_path(const wchar_t *path);

} // namespace sys
