// The key under which a Windows or Mac disk takes two names for one.
#include "folder/fold.h"

#include <gtest/gtest.h>

TEST(Fold, AsciiCaseIsOneKey)
{
    EXPECT_EQ(folder::fold_name("Fe.BMP"), folder::fold_name("fe.bmp"));
}
