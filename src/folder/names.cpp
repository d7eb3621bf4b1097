// The grey maps' names (the rule is in names.h).
#include "folder/names.h"

#include "folder/fold.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

namespace folder {

namespace {

std::string lower_ascii(std::string_view s)
{
    std::string l(s);
    for (char &c : l)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return l;
}

// The extension after the last dot, in lower case; "" for none.
std::string extension_of(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : lower_ascii(name.substr(dot + 1));
}

std::string_view stem_of(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

bool windows_forbids(unsigned char c)
{
    return c < 0x20 || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
           c == '|' || c == '/';
}

// Whether `part` (a name up to its first dot, trailing spaces gone) is one
// of the names that Windows keeps for its devices in every folder.
bool is_device_name(std::string_view part)
{
    while (!part.empty() && part.back() == ' ')
        part.remove_suffix(1);
    const std::string l = lower_ascii(part);
    if (l == "con" || l == "prn" || l == "aux" || l == "nul" || l == "conin$" || l == "conout$")
        return true;
    if (l.size() == 4 && (l.compare(0, 3, "com") == 0 || l.compare(0, 3, "lpt") == 0) && l[3] >= '0' && l[3] <= '9')
        return true;
    // COM¹, COM², COM³ and LPT¹..³ (superscript digits, in UTF-8).
    return l.size() == 5 && (l.compare(0, 3, "com") == 0 || l.compare(0, 3, "lpt") == 0) &&
           ((l[3] == '\xc2' && (l[4] == '\xb9' || l[4] == '\xb2' || l[4] == '\xb3')));
}

// A map's stem as a grey map's name may hold it on every disk.
std::string safe_stem(std::string_view stem)
{
    std::string s;
    for (const char c : stem)
        s += windows_forbids(static_cast<unsigned char>(c)) ? '_' : c;
    // Only a stem with a dot: "-grey" follows any other ("NUL-grey.bmp").
    const std::size_t dot = s.find('.');
    if (dot != std::string::npos && is_device_name(std::string_view(s).substr(0, dot)))
        s.insert(dot, "_");
    return s;
}

// `s` cut to at most `n` bytes without cutting a UTF-8 character in two.
std::string cut_to(const std::string &s, std::size_t n)
{
    if (s.size() <= n)
        return s;
    std::size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;
    return s.substr(0, end);
}

// The k-th name (k from 1) of a grey map whose safe stem is `stem`.
std::string numbered(const std::string &stem, std::size_t k, const char *ext)
{
    std::string end = "-grey";
    if (k > 1)
        end += "-" + std::to_string(k);
    end += ".";
    end += ext;
    return cut_to(stem, max_name > end.size() ? max_name - end.size() : 0) + end;
}

// One part of a path as a Windows or Mac disk keys it: case and
// normalisation folded, the dots and spaces that Windows drops from a
// name's end dropped, the characters it forbids as '_'.
std::string part_key(std::string_view part)
{
    std::string key = fold_name(part);
    while (!key.empty() && (key.back() == '.' || key.back() == ' '))
        key.pop_back();
    for (char &c : key)
        if (windows_forbids(static_cast<unsigned char>(c)))
            c = '_';
    return key;
}

} // namespace

bool format_named(std::string_view name, grey_format &format)
{
    const std::string l = lower_ascii(name);
    if (l == "png")
        format = grey_format::png;
    else if (l == "tiff" || l == "tif")
        format = grey_format::tiff;
    else if (l == "bmp")
        format = grey_format::bmp;
    else if (l == "own")
        format = grey_format::own;
    else
        return false;
    return true;
}

bool is_map_name(std::string_view name)
{
    if (name.empty() || name[0] == '.')
        return false;
    const std::string ext = extension_of(name);
    return stem_of(name).size() > 0 && (ext == "bmp" || ext == "png" || ext == "tif" || ext == "tiff");
}

const char *grey_extension(std::string_view map_name, grey_format format)
{
    switch (format) {
    case grey_format::bmp: return "bmp";
    case grey_format::png: return "png";
    case grey_format::tiff: return "tif";
    case grey_format::own: break;
    }
    const std::string ext = extension_of(map_name);
    return ext == "png" ? "png" : ext == "tif" || ext == "tiff" ? "tif" : "bmp";
}

std::string clash_key(std::string_view path)
{
    std::string key;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        key += part_key(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            return key;
        key += '/';
        start = slash + 1;
    }
}

std::vector<std::string> grey_paths(const std::vector<std::string> &maps, grey_format format,
                                    const std::vector<std::string> &taken)
{
    std::set<std::string> keys;
    for (const std::string &t : taken)
        keys.insert(clash_key(t));
    std::vector<std::size_t> order(maps.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return maps[a] < maps[b]; });
    std::vector<std::string> greys(maps.size());
    // The number each grey name was last given, by the key of its first
    // name: the next map of that name tries on from there (numbers below
    // were taken then, and taken names stay taken), not from 1 again.
    std::map<std::string, std::size_t> last_number;
    for (const std::size_t i : order) {
        const std::string &map = maps[i];
        const std::size_t slash = map.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : map.substr(0, slash + 1);
        const std::string name = map.substr(dir.size());
        const std::string stem = safe_stem(stem_of(name));
        const char *ext = grey_extension(name, format);
        std::size_t &last = last_number[clash_key(dir + numbered(stem, 1, ext))];
        for (std::size_t k = last + 1;; ++k) {
            const std::string grey = dir + numbered(stem, k, ext);
            if (keys.insert(clash_key(grey)).second) {
                greys[i] = grey;
                last = k;
                break;
            }
        }
    }
    return greys;
}

namespace {

// A name as a grey map's: the base before "-grey", the number (1 where
// none) and the extension; false for a name that is no grey map's.
bool parse_grey_name(const std::string &n, std::string &base, std::size_t &k, std::string &ext)
{
    ext = extension_of(n);
    if (!is_map_name(n) || (ext != "bmp" && ext != "png" && ext != "tif"))
        return false;
    base = std::string(stem_of(n));
    k = 1;
    std::size_t digits = 0;
    while (digits < base.size() && base[base.size() - 1 - digits] >= '0' && base[base.size() - 1 - digits] <= '9')
        ++digits;
    // A number as the rule writes one: from 2, without a leading 0.
    if (digits > 0 && digits < 10 && digits < base.size() && base[base.size() - 1 - digits] == '-' &&
        base[base.size() - digits] != '0') {
        k = std::stoul(base.substr(base.size() - digits));
        if (k < 2)
            return false;
        base.resize(base.size() - 1 - digits);
    }
    const std::string grey_end = "-grey";
    if (base.size() <= grey_end.size() || lower_ascii(base.substr(base.size() - grey_end.size())) != grey_end)
        return false;
    base.resize(base.size() - grey_end.size());
    return true;
}

} // namespace

std::vector<bool> earlier_grey_maps(const std::vector<std::string> &names)
{
    // A name is a grey map when it is the name the rule gives, with its
    // number and extension, to a map beside it: a map, not another grey
    // map (Fe-grey-grey.bmp beside Fe.bmp and Fe-grey.bmp is a map of its
    // own, which an earlier run found with no Fe beside it).  Decided from
    // the shortest stems up, since a grey map's base is shorter than its
    // stem; a stem cut to fit is checked against the longer stems of the
    // maps already decided.
    std::set<std::string> map_stems;     // the keys of the safe stems of the maps decided
    std::vector<std::string> long_stems; // those of them whose grey names are cut
    const auto is_a_map = [&](const std::string &n) {
        const std::string stem = safe_stem(stem_of(n));
        map_stems.insert(part_key(stem));
        if (stem.size() + 16 > max_name)
            long_stems.push_back(stem);
    };
    // Names that are no grey map's are maps; then the others, shortest
    // stem first.
    std::vector<std::size_t> order;
    std::string base, ext;
    std::size_t k = 0;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (parse_grey_name(names[i], base, k, ext))
            order.push_back(i);
        else if (is_map_name(names[i]))
            is_a_map(names[i]);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return stem_of(names[a]).size() < stem_of(names[b]).size(); });
    std::vector<bool> grey(names.size(), false);
    for (const std::size_t i : order) {
        const std::string &n = names[i];
        parse_grey_name(n, base, k, ext);
        const std::string key = part_key(n);
        bool is_grey = map_stems.count(part_key(base)) != 0 && part_key(numbered(base, k, ext.c_str())) == key;
        for (std::size_t s = 0; s < long_stems.size() && !is_grey; ++s)
            is_grey = part_key(numbered(long_stems[s], k, ext.c_str())) == key;
        grey[i] = is_grey;
        if (!is_grey)
            is_a_map(n);
    }
    return grey;
}

} // namespace folder
