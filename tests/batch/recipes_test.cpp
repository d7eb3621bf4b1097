// The recipes for a folder of maps, run exactly as users get them (read
// here, so that the two cannot drift apart): the README's sh recipe on
// Linux, the Windows zip's grey.bat under Wine's cmd.  A tree as labs keep
// it: a folder per sample, each with its own Fe.bmp, maps in PNG and TIFF
// beside them (each into a grey map of its own format), names that shells
// and cmd.exe take for syntax, a map reached by a link, maps whose names say
// another format than they hold, a folder named as a map, a file named .bmp
// and one named .png that are no maps, and a map whose grey map cannot be
// written.
#include "batch_util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace batch;

// The first block fenced as `language` after `marker` in the README.
std::string readme_block(const std::string &marker, const std::string &language)
{
    const std::string readme = read_file(readme_path);
    const std::size_t at = readme.find(marker);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no line " << marker << " in the README";
        return "";
    }
    const std::string fence = "\n```" + language + "\n";
    const std::size_t start = readme.find(fence, at);
    const std::size_t end = start == std::string::npos ? start : readme.find("\n```", start + fence.size() - 1);
    if (end == std::string::npos) {
        ADD_FAILURE() << "no " << language << " block after " << marker << " in the README";
        return "";
    }
    return readme.substr(start + fence.size(), end + 1 - start - fence.size());
}

const map_pair A = one_row_map(2, 0, 'a'), B = one_row_map(3, 2, 'b'), C = one_row_map(1, 5, 'c'),
               D = one_row_map(4, 6, 'd'), E = one_row_map(5, 1, 'e'), F = one_row_map(3, 4, 'f'),
               G = one_row_map(6, 3, 'g'), H = one_row_map(2, 8, 'h');
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');

struct tree_case {
    const char *name;
    bool failures;   // with a file that is no map and a grey map that cannot be written
    int sh_status;   // what the sh recipe ends with
    int cmd_status;  // and the cmd.exe recipe
};

const tree_case trees[] = {
    {"every map converts", false, 0, 0},
    {"a file that is no map, a grey map that cannot be written", true, 123, 1},
};

// The maps (and what their grey maps must hold) of the tree, each in the
// format its name says.
const std::map<std::string, const map_pair *> maps = {
    {"s1/Fe.bmp", &A},
    {"s1/Fe.png", &F}, // beside Fe.bmp: a grey map of its own, Fe-grey.png
    {"s2/Fe.bmp", &B},
    {"s2/Fe.tif", &G},
    {"s2/s2/Fe.bmp", &C}, // a folder named as its parent
    {u8"鉄 & co!/Ti^2 100%.bmp", &D},
    {u8"鉄 & co!/Ti^2 100%!.png", &E},
    {"New folder (2)/Fe (1).bmp", &E}, // parentheses inside cmd.exe's blocks
    {"New folder (2)/Fe (1).tiff", &H},
    {"Top.bmp", &D}, // beside the sample folders
    {"s3/Full.bmp", &E},
    {"s4/Cr.BMP", &B},  // the extension in capitals, as some instruments write it
    {"s4/Cr.TIFF", &F}, // into Cr-grey.tif
    {"s4/Mn.Png", &C},
    {"s5.png/a.b.tif", &A}, // a folder named as a map, a name with two dots
};

// Maps whose names say another format than they hold: read by their
// contents, written in the format of their names.
struct odd_map {
    const char *name;
    const map_pair *pair;
    const char *holds; // the format, as an extension
};
const odd_map odd_maps[] = {
    {"s6/bmp.png", &A, ".bmp"},
    {"s6/tiff.bmp", &B, ".tif"},
    {"s6/png.tif", &C, ".png"},
};

// The name of a map's grey map, as the recipes give it first.
std::string grey_name(const std::string &map)
{
    const std::string ext = extension_of(map);
    return map.substr(0, map.size() - ext.size()) + "-grey" + (ext == ".tiff" ? ".tif" : ext);
}

