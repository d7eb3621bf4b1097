// The program's run, from its arguments to its exit status (src/main.cpp):
// the program's main calls it once the process is prepared
// (sys::prepare_process) and the console chosen (console_init); the Python
// module calls it for monovert.convert and for the command pip installs.
#pragma once

#include "platform/platform.h"

// Converts argv[1] into argv[2] as the program does, printing its
// transcript through the console; returns the exit status (-1 for 255, the
// failed write or close).  Every file it opened is closed on its return.
// One run at a time in a process.
int run_program(int argc, path_char **argv);

// Prints the closing line: the 26 stored bytes, each less one, and a line end.
void print_trailer();
