#include "system_ports.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/posix_claim.h"
#include "platform/udev_registry.h"

namespace probe {

namespace {

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The USB device a tty or usbmisc node hangs off: the nearest folder above
// its sysfs device that has idVendor.
void readUsbIds(const std::string& sysfsDevice, PresentPort* port) {
    char resolved[PATH_MAX];
    if (!::realpath(sysfsDevice.c_str(), resolved)) return;
    std::string dir = resolved;
    for (int up = 0; up < 6 && dir.size() > 1; ++up) {
        const std::string vendor = firstLine(dir + "/idVendor");
        if (!vendor.empty()) {
            port->usbVendor = vendor;
            port->usbProduct = firstLine(dir + "/idProduct");
            return;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
}

}  // namespace

std::vector<PresentPort> presentPorts() {
    std::vector<PresentPort> ports;
    const struct {
        const char* pattern;
        bool serial;
        const char* sysfsClass;
    } kinds[] = {
        {"/dev/ttyS*", true, "/sys/class/tty/"},
        {"/dev/ttyUSB*", true, "/sys/class/tty/"},
        {"/dev/ttyACM*", true, "/sys/class/tty/"},
        {"/dev/usb/lp*", false, "/sys/class/usbmisc/"},
    };
    for (const auto& kind : kinds) {
        glob_t found{};
        if (::glob(kind.pattern, 0, nullptr, &found) == 0) {
            std::vector<std::string> names(found.gl_pathv, found.gl_pathv + found.gl_pathc);
            // ttyS10 after ttyS9.
            std::stable_sort(names.begin(), names.end(),
                             [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
            for (const std::string& path : names) {
                PresentPort port{path, kind.serial, "", "", ""};
                const std::string node = kind.sysfsClass + path.substr(path.rfind('/') + 1);
                port.source = node;
                readUsbIds(node + "/device", &port);
                ports.push_back(port);
            }
        }
        ::globfree(&found);
    }
    return ports;
}

std::string usbNodeOf(const std::string& devicePath) {
    return tessvik::platform::udev::usbPrinterNode(devicePath.c_str()).value_or("");
}

std::string accessFix(const std::string& node) {
    struct stat st {};
    if (node.empty() || ::stat(node.c_str(), &st) != 0) return "";
    const group* owningGroup = ::getgrgid(st.st_gid);
    const std::string groupName = owningGroup ? owningGroup->gr_name : std::to_string(st.st_gid);
    // A group the device is open to can be joined for it (udev gives printers
    // lp, serial ports dialout; some rules plugdev); root's group is no remedy.
    if (owningGroup && st.st_gid != 0 && (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP))
        return "add the user to group " + groupName + " (sudo usermod -aG " + groupName +
               " USER, then log in again)";
    const passwd* owner = ::getpwuid(st.st_uid);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "it belongs to " + (owner ? std::string(owner->pw_name) : std::to_string(st.st_uid)) + ", group " +
           groupName + ", mode " + mode +
           ": no group the user could join may open it (run as root, or have the administrator give it a "
           "group with a udev rule)";
}

namespace {

// errno as the library's seam sorts it for people.
tessvik::platform::SystemError systemError(int code) {
    using tessvik::platform::ErrorKind;
    ErrorKind kind = ErrorKind::Other;
    if (code == ENOENT || code == ENODEV || code == ENXIO || code == ENOTDIR) kind = ErrorKind::NotFound;
    else if (code == EBUSY) kind = ErrorKind::InUse;
    else if (code == EACCES || code == EPERM) kind = ErrorKind::AccessDenied;
    return {static_cast<std::uint32_t>(code), kind};
}

// O_NONBLOCK: a tty whose modem lines are down does not hold the open, and
// nothing of the line discipline or the settings is set.
int openUnchanged(const std::string& name) {
    return ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

std::optional<tessvik::platform::SystemError> opensUnchanged(const std::string& name) {
    const int fd = openUnchanged(name);
    if (fd < 0) return systemError(errno);
    // The library refuses a tty another program claimed (the kernel lets
    // root past the claim): in use, as its open would say.
    const bool inUse = ::isatty(fd) && tessvik::platform::ttyClaimedElsewhere(fd);
    ::close(fd);
    if (inUse) return systemError(EBUSY);
    return std::nullopt;
}

bool lineSettingsBeforeOpen(const std::string& name, tessvik::platform::LineSettings* settings) {
    namespace platform = tessvik::platform;
    const int fd = openUnchanged(name);
    if (fd < 0) return false;
    const bool read = ::isatty(fd) && platform::getLineSettings(fd, settings);
    platform::closeDevice(fd);  // the seam's own record of the descriptor goes with it
    return read;
}

}  // namespace probe
