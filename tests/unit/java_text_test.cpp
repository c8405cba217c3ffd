// Bytes from a printer or the registry become text JNI's NewStringUTF
// accepts: modified UTF-8, each byte read as the Latin-1 character of its value.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "java_text.h"

namespace {

// Decodes modified UTF-8 strictly (no zero byte, no four-byte forms, no
// overlong form except C0 80 for U+0000, no stray continuation byte) into
// UTF-16 code units; nullopt when the text is not valid.
std::optional<std::vector<std::uint16_t>> decodeModifiedUtf8(const std::string& text) {
    std::vector<std::uint16_t> units;
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const auto continuation = [&](std::size_t i) { return i < text.size() && (at(i) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < text.size();) {
        const std::uint8_t b = at(i);
        if (b == 0) return std::nullopt;
        if (b < 0x80) {
            units.push_back(b);
            i += 1;
        } else if ((b & 0xE0) == 0xC0) {
            if (!continuation(i + 1)) return std::nullopt;
            const std::uint16_t u = static_cast<std::uint16_t>(((b & 0x1F) << 6) | (at(i + 1) & 0x3F));
            if (u != 0 && u < 0x80) return std::nullopt;
            if (u == 0 && b != 0xC0) return std::nullopt;
            units.push_back(u);
            i += 2;
        } else if ((b & 0xF0) == 0xE0) {
            if (!continuation(i + 1) || !continuation(i + 2)) return std::nullopt;
            const std::uint16_t u =
                static_cast<std::uint16_t>(((b & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F));
            if (u < 0x800) return std::nullopt;
            units.push_back(u);
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    return units;
}

std::vector<std::uint16_t> latin1(const std::string& bytes) {
    std::vector<std::uint16_t> units;
    for (char c : bytes) units.push_back(static_cast<std::uint8_t>(c));
    return units;
}

TEST(JavaText, ValidatorRejectsWhatNewStringUtfWouldNot) {
    for (const char* bad : {"\xC0", "\xE9", "\x80", "\xC1\x81", "\xF0\x9F\x98\x80", "\xE0\x80\x80", "\xC3"})
        EXPECT_FALSE(decodeModifiedUtf8(bad).has_value()) << bad;
    EXPECT_FALSE(decodeModifiedUtf8(std::string("a\0b", 3)).has_value());
    EXPECT_TRUE(decodeModifiedUtf8("\xC0\x80").has_value());
}

TEST(JavaText, AsciiIsUnchanged) {
    std::string ascii;
    for (int b = 1; b < 0x80; ++b) ascii.push_back(static_cast<char>(b));
    EXPECT_EQ(tessvik::toModifiedUtf8(ascii), ascii);
    EXPECT_EQ(tessvik::toModifiedUtf8("Port_#0001.Hub_#0002"), "Port_#0001.Hub_#0002");
}

TEST(JavaText, EveryByteBecomesItsLatin1Character) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"\xC0", "\xC3\x80"},                       // a lone lead byte
        {"\x80", "\xC2\x80"},                       // a lone continuation byte
        {"Caf\xE9", "Caf\xC3\xA9"},
        {"\xC3\xA9", "\xC3\x83\xC2\xA9"},           // already UTF-8: still taken byte by byte
        {"\xFF\xFE", "\xC3\xBF\xC3\xBE"},
        {std::string("\0", 1), "\xC0\x80"},         // the modified UTF-8 zero
        {"\xF0\x9F\x98\x80", "\xC3\xB0\xC2\x9F\xC2\x98\xC2\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(tessvik::toModifiedUtf8(c.in), c.out);

    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (int b = 255; b >= 0; --b) all.push_back(static_cast<char>(b));
    const auto decoded = decodeModifiedUtf8(tessvik::toModifiedUtf8(all));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, latin1(all));
}

}  // namespace