class Recipes : public BatchTest {
protected:
    void make_tree(const tree_case &c)
    {
        for (const auto &[name, pair] : maps)
            write_file(dir / "maps" / fs::u8path(name), map_named(name, *pair));
        for (const odd_map &m : odd_maps)
            write_file(dir / "maps" / m.name, map_named(m.holds, *m.pair));
        write_file(dir / "maps/s1/Fe.txt", "not named as a map");
        fs::create_symlink("Fe.bmp", dir / "maps/s1/Link.bmp"); // a map by a link
        if (c.failures) {
            write_file(dir / "maps/s1/notes.bmp", "not a map");
            write_file(dir / "maps/s1/notes.png", png); // a PNG's signature, then no PNG
            // A disk that is always full: every write fails.
            fs::create_directories(dir / "grey/s3");
            fs::create_symlink("/dev/full", dir / "grey/s3/Full-grey.bmp");
        }
    }

    // Every map's grey map in its sample's folder below grey/, nothing else
    // there but what the failed ones left; the maps untouched.
    void expect_grey_tree(const tree_case &c)
    {
        std::vector<std::string> want = {"s1/", "s2/", "s2/s2/", u8"鉄 & co!/", "New folder (2)/", "s3/",
                                         "s4/", "s5.png/", "s6/"};
        for (const auto &[name, pair] : maps) {
            const std::string grey = grey_name(name);
            want.push_back(grey);
            if (c.failures && name == "s3/Full.bmp")
                continue;
            EXPECT_TRUE(is_grey_map_of(dir / "grey" / fs::u8path(grey), *pair)) << grey;
        }
        for (const odd_map &m : odd_maps) {
            want.push_back(grey_name(m.name));
            EXPECT_TRUE(is_grey_map_of(dir / "grey" / grey_name(m.name), *m.pair, std::string(m.holds) == ".bmp"))
                << m.name;
        }
        want.push_back("s1/Link-grey.bmp");
        EXPECT_EQ(read_file(dir / "grey/s1/Link-grey.bmp"), A.grey);
        if (c.failures)
            want.insert(want.end(), {"s1/notes-grey.bmp", "s1/notes-grey.png"});
        std::sort(want.begin(), want.end());
        EXPECT_EQ(tree(dir / "grey"), want);
        for (const auto &[name, pair] : maps)
            EXPECT_EQ(read_file(dir / "maps" / fs::u8path(name)), map_named(name, *pair)) << name;
    }
};

// Maps, each a different one, whose grey maps would be one file with case
// ignored: in one folder with the stem or the extension in another case, and
// in folders whose names differ in case alone (one folder where `grey` is on
// a Windows share, and for the Windows program under Wine).
// Fe.tif and Fe.tiff would both have Fe-grey.tif; Fe.png has a grey map of
// its own format beside Fe.bmp's.
const std::map<std::string, const map_pair *> case_maps = {
    {"s1/Fe.bmp", &A},  {"s1/fe.bmp", &B},  {"s1/Fe.BMP", &C},   {"s1/Fe.Bmp", &D}, {"S1/Fe.bmp", &E},
    {"s1/Fe.tif", &F},  {"s1/Fe.tiff", &G}, {"s1/FE.TIFF", &H},  {"s1/Fe.png", &A},
};

// Each map of `tree_maps` has its grey map in a file of its own below `grey`, in
// its folder (its name's case aside) under one of the names the recipes
// give, NAME-grey.EXT or NAME-grey (k).EXT, EXT the map's format (.tif for
// .tiff), and no two of these names are one with case ignored.  Nothing
// else is there.
void expect_a_grey_map_each(const std::map<std::string, const map_pair *> &tree_maps, const fs::path &grey)
{
    const auto folded = [](std::string name) {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        return name;
    };
    std::set<std::string> names;
    std::map<std::string, std::string> grey_of; // map -> its grey map
    for (const std::string &entry : tree(grey)) {
        if (entry.back() == '/')
            continue;
        EXPECT_TRUE(names.insert(folded(entry)).second) << entry << ": a name that another grey map has";
        const std::string ext = extension_of(entry);
        const auto map = std::find_if(tree_maps.begin(), tree_maps.end(), [&](const auto &m) {
            return extension_of(grey_name(m.first)) == ext && is_grey_map_of(grey / fs::u8path(entry), *m.second);
        });
        if (map == tree_maps.end()) {
            ADD_FAILURE() << entry << " is no map's grey map";
            continue;
        }
        EXPECT_TRUE(grey_of.emplace(map->first, entry).second) << map->first << ": two grey maps";
        const std::size_t slash = map->first.rfind('/') + 1;
        const std::string folder = map->first.substr(0, slash), name = map->first.substr(slash);
        EXPECT_EQ(folded(entry.substr(0, entry.rfind('/') + 1)), folded(folder)) << entry;
        const std::string got = entry.substr(entry.rfind('/') + 1);
        const std::string stem = name.substr(0, name.size() - extension_of(name).size());
        bool named = got == stem + "-grey" + ext;
        for (int k = 2; k < 10; ++k)
            named = named || got == stem + "-grey (" + std::to_string(k) + ")" + ext;
        EXPECT_TRUE(named) << entry << " for " << map->first;
    }
    EXPECT_EQ(grey_of.size(), tree_maps.size());
}

