// The tone function against the documented (R, G, B) -> grey cases, and the
// table-driven per-pixel path against the direct computation on every colour.
#include "pixels.h"
#include "synthetic_map.h"
#include "tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

struct tone_case {
    int r, g, b, grey;
};

const tone_case documented[] = {
    // Every grey is white: through the hue ramp at angle 0 up to 150,
    // through the near-white rule above.
    {0, 0, 0, 255}, {1, 1, 1, 255}, {128, 128, 128, 255}, {150, 150, 150, 255},
    {151, 151, 151, 255}, {255, 255, 255, 255},
    // Pure reds sit at angle 0.
    {1, 0, 0, 255}, {50, 0, 0, 255}, {128, 0, 0, 255}, {255, 0, 0, 255},
    // Just above zero stays on the ramp; just below folds past the ramp.
    {255, 1, 0, 254}, {255, 0, 1, 94},
    // Yellow, orange and a yellow-green on the ramp.
    {255, 255, 0, 147}, {255, 128, 0, 201}, {200, 255, 0, 126},
    // Green onwards: the dark ramp, by the brightest channel.
    {0, 255, 0, 94}, {0, 255, 255, 94}, {0, 0, 255, 94}, {255, 0, 255, 94},
    {0, 100, 100, 58}, {0, 0, 50, 41}, {0, 1, 0, 5}, {0, 0, 1, 5},
    // Near-greys on either side of the fold.
    {10, 10, 9, 147}, {10, 9, 10, 18},
    // The near-white rule: bounds, ratio limit, and the exact double 1.1.
    {200, 190, 185, 255}, {200, 190, 101, 157},
    {151, 151, 140, 255}, {151, 150, 140, 156}, {150, 151, 140, 139},
    {220, 200, 210, 87}, {219, 200, 210, 255}, {255, 230, 101, 163},
    // x = 0: angle π/2; and a magenta-blue.
    {100, 150, 50, 93}, {128, 200, 56, 93}, {100, 50, 150, 72},
};

unsigned char u8(int v)
{
    return static_cast<unsigned char>(v);
}

TEST(GrayLevel, DocumentedCases)
{
    for (const tone_case &c : documented) {
        SCOPED_TRACE(testing::Message() << "(" << c.r << ", " << c.g << ", " << c.b << ")");
        EXPECT_EQ(gray_level(u8(c.r), u8(c.g), u8(c.b)), c.grey);

        // The per-pixel path takes file order: blue, green, red.
        unsigned char px[3] = {u8(c.b), u8(c.g), u8(c.r)};
        gray_pixels(px, 1);
        EXPECT_EQ(px[0], c.grey);
        EXPECT_EQ(px[1], c.grey);
        EXPECT_EQ(px[2], c.grey);
    }
}

TEST(GrayLevel, LargerByte)
{
    EXPECT_EQ(larger_byte(0, 255), 255);
    EXPECT_EQ(larger_byte(255, 0), 255);
    EXPECT_EQ(larger_byte(7, 7), 7);
    EXPECT_EQ(larger_byte(200, 100), 200);
}

TEST(GrayPixels, RunsOfRepeatedColoursKeepTheirOwnLevels)
{
    // Runs and alternations: a remembered level must never leak to another colour.
    const tone_case seq[] = {{255, 0, 0, 255}, {255, 0, 0, 255}, {0, 0, 255, 94},
                             {0, 0, 255, 94},  {255, 0, 0, 255}, {255, 255, 0, 147}};
    std::vector<unsigned char> px;
    for (const tone_case &c : seq)
        px.insert(px.end(), {u8(c.b), u8(c.g), u8(c.r)});
    gray_pixels(px.data(), std::size(seq));
    for (std::size_t i = 0; i < std::size(seq); ++i)
        EXPECT_EQ(px[3 * i], seq[i].grey) << "pixel " << i;
}

