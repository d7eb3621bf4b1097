// The grey maps' names: tables of maps and the names they get, written out
// by hand from the rule in folder/names.h.
#include "folder/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using folder::grey_format;
using paths = std::vector<std::string>;

struct naming_case {
    const char *what;
    paths maps;
    grey_format format;
    paths taken;
    paths greys; // one for each map, in the maps' order
};

const naming_case naming_cases[] = {
    {"each format keeps its own", {"Fe.bmp", "Mg.png", "Si.tif", "Al.tiff"}, grey_format::own, {},
     {"Fe-grey.bmp", "Mg-grey.png", "Si-grey.tif", "Al-grey.tif"}},
    {"the tree is kept", {"s1/Fe.bmp", "s2/deep/er/Fe.bmp"}, grey_format::own, {},
     {"s1/Fe-grey.bmp", "s2/deep/er/Fe-grey.bmp"}},
    {"the extension in any case", {"Fe.BMP", "Mg.Png", "Si.TIFF"}, grey_format::own, {},
     {"Fe-grey.bmp", "Mg-grey.png", "Si-grey.tif"}},
    {"one format for all", {"Fe.bmp", "Mg.tif"}, grey_format::png, {}, {"Fe-grey.png", "Mg-grey.png"}},
    {"tiff", {"Fe.bmp"}, grey_format::tiff, {}, {"Fe-grey.tif"}},
    {"only the last extension goes", {"Fe.K.bmp", "a.b.c.png"}, grey_format::own, {},
     {"Fe.K-grey.bmp", "a.b.c-grey.png"}},
    // Clashes: the first in byte order keeps the plain name.
    {".tif beside .tiff", {"Fe.tiff", "Fe.tif"}, grey_format::own, {}, {"Fe-grey-2.tif", "Fe-grey.tif"}},
    {"names that differ in case", {"fe.bmp", "FE.bmp", "Fe.bmp"}, grey_format::own, {},
     {"fe-grey-3.bmp", "FE-grey.bmp", "Fe-grey-2.bmp"}},
    {"one format for maps of one stem", {"Fe.png", "Fe.bmp", "Fe.tif"}, grey_format::png, {},
     {"Fe-grey-2.png", "Fe-grey.png", "Fe-grey-3.png"}},
    {"folders that differ in case", {"S1/Fe.bmp", "s1/Fe.bmp"}, grey_format::own, {},
     {"S1/Fe-grey.bmp", "s1/Fe-grey-2.bmp"}},
    {"a folder that Windows names without its trailing dot", {"s1./Fe.bmp", "s1/Fe.bmp"}, grey_format::own, {},
     {"s1./Fe-grey.bmp", "s1/Fe-grey-2.bmp"}},
    {"a folder that Windows names without its trailing space", {"s1 /Fe.bmp", "s1/Fe.bmp"}, grey_format::own, {},
     {"s1 /Fe-grey.bmp", "s1/Fe-grey-2.bmp"}},
    {"normalisation: é as one character and as e and its accent",
     {"\xc3\xa9.bmp", "e\xcc\x81.bmp"}, grey_format::own, {}, {"\xc3\xa9-grey-2.bmp", "e\xcc\x81-grey.bmp"}},
    {"Japanese: ガ as one character and as カ and its mark",
     {"\xe3\x82\xac.bmp", "\xe3\x82\xab\xe3\x82\x99.bmp"}, grey_format::own, {},
     {"\xe3\x82\xac-grey-2.bmp", "\xe3\x82\xab\xe3\x82\x99-grey.bmp"}},
    {"Japanese names that differ keep their own", {"鉄.bmp", "マグネシウム.png"}, grey_format::own, {},
     {"鉄-grey.bmp", "マグネシウム-grey.png"}},
    // Names Windows does not allow or changes.
    {"characters Windows forbids", {"a:b.bmp", "c*d?.png", "e\"f<g>h|i\\.tif"}, grey_format::own, {},
     {"a_b-grey.bmp", "c_d_-grey.png", "e_f_g_h_i_-grey.tif"}},
    {"a forbidden character and its '_' clash", {"a:b.bmp", "a_b.bmp"}, grey_format::own, {},
     {"a_b-grey.bmp", "a_b-grey-2.bmp"}},
    {"control characters", {"a\tb.bmp", "c\x01.bmp"}, grey_format::own, {}, {"a_b-grey.bmp", "c_-grey.bmp"}},
    {"device names", {"CON.x.bmp", "nul.png", "com1.a.tif", "CONSOLE.bmp"}, grey_format::own, {},
     {"CON_.x-grey.bmp", "nul-grey.png", "com1_.a-grey.tif", "CONSOLE-grey.bmp"}},
    {"odd characters kept", {"% !&^'.bmp", "a b (1).png"}, grey_format::own, {},
     {"% !&^'-grey.bmp", "a b (1)-grey.png"}},
    // Taken names (maps beside their grey maps, names given earlier).
    {"a map named as a grey map", {"Fe.bmp"}, grey_format::own, {"Fe-grey.bmp"}, {"Fe-grey-2.bmp"}},
    {"taken names in another case", {"Fe.bmp"}, grey_format::own, {"FE-GREY.BMP", "fe-grey-2.bmp"},
     {"Fe-grey-3.bmp"}},
    {"taken in another folder does not count", {"s1/Fe.bmp"}, grey_format::own, {"Fe-grey.bmp"},
     {"s1/Fe-grey.bmp"}},
    {"numbers past 9 and on", {"a.bmp"}, grey_format::own,
     {"a-grey.bmp", "a-grey-2.bmp", "a-grey-3.bmp", "a-grey-4.bmp", "a-grey-5.bmp", "a-grey-6.bmp", "a-grey-7.bmp",
      "a-grey-8.bmp", "a-grey-9.bmp", "a-grey-10.bmp"},
     {"a-grey-11.bmp"}},
};

