#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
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

namespace {

// The controlling terminal's device number, from /proc/self/stat (tty_nr,
// the 7th field: minor in bits 31 to 20 and 7 to 0, major in bits 15 to 8);
// 0 when there is none.
dev_t controllingTerminal() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The command name, field 2, is in parentheses and may hold spaces.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 1));
    std::string state, parent, group, session;
    long long tty = 0;
    if (!(rest >> state >> parent >> group >> session >> tty) || tty <= 0) return 0;
    const auto number = static_cast<unsigned long long>(tty);
    return makedev((number >> 8) & 0xFFF, (number & 0xFF) | ((number >> 12) & 0xFFF00));
}

}  // namespace

std::optional<std::string> ownTerminal(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
    if (st.st_rdev == makedev(5, 0)) return std::string("the terminal tessvik-probe runs in (/dev/tty: its controlling terminal)");
    const dev_t controlling = controllingTerminal();
    if (controlling != 0 && st.st_rdev == controlling) return std::string("the terminal tessvik-probe runs in");
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream {};
        if (::isatty(fd) && ::fstat(fd, &stream) == 0 && S_ISCHR(stream.st_mode) && stream.st_rdev == st.st_rdev)
            return std::string("the terminal tessvik-probe's input or output is");
    }
    return std::nullopt;
}

bool isDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace probe
