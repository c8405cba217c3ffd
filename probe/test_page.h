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

// Characters a line of font A holds: 48 on 80 mm paper, 32 on 58 mm.
int columnsForPaper(int paperMm);

// ESC @, the facts as plain ASCII lines (other bytes become '?') wrapped
// between words to `columns`, a ruler of `columns` and the printable
// characters in lines of that length, a feed and a partial cut.
std::vector<std::uint8_t> buildTestPage(const TestPageFacts& facts, int columns = 48);

}  // namespace probe
