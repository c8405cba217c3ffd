// The shift soak of the Windows suite (soak.cpp): Tessvik.dll's exports
// called from several threads for a few minutes against printers that are
// pulled, stop taking data and drop their connections, every call timed
// against its bound, the process's handles counted before and after.
#pragma once

#include <jni.h>

#include <functional>
#include <string>
#include <vector>

#include "mini_jni.h"

namespace soak {

// The ports the soak uses (run_tests.sh maps them): a printer of its own on
// a pty behind the serial port, the USB printer B (its registry instance
// written by the caller), the parallel printer, and a network printer of its
// own started with the smallest receive window.
inline constexpr const char* kSerialPort = "\\\\.\\COM20";  // printer files printer-com20.*
inline constexpr const char* kNetworkPrinter = "net-soak";  // printer files printer-net-soak.*

struct Setup {
    minijni::Vm& vm;
    jobject monitor;  // the one the mini JVM checks callbacks against
    int seconds;      // the shift's length; its phases are a quarter each
    // Changes a printer's behaviour ("reading=0\n", "" for its defaults),
    // by its port or name ("COM20", "usb-b", "LPT3", "net-soak"); returns
    // an error text, empty on success.
    std::function<std::string(const std::string& printer, const std::string& lines)> control;
    std::string networkName;  // "tcp:127.0.0.1:PORT" of kNetworkPrinter
    const char* usbProduct;   // product and location of the USB printer B
    const char* usbLocation;
};

// Runs the shift; prints its table of worst times through `say`. Returns
// the failures, none when the soak passed.
std::vector<std::string> run(const Setup& setup, void (*say)(const char* format, ...));

}  // namespace soak
