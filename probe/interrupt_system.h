// The system half of the interrupt handling (interrupt_posix.cpp,
// interrupt_win32.cpp), used by interrupt.cpp only.
#pragma once

#include <string>

#include "platform/platform.h"

namespace probe {

// Starts delivering SIGINT and SIGTERM (console control events) to
// onInterrupt on a thread that is not the command's.
void installSystemHandler();

// Called on that thread with kExitSigint or kExitSigterm; returns when the
// command ends by itself, else ends the process.
void onInterrupt(int code);

// Writes to standard output (true) or error without the C library's buffers
// or locks (the command's thread may hold them, blocked).
void writeUnbuffered(bool toStdout, const std::string& text);

// Ends the process at once with `code`, running no exit handlers.
[[noreturn]] void endProcessNow(int code);

}  // namespace probe
