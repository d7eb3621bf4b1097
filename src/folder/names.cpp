// A first form of the naming rule (replaced by the full rule).
#include "folder/names.h"

#include "folder/fold.h"

namespace folder {

bool is_map_name(std::string_view name)
{
    if (name.empty() || name[0] == '.')
        return false;
    const std::string key = fold_name(name);
    for (const char *end : {".bmp", ".png", ".tif", ".tiff"}) {
        const std::string_view e(end);
        if (key.size() > e.size() && key.compare(key.size() - e.size(), e.size(), e) == 0)
            return true;
    }
    return false;
}

std::vector<std::string> grey_paths(const std::vector<std::string> &maps, grey_format, const std::vector<std::string> &)
{
    std::vector<std::string> greys;
    for (const std::string &m : maps) {
        const std::size_t dot = m.rfind('.');
        greys.push_back(m.substr(0, dot) + "-grey" + m.substr(dot));
    }
    return greys;
}

} // namespace folder
