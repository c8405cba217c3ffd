/*
 * Sorts errno values into error kinds and holds one record per thread, which failed() overwrites
 * and lastError() copies out.
 */
#include "posix_errors.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace tessvik::platform {

namespace {

thread_local SystemError lastFailure;

ErrorKind kindOf(int code) {
    switch (code) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
            return ErrorKind::NotFound;
        case EBUSY:
            return ErrorKind::InUse;
        case EACCES:
        case EPERM:
            return ErrorKind::AccessDenied;
        // EBADF from a stale registry key, for one, ends here; its number is still kept.
        default:
            return ErrorKind::Other;
    }
}

}  // namespace

bool failed(int code) {
    lastFailure = SystemError{static_cast<std::uint32_t>(code), kindOf(code)};
    return false;
}

SystemError lastError() { return lastFailure; }

// Copied at once, because strerror may reuse its buffer.
std::string errorText(std::uint32_t code) { return std::strerror(static_cast<int>(code)); }

}  // namespace tessvik::platform
