// The grey maps' names for the page, from the rule every door uses
// (folder/names.h), called by the page's helper Worker (worker.js) on an
// instance of the program whose main never runs.
//
// Lists go in and come out as strings each ended by a NUL, in UTF-8 (paths
// with '/' between their parts, as a picked or dropped folder gives them);
// each answer stays in `answer` until the next call, its length in
// monovert_answer_size().
#include "folder/names.h"

#include <emscripten/emscripten.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace {

std::string answer;

std::vector<std::string> list_of(const char *bytes, std::size_t size)
{
    std::vector<std::string> list;
    std::size_t start = 0;
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] == '\0') {
            list.emplace_back(bytes + start, i - start);
            start = i + 1;
        }
    return list;
}

const char *answered(const std::vector<std::string> &list)
{
    answer.clear();
    for (const std::string &s : list) {
        answer += s;
        answer += '\0';
    }
    return answer.data();
}

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE std::size_t monovert_answer_size()
{
    return answer.size();
}

// The grey maps' paths of `maps`, in their order, none of them one of
// `taken` (as a Windows or Mac disk compares names), in the format named
// ("own", "png", "tiff", "bmp"; any other name: the map's own).
EMSCRIPTEN_KEEPALIVE const char *monovert_grey_paths(const char *maps, std::size_t maps_size, const char *taken,
                                                     std::size_t taken_size, const char *format)
{
    folder::grey_format chosen = folder::grey_format::own;
    if (!folder::format_named(format, chosen))
        chosen = folder::grey_format::own;
    return answered(folder::grey_paths(list_of(maps, maps_size), chosen, list_of(taken, taken_size)));
}

// Of the files of a folder walked (their paths), which are maps to convert,
// as the folder job takes them: a map's name, and not a grey map an earlier
// run wrote beside its map.  One byte each, 1 for a map.
EMSCRIPTEN_KEEPALIVE const char *monovert_folder_maps(const char *paths, std::size_t size)
{
    const std::vector<std::string> all = list_of(paths, size);
    // The names of each folder, to tell the grey maps beside their maps.
    std::map<std::string, std::vector<std::size_t>> folders;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::size_t slash = all[i].rfind('/');
        folders[slash == std::string::npos ? std::string() : all[i].substr(0, slash)].push_back(i);
    }
    answer.assign(all.size(), '\0');
    for (const auto &f : folders) {
        std::vector<std::string> names;
        for (const std::size_t i : f.second)
            names.push_back(all[i].substr(all[i].rfind('/') + 1));
        const std::vector<bool> earlier = folder::earlier_grey_maps(names);
        for (std::size_t k = 0; k < names.size(); ++k)
            answer[f.second[k]] = folder::is_map_name(names[k]) && !earlier[k] ? '\1' : '\0';
    }
    return answer.data();
}

// Each path's key, under which a Windows or Mac disk takes two paths for one.
EMSCRIPTEN_KEEPALIVE const char *monovert_clash_keys(const char *paths, std::size_t size)
{
    std::vector<std::string> keys;
    for (const std::string &p : list_of(paths, size))
        keys.push_back(folder::clash_key(p));
    return answered(keys);
}

} // extern "C"
