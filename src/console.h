// Console texts of monovert and the one way they reach standard output.
//
// Every text exists twice: in UTF-8, for a console that shows Unicode (a
// terminal under a UTF-8 locale, a Windows console), and in code page 932
// (Shift_JIS), the bytes that files, pipes and every other terminal receive.
// Paths are inserted as the platform layer prints them.
#pragma once

#include "platform/platform.h"

#include <cstddef>

enum text_id {
    USAGE_1, USAGE_2, USAGE_3, USAGE_4, USAGE_5, USAGE_6, USAGE_7, USAGE_8,
    ARG_1, ARG_2,
    IN_OPEN_FAILED, IN_OPENED,
    OUT_OPEN_FAILED, OUT_IS_IN, OUT_HOLDS_IN, OUT_UNCHECKED, OUT_IS_STDOUT, OUT_OPENED,
    NOT_BMP, NOT_24BIT_1, NOT_24BIT_2,
    TATE0, YOKO0, YOKOALL,
    START_1, START_2, PROGRESS,
    ENDS_EARLY, READ_FAILED, DONE, WRITE_FAILED,
    // PNG and TIFF maps (src/codecs)
    DAMAGED_PNG, DAMAGED_TIFF, TIFF_OUTSIDE, TIFF_COMPRESSION, TIFF_SAMPLES, TIFF_COLOURS,
    TIFF_UNAVAILABLE, SIZE_REFUSED, PNG_UNAVAILABLE,
    // What the program reads (after NOT_BMP), and the usage text's lines on
    // PNG, TIFF and folders (after USAGE_8)
    FORMATS_READ, USAGE_9, USAGE_10,
    // A PNG's or TIFF's unit held at once beyond codecs::max_held (the
    // image's size itself is SIZE_REFUSED's), a TIFF without Photometric
    HELD_STRIP, HELD_TILE, HELD_TILE_ROW, HELD_PLANE_STRIPS, HELD_INTERLACED, TIFF_NO_PHOTOMETRIC,
    // The folder job (src/folder): a line for each map, its reason, the
    // summary, the run's own failures and the progress line
    FOLDER_DONE, FOLDER_FAILED, FOLDER_SKIPPED, WHY_OPEN, WHY_ENDS_EARLY, WHY_DAMAGED, WHY_NOT_24BIT,
    WHY_KIND, WHY_SIZE, WHY_NOT_MAP, WHY_WRITE, WHY_OTHER, STATUS_TAIL, WHY_CRASHED, WHY_NOT_STARTED,
    WHY_SPECIAL, WHY_FOLDER_UNREADABLE, WHY_GREY_FOLDER, WHY_NOT_REPLACED, WHY_WOULD_OVERWRITE,
    FOLDER_SUMMARY_1, FOLDER_SUMMARY_2, FOLDER_NO_MAPS, MAPS_UNREADABLE, GREY_NOT_MADE, PROGRESS_MAPS,
    PROGRESS_MB, PROGRESS_LEFT, WHY_OUT_OPEN, WHY_INTERRUPTED,
    TEXT_COUNT
};

// Decides once, at start, how the texts go out: through the console's
// Unicode interface, or as code page 932 bytes (see sys::standard_output).
void console_init();

// Prints a text.  "%s" takes `path`; "%d" and "%6d" take `a`, then `b`.
void say(text_id id, const path_char *path);
// Prints a text with two "%s": `path`, then `second`.
void say(text_id id, const path_char *path, const path_char *second);
void say(text_id id, unsigned long long a = 0, unsigned long long b = 0);

// Prints raw bytes (ASCII only, the same in either encoding).
void say_bytes(const char *bytes, std::size_t n);

// With `on`, nothing is printed from now on (standard output is left
// alone): the texts that tell why a run fails are kept instead, in
// Japanese (UTF-8) and in English, for the Python module's exception; each
// such call starts the records afresh.  Without, texts are printed again.
void console_keep(bool on);

// From another thread, for the Python module's Ctrl-C, which stops a run
// that prints: nothing more is printed, as nothing is by a program that a
// signal ends (not the failure the stopped run meets); `false` prints again.
void console_hush(bool on);

// False while the texts are kept (console_keep): nothing reaches standard
// output.
bool console_prints();

// The failure texts kept since console_keep, in their order, in English or
// in Japanese, with their insertions (paths as their bytes); "" for none.
const char *kept_text(bool english);

// A text's English, never printed (for the tests).
const char *english_text(text_id id);

// The text as it would be printed, without insertions (for the tests).
const char *text_bytes(text_id id, bool utf8);
