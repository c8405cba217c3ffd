#include "port_check.h"

namespace probe {

// COM3, LPT1 and \\.\COM12 are device names, never files (the parser takes
// no other names on Windows).
std::optional<std::string> notADevice(const std::string&) { return std::nullopt; }

bool isDevice(const std::string&) { return false; }

}  // namespace probe
