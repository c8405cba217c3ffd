// The serial and parallel ports this machine has, found the system's way:
// Windows: the values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM and PARALLEL PORTS;
// Linux: /dev/ttyS*, ttyUSB*, ttyACM*, /dev/usb/lp*, with the USB vendor and
// product from sysfs where there is one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace probe {

struct PresentPort {
    std::string name;     // COM3, LPT1, /dev/ttyUSB0: what a PORT argument takes
    bool serial = true;   // false: parallel (or USB printer class on Linux)
    std::string source;   // where it was found: the registry value name, the sysfs node
    std::string usbVendor, usbProduct;  // Linux, from sysfs; empty when none
};

std::vector<PresentPort> presentPorts();

// The device node behind a USB device path the library's lookup made
// (Linux: /dev/usb/lp0 of the printer at that port now); empty on Windows,
// where the path is what opens, and when no printer is there.
std::string usbNodeOf(const std::string& devicePath);

// What a person does when `node` refused to open with permission denied
// (Linux: the group the node belongs to and the command that adds the user to
// it, or, when no group may open it, its owner, group and mode). Empty when
// there is nothing more to say than the error (Windows, a node that is gone).
std::string accessFix(const std::string& node);

// Whether the port `name` opens now, found without changing it: a port another
// program uses (a scale, a customer display) keeps its settings. Linux: the
// node is opened without waiting for carrier and closed again, with no line
// discipline, setting or claim changed; a tty another program claimed is in
// use, as the library's open says. Windows: the library's open (CreateFile
// changes no settings). Nullopt when it opens, else the system's error.
std::optional<tessvik::platform::SystemError> opensUnchanged(const std::string& name);

// The line settings of the serial port `name` as they are before the library
// opens it (Linux: the library's open makes a tty raw, so what it reads after
// the open is not what was there). False where the open changes nothing
// (Windows) or the port is no tty: then read them after the open.
bool lineSettingsBeforeOpen(const std::string& name, tessvik::platform::LineSettings* settings);

}  // namespace probe
