/*
 * Lists ports by reading two registry keys into one vector, serial entries before parallel ones,
 * and tests a port by opening it through the platform layer and closing it at once. A key that
 * cannot be opened adds nothing to the list. The other two functions give fixed empty answers.
 */
#include "system_ports.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace probe {

namespace {

// Every string value of one key under HKLM, as (value name, data).
void readValues(const char* path, bool serial, std::vector<PresentPort>* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    for (DWORD index = 0;; ++index) {
        char name[256];
        BYTE data[256];
        // Both lengths are in and out, so they are set afresh for each value. The byte held back
        // from data takes the terminator written below, as registry strings may be stored without
        // one.
        DWORD nameLength = sizeof name, dataLength = sizeof data - 1, type = 0;
        const LSTATUS status = RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataLength);
        // A value too big for the buffers is skipped; other failures, the end of the list
        // included, stop the loop.
        if (status == ERROR_MORE_DATA) continue;
        if (status != ERROR_SUCCESS) break;
        if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
        data[dataLength] = 0;
        std::string port(reinterpret_cast<const char*>(data));
        // PARALLEL PORTS holds "\DosDevices\LPT1".
        const std::size_t slash = port.rfind('\\');
        // In that example the last backslash is at index 11, so substr(12) leaves LPT1.
        if (slash != std::string::npos) port = port.substr(slash + 1);
        if (port.empty()) continue;
        out->push_back(PresentPort{port, serial, std::string(path) + "\\" + name, "", ""});
    }
    RegCloseKey(key);
}

}  // namespace

std::vector<PresentPort> presentPorts() {
    std::vector<PresentPort> ports;
    readValues("HARDWARE\\DEVICEMAP\\SERIALCOMM", true, &ports);
    readValues("HARDWARE\\DEVICEMAP\\PARALLEL PORTS", false, &ports);
    return ports;
}

std::string usbNodeOf(const std::string&) { return ""; }

std::string accessFix(const std::string&) { return ""; }

std::optional<tessvik::platform::SystemError> opensUnchanged(const std::string& name) {
    namespace platform = tessvik::platform;
    const platform::Handle handle = platform::openDevice(name.c_str(), platform::OpenMode::Exclusive);
    if (handle == platform::kNotOpen) return platform::lastError();
    platform::closeDevice(handle);
    return std::nullopt;
}

bool lineSettingsBeforeOpen(const std::string&, tessvik::platform::LineSettings*) { return false; }

}  // namespace probe
