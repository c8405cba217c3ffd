/*
 * Turns the PORT text of the command line into a PortName, or into an error sentence that ends by
 * telling the user what to give instead. Parsing tries the network form first, then usb:, then the
 * names of the given system, and the first form that matches decides: a malformed network or USB
 * name fails there and is not retried as a path. Everything is judged from the text alone, so a
 * name that parses may still belong to no present port.
 */
#include "port_name.h"

#include <cctype>

#include "network_name.h"
#include "usb_lookup.h"

namespace probe {

namespace {

// `word` must be in upper case, since only `text` is converted. A match means `text` has `word` at
// `at`; more characters may follow, and isDosPort checks those itself.
bool equalsNoCase(const std::string& text, std::size_t at, const char* word) {
    for (std::size_t i = 0; word[i]; ++i) {
        if (at + i >= text.size()) return false;
        if (std::toupper(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

// "COM" or "LPT" and a number from 1 to 255 at `at`, to the end of the text.
bool isDosPort(const std::string& text, std::size_t at, const char* kind) {
    if (!equalsNoCase(text, at, kind)) return false;
    // The match above guarantees at least three characters from `at`, so substr cannot throw.
    const std::string digits = text.substr(at + 3);
    if (digits.empty() || digits.size() > 3 || digits[0] == '0') return false;
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    // At most three digits get here, so stoi cannot overflow: 255 passes, 256 does not, and COM0
    // or COM01 fell to the leading-zero test.
    return std::stoi(digits) <= 255;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string portFormsHelp(System system) {
    if (system == System::Windows)
        return "COM3, \\\\.\\COM12, LPT1, usb:PRODUCT_ID@LOCATION (e.g. usb:0055@Port_#0001.Hub_#0002) or "
               "tcp:HOST:PORT";
    return "a device path (/dev/ttyUSB0, /dev/ttyS0, /dev/usb/lp0), usb:PRODUCT_ID@LOCATION or tcp:HOST:PORT";
}

std::optional<std::string> productIdError(const std::string& text) {
    // A USB product ID is a 16-bit number; the registry key and sysfs's
    // idProduct write it as 4 hex digits.
    bool hex = text.size() == 4;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) hex = false;
    if (hex) return std::nullopt;
    // An overlong text is given by its length, which keeps the message short.
    const std::string shown = text.size() <= tessvik::kProductIdLimit ? "'" + text + "'"
                                                                       : std::to_string(text.size()) + " characters";
    return "a USB product ID is 4 hex digits, as list prints it (e.g. 0055), not " + shown;
}

std::optional<PortName> parsePortName(const std::string& text, System system, std::string* error) {
    PortName port;
    port.shown = text;
    port.name = text;
    // Writes `*error` and returns an empty result, so `error` must not be null.
    const auto fail = [&](const std::string& why) -> std::optional<PortName> {
        *error = "PORT '" + text + "': " + why + "; give " + portFormsHelp(system);
        return std::nullopt;
    };

    if (tessvik::isNetworkName(text)) {
        // Opened by openCOMDevice, which connects for names of this form.
        if (!tessvik::parseNetworkName(text)) return fail("a network printer is tcp:HOST:PORT, PORT from 1 to 65535");
        port.form = PortForm::Com;
        port.network = true;
        return port;
    }

    if (startsWith(text, "usb:")) {
        // The first @ after the prefix splits the text: in usb:0055@Port_#0001.Hub_#0002 it is at
        // 8, giving the ID 0055 and the rest as location. A later @ stays in the location.
        const std::size_t at = text.find('@', 4);
        if (at == std::string::npos) return fail("a USB port needs @LOCATION after the product ID");
        port.form = PortForm::Usb;
        port.productId = text.substr(4, at - 4);
        port.location = text.substr(at + 1);
        // A USB port is identified by its ID and location; only `shown` keeps the text as typed.
        port.name.clear();
        if (port.productId.empty()) return fail("no product ID after usb:");
        if (const std::optional<std::string> wrong = productIdError(port.productId)) return fail(*wrong);
        if (port.location.empty()) return fail("no location after @");
        return port;
    }

    if (system == System::Windows) {
        // With the prefix typed, matching starts after it and `name` stays as given; COM10 without
        // it has five characters and gets it added, COM3 does not.
        const std::size_t at = startsWith(text, "\\\\.\\") ? 4 : 0;
        if (isDosPort(text, at, "COM")) {
            port.form = PortForm::Com;
            // COM10 and above open only with the \\.\ prefix.
            if (at == 0 && text.size() > 4) port.name = "\\\\.\\" + text;
            return port;
        }
        if (isDosPort(text, at, "LPT")) {
            port.form = PortForm::Lpt;
            return port;
        }
        return fail("not a port name");
    }

    if (!startsWith(text, "/")) {
        if (isDosPort(text, 0, "COM") || isDosPort(text, 0, "LPT"))
            return fail("COM and LPT names are Windows names, here a port is its device path");
        // ttyS0, ttyUSB0, usb/lp0: a name under /dev given without it.
        if (!text.empty() && text.find("..") == std::string::npos && text[0] != '.' && text[0] != '-') {
            *error = "PORT '" + text + "': a port is its device path: did you mean /dev/" + text + "? (tessvik-probe " +
                     "list shows the ports present)";
            return std::nullopt;
        }
        return fail("not a device path (give it from /, e.g. /dev/ttyS0)");
    }
    // Any other absolute path counts as Com, whether or not it exists.
    port.form = startsWith(text, "/dev/usb/lp") || startsWith(text, "/dev/lp") ? PortForm::Lpt : PortForm::Com;
    return port;
}

}  // namespace probe
