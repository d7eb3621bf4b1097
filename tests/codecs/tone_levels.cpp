// The tone function's levels of the pixels on standard input (R, G, B bytes),
// one byte each on standard output: the levels a converted map must hold,
// from the tone function itself (tested on its own against the documented
// table), not from the program that the codec tests run.
#include "tone.h"

#include <cstdio>

int main()
{
    unsigned char rgb[3];
    while (std::fread(rgb, 1, 3, stdin) == 3)
        std::putchar(gray_level(rgb[0], rgb[1], rgb[2]));
    return 0;
}
