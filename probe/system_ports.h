// The serial and parallel ports this machine has, found the system's way:
// Windows: the values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM and PARALLEL PORTS;
// Linux: /dev/ttyS*, ttyUSB*, ttyACM*, /dev/usb/lp*, with the USB vendor and
// product from sysfs where there is one.
#pragma once

#include <string>
#include <vector>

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
// (Linux: which group may open it, and the command that adds the user to it).
// Empty when there is nothing more to say than the error.
std::string accessFix(const std::string& node);

}  // namespace probe
