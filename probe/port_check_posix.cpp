#include <sys/stat.h>

#include "port_check.h"

namespace probe {

std::optional<std::string> notADevice(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // follows links: /dev/serial/by-id/... is fine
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
