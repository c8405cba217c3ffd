// The POSIX backend's error bookkeeping, shared by posix.cpp and
// udev_registry.cpp: what a failed call's errno means (platform.h's
// ErrorKind), kept as the calling thread's last failure for lastError().
#pragma once

#include "platform.h"

namespace tessvik::platform {

// Keeps `code` (an errno value) as the calling thread's last failure;
// false, for the caller to return: `return ::call() == 0 || failed(errno);`.
bool failed(int code);

}  // namespace tessvik::platform
