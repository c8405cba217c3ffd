/*
 * Re-encodes a byte string one byte at a time, with no failure path.
 */
#include "java_text.h"

namespace tessvik {

std::string toModifiedUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != 0 && byte < 0x80) {
            text.push_back(c);
        } else {
            // 0xE9 becomes 0xC3 0xA9: 0xC0 | 3, then 0x80 | 0x29.
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

}  // namespace tessvik