// PATH=..., the program's folder first, as the sh recipe finds monovert.
std::string program_on_path()
{
    return "PATH=" + fs::path(program).parent_path().string() + ":" + std::getenv("PATH");
}

TEST_F(Recipes, ShKeepsTheFoldersAndConvertsEveryMap)
{
    if (windows)
        GTEST_SKIP() << "the sh recipe runs the Linux program";
    if (!codecs)
        GTEST_SKIP() << "monovert was built without PNG and TIFF maps (no libpng or libtiff)";
    const std::string recipe = readme_block("## Converting a whole folder", "sh");
    ASSERT_NE(recipe, "");
    const std::string path = program_on_path();
    for (const tree_case &c : trees) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "maps");
        fs::remove_all(dir / "grey");
        make_tree(c);
        const run_result r = run_in(dir, {"sh", "-c", recipe}, {path});
        EXPECT_EQ(r.status, c.sh_status) << r.err;
        expect_grey_tree(c);
    }
}

TEST_F(Recipes, ShGivesEveryMapAGreyMapOfItsOwn)
{
    if (windows)
        GTEST_SKIP() << "the sh recipe runs the Linux program";
    if (!codecs)
        GTEST_SKIP() << "monovert was built without PNG and TIFF maps (no libpng or libtiff)";
    const std::string recipe = readme_block("## Converting a whole folder", "sh");
    ASSERT_NE(recipe, "");
    for (const auto &[name, pair] : case_maps)
        write_file(dir / "maps" / name, map_named(name, *pair));
    // Named as maps, but no files: named pipes that nobody writes to (read,
    // they would be waited on for ever), a link to one, a link to a folder.
    ASSERT_EQ(mkfifo((dir / "maps/s1/pipe.bmp").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "maps/s1/pipe.tif").c_str(), 0600), 0);
    fs::create_symlink("pipe.bmp", dir / "maps/s1/to-pipe.bmp");
    fs::create_directory_symlink(".", dir / "maps/s1/folder.bmp");
    // `timeout` ends a recipe that waits for ever (status 124).
    const run_result r = run_in(dir, {"timeout", "60", "sh", "-c", recipe}, {program_on_path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Taken in reverse byte order of their paths, lower case first, as the
    // README says: the first keeps its name, the others get a number.
    std::vector<std::string> want = {"s1/",
                                     "s1/fe-grey.bmp",
                                     "s1/Fe-grey (2).bmp",
                                     "s1/Fe-grey (3).bmp",
                                     "s1/Fe-grey (4).bmp",
                                     "s1/Fe-grey.tif",     // Fe.tiff
                                     "s1/Fe-grey (2).tif", // Fe.tif
                                     "s1/FE-grey (3).tif", // FE.TIFF
                                     "s1/Fe-grey.png",
                                     "S1/",
                                     "S1/Fe-grey (5).bmp"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tree(dir / "grey"), want);
    EXPECT_TRUE(is_grey_map_of(dir / "grey/s1/Fe-grey.tif", G));
    EXPECT_TRUE(is_grey_map_of(dir / "grey/s1/Fe-grey (2).tif", F));
    expect_a_grey_map_each(case_maps, dir / "grey");
    for (const auto &[name, pair] : case_maps)
        EXPECT_EQ(read_file(dir / "maps" / name), map_named(name, *pair)) << name;
}

TEST_F(Recipes, ShNamesEveryFailedMapAsItIs)
{
    // A failed map is named on standard error byte for byte, with its
    // status: names holding what echo or printf would take for escapes or
    // conversions (dash's echo ended the line at "\c").
    if (windows)
        GTEST_SKIP() << "the sh recipe runs the Linux program";
    const std::string recipe = readme_block("## Converting a whole folder", "sh");
    ASSERT_NE(recipe, "");
    write_file(dir / "maps/s1/Fe.bmp", A.map);
    const std::vector<std::string> failing = {"a\\c.bmp", "s1/b\\n%s.bmp", "s1/-n \\\\ %d.bmp"};
    for (const std::string &name : failing)
        write_file(dir / "maps" / name, "not a map"); // no BMP: status 42
    const run_result r = run_in(dir, {"sh", "-c", recipe}, {program_on_path()});
    EXPECT_EQ(r.status, 123);
    std::vector<std::string> lines, want;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);)
        lines.push_back(line);
    for (const std::string &name : failing)
        want.push_back("maps/" + name + ": status 42");
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
    EXPECT_EQ(read_file(dir / "grey/s1/Fe-grey.bmp"), A.grey);
}

