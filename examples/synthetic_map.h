// A synthetic EPMA element map: grains of differing concentration with
// counting noise, in the usual false-colour scale black - blue - cyan - green -
// yellow - red - white.  The same arguments give the same pixels.
#pragma once

#include <vector>

// The map's pixels, bottom row first as in a BMP file, each in file order
// (blue, green, red); rows without padding.  Width and height from 1.
std::vector<unsigned char> synthetic_map(int width, int height);

// The map of width / factor × height / factor (rounded up) enlarged to width
// × height by bilinear interpolation, as a viewer or a report tool resizes
// it: tens of thousands of colours between the original ones.
std::vector<unsigned char> enlarged_map(int width, int height, int factor);

// The map after a lossy round trip as JPEG leaves it: each 8 × 8 block of
// each channel off by a few levels, smoothly across the block, and each
// pixel by one more or less.  Hundreds of thousands of colours.
std::vector<unsigned char> jpeg_like_map(int width, int height);
