// The platform layer's answer to "is the output the input?": files told
// apart by identity, and a file whose identity cannot be told never taken
// for another.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class Platform : public testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              (std::string("monovert-") + testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / "a.bmp") << "a";
        std::ofstream(dir / "b.bmp") << "b";
    }

    void TearDown() override { fs::remove_all(dir); }

    sys::file open(const char *name) const { return sys::open_input((dir / name).c_str()); }
};

TEST_F(Platform, FilesToldApartByIdentity)
{
    const sys::file a = open("a.bmp"), again = open("a.bmp"), b = open("b.bmp");
    ASSERT_NE(a, sys::no_file);
    ASSERT_NE(b, sys::no_file);
    EXPECT_TRUE(sys::may_be_same_file(a, again));
    EXPECT_FALSE(sys::may_be_same_file(a, b));
    for (const sys::file f : {a, again, b})
        sys::close(f);
}

TEST_F(Platform, FileOfUnknownIdentityMayBeTheInput)
{
    // A closed handle: its identity query fails, as it does for files on
    // some network and virtual file systems.
    const sys::file a = open("a.bmp"), gone = open("b.bmp");
    ASSERT_NE(a, sys::no_file);
    ASSERT_NE(gone, sys::no_file);
    sys::close(gone);
    EXPECT_TRUE(sys::may_be_same_file(a, gone));
    EXPECT_TRUE(sys::may_be_same_file(gone, a));
    sys::close(a);
}

} // namespace