TEST(Names, TableOfMapsAndTheirGreyMaps)
{
    for (const naming_case &c : naming_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(folder::grey_paths(c.maps, c.format, c.taken), c.greys);
    }
}

TEST(Names, TheOrderOfTheMapsDoesNotChooseWhoKeepsTheName)
{
    EXPECT_EQ(folder::grey_paths({"Fe.tif", "Fe.tiff"}, grey_format::own), (paths{"Fe-grey.tif", "Fe-grey-2.tif"}));
    EXPECT_EQ(folder::grey_paths({"Fe.tiff", "Fe.tif"}, grey_format::own), (paths{"Fe-grey-2.tif", "Fe-grey.tif"}));
}

TEST(Names, ALongNameIsCutByWholeCharactersToItsLimit)
{
    // 100 three-byte characters: 300 bytes of stem.  "-grey.bmp" is 9
    // bytes, so 246 bytes of stem are left: 82 whole characters.
    std::string stem;
    for (int i = 0; i < 100; ++i)
        stem += "\xe9\x89\x84"; // 鉄
    const paths greys = folder::grey_paths({stem + ".bmp", "s1/" + stem + ".png", stem + ".BMP"}, grey_format::own);
    const std::string kept = stem.substr(0, 82 * 3);
    EXPECT_EQ(greys[2], kept + "-grey.bmp"); // ".BMP" comes first in byte order
    EXPECT_EQ(greys[1], "s1/" + kept + "-grey.png");
    // The clash's number is counted within the limit: "-grey-2.bmp" is 11
    // bytes, 244 left, 81 whole characters.
    EXPECT_EQ(greys[0], stem.substr(0, 81 * 3) + "-grey-2.bmp");
    for (const std::string &g : greys)
        EXPECT_LE(g.substr(g.rfind('/') + 1).size(), 255u);
    // ASCII is cut at the byte: 255 - 9 = 246.
    EXPECT_EQ(folder::grey_paths({std::string(300, 'a') + ".bmp"}, grey_format::own)[0],
              std::string(246, 'a') + "-grey.bmp");
}

