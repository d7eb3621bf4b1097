// The drop target, monovert-drop.exe, run as Explorer runs it (full paths as
// arguments), under Wine: what each drop leaves in the folder, byte for byte,
// what the window says, and the exit status.  The grey maps' names are
// written here by hand from the rule in src/folder/names.h; a grey BMP of a
// BMP map holds the documented levels; a grey map of a PNG or TIFF map (or
// written as one) is what the program's single-map conversion writes from
// the same map, which the end-to-end tests hold against an independent
// decoder.
#include "batch_util.h"

namespace {

using namespace batch;

// The four maps share no colour and together use each documented one once: A holds the levels 255
// and 94; B 147, 201 and 41; C 254; D 18, 147, 72 and 58. Their widths differ too, so a grey map
// made from another source cannot compare equal. Rows of 6, 9, 3 and 12 bytes take 2, 3, 1 and 0
// bytes of padding. They must be defined above `cases`, whose entries copy their bytes during
// start-up.
const map_pair A = one_row_map(2, 0, 'a'), B = one_row_map(3, 2, 'b'), C = one_row_map(1, 5, 'c'),
               D = one_row_map(4, 6, 'd');
// A PNG by its signature alone: the letters after it, read as the first chunk's length, give
// 0x70707070, far more than the bytes that follow. The cases expect it to fail as a file cut
// short, not as a file of unknown format.
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');
// The target is relative, so the link holds in whichever numbered folder the case is built.
const std::string link_here = "->."; // a symbolic link to the case's own folder; "->f", to its f
// Compared as part of whole output lines, so the wording, the punctuation and the status number
// must all match what the program prints.
const std::string cut_short = "ファイルが途中で終わっているか（不完全なファイル）、読み込めませんでした。（終了ステータス 3）";

const std::string not_a_map_name = u8"名前が .bmp、.png、.tif、.tiff のどれでもないため、変換しません。";

// A grey map written from `map` into a name ending in `ext`, as the folder
// after a drop holds it: made, when the case runs, by the program's
// single-map conversion (`single_map`).
const std::string single_mark = "single:";
std::string grey_of(const std::string &map, const std::string &ext)
{
    return single_mark + ext + "\n" + map;
}

// One drop: the folder before (files, folders ending in "/", links), what is
// dropped, the window's lines (in any order but the summary, last: maps end
// as their conversions do), the exit status, and the folder after.
struct drop_case {
    // Shown through SCOPED_TRACE when a check fails, so it should tell the case from the others.
    const char *name;
    // Names are UTF-8 keys. A value that starts with "->" makes a link to the rest of it, so no
    // file of a case may have contents that start that way.
    std::map<std::string, std::string> before;
    // The order is kept as the order of the arguments, and the expected lines depend on it.
    std::vector<std::string> dropped; // relative to the case's folder
    // In the order printed; the last line gives the totals of maps converted, failed and skipped.
    std::vector<std::string> lines;   // UTF-8
    int status;
    // The complete folder, untouched sources included, since an entry too many fails the case as
    // surely as one missing. Parent folders may be left out, because the test adds them; an empty
    // folder has to be listed.
    std::map<std::string, std::string> after;
};

// Entries are made in the sorted order of their names. Files create their parent folders, but a
// link needs its parent to exist already: "E/other" works because "E/f/a.dib" sorts before it and
// has created "E". Names must not be empty, since the last character is read.
void make(const fs::path &root, const std::map<std::string, std::string> &entries)
{
    fs::create_directories(root);
    for (const auto &[name, bytes] : entries) {
        const fs::path p = root / fs::u8path(name);
        // The final slash decides first, so the value of a folder entry is ignored.
        if (name.back() == '/')
            fs::create_directories(p);
        else if (bytes.compare(0, 2, "->") == 0)
            fs::create_directory_symlink(bytes.substr(2), p);
        else
            write_file(p, bytes);
    }
}

// The folder as `make` takes it: files with their bytes, folders, links.
std::map<std::string, std::string> contents(const fs::path &root)
{
    // The inverse of `make`, so that before and after can be written in one notation. `tree` lists
    // links without entering them, which keeps a link to its own folder from looping and keeps
    // files from appearing a second time under the link's name.
    std::map<std::string, std::string> found;
    for (const std::string &entry : tree(root)) {
        const fs::path p = root / fs::u8path(entry);
        // Links are tested before anything is read: is_symlink looks at the link itself, whereas
        // read_file would follow it. A link to a folder has no final slash from `tree`, so it
        // would otherwise be read as a file.
        if (fs::is_symlink(p))
            found[entry] = "->" + fs::read_symlink(p).string();
        else if (entry.back() == '/')
            found[entry] = "";
        else
            found[entry] = read_file(p);
    }
    return found;
}

const std::string m240(240, 'm'), m246(246, 'm'), m250(250, 'm');

const drop_case cases[] = {
    {"a map and a PNG cut short of one stem: the PNG leaves nothing, its older grey map stays",
     {{"a.bmp", A.map}, {"a.png", png}, {"a-grey.png", "an earlier grey map"}},
     {"a.bmp", "a.png"},
     {u8"[完了] a.bmp → a-grey.bmp", u8"[失敗] a.png: " + cut_short + u8"前の a-grey.png はそのままです。",
      u8"変換 1、失敗 1、スキップ 0"},
     1,
     {{"a.bmp", A.map}, {"a.png", png}, {"a-grey.png", "an earlier grey map"}, {"a-grey.bmp", A.grey}}},
    {"the PNG dropped first: the same names",
     {{"a.bmp", A.map}, {"a.png", png}},
     {"a.png", "a.bmp"},
     {u8"[失敗] a.png: " + cut_short, u8"[完了] a.bmp → a-grey.bmp", u8"変換 1、失敗 1、スキップ 0"},
     1,
     {{"a.bmp", A.map}, {"a.png", png}, {"a-grey.bmp", A.grey}}},
    {"a map in each format, of one stem: each a grey map of its own format",
     {{"a.bmp", A.map}, {"a.png", png_map(B)}, {"a.tif", tiff_map(C)}},
     {"a.tif", "a.png", "a.bmp"},
     {u8"[完了] a.tif → a-grey.tif", u8"[完了] a.png → a-grey.png", u8"[完了] a.bmp → a-grey.bmp",
      u8"変換 3、失敗 0、スキップ 0"},
     0,
     {{"a.bmp", A.map},
      {"a.png", png_map(B)},
      {"a.tif", tiff_map(C)},
      {"a-grey.bmp", A.grey},
      {"a-grey.png", grey_of(png_map(B), ".png")},
      {"a-grey.tif", grey_of(tiff_map(C), ".tif")}}},
    // In the byte order of the names: D.TIF, D.TIFF, c.tif, c.tiff.
    {"a .tif and a .tiff of one stem, dropped: the first by its name keeps NAME-grey.tif, the next -2, in capitals too",
     {{"c.tiff", tiff_map(A)}, {"c.tif", tiff_map(B)}, {"D.TIFF", tiff_map(C)}, {"D.TIF", tiff_map(D)}},
     {"c.tiff", "c.tif", "D.TIFF", "D.TIF"},
     {u8"[完了] c.tiff → c-grey-2.tif", u8"[完了] c.tif → c-grey.tif", u8"[完了] D.TIFF → D-grey-2.tif",
      u8"[完了] D.TIF → D-grey.tif", u8"変換 4、失敗 0、スキップ 0"},
     0,
     {{"c.tiff", tiff_map(A)},
      {"c.tif", tiff_map(B)},
      {"D.TIFF", tiff_map(C)},
      {"D.TIF", tiff_map(D)},
      {"c-grey-2.tif", grey_of(tiff_map(A), ".tif")},
      {"c-grey.tif", grey_of(tiff_map(B), ".tif")},
      {"D-grey-2.tif", grey_of(tiff_map(C), ".tif")},
      {"D-grey.tif", grey_of(tiff_map(D), ".tif")}}},
    {"maps whose names say another format than they hold: read by their contents, written as named; a .dib is no map",
     {{"bmp.png", A.map}, {"png.bmp", png_map(B)}, {"tiff.dib", tiff_map(C)}, {"png.tiff", png_map(D)}},
     {"bmp.png", "png.bmp", "tiff.dib", "png.tiff"},
     {u8"[完了] bmp.png → bmp-grey.png", u8"[完了] png.bmp → png-grey.bmp", u8"[スキップ] tiff.dib: " + not_a_map_name,
      u8"[完了] png.tiff → png-grey.tif", u8"変換 3、失敗 0、スキップ 1"},
     1,
     {{"bmp.png", A.map},
      {"png.bmp", png_map(B)},
      {"tiff.dib", tiff_map(C)},
      {"png.tiff", png_map(D)},
      {"bmp-grey.png", grey_of(A.map, ".png")},
      {"png-grey.bmp", grey_of(png_map(B), ".bmp")},
      {"png-grey.tif", grey_of(png_map(D), ".tif")}}},
    {"Japanese names and names that batch files trip over (% ! ^ & ( ) '), in PNG and TIFF",
     {{u8"鉄 100%!^&.png", png_map(A)}, {u8"Ti (1) 'a'.tif", tiff_map(B)}},
     {u8"鉄 100%!^&.png", u8"Ti (1) 'a'.tif"},
     {u8"[完了] 鉄 100%!^&.png → 鉄 100%!^&-grey.png", u8"[完了] Ti (1) 'a'.tif → Ti (1) 'a'-grey.tif",
      u8"変換 2、失敗 0、スキップ 0"},
     0,
     {{u8"鉄 100%!^&.png", png_map(A)},
      {u8"Ti (1) 'a'.tif", tiff_map(B)},
      {u8"鉄 100%!^&-grey.png", grey_of(png_map(A), ".png")},
      {u8"Ti (1) 'a'-grey.tif", grey_of(tiff_map(B), ".tif")}}},
    // Dropped, d-grey.png is a map: d.png's grey map is numbered around it.
    {"a PNG and its own grey name dropped together: both maps, neither written over",
     {{"d.png", png_map(A)}, {"d-grey.png", png_map(B)}},
     {"d.png", "d-grey.png"},
     {u8"[完了] d.png → d-grey-2.png", u8"[完了] d-grey.png → d-grey-grey.png", u8"変換 2、失敗 0、スキップ 0"},
     0,
     {{"d.png", png_map(A)},
      {"d-grey.png", png_map(B)},
      {"d-grey-2.png", grey_of(png_map(A), ".png")},
      {"d-grey-grey.png", grey_of(png_map(B), ".png")}}},
    // Named over the folder's maps: Fe.tif, Fe.tiff, Mn.bmp, X.BMP, x.bmp.
    {"dropped files beside their folder's other maps: named as the folder's walk names them, no map written over",
     {{"Fe.tif", tiff_map(A)},
      {"Fe.tiff", tiff_map(B)},
      {"Fe-grey.tif", "an earlier grey map"},
      {"Mn.bmp", A.map},
      {"X.BMP", C.map},
      {"x.bmp", D.map}},
     {"Fe.tiff", "x.bmp"},
     {u8"[完了] Fe.tiff → Fe-grey-2.tif", u8"[完了] x.bmp → x-grey-2.bmp", u8"変換 2、失敗 0、スキップ 0"},
     0,
     {{"Fe.tif", tiff_map(A)},
      {"Fe.tiff", tiff_map(B)},
      {"Fe-grey.tif", "an earlier grey map"},
      {"Fe-grey-2.tif", grey_of(tiff_map(B), ".tif")},
      {"Mn.bmp", A.map},
      {"X.BMP", C.map},
      {"x.bmp", D.map},
      {"x-grey-2.bmp", D.grey}}},
    {"a map and a file of another extension of one stem: the file is no map",
     {{"b.dib", B.map}, {"b.bmp", A.map}},
     {"b.dib", "b.bmp"},
     {u8"[スキップ] b.dib: " + not_a_map_name, u8"[完了] b.bmp → b-grey.bmp", u8"変換 1、失敗 0、スキップ 1"},
     1,
     {{"b.dib", B.map}, {"b.bmp", A.map}, {"b-grey.bmp", A.grey}}},
    // X.BMP before x.bmp in byte order.
    {"two maps whose names differ in case alone (a case-sensitive folder): both converted, the second numbered",
     {{"x.bmp", A.map}, {"X.BMP", B.map}},
     {"x.bmp", "X.BMP"},
     {u8"[完了] x.bmp → x-grey-2.bmp", u8"[完了] X.BMP → X-grey.bmp", u8"変換 2、失敗 0、スキップ 0"},
     0,
     {{"x.bmp", A.map}, {"X.BMP", B.map}, {"x-grey-2.bmp", A.grey}, {"X-grey.bmp", B.grey}}},
    {"a name as long as a name can be with -grey.bmp",
     {{m240 + ".bmp", A.map}},
     {m240 + ".bmp"},
     {u8"[完了] " + m240 + u8".bmp → " + m240 + "-grey.bmp", u8"変換 1、失敗 0、スキップ 0"},
     0,
     {{m240 + ".bmp", A.map}, {m240 + "-grey.bmp", A.grey}}},
    {"a name too long for its grey map: its stem cut to 255 bytes in all",
     {{m250 + ".bmp", A.map}},
     {m250 + ".bmp"},
     {u8"[完了] " + m250 + u8".bmp → " + m246 + "-grey.bmp", u8"変換 1、失敗 0、スキップ 0"},
     0,
     {{m250 + ".bmp", A.map}, {m246 + "-grey.bmp", A.grey}}},
    {"a map cut short over an earlier grey map: that one stays",
     {{"c.bmp", A.map.substr(0, 58)}, {"c-grey.bmp", "an earlier grey map"}},
     {"c.bmp"},
     {u8"[失敗] c.bmp: " + cut_short + u8"前の c-grey.bmp はそのままです。", u8"変換 0、失敗 1、スキップ 0"},
     1,
     {{"c.bmp", A.map.substr(0, 58)}, {"c-grey.bmp", "an earlier grey map"}}},
    {"a map that is none (text named .bmp), dropped: nothing left behind",
     {{"notes.bmp", "not a map"}},
     {"notes.bmp"},
     {u8"[失敗] notes.bmp: BMP、PNG、TIFFのどのファイルでもありません。（終了ステータス 42）",
      u8"変換 0、失敗 1、スキップ 0"},
     1,
     {{"notes.bmp", "not a map"}}},
    {"its grey map dropped too, through another path to the folder: both maps, numbered around each other",
     {{"d.bmp", A.map}, {"d-grey.bmp", B.map}, {"other", link_here}},
     {"d.bmp", "other/d-grey.bmp"},
     {u8"[完了] d-grey.bmp → d-grey-grey.bmp", u8"[完了] d.bmp → d-grey-2.bmp", u8"変換 2、失敗 0、スキップ 0"},
     0,
     {{"d.bmp", A.map},
      {"d-grey.bmp", B.map},
      {"d-grey-grey.bmp", B.grey},
      {"d-grey-2.bmp", A.grey},
      {"other", link_here}}},
    {"one folder by two paths: a .tif and a .tiff of one stem still get two grey maps",
     {{"e.tif", tiff_map(A)}, {"e.tiff", tiff_map(B)}, {"other", link_here}},
     {"e.tif", "other/e.tiff"},
     {u8"[完了] e.tif → e-grey.tif", u8"[完了] e.tiff → e-grey-2.tif", u8"変換 2、失敗 0、スキップ 0"},
     0,
     {{"e.tif", tiff_map(A)},
      {"e.tiff", tiff_map(B)},
      {"e-grey.tif", grey_of(tiff_map(A), ".tif")},
      {"e-grey-2.tif", grey_of(tiff_map(B), ".tif")},
      {"other", link_here}}},
    {"a grey map's name taken by a folder: the folder kept, the grey map numbered",
     {{"g.bmp", A.map}, {"g-grey.bmp/", ""}},
     {"g.bmp"},
     {u8"[完了] g.bmp → g-grey-2.bmp", u8"変換 1、失敗 0、スキップ 0"},
     0,
     {{"g.bmp", A.map}, {"g-grey.bmp/", ""}, {"g-grey-2.bmp", A.grey}}},
    {"a folder: every map in it and below, not the grey maps beside their maps, Japanese names too",
     {{"maps/s1/Fe.bmp", A.map},
      {"maps/s1/Fe-grey.bmp", "an earlier grey map"},
      {u8"maps/s1/Ti & Zr!.bmp", D.map},
      {"maps/s2/Fe.bmp", B.map},
      {"maps/s2/Fe.png", png},
      {"maps/s2/notes.bmp", "not a map"},
      {"maps/s2/s2/Fe.bmp", C.map},
      {u8"maps/試料/鉄 100%!.png", png_map(B)}},
     {"maps"},
     {u8"[完了] maps\\s1\\Fe.bmp → Fe-grey.bmp", u8"[完了] maps\\s1\\Ti & Zr!.bmp → Ti & Zr!-grey.bmp",
      u8"[完了] maps\\s2\\Fe.bmp → Fe-grey.bmp", u8"[失敗] maps\\s2\\Fe.png: " + cut_short,
      u8"[失敗] maps\\s2\\notes.bmp: BMP、PNG、TIFFのどのファイルでもありません。（終了ステータス 42）",
      u8"[完了] maps\\s2\\s2\\Fe.bmp → Fe-grey.bmp", u8"[完了] maps\\試料\\鉄 100%!.png → 鉄 100%!-grey.png",
      u8"変換 5、失敗 2、スキップ 0"},
     1,
     {{"maps/s1/Fe.bmp", A.map},
      {"maps/s1/Fe-grey.bmp", A.grey},
      {u8"maps/s1/Ti & Zr!.bmp", D.map},
      {u8"maps/s1/Ti & Zr!-grey.bmp", D.grey},
      {"maps/s2/Fe.bmp", B.map},
      {"maps/s2/Fe-grey.bmp", B.grey},
      {"maps/s2/Fe.png", png},
      {"maps/s2/notes.bmp", "not a map"},
      {"maps/s2/s2/Fe.bmp", C.map},
      {"maps/s2/s2/Fe-grey.bmp", C.grey},
      {u8"maps/試料/鉄 100%!.png", png_map(B)},
      {u8"maps/試料/鉄 100%!-grey.png", grey_of(png_map(B), ".png")}}},
    // In the byte order of the paths: S1/m.bmp, X.BMP, s1/m.bmp, x.bmp.
    {"a folder with maps and subfolders whose names differ in case alone: every map converted, the second of each numbered",
     {{"f/x.bmp", A.map}, {"f/X.BMP", B.map}, {"f/S1/m.bmp", C.map}, {"f/s1/m.bmp", D.map}},
     {"f"},
     {u8"[完了] f\\x.bmp → x-grey-2.bmp", u8"[完了] f\\X.BMP → X-grey.bmp", u8"[完了] f\\s1\\m.bmp → m-grey-2.bmp",
      u8"[完了] f\\S1\\m.bmp → m-grey.bmp", u8"変換 4、失敗 0、スキップ 0"},
     0,
     {{"f/x.bmp", A.map},
      {"f/X.BMP", B.map},
      {"f/x-grey-2.bmp", A.grey},
      {"f/X-grey.bmp", B.grey},
      {"f/S1/m.bmp", C.map},
      {"f/S1/m-grey.bmp", C.grey},
      {"f/s1/m.bmp", D.map},
      {"f/s1/m-grey-2.bmp", D.grey}}},
    {"one folder dropped by two paths, and a map in it by a third: converted once",
     {{"f/a.bmp", A.map}, {"other", "->f"}},
     {"f", "other", "other/a.bmp"},
     {u8"[完了] f\\a.bmp → a-grey.bmp", u8"変換 1、失敗 0、スキップ 0"},
     0,
     {{"f/a.bmp", A.map}, {"f/a-grey.bmp", A.grey}, {"other", "->f"}}},
    {"a file of another extension dropped with its folder: no map; the folder's map named as its grey map is converted",
     {{"E/f/a.dib", B.map}, {"E/f/a-grey.bmp", A.map}, {"E/other", "->f"}},
     {"E/other/a.dib", "E/f"},
     {u8"[スキップ] a.dib: " + not_a_map_name, u8"[完了] f\\a-grey.bmp → a-grey-grey.bmp", u8"変換 1、失敗 0、スキップ 1"},
     1,
     {{"E/f/a.dib", B.map}, {"E/f/a-grey.bmp", A.map}, {"E/f/a-grey-grey.bmp", A.grey}, {"E/other", "->f"}}},
    // b-grey.bmp, b-grey-2.bmp and c-grey-3.png are grey maps of b.bmp and
    // c.png; an older drop target's names (b.dib-grey.bmp, "-grey (2)")
    // are no grey map's under the rule.
    {"a folder holding the grey maps of earlier runs: those left out, the older names taken for maps",
     {{"f/b.bmp", A.map},
      {"f/b-grey.bmp", "an earlier grey map"},
      {"f/b-grey-2.bmp", "an earlier grey map"},
      {"f/c.png", png_map(B)},
      {"f/c-grey-3.png", "an earlier grey map"},
      {"f/b.dib", C.map},
      {"f/b.dib-grey.bmp", C.grey},
      {"f/old.bmp-grey (2).bmp", D.map}},
     {"f"},
     {u8"[完了] f\\b.bmp → b-grey.bmp", u8"[完了] f\\c.png → c-grey.png",
      u8"[完了] f\\b.dib-grey.bmp → b.dib-grey-grey.bmp", u8"[完了] f\\old.bmp-grey (2).bmp → old.bmp-grey (2)-grey.bmp",
      u8"変換 4、失敗 0、スキップ 0"},
     0,
     {{"f/b.bmp", A.map},
      {"f/b-grey.bmp", A.grey},
      {"f/b-grey-2.bmp", "an earlier grey map"},
      {"f/c.png", png_map(B)},
      {"f/c-grey.png", grey_of(png_map(B), ".png")},
      {"f/c-grey-3.png", "an earlier grey map"},
      {"f/b.dib", C.map},
      {"f/b.dib-grey.bmp", C.grey},
      {"f/b.dib-grey-grey.bmp", grey_of(C.grey, ".bmp")},
      {"f/old.bmp-grey (2).bmp", D.map},
      {"f/old.bmp-grey (2)-grey.bmp", D.grey}}},
    // In the byte order of the names: Fe.bmp, Fe.png, Fe.tif, Fe.tiff,
    // Mn.TIF, X.PNG, old.tiff, s.png/Ti.bmp, x.png.
    {"a folder of maps in three formats, Fe.tif beside Fe.tiff: each into its own format, numbered where two would clash",
     {{"f/Fe.bmp", A.map},
      {"f/Fe.png", png_map(B)},
      {"f/Fe-grey.png", "an earlier grey map"}, // replaced
      {"f/Fe.tif", tiff_map(C)},
      {"f/Fe.tiff", tiff_map(D)},
      {"f/Fe-grey-2.tif", "an earlier grey map"}, // replaced
      {"f/x.png", png_map(D)},
      {"f/X.PNG", png_map(C)}, // a case-sensitive folder
      {"f/Mn.TIF", tiff_map(A)},
      {"f/Mn-grey.tif", "an earlier grey map"}, // replaced
      {"f/old.tiff", tiff_map(B)},
      {"f/old-grey.bmp", "an earlier grey map"}, // a grey map's name beside old.tiff: no map, left alone
      {"f/.monovert-7-1.tmp.png", "left by a run that was ended"},
      {"f/s.png/Ti.bmp", B.map}, // a folder named as a map
      {"f/notes.txt", "no map"}},
     {"f"},
     {u8"[完了] f\\Fe.bmp → Fe-grey.bmp", u8"[完了] f\\Fe.png → Fe-grey.png", u8"[完了] f\\Fe.tif → Fe-grey.tif",
      u8"[完了] f\\Fe.tiff → Fe-grey-2.tif", u8"[完了] f\\Mn.TIF → Mn-grey.tif", u8"[完了] f\\old.tiff → old-grey.tif",
      u8"[完了] f\\x.png → x-grey-2.png", u8"[完了] f\\X.PNG → X-grey.png", u8"[完了] f\\s.png\\Ti.bmp → Ti-grey.bmp",
      u8"変換 9、失敗 0、スキップ 0"},
     0,
     {{"f/Fe.bmp", A.map},
      {"f/Fe.png", png_map(B)},
      {"f/Fe.tif", tiff_map(C)},
      {"f/Fe.tiff", tiff_map(D)},
      {"f/Fe-grey.bmp", A.grey},
      {"f/Fe-grey.png", grey_of(png_map(B), ".png")},
      {"f/Fe-grey.tif", grey_of(tiff_map(C), ".tif")},
      {"f/Fe-grey-2.tif", grey_of(tiff_map(D), ".tif")},
      {"f/x.png", png_map(D)},
      {"f/X.PNG", png_map(C)},
      {"f/x-grey-2.png", grey_of(png_map(D), ".png")},
      {"f/X-grey.png", grey_of(png_map(C), ".png")},
      {"f/Mn.TIF", tiff_map(A)},
      {"f/Mn-grey.tif", grey_of(tiff_map(A), ".tif")},
      {"f/old.tiff", tiff_map(B)},
      {"f/old-grey.tif", grey_of(tiff_map(B), ".tif")},
      {"f/old-grey.bmp", "an earlier grey map"},
      {"f/.monovert-7-1.tmp.png", "left by a run that was ended"},
      {"f/s.png/Ti.bmp", B.map},
      {"f/s.png/Ti-grey.bmp", B.grey},
      {"f/notes.txt", "no map"}}},
    // Win32 strips a dot or a space at the end of a name: "s1.\a.bmp"
    // would open "s1\a.bmp".  (Wine strips a dot in any name, a space at
    // the path's end.)  On a Windows disk "s1." and "s1" are one folder:
    // the second grey map in byte order ("s1./" before "s1/") is numbered.
    {"folders whose names end in a dot or a space, beside those without: each map converted in its own folder",
     {{"f/s1/a.bmp", A.map}, {"f/s1./a.bmp", B.map}, {"f/s2/b.bmp", C.map}, {"f/s2 /b.bmp", D.map}},
     {"f"},
     {u8"[完了] f\\s1\\a.bmp → a-grey-2.bmp", u8"[完了] f\\s1.\\a.bmp → a-grey.bmp",
      u8"[完了] f\\s2\\b.bmp → b-grey-2.bmp", u8"[完了] f\\s2 \\b.bmp → b-grey.bmp", u8"変換 4、失敗 0、スキップ 0"},
     0,
     {{"f/s1/a.bmp", A.map},
      {"f/s1/a-grey-2.bmp", A.grey},
      {"f/s1./a.bmp", B.map},
      {"f/s1./a-grey.bmp", B.grey},
      {"f/s2/b.bmp", C.map},
      {"f/s2/b-grey-2.bmp", C.grey},
      {"f/s2 /b.bmp", D.map},
      {"f/s2 /b-grey.bmp", D.grey}}},
    {"maps in folders whose names end in a dot or a space, dropped: converted there, the others left alone",
     {{"s1/a.bmp", A.map}, {"s1./a.bmp", B.map}, {"s2/b.bmp", C.map}, {"s2 /b.bmp", D.map}},
     {"s1./a.bmp", "s2 /b.bmp"},
     {u8"[完了] a.bmp → a-grey.bmp", u8"[完了] b.bmp → b-grey.bmp", u8"変換 2、失敗 0、スキップ 0"},
     0,
     {{"s1/a.bmp", A.map},
      {"s1./a.bmp", B.map},
      {"s1./a-grey.bmp", B.grey},
      {"s2/b.bmp", C.map},
      {"s2 /b.bmp", D.map},
      {"s2 /b-grey.bmp", D.grey}}},
    {"a folder without maps: said by its name",
     {{"empty/notes.txt", "no map"}},
     {"empty"},
     {u8"フォルダemptyには変換するマップ（BMP、PNG、TIFF）がありません。", u8"変換 0、失敗 0、スキップ 0"},
     0,
     {{"empty/", ""}, {"empty/notes.txt", "no map"}}},
};

// Why Wine cannot run the Windows programs here, or "" where it can: the
// program without arguments prints its usage and ends with 2.
std::string wine_problem()
{
    static const std::string problem = [] {
        if (runner.empty() || !fs::exists(runner))
            return "no Wine (" + runner + ") to run the Windows programs";
        std::string d = (fs::temp_directory_path() / "monovert-wine-XXXXXX").string();
        if (mkdtemp(&d[0]) == nullptr)
            return std::string("no temporary folder");
        const run_result r = run_in(d, {runner, program});
        fs::remove_all(d);
        return r.status == 2 && !r.out.empty()
                   ? std::string()
                   : "Wine cannot start " + program + " (status " + std::to_string(r.status) + "): " + r.err;
    }();
    return problem;
}

class Drop : public BatchTest {
protected:
    void SetUp() override
    {
        if (!windows)
            GTEST_SKIP() << "monovert-drop.exe is the Windows program's";
        const std::string problem = wine_problem();
        if (!problem.empty())
            GTEST_SKIP() << problem;
        BatchTest::SetUp();
    }

