// The drop target, monovert-drop.exe, run as Explorer runs it (full paths as
// arguments), under Wine: what each drop leaves in the folder, byte for byte
// (a grey PNG or TIFF as an independent decoder reads it), what the window
// says, and the exit status.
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

// A grey map as the folder after a drop holds it, where its bytes are the
// encoder's: what Pillow reads in it (see `decoded`).
const std::string decoded_mark = "decoded:";
// For B this is the mark, "PNG L\n" and the bytes 147, 201 and 41. The test puts the same mark
// before what it decodes from the file on disk, so both sides have one form and can be compared as
// strings.
std::string grey_png(const map_pair &p)
{
    return decoded_mark + "PNG L\n" + p.levels;
}
std::string grey_tif(const map_pair &p)
{
    return decoded_mark + "TIFF L\n" + p.levels;
}
// Such a BMP cannot be compared with p.grey, which repeats the padding letters of the BMP source;
// a PNG or TIFF map carries no padding to repeat. The mode is RGB because the BMP has three
// channels, and three equal channels convert to that same grey level.
std::string grey_bmp_of_png(const map_pair &p) // a BMP written from a PNG or TIFF map
{
    return decoded_mark + "BMP RGB\n" + p.levels;
}

// One drop: the folder before (files, folders ending in "/", links), what is
// dropped, the window's lines, the exit status, and the folder after.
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

// Every line is converted and closed with "\n", the last one too, to match output whose CR LF ends
// `drop` has already reduced. An empty list gives an empty string, which stands for no output at
// all.
std::string cp932_lines(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += to_cp932(line) + "\n";
    return text;
}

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

