// The names of grey maps, one rule for every door: the program's folder
// job, the drop target, the Python module and the web page all name a
// sample's maps through these functions.
//
// Paths here are relative to the folder walked, in UTF-8 (on Linux, the
// bytes of the names as they are), with '/' between their parts:
// "s1/Fe.bmp".
//
// The rule:
// - A map is a file named .bmp, .png, .tif or .tiff, in any case, whose name
//   does not start with a dot (hidden files, the temporary files of a run).
// - Its grey map is STEM-grey.EXT beside it in the grey tree: EXT the grey
//   format's (.bmp, .png, .tif; by default the map's own format, .tif for
//   .tiff), STEM the map's name without its extension, where each character
//   that Windows does not allow in a name (\ : * ? " < > | and the control
//   characters) is written as '_', and a stem whose first part (up to a dot)
//   is a device name of Windows (CON, NUL, COM1, ...) gets '_' after that
//   part.
// - Two grey maps that one Windows or Mac disk would take for one file (names
//   that differ in case or Unicode normalisation alone, Fe.tif beside
//   Fe.tiff, folders whose names Windows changes by a trailing dot or space,
//   a character that became '_') are told apart by a number: the first keeps
//   STEM-grey.EXT, the next STEM-grey-2.EXT, then -3 and on, without limit.
//   "First" is in the byte order of the maps' paths.  A name that is taken
//   (a map of the tree, where grey maps go beside their maps) is skipped
//   the same way.
// - A name longer than 255 bytes (the most a file name may have on the
//   common disks) is cut by whole characters, at the end of its stem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace folder {

// The format the grey maps are written in: each map's own (by its name:
// .png a PNG, .tif or .tiff a TIFF, any other a BMP), or one for all.
enum class grey_format { own, bmp, png, tiff };

// The format named by an option's value: "png", "tiff" (or "tif"), "bmp",
// "own"; false for any other.
bool format_named(std::string_view name, grey_format &format);

// The longest name, in bytes, that a grey map is given.
constexpr std::size_t max_name = 255;

// Whether a file of this name is a map: .bmp, .png, .tif or .tiff in any
// case, not hidden (a name that starts with a dot).
bool is_map_name(std::string_view name);

// The extension, without its dot, that a map's grey map is written with in
// `format`: "bmp", "png" or "tif".
const char *grey_extension(std::string_view map_name, grey_format format);

// The grey maps' relative paths, one for each of `maps` (relative paths of
// maps, in any order), in the same order: "s1/Fe.bmp" gives "s1/Fe-grey.bmp".
// `taken` are relative paths that no grey map may be given (the maps
// themselves where grey maps go beside them, and names given earlier in a
// session).
std::vector<std::string> grey_paths(const std::vector<std::string> &maps, grey_format format,
                                    const std::vector<std::string> &taken = {});

// Of the map names of one folder, which are grey maps that an earlier run
// gave a map beside them (Fe-grey.bmp or Fe-grey-2.png beside Fe.bmp):
// those are no maps to convert.
std::vector<bool> earlier_grey_maps(const std::vector<std::string> &names);

// The key under which one Windows or Mac disk takes two relative paths for
// one file.
std::string clash_key(std::string_view path);

} // namespace folder
