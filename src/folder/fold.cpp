// A name's key (the rule is in fold.h): its text decoded, decomposed, its
// combining marks put in canonical order, folded and encoded again.
#include "folder/fold.h"

#include "folder/fold_table.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace folder {

namespace {

// A byte that does not belong to a UTF-8 character goes through as this
// plus the byte: past every code point, it has no decomposition, class 0
// and no folding, and it is written back as the byte.
constexpr char32_t raw_byte = 0x110000;

// Hangul syllables decompose by their formula (The Unicode Standard,
// section 3.12), into jamo of class 0.
constexpr char32_t syllable_first = 0xAC00, syllable_count = 11172;
constexpr char32_t leading_first = 0x1100, vowel_first = 0x1161, trailing_first = 0x11A7;
constexpr char32_t vowel_count = 21, trailing_count = 28;

struct Unit {
    char32_t c;
    std::uint8_t combining_class;
};

// The length of the well-formed UTF-8 character at s[i] (Unicode's table
// 3-7), 0 where none starts there: a continuation byte, an overlong form
// (C0, C1, E0 80-9F, F0 80-8F), a surrogate (ED A0-BF), a code point past
// U+10FFFF (F4 90-BF, F5-FF), or a sequence cut short.
std::size_t utf8_length(std::string_view s, std::size_t i)
{
    const auto byte = [s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    if (s.size() - i < length || byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return length;
}

char32_t utf8_decode(std::string_view s, std::size_t i, std::size_t length)
{
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    char32_t c = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k)
        c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    return c;
}

void utf8_append(char32_t c, std::string &out)
{
    const auto put = [&out](char32_t b) { out.push_back(static_cast<char>(b)); };
    if (c >= raw_byte) {
        put(c - raw_byte);
    } else if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | c >> 6);
        put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        put(0xE0 | c >> 12);
        put(0x80 | (c >> 6 & 0x3F));
        put(0x80 | (c & 0x3F));
    } else {
        put(0xF0 | c >> 18);
        put(0x80 | (c >> 12 & 0x3F));
        put(0x80 | (c >> 6 & 0x3F));
        put(0x80 | (c & 0x3F));
    }
}

std::uint8_t combining_class_of(char32_t c)
{
    const std::uint32_t key = combining(c, 0);
    const auto it = std::lower_bound(std::begin(combining_classes), std::end(combining_classes), key);
    return it != std::end(combining_classes) && *it >> 8 == c ? static_cast<std::uint8_t>(*it & 0xFF) : 0;
}

// Appends c's full canonical decomposition: each step's result decomposed
// again, as far as it goes.
void decompose(char32_t c, std::vector<Unit> &out)
{
    if (c >= syllable_first && c < syllable_first + syllable_count) {
        const char32_t index = c - syllable_first;
        out.push_back({leading_first + index / (vowel_count * trailing_count), 0});
        out.push_back({vowel_first + index / trailing_count % vowel_count, 0});
        if (index % trailing_count != 0)
            out.push_back({trailing_first + index % trailing_count, 0});
        return;
    }
    const std::uint64_t key = decomposition(c, 0, 0);
    const auto it = std::lower_bound(std::begin(decompositions), std::end(decompositions), key);
    if (it == std::end(decompositions) || *it >> 42 != c) {
        out.push_back({c, combining_class_of(c)});
        return;
    }
    constexpr std::uint64_t code_point_bits = (std::uint64_t{1} << 21) - 1;
    decompose(static_cast<char32_t>(*it >> 21 & code_point_bits), out);
    if (const auto second = static_cast<char32_t>(*it & code_point_bits); second != 0)
        decompose(second, out);
}

// Sorts each run of combining marks (class other than 0) by class; marks of
// one class keep their order, and nothing moves across a character of class 0.
void put_in_canonical_order(std::vector<Unit> &units)
{
    const auto starter = [](const Unit &u) { return u.combining_class == 0; };
    for (auto mark = std::find_if_not(units.begin(), units.end(), starter); mark != units.end();
         mark = std::find_if_not(mark, units.end(), starter)) {
        const auto end = std::find_if(mark, units.end(), starter);
        std::stable_sort(mark, end, [](const Unit &a, const Unit &b) { return a.combining_class < b.combining_class; });
        mark = end;
    }
}

char32_t simple_fold(char32_t c)
{
    // The last run that starts at c or before: runs do not overlap.
    const auto after = std::upper_bound(std::begin(fold_runs), std::end(fold_runs), c,
                                        [](char32_t v, const FoldRun &run) { return v < run.first; });
    if (after == std::begin(fold_runs))
        return c;
    const FoldRun &run = *std::prev(after);
    const char32_t distance = c - run.first;
    if (distance % run.stride != 0 || distance / run.stride >= run.count)
        return c;
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.offset);
}

} // namespace

std::string fold_name(std::string_view utf8)
{
    std::vector<Unit> units;
    units.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        if (const std::size_t length = utf8_length(utf8, i); length != 0) {
            decompose(utf8_decode(utf8, i, length), units);
            i += length;
        } else {
            units.push_back({raw_byte + static_cast<unsigned char>(utf8[i]), 0});
            ++i;
        }
    }
    put_in_canonical_order(units);

    std::string key;
    key.reserve(utf8.size());
    for (const Unit &u : units)
        utf8_append(simple_fold(u.c), key);
    return key;
}

} // namespace folder
