// The USB printers of a Linux machine as udev knows them, for the host
// backend: the registry questions of the USB lookup are answered from them
// (udev_registry.cpp), and a USB device path made by the lookup is turned
// into the printer's device node at each open.
//
// Not part of the seam: the port logic never sees it. The probe (Linux)
// uses it to show the node behind a USB device path.
#pragma once

#include <optional>
#include <string>

namespace tessvik::platform::udev {

// The device node (/dev/usb/lpN) of the printer that a USB device path
// names: "\\.\USB#Vid_VVVV&Pid_PPPP#PORT#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
// PORT being the kernel's port path of the USB device (1-1.2), as the lookup
// builds it from the instances it was given. Nullopt when `name` is no such
// path; an empty string when it is one but no printer of that vendor and
// product with a usblp node is at that port now. Looked up when asked, so a
// printer plugged back into the same port under another lpN is found there.
std::optional<std::string> usbPrinterNode(const char* name);

}  // namespace tessvik::platform::udev
