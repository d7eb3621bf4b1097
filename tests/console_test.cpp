// Both columns of the text table say the same: the code page 932 column is the
// UTF-8 one converted by the C library's iconv.
#include "console.h"

#include <gtest/gtest.h>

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

} // namespace
