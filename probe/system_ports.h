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

}  // namespace probe
