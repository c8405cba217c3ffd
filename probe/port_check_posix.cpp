#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "port_check.h"

namespace probe {

std::optional<std::string> notADevice(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // follows links: /dev/serial/by-id/... is fine
    // Major 1 is the kernel's memory devices (/dev/null, zero, full, random,
    // urandom, mem, port, kmsg): a write "succeeds" and no printer gets it.
    // Every other character device (ttys, usblp's /dev/usb/lpN, /dev/lpN,
    // whatever a driver names) is left to the open.
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1)
        return std::string("a memory device (like /dev/null or /dev/zero)");
    if (S_ISCHR(st.st_mode)) return std::nullopt;
    if (S_ISREG(st.st_mode)) return std::string("a regular file");
    if (S_ISDIR(st.st_mode)) return std::string("a directory");
    if (S_ISFIFO(st.st_mode)) return std::string("a FIFO (named pipe)");
    if (S_ISSOCK(st.st_mode)) return std::string("a socket");
    if (S_ISBLK(st.st_mode)) return std::string("a block device (a disk)");
    return std::string("not a device");
}

bool isDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace probe
