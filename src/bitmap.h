// The bitmap stream: from the input's header block to the last grey row.
#pragma once

#include "platform/platform.h"

#include <cstdint>

// The header block: the first 54 bytes of a BMP file (the 14-byte file header
// and the 40-byte information header), little-endian.  It is copied to the
// output unchanged; only these fields are read.
namespace header {
constexpr int size = 54;
constexpr int signature = 0;     // 2 bytes: "BM"
constexpr int pixel_offset = 10; // 4 bytes, bfOffBits: where the rows start
constexpr int width = 18;        // 4 bytes, biWidth: pixels per row, unsigned
constexpr int height = 22;       // 4 bytes, biHeight: rows; negative = top-down
constexpr int bit_count = 28;    // 2 bytes, biBitCount: must be 24
} // namespace header

// The exit status of a run whose output could not be written or closed,
// whatever else ended it (255 where statuses are 8 bits wide).
constexpr int exit_write_failed = -1;

// Bytes per row, padding included: the smallest multiple of 4 not below
// 3 × yoko0 (0 for a width of 0).  Its padding is yokoall − 3 × yoko0, 0..3.
std::uint64_t row_length(std::uint32_t yoko0);

// Converts the open input into the open output: copies the header block (and
// anything between it and the rows), checks that the input is a 24-bit BMP,
// prints the geometry and a progress line per row (none when rows hold no
// bytes, width 0), and writes every row in grey.
// Returns true when every byte reached the output, false when a write failed.
// Does not return when the input is not a 24-bit BMP (status 42 or 24) or ends
// before its last pixel (status 3); the output then holds every byte copied or
// converted until that point.  If a write failed as well, the write-failed
// line follows the message and the status is exit_write_failed.
bool convert_bitmap(sys::file input, sys::file output);
