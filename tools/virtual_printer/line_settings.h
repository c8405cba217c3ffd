// --show-settings: what a client set on a serial line, read from its termios.
#pragma once

#include <termios.h>

namespace vp {

// "9600", ...; "unknown" for a rate without a Bxxx constant.
const char* speedName(speed_t speed);
// Prints the line's settings in one line; 0, or 1 with a message on stderr.
int showSettings(const char* path);

}  // namespace vp
