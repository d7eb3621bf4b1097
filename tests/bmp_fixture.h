// Small BMP files built by the format's own layout, for the tests of the
// program: a header block with the fields a test sets, pixels as a 24-bit
// BMP stores them, and rows padded to whole multiples of four bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bmp {

// Little-endian fields, as BMP (and TIFF "II") files hold them.
inline std::string le16(unsigned v)
{
    return {static_cast<char>(v & 255), static_cast<char>(v >> 8 & 255)};
}

inline std::string le32(std::uint32_t v)
{
    return le16(v & 0xFFFF) + le16(v >> 16);
}

// The 54-byte header block: the file header (14 bytes), then the
// information header (BITMAPINFOHEADER, 40 bytes).
//   "BM"          the signature
//   bfSize        0 (readers go by the rows, not by this)
//   reserved      0, 0
//   bfOffBits     `offset`: where the rows begin
//   biSize        40
//   biWidth       `width` pixels
//   biHeight      `height` rows; negative: top-down, the top row first
//   biPlanes      1
//   biBitCount    `bits` a pixel
//   compression   0 (none), biSizeImage 0
//   resolution    2835 pixels a metre (72 dots per inch) both ways
//   colours       0 used, 0 important
inline std::string header(std::uint32_t width, std::int32_t height, unsigned bits = 24,
                          std::uint32_t offset = 54)
{
    return "BM" + le32(0) + le32(0) + le32(offset) + le32(40) + le32(width) +
           le32(static_cast<std::uint32_t>(height)) + le16(1) + le16(bits) + le32(0) + le32(0) +
           le32(2835) + le32(2835) + le32(0) + le32(0);
}

// One pixel in file order (blue, green, red), and one grey pixel.
inline std::string px(int r, int g, int b)
{
    return {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r)};
}

inline std::string grey(int level)
{
    return std::string(3, static_cast<char>(level));
}

// The bytes that end a row of `width` pixels at a multiple of four.
inline std::size_t padding(std::size_t width)
{
    return (4 - 3 * width % 4) % 4;
}

// Rows of pixels (px, grey), each followed by its padding, in the order
// given, which is the order the file holds them: the bottom row first in a
// bottom-up map.  Padding byte i of row y is pad(y, i): bytes that are not
// zero show a reader that takes padding for pixels, or a writer that drops it.
template <typename Pad>
std::string rows(const std::vector<std::string> &pixel_rows, Pad pad)
{
    std::string bytes;
    for (std::size_t y = 0; y < pixel_rows.size(); ++y) {
        bytes += pixel_rows[y];
        for (std::size_t i = 0, n = padding(pixel_rows[y].size() / 3); i < n; ++i)
            bytes += pad(y, i);
    }
    return bytes;
}

inline std::string rows(const std::vector<std::string> &pixel_rows)
{
    return rows(pixel_rows, [](std::size_t, std::size_t) { return '\0'; });
}

// A whole 24-bit BMP of those rows (as `rows` pads them), as wide as its
// first row: bottom-up, or top-down (a negative height) with the top row
// first.
template <typename Pad>
std::string file(const std::vector<std::string> &pixel_rows, bool top_down, Pad pad)
{
    const auto width = static_cast<std::uint32_t>(pixel_rows.empty() ? 0 : pixel_rows[0].size() / 3);
    const auto height = static_cast<std::int32_t>(pixel_rows.size());
    return header(width, top_down ? -height : height) + rows(pixel_rows, pad);
}

inline std::string file(const std::vector<std::string> &pixel_rows, bool top_down = false)
{
    return file(pixel_rows, top_down, [](std::size_t, std::size_t) { return '\0'; });
}

} // namespace bmp
