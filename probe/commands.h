// The six commands. Each returns the exit code: 0 the printer answered and
// reports no error, 1 something is wrong with the printer or the port.
#pragma once

#include "options.h"

namespace probe {

int runCommand(const Options& options);

// Set by Ctrl-C (and SIGTERM): commands end at their next safe point with
// the port closed.
void requestStop();

}  // namespace probe