// Each case runs in a fresh folder, so cases can be added or moved freely. The status is 1 as soon
// as one map failed or was skipped, else 0. Some sizes matter: A's BMP has 54 header bytes, 6 of
// pixels and 2 of padding, so its first 58 bytes end inside the pixels. A stem of 240 letters
// makes a grey name of 249 characters, but one of 250 makes 259, over the 255 a name may have.
const drop_case cases[] = {
    {"a map and a PNG cut short of one stem: the PNG leaves nothing behind",
     {{"a.bmp", A.map}, {"a.png", png}, {"a-grey.png", "an earlier grey map"}},
     {"a.bmp", "a.png"},
     {u8"[完了] a.bmp → a-grey.bmp", u8"[失敗] a.png: " + cut_short + u8"前の a-grey.png はそのままです。",
      u8"変換 1、失敗 1、スキップ 0"},
     1,
     {{"a.bmp", A.map}, {"a.png", png}, {"a-grey.png", "an earlier grey map"}, {"a-grey.bmp", A.grey}}},
    {"the PNG dropped first: the map's grey map all the same",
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
      {"a-grey.png", grey_png(B)},
      {"a-grey.tif", grey_tif(C)}}},
    {"a .tif and a .tiff of one stem: the .tif keeps NAME-grey.tif, in capitals too",
     {{"c.tiff", tiff_map(A)}, {"c.tif", tiff_map(B)}, {"D.TIFF", tiff_map(C)}, {"D.TIF", tiff_map(D)}},
     {"c.tiff", "c.tif", "D.TIFF", "D.TIF"},
     {u8"[完了] c.tiff → c.tiff-grey.tif", u8"[完了] c.tif → c-grey.tif", u8"[完了] D.TIFF → D.TIFF-grey.tif",
      u8"[完了] D.TIF → D-grey.tif", u8"変換 4、失敗 0、スキップ 0"},
     0,
     {{"c.tiff", tiff_map(A)},
      {"c.tif", tiff_map(B)},
      {"D.TIFF", tiff_map(C)},
      {"D.TIF", tiff_map(D)},
      {"c.tiff-grey.tif", grey_tif(A)},
      {"c-grey.tif", grey_tif(B)},
      {"D.TIFF-grey.tif", grey_tif(C)},
      {"D-grey.tif", grey_tif(D)}}},
    {"maps whose names say another format than they hold: read by their contents, written as named",
     {{"bmp.png", A.map}, {"png.bmp", png_map(B)}, {"tiff.dib", tiff_map(C)}, {"png.tiff", png_map(D)}},
     {"bmp.png", "png.bmp", "tiff.dib", "png.tiff"},
     {u8"[完了] bmp.png → bmp-grey.png", u8"[完了] png.bmp → png-grey.bmp", u8"[完了] tiff.dib → tiff-grey.bmp",
      u8"[完了] png.tiff → png-grey.tif", u8"変換 4、失敗 0、スキップ 0"},
     0,
     {{"bmp.png", A.map},
      {"png.bmp", png_map(B)},
      {"tiff.dib", tiff_map(C)},
      {"png.tiff", png_map(D)},
      {"bmp-grey.png", grey_png(A)},
      {"png-grey.bmp", grey_bmp_of_png(B)},
      {"tiff-grey.bmp", grey_bmp_of_png(C)},
      {"png-grey.tif", grey_tif(D)}}},
    {"names that batch files trip over, in PNG and TIFF",
     {{u8"鉄 100%!^&.png", png_map(A)}, {u8"Ti (1) 'a'.tif", tiff_map(B)}},
     {u8"鉄 100%!^&.png", u8"Ti (1) 'a'.tif"},
     {u8"[完了] 鉄 100%!^&.png → 鉄 100%!^&-grey.png", u8"[完了] Ti (1) 'a'.tif → Ti (1) 'a'-grey.tif",
      u8"変換 2、失敗 0、スキップ 0"},
     0,
     {{u8"鉄 100%!^&.png", png_map(A)},
      {u8"Ti (1) 'a'.tif", tiff_map(B)},
      {u8"鉄 100%!^&-grey.png", grey_png(A)},
      {u8"Ti (1) 'a'-grey.tif", grey_tif(B)}}},
    {"a PNG and its own grey name dropped together: left as it was",
     {{"d.png", png_map(A)}, {"d-grey.png", png_map(B)}},
     {"d.png", "d-grey.png"},
     {u8"[スキップ] d.png: 出力ファイル d-grey.png もドロップされたファイルなので、上書きしません。",
      u8"[完了] d-grey.png → d-grey-grey.png", u8"変換 1、失敗 0、スキップ 1"},
     1,
     {{"d.png", png_map(A)}, {"d-grey.png", png_map(B)}, {"d-grey-grey.png", grey_png(B)}}},
    {"two maps of one stem: each its own grey map, the .bmp keeping NAME-grey.bmp",
     {{"b.dib", B.map}, {"b.bmp", A.map}},
     {"b.dib", "b.bmp"},
     {u8"[完了] b.dib → b.dib-grey.bmp", u8"[完了] b.bmp → b-grey.bmp", u8"変換 2、失敗 0、スキップ 0"},
     0,
     {{"b.dib", B.map}, {"b.bmp", A.map}, {"b.dib-grey.bmp", B.grey}, {"b-grey.bmp", A.grey}}},
    {"two maps whose names differ in case alone (a case-sensitive folder): both converted",
     {{"x.bmp", A.map}, {"X.BMP", B.map}},
     {"x.bmp", "X.BMP"},
     {u8"[完了] x.bmp → x-grey.bmp", u8"[完了] X.BMP → X.BMP-grey.bmp", u8"変換 2、失敗 0、スキップ 0"},
     0,
     {{"x.bmp", A.map}, {"X.BMP", B.map}, {"x-grey.bmp", A.grey}, {"X.BMP-grey.bmp", B.grey}}},
    {"a name as long as a name can be with -grey.bmp",
     {{std::string(240, 'm') + ".bmp", A.map}},
     {std::string(240, 'm') + ".bmp"},
     {u8"[完了] " + std::string(240, 'm') + u8".bmp → " + std::string(240, 'm') + "-grey.bmp",
      u8"変換 1、失敗 0、スキップ 0"},
     0,
     {{std::string(240, 'm') + ".bmp", A.map}, {std::string(240, 'm') + "-grey.bmp", A.grey}}},
    {"a name too long for its grey map: said so",
     {{std::string(250, 'm') + ".bmp", A.map}},
     {std::string(250, 'm') + ".bmp"},
     {u8"[失敗] " + std::string(250, 'm') + u8".bmp: 出力ファイル " + std::string(250, 'm') +
          u8"-grey.bmp は名前が長すぎます。",
      u8"変換 0、失敗 1、スキップ 0"},
     1,
     {{std::string(250, 'm') + ".bmp", A.map}}},
    {"a map cut short over an earlier grey map: that one stays",
     {{"c.bmp", A.map.substr(0, 58)}, {"c-grey.bmp", "an earlier grey map"}},
     {"c.bmp"},
     {u8"[失敗] c.bmp: ファイルが途中で終わっているか（不完全なファイル）、読み込めませんでした。（終了ステータス 3）"
      u8"前の c-grey.bmp はそのままです。",
      u8"変換 0、失敗 1、スキップ 0"},
     1,
     {{"c.bmp", A.map.substr(0, 58)}, {"c-grey.bmp", "an earlier grey map"}}},
    {"its grey map dropped too, through another path to the folder: left as it was",
     {{"d.bmp", A.map}, {"d-grey.bmp", B.map}, {"other", link_here}},
     {"d.bmp", "other/d-grey.bmp"},
     {u8"[スキップ] d.bmp: 出力ファイル d-grey.bmp もドロップされたファイルなので、上書きしません。",
      u8"[完了] d-grey.bmp → d-grey-grey.bmp", u8"変換 1、失敗 0、スキップ 1"},
     1,
     {{"d.bmp", A.map}, {"d-grey.bmp", B.map}, {"d-grey-grey.bmp", B.grey}, {"other", link_here}}},
    {"one folder by two paths: two maps of one stem still get two grey maps",
     {{"e.bmp", A.map}, {"e.dib", B.map}, {"other", link_here}},
     {"e.bmp", "other/e.dib"},
     {u8"[完了] e.bmp → e-grey.bmp", u8"[完了] e.dib → e.dib-grey.bmp", u8"変換 2、失敗 0、スキップ 0"},
     0,
     {{"e.bmp", A.map}, {"e.dib", B.map}, {"e-grey.bmp", A.grey}, {"e.dib-grey.bmp", B.grey}, {"other", link_here}}},
    {"a grey map's name taken by a folder: nothing written, the folder kept",
     {{"g.bmp", A.map}, {"g-grey.bmp/", ""}},
     {"g.bmp"},
     {u8"[失敗] g.bmp: 出力ファイル g-grey.bmp を置き換えられませんでした（読み取り専用か、使用中です）。"
      u8"前の g-grey.bmp はそのままです。",
      u8"変換 0、失敗 1、スキップ 0"},
     1,
     {{"g.bmp", A.map}, {"g-grey.bmp/", ""}}},
    {"a folder: every map in it and below, not the grey maps beside their maps",
     {{"maps/s1/Fe.bmp", A.map},
      {"maps/s1/Fe-grey.bmp", "an earlier grey map"},
      {u8"maps/s1/Ti & Zr!.bmp", D.map},
      {"maps/s2/Fe.bmp", B.map},
      {"maps/s2/Fe.png", png},
      {"maps/s2/notes.bmp", "not a map"},
      {"maps/s2/s2/Fe.bmp", C.map}},
     {"maps"},
     {u8"[完了] maps\\s1\\Fe.bmp → Fe-grey.bmp", u8"[完了] maps\\s1\\Ti & Zr!.bmp → Ti & Zr!-grey.bmp",
      u8"[完了] maps\\s2\\Fe.bmp → Fe-grey.bmp", u8"[失敗] maps\\s2\\Fe.png: " + cut_short,
      u8"[失敗] maps\\s2\\notes.bmp: BMP、PNG、TIFFのどのファイルでもありません。（終了ステータス 42）",
      u8"[完了] maps\\s2\\s2\\Fe.bmp → Fe-grey.bmp", u8"変換 4、失敗 2、スキップ 0"},
     1,
     {{"maps/", ""},
      {"maps/s1/", ""},
      {"maps/s1/Fe.bmp", A.map},
      {"maps/s1/Fe-grey.bmp", A.grey},
      {u8"maps/s1/Ti & Zr!.bmp", D.map},
      {u8"maps/s1/Ti & Zr!-grey.bmp", D.grey},
      {"maps/s2/", ""},
      {"maps/s2/Fe.bmp", B.map},
      {"maps/s2/Fe-grey.bmp", B.grey},
      {"maps/s2/Fe.png", png},
      {"maps/s2/notes.bmp", "not a map"},
      {"maps/s2/s2/", ""},
      {"maps/s2/s2/Fe.bmp", C.map},
      {"maps/s2/s2/Fe-grey.bmp", C.grey}}},
    {"a folder with maps and subfolders whose names differ in case alone: every map converted",
     {{"f/x.bmp", A.map}, {"f/X.BMP", B.map}, {"f/S1/m.bmp", C.map}, {"f/s1/m.bmp", D.map}},
     {"f"},
     {u8"[完了] f\\x.bmp → x-grey.bmp", u8"[完了] f\\X.BMP → X.BMP-grey.bmp", u8"[完了] f\\s1\\m.bmp → m-grey.bmp",
      u8"[完了] f\\S1\\m.bmp → m-grey.bmp", u8"変換 4、失敗 0、スキップ 0"},
     0,
     {{"f/x.bmp", A.map},
      {"f/X.BMP", B.map},
      {"f/x-grey.bmp", A.grey},
      {"f/X.BMP-grey.bmp", B.grey},
      {"f/S1/m.bmp", C.map},
      {"f/S1/m-grey.bmp", C.grey},
      {"f/s1/m.bmp", D.map},
      {"f/s1/m-grey.bmp", D.grey}}},
    {"one folder dropped by two paths, and a map in it by a third: converted once",
     {{"f/a.bmp", A.map}, {"other", "->f"}},
     {"f", "other", "other/a.bmp"},
     {u8"[完了] f\\a.bmp → a-grey.bmp", u8"変換 1、失敗 0、スキップ 0"},
     0,
     {{"f/a.bmp", A.map}, {"f/a-grey.bmp", A.grey}, {"other", "->f"}}},
    {"a map found in a dropped folder that is the grey name of a dropped map: left as it was",
     {{"E/f/a.dib", B.map}, {"E/f/a-grey.bmp", A.map}, {"E/other", "->f"}},
     {"E/other/a.dib", "E/f"},
     {u8"[スキップ] a.dib: 出力ファイル a-grey.bmp はドロップされたフォルダのマップなので、上書きしません。",
      u8"[完了] f\\a-grey.bmp → a-grey-grey.bmp", u8"変換 1、失敗 0、スキップ 1"},
     1,
     {{"E/f/a.dib", B.map}, {"E/f/a-grey.bmp", A.map}, {"E/f/a-grey-grey.bmp", A.grey}, {"E/other", "->f"}}},
    {"a folder holding the grey maps of earlier drops of other extensions: those left out",
     {{"f/a.dib", B.map},
      {"f/a-grey.bmp", B.grey},
      {"f/b.bmp", A.map},
      {"f/b-grey.bmp", A.grey},
      {"f/b.dib", C.map},
      {"f/b.dib-grey.bmp", C.grey},
      {"f/c.dib", D.map},
      {"f/c.dib-grey (2).bmp", D.grey}},
     {"f"},
     {u8"[完了] f\\b.bmp → b-grey.bmp", u8"変換 1、失敗 0、スキップ 0"},
     0,
     {{"f/a.dib", B.map},
      {"f/a-grey.bmp", B.grey},
      {"f/b.bmp", A.map},
      {"f/b-grey.bmp", A.grey},
      {"f/b.dib", C.map},
      {"f/b.dib-grey.bmp", C.grey},
      {"f/c.dib", D.map},
      {"f/c.dib-grey (2).bmp", D.grey}}},
    {"a folder of maps in three formats: each into its own format, the grey maps of earlier drops left out",
     {{"f/Fe.bmp", A.map},
      {"f/Fe.png", png_map(B)},
      {"f/Fe-grey.png", "an earlier grey map"}, // replaced
      {"f/Fe.tif", tiff_map(C)},
      {"f/Fe.tiff", tiff_map(D)},
      {"f/Fe.tiff-grey.tif", "an earlier grey map"}, // replaced
      {"f/x.png", png_map(D)},
      {"f/X.PNG", png_map(C)}, // a case-sensitive folder
      {"f/Mn.TIF", tiff_map(A)},
      {"f/Mn-grey.tif", "an earlier grey map"}, // replaced
      {"f/old.tiff", tiff_map(B)},
      {"f/old-grey.tif", "an earlier grey map"}, // no map: left out
      {"f/old.png", png_map(C)},
      {"f/old.png-grey (2).png", "an earlier grey map"}, // no map: left out
      {"f/old-grey.bmp", "a map of its own"},             // beside PNG and TIFF maps only: a map
      {"f/~monovert-3.tmp.png", "left by a drop that was ended"},
      {"f/s.png/Ti.bmp", B.map}, // a folder named as a map
      {"f/notes.txt", "no map"}},
     {"f"},
     {u8"[完了] f\\Fe.bmp → Fe-grey.bmp", u8"[完了] f\\Fe.png → Fe-grey.png", u8"[完了] f\\Fe.tif → Fe-grey.tif",
      u8"[完了] f\\Fe.tiff → Fe.tiff-grey.tif", u8"[完了] f\\Mn.TIF → Mn-grey.tif",
      u8"[失敗] f\\old-grey.bmp: BMP、PNG、TIFFのどのファイルでもありません。（終了ステータス 42）",
      u8"[完了] f\\old.png → old-grey.png", u8"[完了] f\\old.tiff → old-grey.tif",
      u8"[完了] f\\x.png → x-grey.png", u8"[完了] f\\X.PNG → X.PNG-grey.png", u8"[完了] f\\s.png\\Ti.bmp → Ti-grey.bmp",
      u8"変換 10、失敗 1、スキップ 0"},
     1,
     {{"f/Fe.bmp", A.map},
      {"f/Fe.png", png_map(B)},
      {"f/Fe.tif", tiff_map(C)},
      {"f/Fe.tiff", tiff_map(D)},
      {"f/Fe-grey.bmp", A.grey},
      {"f/Fe-grey.png", grey_png(B)},
      {"f/Fe-grey.tif", grey_tif(C)},
      {"f/Fe.tiff-grey.tif", grey_tif(D)},
      {"f/x.png", png_map(D)},
      {"f/X.PNG", png_map(C)},
      {"f/x-grey.png", grey_png(D)},
      {"f/X.PNG-grey.png", grey_png(C)},
      {"f/Mn.TIF", tiff_map(A)},
      {"f/Mn-grey.tif", grey_tif(A)},
      {"f/old.tiff", tiff_map(B)},
      {"f/old-grey.tif", grey_tif(B)},
      {"f/old.png", png_map(C)},
      {"f/old-grey.png", grey_png(C)},
      {"f/old.png-grey (2).png", "an earlier grey map"},
      {"f/old-grey.bmp", "a map of its own"},
      {"f/~monovert-3.tmp.png", "left by a drop that was ended"},
      {"f/s.png/Ti.bmp", B.map},
      {"f/s.png/Ti-grey.bmp", B.grey},
      {"f/notes.txt", "no map"}}},
    // Win32 strips a dot or a space at the end of a name: "s1.\a.bmp"
    // would open "s1\a.bmp".  (Wine strips a dot in any name, a space at
    // the path's end.)
    {"folders whose names end in a dot or a space, beside those without: each map converted in its own folder",
     {{"f/s1/a.bmp", A.map}, {"f/s1./a.bmp", B.map}, {"f/s2/b.bmp", C.map}, {"f/s2 /b.bmp", D.map}},
     {"f"},
     {u8"[完了] f\\s1\\a.bmp → a-grey.bmp", u8"[完了] f\\s1.\\a.bmp → a-grey.bmp", u8"[完了] f\\s2\\b.bmp → b-grey.bmp",
      u8"[完了] f\\s2 \\b.bmp → b-grey.bmp", u8"変換 4、失敗 0、スキップ 0"},
     0,
     {{"f/s1/a.bmp", A.map},
      {"f/s1/a-grey.bmp", A.grey},
      {"f/s1./a.bmp", B.map},
      {"f/s1./a-grey.bmp", B.grey},
      {"f/s2/b.bmp", C.map},
      {"f/s2/b-grey.bmp", C.grey},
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
     {u8"[フォルダ] empty: 変換するマップ（BMP、PNG、TIFF）はありません。", u8"変換 0、失敗 0、スキップ 0"},
     0,
     {{"empty/", ""}, {"empty/notes.txt", "no map"}}},
};