TEST(GrayPixels, PaletteMapEqualsGrayLevel)
{
    // An element map's few hundred colours, repeated: most pixels are found
    // among the levels already worked out.  Many calls, as rows come.
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    std::vector<std::uint32_t> palette(300);
    for (std::uint32_t &c : palette)
        c = next() >> 8;
    std::vector<unsigned char> row(3 * 4096);
    std::vector<unsigned char> want(4096);
    for (int call = 0; call < 100; ++call) {
        for (std::size_t i = 0; i < want.size(); ++i) {
            const std::uint32_t c = palette[next() % palette.size()];
            row[3 * i] = u8(c & 255);
            row[3 * i + 1] = u8(c >> 8 & 255);
            row[3 * i + 2] = u8(c >> 16);
            want[i] = gray_level(u8(c >> 16), u8(c >> 8 & 255), u8(c & 255));
        }
        gray_pixels(row.data(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(row[3 * i], want[i]) << "call " << call << ", pixel " << i;
    }
}

TEST(GrayPixels, ResizedAndJpegLikeMapsEqualGrayLevel)
{
    // Maps of tens of thousands of colours, each repeating a few times: the
    // memo misses often, the path switches between memo and tables.  Cut
    // into calls of many lengths, across the groups of eight and the
    // 64-pixel threshold where the path decides.
    const std::size_t lengths[] = {1, 2, 3, 7, 8, 9, 63, 64, 65, 200, 1000, 4096, 5};
    const struct {
        const char *name;
        std::vector<unsigned char> pixels;
    } maps[] = {
        {"enlarged", enlarged_map(768, 768, 4)},
        {"jpeg-like", jpeg_like_map(768, 768)},
    };
    for (const auto &map : maps) {
        SCOPED_TRACE(map.name);
        std::vector<unsigned char> px = map.pixels;
        const std::size_t count = px.size() / 3;
        for (std::size_t at = 0, k = 0; at < count; ++k) {
            const std::size_t n = std::min(lengths[k % std::size(lengths)], count - at);
            gray_pixels(px.data() + 3 * at, n);
            at += n;
        }
        int mismatches = 0;
        for (std::size_t i = 0; i < count && mismatches < 10; ++i) {
            const unsigned char *c = &map.pixels[3 * i];
            const unsigned char want = gray_level(c[2], c[1], c[0]);
            if (px[3 * i] != want || px[3 * i + 1] != want || px[3 * i + 2] != want) {
                ++mismatches;
                ADD_FAILURE() << "pixel " << i << " (" << int{c[2]} << ", " << int{c[1]} << ", "
                              << int{c[0]} << "): " << int{px[3 * i]} << " instead of " << int{want};
            }
        }
    }
}

// Converts all 16,777,216 colours with `convert`, one red value (65,536
// pixels) at a time, and counts the pixels that differ from gray_level.
int mismatches_over_every_colour(void (*convert)(unsigned char *, std::size_t))
{
    std::vector<unsigned char> px(3 * 65536);
    int mismatches = 0;
    for (int r = 0; r < 256; ++r) {
        for (int i = 0; i < 65536; ++i) {
            px[3 * i] = u8(i & 255);     // blue
            px[3 * i + 1] = u8(i >> 8);  // green
            px[3 * i + 2] = u8(r);       // red
        }
        convert(px.data(), 65536);
        for (int i = 0; i < 65536 && mismatches < 10; ++i) {
            const unsigned char want = gray_level(u8(r), u8(i >> 8), u8(i & 255));
            if (px[3 * i] != want || px[3 * i + 1] != want || px[3 * i + 2] != want) {
                ++mismatches;
                ADD_FAILURE() << "(" << r << ", " << (i >> 8) << ", " << (i & 255) << "): "
                              << int{px[3 * i]} << " instead of " << int{want};
            }
        }
    }
    return mismatches;
}

TEST(GrayPixels, EqualsGrayLevelForEveryColour)
{
    EXPECT_EQ(mismatches_over_every_colour(gray_pixels), 0);
}

TEST(GrayPixels, FromTablesEqualsGrayLevelForEveryColour)
{
    // The tables are complete once a map of many colours has gone through.
    std::vector<unsigned char> map = jpeg_like_map(512, 512);
    for (std::size_t row = 0; row < map.size(); row += 3 * 512)
        gray_pixels(map.data() + row, 512);
    ASSERT_TRUE(tables_complete());
    EXPECT_EQ(mismatches_over_every_colour(gray_pixels_from_tables), 0);
}

} // namespace
