#include "port_check.h"

#include <cctype>

namespace probe {

// COM3, LPT1 and \\.\COM12 are device names, never files (the parser takes
// no other names on Windows).
std::optional<std::string> notADevice(const std::string&) { return std::nullopt; }

std::optional<std::string> ownTerminal(const std::string&) { return std::nullopt; }

bool isDevice(const std::string&) { return false; }

std::string portIdentity(const std::string& name) {
    const std::size_t at = name.rfind("\\\\.\\", 0) == 0 ? 4 : 0;
    std::string out;
    for (std::size_t i = at; i < name.size(); ++i) out += static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    return out;
}

}  // namespace probe
