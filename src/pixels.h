// The fast per-pixel path: the tone function over rows of pixels.
#pragma once

#include <cstddef>
#include <cstdint>

// The levels of the colours a converter saw last, by a hash of the colour,
// and how well that has served it.  Element maps hold a few hundred colours,
// so nearly every pixel is found here.  One memo serves one thread at a
// time; threads that convert at once each use their own.
struct gray_memo {
    static constexpr int small_bits = 12, large_bits = 15;
    // Entries: the colour 0xRRGGBB in the low 24 bits, its level in the high 8.
    std::uint32_t slots[1 << large_bits];
    int bits = 0;                    // in use: the first 2^bits slots (0: not yet set up)
    std::uint64_t misses_so_far = 0; // over every call
    std::size_t misses = 0;          // in the current call
    int skip = 0;                    // calls left to go without the memo
};

// Replaces each of the `n` pixels at `bgr` (3 bytes each, in file order blue,
// green, red) by three bytes of its grey level.  Gives exactly gray_level's
// result, from tables built from the tone function's own expressions and the
// memo.  The tables are built once, by the first caller that needs them, and
// are only read after that.
void gray_pixels(gray_memo &memo, unsigned char *bgr, std::size_t n);

// The same with the program's own memo (in its working memory): for one
// thread at a time.
void gray_pixels(unsigned char *bgr, std::size_t n);

// Whether the tables are complete: once a map has needed enough hue cells,
// all of them are worked out at once (a map of many colours: resized, or
// through JPEG), and from then on the tables no longer change.
bool tables_complete();

// Converts as gray_pixels does, from the complete tables alone (call only
// once tables_complete() has said so).  It uses no memo, so any number of
// threads may convert with it at once, beside gray_pixels.
void gray_pixels_from_tables(unsigned char *bgr, std::size_t n);

// In the child of a fork: the tables, if another thread of the parent was
// building them, are left to be built again by whoever needs them next
// (the child has only the thread that forked).
void forget_unfinished_work();
