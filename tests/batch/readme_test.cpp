// The README's lines for many maps and for cmd.exe, run as printed (read
// here, so that the two cannot drift apart): its lines for a folder of maps
// on a tree of two samples, and its cmd.exe lines for one map under Wine.
#include "batch_util.h"

#include <cstdlib>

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

const map_pair A = one_row_map(2, 0, 'a'), B = one_row_map(3, 2, 'b'), C = one_row_map(1, 5, 'c');

// The samples' maps: one Fe.bmp each, which must keep a grey map each, and
// a PNG beside one of them.
struct sample_map {
    const char *name;
    const map_pair *pair;
    const char *grey;     // its grey map, each in its own format
    const char *grey_png; // and with --format=png
};
const sample_map sample_maps[] = {
    {"s1/Fe.bmp", &A, "s1/Fe-grey.bmp", "s1/Fe-grey.png"},
    {"s2/Fe.bmp", &B, "s2/Fe-grey.bmp", "s2/Fe-grey.png"},
    {"s2/Ti.png", &C, "s2/Ti-grey.png", "s2/Ti-grey.png"},
};

// The README's lines, each with the format it says its grey maps are in.
struct folder_line {
    const char *line;
    bool png; // every grey map a PNG
};
const folder_line folder_lines[] = {
    {"monovert maps grey", false},
    {"monovert --format=png maps grey", true},
};

// The endings the README gives a status for, on the first line.
struct ending {
    const char *name;
    int status;
    bool maps;      // a folder maps at all
    bool samples;   // the samples' maps in it
    bool not_a_map; // and a file named as a map that is none
};
const ending endings[] = {
    {"every map converted", 0, true, true, false},
    {"a map failed", 5, true, true, true},
    {"no map", 6, true, false, false},
    {"no folder maps", 1, false, false, false},
};

class Readme : public BatchTest {
protected:
    // The line run by sh in `dir`, the program first in PATH.
    run_result run_line(const std::string &line)
    {
        return run_in(dir, {"/bin/sh", "-euc", line},
                      {"PATH=" + fs::path(program).parent_path().string() + ":" + std::getenv("PATH")});
    }

    void make_maps(const ending &e)
    {
        if (e.maps)
            fs::create_directories(dir / "maps");
        if (e.samples)
            for (const sample_map &m : sample_maps)
                if (codecs || extension_of(m.name) == ".bmp")
                    write_file(dir / "maps" / m.name, map_named(m.name, *m.pair));
        if (e.not_a_map)
            write_file(dir / "maps/s1/notes.bmp", "not a map");
    }
};

TEST_F(Readme, FolderLinesAreTheOnesTested)
{
    std::string lines;
    for (const folder_line &l : folder_lines)
        lines += std::string(l.line) + "\n";
    EXPECT_EQ(readme_block("## Converting a whole folder", "sh"), lines);
}

// Each line keeps the tree and gives every map its own grey map, in the
// format the line says.
TEST_F(Readme, EachFolderLineKeepsTheTree)
{
    if (windows)
        GTEST_SKIP() << "the README's sh lines run the Linux program";
    if (!codecs)
        GTEST_SKIP() << "a program without PNG and TIFF maps";
    for (const folder_line &l : folder_lines) {
        SCOPED_TRACE(l.line);
        fs::remove_all(dir / "maps");
        fs::remove_all(dir / "grey");
        make_maps(endings[0]);
        const run_result r = run_line(l.line);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> want = {"s1/", "s2/"};
        for (const sample_map &m : sample_maps) {
            const std::string grey = l.png ? m.grey_png : m.grey;
            want.push_back(grey);
            EXPECT_TRUE(is_grey_map_of(dir / "grey" / grey, *m.pair, extension_of(m.name) == ".bmp")) << grey;
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(tree(dir / "grey"), want);
    }
}

// The first line's statuses, as the README gives them: a map that fails
// leaves nothing and stops no other; no map, no folder: nothing is made.
TEST_F(Readme, FirstFolderLineEndsWithTheReadmesStatuses)
{
    if (windows)
        GTEST_SKIP() << "the README's sh lines run the Linux program";
    for (const ending &e : endings) {
        SCOPED_TRACE(e.name);
        fs::remove_all(dir / "maps");
        fs::remove_all(dir / "grey");
        make_maps(e);
        const run_result r = run_line(folder_lines[0].line);
        EXPECT_EQ(r.status, e.status) << r.err;
        if (!e.samples) {
            EXPECT_FALSE(fs::exists(dir / "grey"));
            continue;
        }
        std::vector<std::string> want = {"s1/", "s2/"};
        for (const sample_map &m : sample_maps)
            if (codecs || extension_of(m.name) == ".bmp") {
                want.push_back(m.grey);
                EXPECT_TRUE(is_grey_map_of(dir / "grey" / m.grey, *m.pair, extension_of(m.name) == ".bmp"))
                    << m.grey;
            }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(tree(dir / "grey"), want);
    }
}

// The README's lines for one map in cmd.exe, as printed, from a .bat beside
// monovert.exe and the map (echo off, so that the status is the last line
// written): the map converted, then its status shown.
TEST_F(Readme, CmdLinesConvertAndShowTheStatus)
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
