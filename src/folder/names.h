// The names of grey maps, one rule for every door: the program's folder
// job, the drop target, the Python module and the web page all name a
// sample's maps through these functions.
//
// Paths here are relative to the folder walked, in UTF-8, with '/' between
// their parts ("s1/Fe.bmp").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace folder {

// The format the grey maps are written in: each map's own (by its name:
// .png a PNG, .tif or .tiff a TIFF, any other a BMP), or one for all.
enum class grey_format { own, bmp, png, tiff };

// Whether a file of this name is a map: .bmp, .png, .tif or .tiff in any
// case, not hidden (a name that starts with a dot).
bool is_map_name(std::string_view name);

// The grey maps' relative paths, one for each of `maps` (relative paths of
// maps, in any order), in the same order: "s1/Fe.bmp" gives "s1/Fe-grey.bmp".
// See names.cpp for the rule.  `taken` are relative paths that no grey map
// may be given (the maps themselves where grey maps go beside them, and
// names given earlier in a session).
std::vector<std::string> grey_paths(const std::vector<std::string> &maps, grey_format format,
                                    const std::vector<std::string> &taken = {});

} // namespace folder