// Each test gets its own `dir` from BatchTest, and the program runs with that as its current
// folder. Tests build their maps in subfolders of it, because run_in keeps its capture files in
// `dir` itself while the program runs.
class Drop : public BatchTest {
protected:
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
};

// Builds each case's folder, drops the named entries, then compares status, output and the whole
// folder. The checks are EXPECTs, so one failing case does not keep the later ones from running.
TEST_F(Drop, EveryMapItsOwnGreyMapAndNothingLost)
{
    // GTEST_SKIP returns from the test body, so nothing below runs in a build for another
    // platform.
    if (!windows)
        GTEST_SKIP() << "monovert-drop.exe is the Windows program's";
    // Numbers the case folders from 1, which keeps the files of one case out of sight of the next.
    int n = 0;
    for (const drop_case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path here = dir / std::to_string(++n);
        make(here, c.before);
        std::vector<std::string> dropped;
        // Dropped names go in as absolute paths, as Explorer passes them: "other/a.bmp" becomes
        // "Z:\", the path of the case's folder, then "\other\a.bmp". The link stays in the path
        // unresolved, which is what the cases with two paths to one folder are about.
        for (const std::string &name : c.dropped)
            dropped.push_back(windows_path(here / fs::u8path(name)));
        const run_result r = drop(dropped);
        EXPECT_EQ(r.status, c.status);
        // Compared as CP932 bytes, so the program's output encoding is tested along with its
        // words.
        EXPECT_EQ(r.out, cp932_lines(c.lines));
        // Both are working copies: `after` gains the parent folders, and `found` has encoded
        // images replaced by their decoded text.
        std::map<std::string, std::string> after = c.after, found = contents(here);
        // The loop runs over c.after, not the copy, because the copy grows inside it and its new
        // folder entries need no visit.
        for (const auto &[name, bytes] : c.after) {
            // Adds every folder above an entry: "f/s1/m.bmp" adds "f/s1/" and "f/". The paths are
            // relative, so the climb ends at the empty path. emplace leaves a folder that is
            // already listed as it is.
            for (fs::path p = fs::u8path(name).parent_path(); !p.empty(); p = p.parent_path())
                after.emplace(p.generic_u8string() + "/", "");
            // Only files that exist are decoded. Without the count check, found[name] would create
            // the entry for a file never written; as it is, the missing name shows up in the
            // comparison below.
            if (bytes.compare(0, decoded_mark.size(), decoded_mark) == 0 && found.count(name) != 0)
                found[name] = decoded_mark + decoded(here / fs::u8path(name));
        }
        // Comparing whole maps also catches leftovers, such as a temporary file that was not
        // removed.
        EXPECT_EQ(found, after);
    }
}

