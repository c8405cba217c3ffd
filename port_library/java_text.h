// Turning bytes from a printer or the registry into text that JNI's
// NewStringUTF accepts (modified UTF-8).
#pragma once

#include <string>
#include <string_view>

namespace tessvik {

// Bytes 0x01..0x7F are kept as they are. Every other byte is taken as the
// Latin-1 character of the same value (0x80..0xFF become U+0080..U+00FF,
// two bytes each in UTF-8), so any byte sequence becomes a valid Java
// string and ASCII stays unchanged. A zero byte is written as 0xC0 0x80,
// the modified UTF-8 form of U+0000; callers pass text that ends at its
// first zero, so it does not occur in practice.
std::string toModifiedUtf8(std::string_view bytes);

}  // namespace tessvik
