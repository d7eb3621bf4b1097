// A synthetic EPMA element map: grains of differing concentration with
// counting noise, in the usual false-colour scale black - blue - cyan - green -
// yellow - red - white.  The same arguments give the same pixels.
#pragma once

#include <vector>

// The map's pixels, bottom row first as in a BMP file, each in file order
// (blue, green, red); rows without padding.  Width and height from 1.
std::vector<unsigned char> synthetic_map(int width, int height);
