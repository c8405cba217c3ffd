// A message line as it goes to a terminal: control bytes (a newline, an
// escape sequence) that came in with a name the user gave are shown as \xNN,
// so the message stays one line and cannot drive the terminal.
#pragma once

#include <cstdio>
#include <string>

namespace probe {

inline std::string oneLine(const std::string& text) {
    std::string out;
    char buf[8];
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace probe
