/*
 * Checks row_length against a table of widths, comparing both the padded row length and the
 * padding left beyond three bytes per pixel.
 */
#include "bitmap.h"

#include <gtest/gtest.h>

namespace {

struct width_case {
    std::uint32_t yoko0;
    std::uint64_t yokoall, redund;
};

TEST(RowLength, SmallestMultipleOfFourNotBelowThreeTimesWidth)
{
    const width_case cases[] = {
        {0, 0, 0},          {1, 4, 1},          {2, 8, 2},          {3, 12, 3},
        {4, 12, 0},         {5, 16, 1},         {6, 20, 2},         {256, 768, 0},
        {21845, 65536, 1},  {21846, 65540, 2},  {65535, 196608, 3}, {65536, 196608, 0},
        {4294967295u, 12884901888u, 3},
    };
    for (const width_case &c : cases) {
        SCOPED_TRACE(c.yoko0);
        const std::uint64_t yokoall = row_length(c.yoko0);
        EXPECT_EQ(yokoall, c.yokoall);
        // Widened before multiplying: 3 * 4294967295 is 12884901885, past 32 bits, leaving 3 bytes
        // up to 12884901888.
        EXPECT_EQ(yokoall - 3 * std::uint64_t{c.yoko0}, c.redund);
    }
}

} // namespace
