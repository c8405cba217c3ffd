#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "platform/posix_node.h"
#include "port_check.h"

namespace probe {

using tessvik::platform::NodeKind;

std::optional<std::string> notADevice(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // follows links: /dev/serial/by-id/... is fine
    // The library's own rule (it opens nothing else): every character device
    // but the memory devices (ttys, usblp's /dev/usb/lpN, /dev/lpN, whatever a
    // driver names) is left to the open.
    switch (tessvik::platform::nodeKind(st)) {
        case NodeKind::Port: return std::nullopt;
        case NodeKind::MemoryDevice: return std::string("a memory device (like /dev/null or /dev/zero)");
        case NodeKind::RegularFile: return std::string("a regular file");
        case NodeKind::Directory: return std::string("a directory");
        case NodeKind::Fifo: return std::string("a FIFO (named pipe)");
        case NodeKind::Socket: return std::string("a socket");
        case NodeKind::BlockDevice: return std::string("a block device (a disk)");
        case NodeKind::Other: break;
    }
    return std::string("not a device");
}

std::string portIdentity(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return "device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    return "name " + name;  // not there (the open says why): only the same name is the same port
}

bool isDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace probe