// A folder that cannot be written to (mounted read-only): no grey map, an
// older one kept, and the window says why.
TEST_F(Drop, FolderThatCannotBeWrittenToKeepsTheOlderGreyMap)
{
    // Checked before any mount is tried, so other builds do not need the rights for one.
    if (!windows)
        GTEST_SKIP() << "monovert-drop.exe is the Windows program's";
    // One map has an earlier grey map and the other has none, since the program words the two
    // failures differently.
    make(dir / "maps", {{"a.bmp", A.map}, {"a-grey.bmp", "an earlier grey map"}, {"b.bmp", B.map}});
    // The mount point, a second view of "maps". Only this view becomes read-only, so the folder
    // can still be inspected and removed by its first path.
    fs::create_directory(dir / "ro");
    // Unmounts on each way out of the test body, a failed ASSERT included. Locals are destroyed
    // before TearDown runs, so the mount is gone by the time the test's folder is removed.
    struct mount_guard {
        fs::path at;
        bool mounted = false;
        ~mount_guard()
        {
            // Without a mount there is nothing to undo. The command runs in the parent folder
            // because run_in writes its capture files to the current folder, and the mounted one
            // may be read-only.
            if (mounted)
                run_in(at.parent_path(), {"umount", at.string()});
        }
    } ro{dir / "ro"};
    // Permission bits would not do here: root may write in spite of them, while a read-only mount
    // refuses root as well.
    ASSERT_EQ(run_in(dir, {"mount", "--bind", (dir / "maps").string(), ro.at.string()}).status, 0)
        << "a bind mount needs root, as the tests run";
    // Set between the two mount commands, so that the guard also unmounts when the second one
    // fails.
    ro.mounted = true;
    // The bind is made first and turned read-only by a remount; with "bind" among the options this
    // changes the mount point alone, not the file system under it.
    ASSERT_EQ(run_in(dir, {"mount", "-o", "remount,ro,bind", ro.at.string()}).status, 0);
    const run_result r = drop({windows_path(ro.at / "a.bmp"), windows_path(ro.at / "b.bmp")});
    EXPECT_EQ(r.status, 1);
    // Only the line for a.bmp ends with the sentence about the earlier grey map being kept, since
    // b.bmp has none.
    EXPECT_EQ(r.out, cp932_lines({u8"[失敗] a.bmp: 出力ファイル a-grey.bmp のフォルダに書き込めませんでした。"
                                  u8"前の a-grey.bmp はそのままです。",
                                  u8"[失敗] b.bmp: 出力ファイル b-grey.bmp のフォルダに書き込めませんでした。",
                                  u8"変換 0、失敗 2、スキップ 0"}));
    // Read through the first path, which shows the same files. The exact match also proves that no
    // temporary file was left.
    EXPECT_EQ(contents(dir / "maps"), (std::map<std::string, std::string>{
                                          {"a.bmp", A.map}, {"a-grey.bmp", "an earlier grey map"}, {"b.bmp", B.map}}));
}