TEST_F(Recipes, ManualShowsTheReadmesShRecipe)
{
    // The manual's example, its escapes (\e, \-, \(aq) read back, is the
    // recipe the tests run.
    const std::string recipe = readme_block("## Converting a whole folder", "sh");
    ASSERT_NE(recipe, "");
    const std::string manual = read_file(fs::path(readme_path).parent_path() / "doc/monovert.1");
    const std::size_t start = manual.find(".EX\nmkdir"), end = manual.find("\n.EE", start);
    ASSERT_NE(end, std::string::npos) << "no example of the recipe in the manual";
    std::string shown;
    for (std::size_t i = start + 4; i <= end; ++i) {
        if (manual.compare(i, 2, "\\e") == 0 || manual.compare(i, 2, "\\-") == 0)
            shown += manual[++i] == 'e' ? '\\' : '-';
        else if (manual.compare(i, 4, "\\(aq") == 0) {
            shown += '\'';
            i += 3;
        } else
            shown += manual[i];
    }
    EXPECT_EQ(shown, recipe);
}

// Trees at the edges: `maps` a link to the sample folders, no map at all, no
// `maps` at all or a folder in it that cannot be read (find fails, and the
// status must say so, though every map it found converts).
struct edge_case {
    const char *name;
    std::map<std::string, const map_pair *> maps; // below the folder that `maps` names
    bool maps_is_link;                             // maps -> real
    bool no_maps;                                  // no maps folder at all
    const char *unreadable;                        // a folder, with a map in it, that cannot be read
    int sh_status;
    std::vector<std::string> grey_tree;
};

const edge_case edges[] = {
    {"maps a link to the sample folders", {{"s1/Fe.bmp", &A}, {"s2/Fe.bmp", &B}}, true, false, nullptr, 0,
     {"s1/", "s1/Fe-grey.bmp", "s2/", "s2/Fe-grey.bmp"}},
    {"no map in the tree", {}, false, false, nullptr, 0, {}},
    {"no maps folder", {}, false, true, nullptr, 123, {}},
    {"a folder that cannot be read", {{"s1/Fe.bmp", &A}}, false, false, "s2", 123, {"s1/", "s1/Fe-grey.bmp"}},
};

