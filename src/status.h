// Every exit status of monovert, in one table: the number, what it means,
// and the text by which the folder job tells it for a map (a single map's
// run prints its own lines, in console.h's table).
#pragma once

#include "console.h"

constexpr int exit_done = 0;
constexpr int exit_open = 1;           // a file cannot be opened, or the output may be the input; the folder job:
                                       // MAPS cannot be read or GREY cannot be made
constexpr int exit_usage = 2;          // a wrong option or count of arguments
constexpr int exit_ends_early = 3;     // the input ends before its last pixel, or cannot be read
constexpr int exit_damaged = 4;        // a PNG or TIFF that breaks its format's rules
constexpr int exit_maps_failed = 5;    // the folder job: a map failed or was skipped
constexpr int exit_no_maps = 6;        // the folder job: MAPS holds no map
constexpr int exit_not_24bit = 24;     // a BMP file, but not 24-bit
constexpr int exit_kind_not_read = 25; // a TIFF of a kind not read, or a PNG or TIFF without its library
constexpr int exit_size_refused = 26;  // no pixels, or beyond the limits of codecs/map.h
constexpr int exit_not_bmp = 42;       // no BMP file (nor PNG nor TIFF)
constexpr int exit_write_failed = -1;  // the output could not be written or closed (255 where statuses are 8 bits);
                                       // wins over every other failure

// The text that tells, in a line of the folder job, why a map's run ended
// with `status` (0 to 255, as a process's status is seen).
inline text_id status_reason(int status)
{
    switch (status) {
    case exit_open: return WHY_OPEN;
    case exit_ends_early: return WHY_ENDS_EARLY;
    case exit_damaged: return WHY_DAMAGED;
    case exit_not_24bit: return WHY_NOT_24BIT;
    case exit_kind_not_read: return WHY_KIND;
    case exit_size_refused: return WHY_SIZE;
    case exit_not_bmp: return WHY_NOT_MAP;
    case exit_write_failed & 0xFF: return WHY_WRITE;
    default: return WHY_OTHER;
    }
}
