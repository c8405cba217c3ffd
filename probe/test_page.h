// The built-in ESC/POS test page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

struct TestPageFacts {
    std::string version;
    std::string port;      // as given
    std::string settings;  // "9600 baud" or "driver settings", "parallel", "USB"
    std::string serialNumber, firmwareVersion;
    std::string status;    // the decoded words
    std::string dateTime;  // local time
};

// ESC @, the facts as plain ASCII lines (other bytes become '?'), a
// 48-column ruler and the printable characters, a feed and a partial cut.
std::vector<std::uint8_t> buildTestPage(const TestPageFacts& facts);

}  // namespace probe