    // Drops `names` (paths as Explorer gives them) onto monovert-drop.exe.
    run_result drop(const std::vector<std::string> &names)
    {
        // The drop program is looked for beside the main program, so both must be built into one
        // folder. The runner comes first as the command, with the .exe as its first argument.
        std::vector<std::string> argv{runner, (fs::path(program).parent_path() / "monovert-drop.exe").string()};
        argv.insert(argv.end(), names.begin(), names.end());
        run_result r = run_in(dir, argv);
        // The program's CR LF ends become "\n", the form cp932_lines builds; the error text is
        // left as it came. If the run did not reach an exit, run_in has recorded a failure and the
        // status is -1.
        r.out = from_windows_lines(r.out);
        return r;
    }

    // What the program's single-map conversion writes from `map` into a
    // name ending in `ext` (the format it writes by).
    std::string single_map(const std::string &map, const std::string &ext)
    {
        const fs::path here = dir / ".single";
        fs::create_directories(here);
        write_file(here / "map", map);
        fs::remove(here / ("grey" + ext));
        const run_result r = run_in(here, {runner, program, "map", "grey" + ext});
        EXPECT_EQ(r.status, 0) << "the single-map conversion into " << ext;
        return read_file(here / ("grey" + ext));
    }
};

// The window's lines, in UTF-8: the maps' in their order (the order the
// conversions end in), then the summary, last.
struct window_lines {
    std::vector<std::string> maps;
    std::string summary;
    bool operator==(const window_lines &o) const { return maps == o.maps && summary == o.summary; }
};

std::ostream &operator<<(std::ostream &os, const window_lines &w)
{
    for (const std::string &line : w.maps)
        os << "\n  " << line;
    return os << "\n  (summary) " << w.summary;
}

window_lines sorted(std::vector<std::string> lines)
{
    window_lines w;
    if (!lines.empty()) {
        w.summary = lines.back();
        lines.pop_back();
    }
    std::sort(lines.begin(), lines.end());
    w.maps = lines;
    return w;
}

window_lines sorted(const std::string &cp932_text)
{
    std::vector<std::string> lines;
    std::istringstream in(from_cp932(cp932_text));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return sorted(lines);
}

TEST_F(Drop, EveryMapItsOwnGreyMapAndNothingLost)
{
    int n = 0;
    for (const drop_case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path here = dir / std::to_string(++n);
        make(here, c.before);
        std::vector<std::string> dropped;
        for (const std::string &name : c.dropped)
            dropped.push_back(windows_path(here / fs::u8path(name)));
        const run_result r = drop(dropped);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(sorted(r.out), sorted(c.lines));
        std::map<std::string, std::string> after = c.after;
        for (auto &[name, bytes] : after)
            if (bytes.compare(0, single_mark.size(), single_mark) == 0) {
                const std::size_t end = bytes.find('\n');
                bytes = single_map(bytes.substr(end + 1), bytes.substr(single_mark.size(), end - single_mark.size()));
            }
        for (const auto &entry : c.after)
            for (fs::path p = fs::u8path(entry.first).parent_path(); !p.empty(); p = p.parent_path())
                after.emplace(p.generic_u8string() + "/", "");
        EXPECT_EQ(contents(here), after);
    }
}

// A folder that cannot be written to (mounted read-only): no grey map, an
// older one kept, and the window says why.
TEST_F(Drop, FolderThatCannotBeWrittenToKeepsTheOlderGreyMap)
{
    make(dir / "maps", {{"a.bmp", A.map}, {"a-grey.bmp", "an earlier grey map"}, {"b.bmp", B.map}});
    fs::create_directory(dir / "ro");
    struct mount_guard {
        fs::path at;
        bool mounted = false;
        ~mount_guard()
        {
            if (mounted)
                run_in(at.parent_path(), {"umount", at.string()});
        }
    } ro{dir / "ro"};
    if (run_in(dir, {"mount", "--bind", (dir / "maps").string(), ro.at.string()}).status != 0)
        GTEST_SKIP() << "a bind mount needs root, and a machine that lets it mount";
    ro.mounted = true;
    ASSERT_EQ(run_in(dir, {"mount", "-o", "remount,ro,bind", ro.at.string()}).status, 0);
    const run_result r = drop({windows_path(ro.at / "a.bmp"), windows_path(ro.at / "b.bmp")});
    EXPECT_EQ(r.status, 1);
    // monovert.exe cannot make its output there: status 1, told as the
    // output's (the map itself reads).
    EXPECT_EQ(sorted(r.out), sorted(std::vector<std::string>{
                                 u8"[失敗] a.bmp: 出力ファイルを作れませんでした。（終了ステータス 1）前の a-grey.bmp はそのままです。",
                                 u8"[失敗] b.bmp: 出力ファイルを作れませんでした。（終了ステータス 1）",
                                 u8"変換 0、失敗 2、スキップ 0"}));
    EXPECT_EQ(contents(dir / "maps"), (std::map<std::string, std::string>{
                                          {"a.bmp", A.map}, {"a-grey.bmp", "an earlier grey map"}, {"b.bmp", B.map}}));
}

// A read-only grey map of an earlier run: kept, and the window says why.
TEST_F(Drop, ReadOnlyGreyMapIsKept)
{
    make(dir / "maps", {{"a.bmp", A.map}, {"a-grey.bmp", "an earlier grey map"}, {"b.bmp", B.map}});
    fs::permissions(dir / "maps/a-grey.bmp", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const run_result r = drop({windows_path(dir / "maps/a.bmp"), windows_path(dir / "maps/b.bmp")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(sorted(r.out), sorted(std::vector<std::string>{
                                 u8"[失敗] a.bmp: 出力ファイルを置き換えられませんでした。前の a-grey.bmp は読み取り専用なので、そのままです。",
                                 u8"[完了] b.bmp → b-grey.bmp", u8"変換 1、失敗 1、スキップ 0"}));
    EXPECT_EQ(contents(dir / "maps"), (std::map<std::string, std::string>{{"a.bmp", A.map},
                                                                           {"a-grey.bmp", "an earlier grey map"},
                                                                           {"b.bmp", B.map},
                                                                           {"b-grey.bmp", B.grey}}));
}

// A drive's root, dropped: shown as the drive, its maps by their full paths.
TEST_F(Drop, DriveRootShownByItsName)
{
    const char *prefix = std::getenv("WINEPREFIX");
    ASSERT_NE(prefix, nullptr) << "the tests run Wine in a prefix of their own";
    // A free drive letter, made to stand for the test's folder.
    fs::path drive;
    char letter = 'm';
    for (; letter <= 'y'; ++letter)
        if (!fs::exists(fs::symlink_status(drive = fs::path(prefix) / "dosdevices" / (std::string(1, letter) + ":"))))
            break;
    ASSERT_LE(letter, 'y') << "no free drive letter";
    const fs::path root = dir / "root";
    make(root, {{"Fe.bmp", A.map}, {"s1/Ti.bmp", B.map}});
    fs::create_directory_symlink(root, drive);
    const std::string name = std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":";
    const run_result r = drop({name + "\\"});
    fs::remove(drive);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sorted(r.out), sorted(std::vector<std::string>{u8"[完了] " + name + u8"\\Fe.bmp → Fe-grey.bmp",
                                  u8"[完了] " + name + u8"\\s1\\Ti.bmp → Ti-grey.bmp", u8"変換 2、失敗 0、スキップ 0"}));
    EXPECT_EQ(read_file(root / "Fe-grey.bmp"), A.grey);
    EXPECT_EQ(read_file(root / "s1/Ti-grey.bmp"), B.grey);
}

// Maps in folders whose names end in a dot or a space, dropped by the other
// device forms of their paths (\\.\Z:\..., //?/Z:/..., //./Z:/...), which
// Win32 resolves as any path, the dot stripped: each converted in its own
// folder, never the map of the folder beside it.
TEST_F(Drop, DeviceFormsOfAPathKeepItsNames)
{
    make(dir / "f", {{"s1/a.bmp", A.map}, {"s1./a.bmp", B.map}, {"s2/b.bmp", C.map}, {"s2 /b.bmp", D.map},
                     {"s3/c.bmp", D.map}, {"s3./c.bmp", A.map}});
    const auto slashed = [](std::string p) {
        std::replace(p.begin(), p.end(), '\\', '/');
        return p;
    };
    const run_result r = drop({"\\\\.\\" + windows_path(dir / "f/s1./a.bmp"),
                               "//?/" + slashed(windows_path(dir / "f/s2 /b.bmp")),
                               "//./" + slashed(windows_path(dir / "f/s3./c.bmp"))});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sorted(r.out), sorted(std::vector<std::string>{u8"[完了] a.bmp → a-grey.bmp", u8"[完了] b.bmp → b-grey.bmp",
                                  u8"[完了] c.bmp → c-grey.bmp", u8"変換 3、失敗 0、スキップ 0"}));
    EXPECT_EQ(contents(dir / "f"), (std::map<std::string, std::string>{{"s1/", ""},
                                                                        {"s1/a.bmp", A.map},
                                                                        {"s1./", ""},
                                                                        {"s1./a.bmp", B.map},
                                                                        {"s1./a-grey.bmp", B.grey},
                                                                        {"s2/", ""},
                                                                        {"s2/b.bmp", C.map},
                                                                        {"s2 /", ""},
                                                                        {"s2 /b.bmp", D.map},
                                                                        {"s2 /b-grey.bmp", D.grey},
                                                                        {"s3/", ""},
                                                                        {"s3/c.bmp", D.map},
                                                                        {"s3./", ""},
                                                                        {"s3./c.bmp", A.map},
                                                                        {"s3./c-grey.bmp", A.grey}}));
}

// A share (\\host\share, as Wine makes one of a folder), reached by its UNC
// path and by the \\?\UNC form: maps in folders whose names end in a dot or
// a space are converted there.
TEST_F(Drop, ShareReachedByItsUncPaths)
{
    const char *prefix = std::getenv("WINEPREFIX");
    ASSERT_NE(prefix, nullptr) << "the tests run Wine in a prefix of their own";
    const fs::path root = dir / "share";
    make(root, {{"s1/a.bmp", A.map}, {"s1./a.bmp", B.map}, {"s2/b.bmp", C.map}, {"s2 /b.bmp", D.map}});
    const std::string host = "monovert-" + dir.filename().string();
    const fs::path hosts = fs::path(prefix) / "dosdevices" / "unc";
    fs::create_directories(hosts / host);
    struct share_guard {
        fs::path at;
        ~share_guard() { fs::remove_all(at); }
    } share{hosts / host};
    fs::create_directory_symlink(root, hosts / host / "maps");
    const std::string unc = "\\\\" + host + "\\maps";

    // As Explorer gives them, then in the other device forms (\\.\UNC\, //?/UNC/).
    const std::vector<std::string> forms[] = {
        {unc + "\\s1.\\a.bmp", "\\\\?\\UNC\\" + host + "\\maps\\s2 \\b.bmp"},
        {"\\\\.\\UNC\\" + host + "\\maps\\s1.\\a.bmp", "//?/UNC/" + host + "/maps/s2 /b.bmp"},
    };
    run_result r;
    for (const std::vector<std::string> &dropped : forms) {
        SCOPED_TRACE(dropped[0]);
        fs::remove(root / "s1./a-grey.bmp");
        fs::remove(root / "s2 /b-grey.bmp");
        r = drop(dropped);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(sorted(r.out), sorted(std::vector<std::string>{u8"[完了] a.bmp → a-grey.bmp", u8"[完了] b.bmp → b-grey.bmp",
                                      u8"変換 2、失敗 0、スキップ 0"}));
        EXPECT_EQ(contents(root), (std::map<std::string, std::string>{{"s1/", ""},
                                                                       {"s1/a.bmp", A.map},
                                                                       {"s1./", ""},
                                                                       {"s1./a.bmp", B.map},
                                                                       {"s1./a-grey.bmp", B.grey},
                                                                       {"s2/", ""},
                                                                       {"s2/b.bmp", C.map},
                                                                       {"s2 /", ""},
                                                                       {"s2 /b.bmp", D.map},
                                                                       {"s2 /b-grey.bmp", D.grey}}));
    }

    // The share's root, dropped: shown by its name, each map converted
    // beside itself, "s1." and "s1" (one folder on a Windows disk) numbered
    // in the byte order of their paths ("s1./a.bmp" before "s1/a.bmp").
    r = drop({unc + "\\"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sorted(r.out), sorted(std::vector<std::string>{u8"[完了] " + unc + u8"\\s1\\a.bmp → a-grey-2.bmp",
                                                             u8"[完了] " + unc + u8"\\s1.\\a.bmp → a-grey.bmp",
                                                             u8"[完了] " + unc + u8"\\s2\\b.bmp → b-grey-2.bmp",
                                                             u8"[完了] " + unc + u8"\\s2 \\b.bmp → b-grey.bmp",
                                                             u8"変換 4、失敗 0、スキップ 0"}));
    EXPECT_EQ(read_file(root / "s1/a-grey-2.bmp"), A.grey);
    EXPECT_EQ(read_file(root / "s1./a-grey.bmp"), B.grey);
    EXPECT_EQ(read_file(root / "s2/b-grey-2.bmp"), C.grey);
    EXPECT_EQ(read_file(root / "s2 /b-grey.bmp"), D.grey);
    EXPECT_FALSE(fs::exists(root / "s1/a-grey.bmp"));
    EXPECT_FALSE(fs::exists(root / "s2/b-grey.bmp"));
}

} // namespace

// A colour map named like a grey map, dropped as a file together with its
// folder: it is a dropped file, so a map, never written over by its
// neighbour's grey map (in either order of the drop).
TEST_F(Drop, AFileDroppedWithItsFolderIsAMapWhateverItsName)
{
    for (const bool folder_first : {true, false}) {
        fs::remove_all(dir / "m");
        make(dir / "m", {{"d.bmp", A.map}, {"d-grey.bmp", B.map}});
        const std::string folder = windows_path(dir / "m"), file = windows_path(dir / "m/d-grey.bmp");
        const run_result r = drop(folder_first ? std::vector<std::string>{folder, file}
                                               : std::vector<std::string>{file, folder});
        EXPECT_EQ(r.status, 0) << folder_first;
        EXPECT_EQ(contents(dir / "m"), (std::map<std::string, std::string>{{"d.bmp", A.map},
                                                                            {"d-grey.bmp", B.map},
                                                                            {"d-grey-grey.bmp", B.grey},
                                                                            {"d-grey-2.bmp", A.grey}}))
            << folder_first;
    }
}
