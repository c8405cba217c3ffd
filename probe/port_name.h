// The PORT argument: which of the library's ports it names, and how to open it.
#pragma once

#include <optional>
#include <string>

namespace probe {

enum class PortForm {
    Com,  // COM3, \\.\COM12, tcp:HOST:PORT, or on Linux a tty device path: opened as openCOMDevice does
    Lpt,  // LPT1, or on Linux /dev/usb/lpN, /dev/lpN: opened as openLPTDevice does
    Usb,  // usb:PRODUCT_ID@LOCATION: found and opened as openUSBDevice does
};

enum class System { Windows, Linux };

#ifdef _WIN32
inline constexpr System kThisSystem = System::Windows;
#else
inline constexpr System kThisSystem = System::Linux;
#endif

struct PortName {
    PortForm form = PortForm::Com;
    std::string name;       // Com, Lpt: the name handed to the library as it stands
    std::string productId;  // Usb
    std::string location;   // Usb: the location text, compared exactly
    std::string shown;      // the argument as given, for messages
    bool network = false;   // Com: tcp:HOST:PORT, a network printer
};

// Parses a PORT argument. On failure returns nullopt and sets `error` to a
// message naming the accepted forms.
// Why `text` is no USB product ID (4 hex digits, e.g. 0055), for list's
// PRODUCT_ID and usb:PRODUCT@LOCATION; nullopt when it is one.
std::optional<std::string> productIdError(const std::string& text);

std::optional<PortName> parsePortName(const std::string& text, System system, std::string* error);

// The forms accepted on this system, for --help.
std::string portFormsHelp(System system);

}  // namespace probe
