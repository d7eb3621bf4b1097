// The key under which a Windows or Mac disk takes two names for one.  Each
// key is worked out by hand from Unicode's data (UnicodeData.txt's
// decompositions and classes, CaseFolding.txt's C and S lines, the Hangul
// formula); folder/fold_test.py compares many more names with Python's
// unicodedata.
#include "folder/fold.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Case {
    const char *what;
    std::string name;
    std::string key;
};

std::string hex(const std::string &s)
{
    std::string h;
    for (char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        h += "0123456789ABCDEF"[byte >> 4];
        h += "0123456789ABCDEF"[byte & 15];
        h += ' ';
    }
    return h;
}

std::string repeat(const std::string &s, int times)
{
    std::string r;
    for (int i = 0; i < times; ++i)
        r += s;
    return r;
}

// A hex escape takes every hex digit after it: a letter after one starts a
// literal of its own ("\xCC\x81" "a").
const Case cases[] = {
    {"empty", "", ""},
    {"ASCII case", "Fe.BMP", "fe.bmp"},
    {"NUL inside the name", std::string("A\0B", 3), std::string("a\0b", 3)},
    // é U+00E9 = e U+0301; É U+00C9 = E U+0301.
    {"é as one character", "\xC3\xA9", "e\xCC\x81"},
    {"é as e and its accent", "e\xCC\x81", "e\xCC\x81"},
    {"É as one character", "\xC3\x89", "e\xCC\x81"},
    // ǖ U+01D6 = U+00FC U+0304, U+00FC = u U+0308: the step's result again.
    {"ǖ in two steps", "\xC7\x96", "u\xCC\x88\xCC\x84"},
    // ガ U+30AC = カ U+30AB + ゙ U+3099; パ U+30D1 = ハ U+30CF + ゚ U+309A.
    {"ガ as one character", "\xE3\x82\xAC", "\xE3\x82\xAB\xE3\x82\x99"},
    {"ガ as カ and its dakuten", "\xE3\x82\xAB\xE3\x82\x99", "\xE3\x82\xAB\xE3\x82\x99"},
    {"パ as one character", "\xE3\x83\x91", "\xE3\x83\x8F\xE3\x82\x9A"},
    // Half-width ｶ U+FF76 and ﾞ U+FF9E decompose only for compatibility.
    {"half-width ｶﾞ stays", "\xEF\xBD\xB6\xEF\xBE\x9E", "\xEF\xBD\xB6\xEF\xBE\x9E"},
    // Full-width Ａ U+FF21 folds to ａ U+FF41 (its case), without becoming A.
    {"full-width Ａ", "\xEF\xBC\xA1", "\xEF\xBD\x81"},
    // 한 U+D55C: index 0x295C = 10588 = 18 * 588 + 0 * 28 + 4: U+1112 U+1161 U+11AB.
    {"Hangul 한", "\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},
    {"Hangul 한 as its jamo", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},
    // 가 U+AC00, the first syllable, has no trailing jamo: U+1100 U+1161.
    {"Hangul 가", "\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},
    // 힣 U+D7A3, the last: 11171 = 18 * 588 + 20 * 28 + 27: U+1112 U+1175 U+11C2.
    {"Hangul 힣", "\xED\x9E\xA3", "\xE1\x84\x92\xE1\x85\xB5\xE1\x87\x82"},
    {"U+D7A4 after the syllables", "\xED\x9E\xA4", "\xED\x9E\xA4"},
    // Dot below U+0323 (class 220) goes before acute U+0301 (class 230).
    {"a, acute, dot below", "a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81"},
    {"a, dot below, acute", "a\xCC\xA3\xCC\x81", "a\xCC\xA3\xCC\x81"},
    {"ạ U+1EA1 and acute", "\xE1\xBA\xA1\xCC\x81", "a\xCC\xA3\xCC\x81"},
    // Grave U+0300 and acute, both of class 230, keep their order.
    {"a, acute, grave", "a\xCC\x81\xCC\x80", "a\xCC\x81\xCC\x80"},
    {"a, grave, acute", "a\xCC\x80\xCC\x81", "a\xCC\x80\xCC\x81"},
    // 20 times grave, dot below, acute: the dots first, grave and acute in turn.
    {"a long run of marks", "a" + repeat("\xCC\x80\xCC\xA3\xCC\x81", 20),
     "a" + repeat("\xCC\xA3", 20) + repeat("\xCC\x80\xCC\x81", 20)},
    // Marks move across marks only, not across a letter nor a byte kept.
    {"acute, b, dot below", "a\xCC\x81" "b\xCC\xA3", "a\xCC\x81" "b\xCC\xA3"},
    {"acute, byte FF, dot below", "a\xCC\x81\xFF\xCC\xA3", "a\xCC\x81\xFF\xCC\xA3"},
    // Σ U+03A3 and final ς U+03C2 fold to σ U+03C3.
    {"Greek ΟΣ", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83"},
    {"Greek ος", "\xCE\xBF\xCF\x82", "\xCE\xBF\xCF\x83"},
    // ß U+00DF folds to "ss" only in full folding; ẞ U+1E9E folds to ß (S).
    {"ß stays", "\xC3\x9F", "\xC3\x9F"},
    {"ẞ folds to ß", "\xE1\xBA\x9E", "\xC3\x9F"},
    {"SS is not ß", "SS", "ss"},
    // İ U+0130 = I U+0307; Kelvin U+212A = K; Ohm U+2126 = Ω U+03A9, which
    // folds to ω U+03C9; Ångström U+212B = Å U+00C5 = A U+030A.
    {"İ", "\xC4\xB0", "i\xCC\x87"},
    {"Kelvin sign", "\xE2\x84\xAA", "k"},
    {"Ohm sign", "\xE2\x84\xA6", "\xCF\x89"},
    {"Ångström sign", "\xE2\x84\xAB", "a\xCC\x8A"},
    // ᾈ U+1F88 = U+1F08 U+0345 = Α U+0391 U+0313 U+0345; ypogegrammeni
    // U+0345 folds to ι U+03B9 after the ordering.
    {"ᾈ", "\xE1\xBE\x88", "\xCE\xB1\xCC\x93\xCE\xB9"},
    // µ U+00B5 folds to μ U+03BC; ꭰ U+AB70 folds to Cherokee Ꭰ U+13A0.
    {"micro sign", "\xC2\xB5", "\xCE\xBC"},
    {"Cherokee ꭰ", "\xEA\xAD\xB0", "\xE1\x8E\xA0"},
    // Deseret 𐐀 U+10400 folds to 𐐨 U+10428 (four bytes each).
    {"Deseret 𐐀", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
    // Bytes that are not UTF-8 stay; the letters around them fold.
    {"lone continuation byte", "A\x80" "B", "a\x80" "b"},
    {"cut-short ガ, then A", "\xE3\x82" "A", "\xE3\x82" "a"},
    {"cut-short ガ at the end", "A\xE3\x82", "a\xE3\x82"},
    {"cut-short four bytes at the end", "\xF0\x9F\x98", "\xF0\x9F\x98"},
    {"lead byte, then É", "\xC3\xC3\x89", "\xC3" "e\xCC\x81"},
    {"overlong A", "\xC1\x81", "\xC1\x81"},
    {"overlong /", "\xC0\xAF", "\xC0\xAF"},
    {"overlong three bytes", "\xE0\x81\x81", "\xE0\x81\x81"},
    {"overlong four bytes", "\xF0\x80\x81\x81", "\xF0\x80\x81\x81"},
    {"surrogate U+D800", "\xED\xA0\x80", "\xED\xA0\x80"},
    {"surrogate U+DFFF", "\xED\xBF\xBF", "\xED\xBF\xBF"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
    {"byte F5", "\xF5\x80\x80\x80", "\xF5\x80\x80\x80"},
    {"byte FF", "\xFF", "\xFF"},
    // The last code points of each length are UTF-8.
    {"U+07FF", "\xDF\xBF", "\xDF\xBF"},
    {"U+FFFF", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
};

TEST(Fold, KeysOfNames)
{
    for (const Case &c : cases) {
        // In a buffer of the name's own size: a read past its end is caught
        // by AddressSanitizer.
        const std::unique_ptr<char[]> bytes(new char[c.name.size()]);
        c.name.copy(bytes.get(), c.name.size());
        EXPECT_EQ(hex(folder::fold_name(std::string_view(bytes.get(), c.name.size()))), hex(c.key)) << c.what;
    }
}

} // namespace