TEST_F(Recipes, ShAtTheEdges)
{
    if (windows)
        GTEST_SKIP() << "the sh recipe runs the Linux program";
    const std::string recipe = readme_block("## Converting a whole folder", "sh");
    ASSERT_NE(recipe, "");
    const std::string path = program_on_path();
    for (const edge_case &c : edges) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "maps");
        fs::remove_all(dir / "real");
        fs::remove_all(dir / "grey");
        const fs::path top = dir / (c.maps_is_link ? "real" : "maps");
        if (!c.no_maps) {
            write_file(top / "s1/Fe.txt", "not named as a map");
            for (const auto &[name, pair] : c.maps)
                write_file(top / fs::u8path(name), pair->map);
        }
        if (c.maps_is_link)
            fs::create_directory_symlink("real", dir / "maps");
        std::vector<std::string> argv{"sh", "-c", recipe};
        std::string search = path;
        if (c.unreadable) {
            write_file(top / c.unreadable / "Fe.bmp", B.map);
            fs::permissions(top / c.unreadable, fs::perms::none);
            if (geteuid() == 0) {
                // root reads any folder: the recipe then runs as nobody, in
                // a folder it may write to, with a copy of the program there
                // (the build may lie where nobody may enter, as in a home
                // folder of mode 0700).
                const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                                            "--clear-groups"};
                fs::permissions(dir, fs::perms::all);
                fs::create_directory(dir / "bin");
                fs::copy_file(program, dir / "bin/monovert", fs::copy_options::overwrite_existing);
                fs::permissions(dir / "bin/monovert", fs::perms::owner_all | fs::perms::group_read |
                                                          fs::perms::group_exec | fs::perms::others_read |
                                                          fs::perms::others_exec);
                search = "PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH");
                std::vector<std::string> probe = as_nobody;
                probe.insert(probe.end(), {"test", "-x", (dir / "bin/monovert").string()});
                if (run_in(dir, probe).status != 0)
                    GTEST_SKIP() << "nobody cannot enter " << dir << " (a temporary folder below one only its "
                                 << "owner may enter: set TMPDIR to another) to run the recipe where a folder "
                                 << "cannot be read";
                argv.insert(argv.begin(), as_nobody.begin(), as_nobody.end());
            }
        }
        const run_result r = run_in(dir, argv, {search});
        EXPECT_EQ(r.status, c.sh_status) << r.err;
        EXPECT_EQ(tree(dir / "grey"), c.grey_tree);
        for (const auto &[name, pair] : c.maps)
            EXPECT_EQ(read_file(dir / "grey" / fs::u8path(name.substr(0, name.size() - 4) + "-grey.bmp")), pair->grey);
    }
}

// The cmd.exe recipe as the Windows zip carries it, windows/grey.bat, which
// must keep the CR LF line ends that cmd.exe reads labels by; empty if it
// has none.
std::string cmd_recipe()
{
    const std::string bat = read_file(fs::path(readme_path).parent_path() / "windows/grey.bat");
    for (std::size_t at = bat.find('\n'); at != std::string::npos; at = bat.find('\n', at + 1))
        if (at == 0 || bat[at - 1] != '\r') {
            ADD_FAILURE() << "windows/grey.bat: a line without CR LF, at byte " << at;
            return "";
        }
    return bat;
}

TEST_F(Recipes, CmdKeepsTheFoldersAndConvertsEveryMap)
{
    if (!windows)
        GTEST_SKIP() << "the cmd.exe recipe runs the Windows program";
    const std::string bat = cmd_recipe();
    ASSERT_NE(bat, "");
    for (const tree_case &c : trees) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "maps");
        fs::remove_all(dir / "grey");
        make_tree(c);
        write_file(dir / "grey.bat", bat);
        fs::copy_file(program, dir / "monovert.exe", fs::copy_options::overwrite_existing);
        const run_result r = run_in(dir, {runner, "cmd", "/c", "grey.bat"});
        EXPECT_EQ(r.status, c.cmd_status) << r.out << r.err;
        expect_grey_tree(c);
    }
}