TEST(Names, WhichFilesAreMaps)
{
    const struct {
        const char *name;
        bool map;
    } cases[] = {
        {"Fe.bmp", true},   {"Fe.BMP", true},     {"Fe.png", true},       {"Fe.tif", true},  {"Fe.TIFF", true},
        {"Fe.jpg", false},  {"Fe.bmp.txt", false}, {".Fe.bmp", false},    {".bmp", false},   {"bmp", false},
        {"Fe.", false},     {"Fe", false},         {"Fe.dib", false},     {"a b.Tif", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(folder::is_map_name(c.name), c.map) << c.name;
}

TEST(Names, GreyMapsOfAnEarlierRunAreNoMaps)
{
    const paths names = {"Fe.bmp",       "Fe-grey.bmp",  "Fe-grey-2.png", "Fe-grey-12.tif", "Zn-grey.bmp",
                         "Mg.tiff",      "mg-GREY.tif",  "Fe-grey.tiff",  "Fe-grey-.bmp",   "Fe-grey-x.bmp",
                         "a_b-grey.bmp", "a:b.png",      "Fe-grey"};
    const std::vector<bool> expected = {false, true, true, true, false, false, true,
                                        false, false, false, true, false, false};
    EXPECT_EQ(folder::earlier_grey_maps(names), expected);
}

TEST(Names, AGreyMapIsAMapsAndNoGreyMapsGreyMap)
{
    // A-grey-grey.bmp beside A-grey.bmp, itself A.bmp's grey map, is a map
    // that an earlier run found alone; its grey map is grey in turn.
    EXPECT_EQ(folder::earlier_grey_maps({"A-grey-grey.bmp", "A.bmp", "A-grey.bmp", "A-grey-grey-grey.bmp"}),
              (std::vector<bool>{false, false, true, true}));
    // Zn-grey.bmp alone is a map; Zn-grey-grey.bmp is its grey map.
    EXPECT_EQ(folder::earlier_grey_maps({"Zn-grey.bmp", "Zn-grey-grey.bmp"}), (std::vector<bool>{false, true}));
    // A long name ending in "-grey" beside a longer stem whose grey map
    // needs no cut is a map; the cut grey map of a stem too long is grey.
    const std::string a240(240, 'a'), a300(300, 'a');
    EXPECT_EQ(folder::earlier_grey_maps({a240 + "-grey.bmp", a240 + "b.bmp"}), (std::vector<bool>{false, false}));
    EXPECT_EQ(folder::earlier_grey_maps({a300 + ".bmp", std::string(246, 'a') + "-grey.bmp",
                                         std::string(244, 'a') + "-grey-2.bmp", std::string(245, 'a') + "-grey.bmp"}),
              (std::vector<bool>{false, true, true, false}));
    // Numbers as the rule writes them only.
    EXPECT_EQ(folder::earlier_grey_maps({"Fe.bmp", "Fe-grey-1.bmp", "Fe-grey-02.bmp", "Fe-grey-2.bmp"}),
              (std::vector<bool>{false, false, false, true}));
}

TEST(Names, FormatsByTheirNames)
{
    grey_format f = grey_format::own;
    EXPECT_TRUE(folder::format_named("png", f));
    EXPECT_EQ(f, grey_format::png);
    EXPECT_TRUE(folder::format_named("TIFF", f));
    EXPECT_EQ(f, grey_format::tiff);
    EXPECT_TRUE(folder::format_named("tif", f));
    EXPECT_TRUE(folder::format_named("bmp", f));
    EXPECT_EQ(f, grey_format::bmp);
    EXPECT_FALSE(folder::format_named("jpeg", f));
    EXPECT_FALSE(folder::format_named("", f));
}

} // namespace