// A read-only grey map of an earlier run: kept, and the window says why.
TEST_F(Drop, ReadOnlyGreyMapIsKept)
{
    if (!windows)
        GTEST_SKIP() << "monovert-drop.exe is the Windows program's";
    // The second map shares the folder but has no grey map yet, which separates a refusal over one
    // file from one over the folder.
    make(dir / "maps", {{"a.bmp", A.map}, {"a-grey.bmp", "an earlier grey map"}, {"b.bmp", B.map}});
    // Replaces the mode with read permission alone, 0444. Wine shows a file that nobody may write
    // as one with the read-only attribute, and that holds even when the tests run as root.
    fs::permissions(dir / "maps/a-grey.bmp", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const run_result r = drop({windows_path(dir / "maps/a.bmp"), windows_path(dir / "maps/b.bmp")});
    EXPECT_EQ(r.status, 1);
    // The refusal does not end the run: b.bmp is still converted after it, giving one success, one
    // failure and status 1.
    EXPECT_EQ(r.out, cp932_lines({u8"[失敗] a.bmp: 出力ファイル a-grey.bmp は読み取り専用なので、置き換えません。"
                                  u8"前の a-grey.bmp はそのままです。",
                                  u8"[完了] b.bmp → b-grey.bmp", u8"変換 1、失敗 1、スキップ 0"}));
    EXPECT_EQ(contents(dir / "maps"), (std::map<std::string, std::string>{{"a.bmp", A.map},
                                                                           {"a-grey.bmp", "an earlier grey map"},
                                                                           {"b.bmp", B.map},
                                                                           {"b-grey.bmp", B.grey}}));
}

// A drive's root, dropped: shown as the drive, its maps by their full paths.
TEST_F(Drop, DriveRootShownByItsName)
{
    if (!windows)
        GTEST_SKIP() << "monovert-drop.exe is the Windows program's";
    // The drive letters of Wine are links in the prefix's "dosdevices" folder, so the test has to
    // know which prefix the runner uses.
    const char *prefix = std::getenv("WINEPREFIX");
    // An ASSERT, because building a path from a null pointer below would be undefined behaviour.
    ASSERT_NE(prefix, nullptr) << "the tests run Wine in a prefix of their own";
    // A free drive letter, made to stand for the test's folder.
    fs::path drive;
    // The search stops at 'y', leaving out z, the letter windows_path relies on for the root of
    // the file system.
    char letter = 'm';
    // The condition also assigns `drive`, so after the break it names the free letter.
    // symlink_status looks at the link itself: a link whose target is gone still counts as taken,
    // where following it would report the letter as free.
    for (; letter <= 'y'; ++letter)
        if (!fs::exists(fs::symlink_status(drive = fs::path(prefix) / "dosdevices" / (std::string(1, letter) + ":"))))
            break;
    // With no letter free the loop ends with `letter` at 'z', one past the last candidate.
    ASSERT_LE(letter, 'y') << "no free drive letter";
    const fs::path root = dir / "root";
    make(root, {{"Fe.bmp", A.map}, {"s1/Ti.bmp", B.map}});
    fs::create_directory_symlink(root, drive);
    // The link has a small letter, but the argument and the expected lines have the capital: 'm'
    // becomes "M:".
    const std::string name = std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":";
    const run_result r = drop({name + "\\"});
    // Removed straight after the run, before any check, as the link lies in the prefix, where
    // TearDown does not reach. Only the link goes; the folder behind it stays for the checks
    // below.
    fs::remove(drive);
    EXPECT_EQ(r.status, 0);
    // A folder's maps are otherwise shown from the folder's own name, as in "maps\s1\Fe.bmp". A
    // root has no such name, so the drive takes its place.
    EXPECT_EQ(r.out, cp932_lines({u8"[完了] " + name + u8"\\Fe.bmp → Fe-grey.bmp",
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
    if (!windows)
        GTEST_SKIP() << "monovert-drop.exe is the Windows program's";
    // Folders that differ only in the final dot or space hold different maps under one file name,
    // so a map read from the neighbouring folder shows in the bytes and a grey map written there
    // shows as an extra entry.
    make(dir / "f", {{"s1/a.bmp", A.map}, {"s1./a.bmp", B.map}, {"s2/b.bmp", C.map}, {"s2 /b.bmp", D.map},
                     {"s3/c.bmp", D.map}, {"s3./c.bmp", A.map}});
    // Takes its argument by value and changes that copy, turning "Z:\a\b" into "Z:/a/b".
    const auto slashed = [](std::string p) {
        std::replace(p.begin(), p.end(), '\\', '/');
        return p;
    };
    const run_result r = drop({"\\\\.\\" + windows_path(dir / "f/s1./a.bmp"),
                               "//?/" + slashed(windows_path(dir / "f/s2 /b.bmp")),
                               "//./" + slashed(windows_path(dir / "f/s3./c.bmp"))});
    EXPECT_EQ(r.status, 0);
    // Maps dropped by themselves are shown by file name alone, so these lines cannot tell which
    // folder was used; the comparison of the folder's contents does that.
    EXPECT_EQ(r.out, cp932_lines({u8"[完了] a.bmp → a-grey.bmp", u8"[完了] b.bmp → b-grey.bmp",
                                  u8"[完了] c.bmp → c-grey.bmp", u8"変換 3、失敗 0、スキップ 0"}));
    // The folder entries are written out here because this comparison is made directly, without
    // the step in the table-driven test that adds parents.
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
    if (!windows)
        GTEST_SKIP() << "monovert-drop.exe is the Windows program's";
    const char *prefix = std::getenv("WINEPREFIX");
    ASSERT_NE(prefix, nullptr) << "the tests run Wine in a prefix of their own";
    const fs::path root = dir / "share";
    make(root, {{"s1/a.bmp", A.map}, {"s1./a.bmp", B.map}, {"s2/b.bmp", C.map}, {"s2 /b.bmp", D.map}});
    // Built from the random name of the test's folder, so runs that share a prefix do not meet on
    // one host name.
    const std::string host = "monovert-" + dir.filename().string();
    // Wine looks up \\host\share as the entry "unc/host/share" in this folder.
    const fs::path hosts = fs::path(prefix) / "dosdevices" / "unc";
    fs::create_directories(hosts / host);
    // The host's folder lies in the prefix, outside `dir`, so it needs its own removal. remove_all
    // deletes the link inside without following it, which leaves the maps to TearDown.
    struct share_guard {
        fs::path at;
        ~share_guard() { fs::remove_all(at); }
    } share{hosts / host};
    // The link's name is the share's name, so \\host\maps leads to `root`.
    fs::create_directory_symlink(root, hosts / host / "maps");
    const std::string unc = "\\\\" + host + "\\maps";

    // As Explorer gives them, then in the other device forms (\\.\UNC\, //?/UNC/).
    const std::vector<std::string> forms[] = {
        {unc + "\\s1.\\a.bmp", "\\\\?\\UNC\\" + host + "\\maps\\s2 \\b.bmp"},
        {"\\\\.\\UNC\\" + host + "\\maps\\s1.\\a.bmp", "//?/UNC/" + host + "/maps/s2 /b.bmp"},
    };
    // Declared outside the loop because the drop of the share's root below reuses it.
    run_result r;
    for (const std::vector<std::string> &dropped : forms) {
        SCOPED_TRACE(dropped[0]);
        // Clears the grey maps of the round before; otherwise the second round could pass on the
        // first one's files. In the first round there is nothing to remove, and fs::remove then
        // just returns false.
        fs::remove(root / "s1./a-grey.bmp");
        fs::remove(root / "s2 /b-grey.bmp");
        r = drop(dropped);
        EXPECT_EQ(r.status, 0);
        // One expected text serves both rounds: the form of the path must not show in the output.
        EXPECT_EQ(r.out, cp932_lines({u8"[完了] a.bmp → a-grey.bmp", u8"[完了] b.bmp → b-grey.bmp",
                                      u8"変換 2、失敗 0、スキップ 0"}));
        // "s1" and "s2" have no grey map yet, which proves that the dot and the space survived in
        // both forms.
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

    // The share's root, dropped: shown by its name, each map converted again beside itself.
    r = drop({unc + "\\"});
    EXPECT_EQ(r.status, 0);
    // Four maps, not six: the grey maps that the last round left in "s1." and "s2 " are recognised
    // beside their maps and are not converted themselves. The lines start with the share's path,
    // as a drive's do with its letter.
    EXPECT_EQ(r.out, cp932_lines({u8"[完了] " + unc + u8"\\s1\\a.bmp → a-grey.bmp",
                                  u8"[完了] " + unc + u8"\\s1.\\a.bmp → a-grey.bmp",
                                  u8"[完了] " + unc + u8"\\s2\\b.bmp → b-grey.bmp",
                                  u8"[完了] " + unc + u8"\\s2 \\b.bmp → b-grey.bmp", u8"変換 4、失敗 0、スキップ 0"}));
    // Each file is checked against its own source, so two neighbouring folders with their maps
    // swapped would not pass.
    EXPECT_EQ(read_file(root / "s1/a-grey.bmp"), A.grey);
    EXPECT_EQ(read_file(root / "s1./a-grey.bmp"), B.grey);
    EXPECT_EQ(read_file(root / "s2/b-grey.bmp"), C.grey);
    EXPECT_EQ(read_file(root / "s2 /b-grey.bmp"), D.grey);
}

} // namespace
