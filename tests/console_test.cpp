// Both columns of the text table say the same: the code page 932 column is the
// UTF-8 one converted by the C library's iconv; the English texts take the
// same insertions.
#include "console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "text_util.h"

namespace {

TEST(Texts, CodePage932ColumnIsTheUtf8ColumnConverted)
{
    for (int id = 0; id < TEXT_COUNT; ++id) {
        SCOPED_TRACE(id);
        const std::string utf8 = text_bytes(static_cast<text_id>(id), true);
        EXPECT_EQ(text_bytes(static_cast<text_id>(id), false), to_cp932(utf8));
    }
}

// The insertions of a text, in order: "%s", "%d", "%6d".
std::string insertions(const char *text)
{
    std::string found;
    for (const char *p = text; (p = std::strchr(p, '%')) != nullptr; ++p)
        found += p[1] == '6' ? "%6d" : std::string(p, 2);
    return found;
}

// The English texts (the Python module's messages) take the same
// insertions in the same order, and end their lines alike.
TEST(Texts, EnglishColumnTakesTheSameInsertions)
{
    for (int id = 0; id < TEXT_COUNT; ++id) {
        SCOPED_TRACE(id);
        const std::string english = english_text(static_cast<text_id>(id));
        const std::string japanese = text_bytes(static_cast<text_id>(id), true);
        EXPECT_EQ(insertions(english.c_str()), insertions(japanese.c_str()));
        EXPECT_EQ(english.front() == '\n', japanese.front() == '\n');
        // A text that is part of a line (the folder job's lines are
        // printed in pieces) ends in a character of its own language.
        EXPECT_EQ(english.back() == '\n', japanese.back() == '\n');
        EXPECT_EQ(english.back() == '\r', japanese.back() == '\r');
    }
}

} // namespace
