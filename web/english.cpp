// The program's transcript in English, for the page: each text of the
// console table (console.h) that the transcript holds, in code page 932 as
// the program printed it, written as the table's English row, with the
// same insertions (paths, numbers) as they were printed.  Bytes that are
// no text of the table stay as they are.  Called by the page's helper
// Worker (worker.js), as names.cpp is; the answer is in code page 932 too
// (the English is ASCII; the paths keep their bytes), for the page to
// show as it shows the transcript.
#include "console.h"

#include <emscripten/emscripten.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string answer;

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// Matches the text `pattern` (its "%s", "%d" and "%6d") at `at` of `t`:
// the end of the match, or 0; the insertions into `got`.
std::size_t match(const char *pattern, const std::string &t, std::size_t at, std::vector<std::string> &got)
{
    got.clear();
    std::size_t p = at;
    for (const char *c = pattern; *c != '\0';) {
        if (c[0] == '%' && (c[1] == 'd' || (c[1] == '6' && c[2] == 'd'))) {
            const std::size_t from = p;
            while (p < t.size() && t[p] == ' ' && c[1] == '6')
                ++p;
            const std::size_t digits = p;
            while (p < t.size() && digit(t[p]))
                ++p;
            if (p == digits)
                return 0;
            got.push_back(t.substr(from, p - from));
            c += c[1] == 'd' ? 2 : 3;
        } else if (c[0] == '%' && c[1] == 's') {
            // Up to the literal after it (or the line's end).
            c += 2;
            const char *end = std::strchr(c, '%');
            const std::string literal(c, end == nullptr ? std::strlen(c) : static_cast<std::size_t>(end - c));
            const std::size_t found = t.find(literal.empty() ? std::string("\n") : literal, p);
            if (found == std::string::npos)
                return 0;
            got.push_back(t.substr(p, found - p));
            p = found;
        } else {
            if (p >= t.size() || t[p] != *c)
                return 0;
            ++p;
            ++c;
        }
    }
    return p;
}

// The English row with the insertions put in, in their order.
void put(const char *english, const std::vector<std::string> &got)
{
    std::size_t k = 0;
    for (const char *c = english; *c != '\0';) {
        if (c[0] == '%' && (c[1] == 's' || c[1] == 'd' || (c[1] == '6' && c[2] == 'd'))) {
            if (k < got.size())
                answer += got[k++];
            c += c[1] == '6' ? 3 : 2;
        } else {
            answer += *c++;
        }
    }
}

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE std::size_t monovert_english_size()
{
    return answer.size();
}

// The transcript `bytes` (n of them) in English.
EMSCRIPTEN_KEEPALIVE const char *monovert_english(const char *bytes, std::size_t n)
{
    const std::string t(bytes, n);
    answer.clear();
    std::vector<std::string> got, best_got;
    for (std::size_t at = 0; at < t.size();) {
        std::size_t best = 0;
        int best_id = -1;
        for (int id = 0; id < TEXT_COUNT; ++id) {
            const std::size_t end = match(text_bytes(static_cast<text_id>(id), false), t, at, got);
            if (end > best) {
                best = end;
                best_id = id;
                best_got = got;
            }
        }
        if (best_id < 0) {
            answer += t[at++];
            continue;
        }
        put(english_text(static_cast<text_id>(best_id)), best_got);
        at = best;
    }
    return answer.data();
}

} // extern "C"