TEST_F(Recipes, CmdGivesEveryMapAGreyMapOfItsOwn)
{
    // Under Wine, names are looked up with case ignored, as on Windows: two
    // maps of one grey name would write one file.  Which map is found first
    // is the folder's order, so only the kinds of names are checked.
    if (!windows)
        GTEST_SKIP() << "the cmd.exe recipe runs the Windows program";
    const std::string bat = cmd_recipe();
    ASSERT_NE(bat, "");
    for (const auto &[name, pair] : case_maps)
        write_file(dir / "maps" / name, map_named(name, *pair));
    write_file(dir / "grey.bat", bat);
    fs::copy_file(program, dir / "monovert.exe", fs::copy_options::overwrite_existing);
    const run_result r = run_in(dir, {runner, "cmd", "/c", "grey.bat"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_a_grey_map_each(case_maps, dir / "grey");
    for (const auto &[name, pair] : case_maps)
        EXPECT_EQ(read_file(dir / "maps" / name), map_named(name, *pair)) << name;
}

// The cmd.exe recipe where cmd.exe cannot go: no `maps` at all, a link to a
// folder above inside it, a folder deeper than cmd.exe can enter, a folder
// whose name ends in a dot or a space beside its twin without them (which
// cmd.exe enters in its place: the twin's maps were converted again, the
// status 0). Each ends (cmd.exe recursing without end dies with 253), with
// the status saying whether all was converted.
struct cmd_edge {
    const char *name;
    bool no_maps;   // no maps folder at all
    bool loop;      // maps/s1/loop -> ..
    bool deep;      // a map in folders nested past 260 characters
    const char *odd; // a folder, with a map in it, whose name ends in a dot or a space
    int cmd_status;
    const char *says; // a line the recipe writes
};

const cmd_edge cmd_edges[] = {
    {"no maps folder", true, false, false, nullptr, 1, "No folder maps here."},
    {"a link to the folder above", false, true, false, nullptr, 0, ""},
    {"a folder too deep to enter", false, false, true, nullptr, 1, "failed: "},
    {"a folder ending in a dot beside its twin", false, false, false, "s1.", 1, "failed: \"s1.\\\"\r\n"},
    {"a folder ending in a space beside its twin", false, false, false, "s1 ", 1, "failed: \"s1 \\\"\r\n"},
    {"one deeper down", false, false, false, "s1/in.", 1, "failed: \"s1\\in.\\\"\r\n"},
};

TEST_F(Recipes, CmdAtTheEdges)
{
    if (!windows)
        GTEST_SKIP() << "the cmd.exe recipe runs the Windows program";
    const std::string bat = cmd_recipe();
    ASSERT_NE(bat, "");
    for (const cmd_edge &c : cmd_edges) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "maps");
        fs::remove_all(dir / "grey");
        if (!c.no_maps)
            write_file(dir / "maps/s1/Fe.bmp", A.map);
        if (c.loop)
            fs::create_directory_symlink("..", dir / "maps/s1/loop");
        if (c.deep)
            write_file(dir / "maps" / std::string(60, 'd') / std::string(60, 'd') / std::string(60, 'd') /
                           std::string(60, 'd') / std::string(60, 'd') / "Fe.bmp",
                       B.map);
        std::vector<std::string> grey_tree = {"s1/", "s1/Fe-grey.bmp"};
        if (c.odd) {
            // Its twin, the same name without the last character, has a map
            // of its own (s1 has Fe.bmp already); the odd folder's map is
            // another, never converted.
            const std::string twin = std::string(c.odd).substr(0, std::strlen(c.odd) - 1);
            if (twin != "s1") {
                write_file(dir / "maps" / twin / "Fe.bmp", C.map);
                grey_tree.insert(grey_tree.end(), {twin + "/", twin + "/Fe-grey.bmp"});
            }
            write_file(dir / "maps" / c.odd / "Fe.bmp", B.map);
        }
        write_file(dir / "grey.bat", bat);
        fs::copy_file(program, dir / "monovert.exe", fs::copy_options::overwrite_existing);
        const run_result r = run_in(dir, {runner, "cmd", "/c", "grey.bat"});
        EXPECT_EQ(r.status, c.cmd_status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        if (c.no_maps) {
            EXPECT_FALSE(fs::exists(dir / "grey"));
            continue;
        }
        EXPECT_EQ(read_file(dir / "grey/s1/Fe-grey.bmp"), A.grey);
        EXPECT_FALSE(fs::exists(dir / "grey/s1/loop"));
        if (c.odd) {
            std::sort(grey_tree.begin(), grey_tree.end());
            EXPECT_EQ(tree(dir / "grey"), grey_tree);
            if (grey_tree.size() > 2) {
                EXPECT_EQ(read_file(dir / "grey/s1/in/Fe-grey.bmp"), C.grey);
            }
        }
    }
}

// The README's lines for one map in cmd.exe, as printed, from a .bat beside
// monovert.exe and the map (echo off, so that the status is the last line
// written): the map converted, then its status shown.
TEST_F(Recipes, ReadmesCmdLinesConvertAndShowTheStatus)
{
    if (!windows)
        GTEST_SKIP() << "the cmd.exe lines run the Windows program";
    std::string bat;
    for (const char ch : readme_block("## Windows", "bat"))
        bat += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    ASSERT_NE(bat, "");
    write_file(dir / "Fe_map.bmp", A.map);
    write_file(dir / "lines.bat", "@echo off\r\n" + bat);
    fs::copy_file(program, dir / "monovert.exe", fs::copy_options::overwrite_existing);
    const run_result r = run_in(dir, {runner, "cmd", "/c", "lines.bat"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir / "Fe_grey.bmp"), A.grey);
    EXPECT_GE(r.out.size(), 3u);
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "0\r\n") << r.out;
}

} // namespace
