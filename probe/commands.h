// The six commands. Each returns the exit code: 0 the printer answered and
// reports no error, 1 something is wrong with the printer or the port.
#pragma once

#include <cstddef>

#include "options.h"

namespace probe {

// Ctrl-C and SIGTERM end a command at its next safe point (interrupt.h).
int runCommand(const Options& options);

// The most print reads and sends as one job: the whole job is read into
// memory before the port is opened, and a larger one is refused unread.
inline constexpr std::size_t kJobLimit = 64u * 1024 * 1024;

}  // namespace probe
