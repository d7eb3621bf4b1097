// The bitmap stream: from the input's header block to the last grey row.
#pragma once

#include "platform/platform.h"
#include "status.h"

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


// Bytes per row, padding included: the smallest multiple of 4 not below
// 3 × yoko0 (0 for a width of 0).  Its padding is yokoall − 3 × yoko0, 0..3.
std::uint64_t row_length(std::uint32_t yoko0);

// Where the converted bytes go.  In both comparing modes `output` is a file
// that reads the output from its start, and nothing is written anywhere:
// they tell whether the output already holds what a conversion gives.
enum class conversion_mode {
    write,   // written to the output
    compare, // compared with the output's bytes, with the usual lines printed
    check,   // compared likewise, printing nothing, stopping at the first difference
};

struct conversion_result {
    int status;       // 0, exit_ends_early, exit_not_24bit or exit_not_bmp
    bool written;     // every byte reached the output (false: a write failed);
                      // comparing: the output holds every byte converted and no more
    bool read_failed; // a read of the input failed (status exit_ends_early)
    bool unread;      // comparing: a read of the output failed (not written)
};

// Converts the open input into the open output: copies the header block (and
// anything between it and the rows), checks that the input is a 24-bit BMP,
// prints the geometry and a progress line per row (none when rows hold no
// bytes, width 0), and writes every row in grey.
// Status 0 when every row is written.  When the input is not a 24-bit BMP
// (status 42 or 24), ends before its last pixel or cannot be read (status
// 3) the walk stops there, after printing its message: the output then holds
// every byte copied or converted until that point.  Both files stay open:
// the driver closes them, and tells a failed write or close after that
// message.  The input is read from its current position, its start.
conversion_result convert_bitmap(sys::file input, sys::file output,
                                 conversion_mode mode = conversion_mode::write);
