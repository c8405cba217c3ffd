// What the fake platform's files share: the requests a printer recognises,
// the last failure of each thread, small byte and text helpers. Internal to
// the fake (fake_*.cpp); tests include fake_platform.h.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fake_platform.h"

namespace fake::internal {

// The requests a printer recognises, spelled out here rather than taken from
// the library, so a wrong command byte there shows as print data here.
inline const Bytes kStatusRequest{0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};
inline const Bytes kSerialRequest{0x1D, 0x49, 0x44};
inline const Bytes kFirmwareRequest{0x1D, 0x49, 0x41};

inline std::string hex(const Bytes& data) {
    std::string out;
    char buf[4];
    for (std::uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// Failures carry the Win32 codes the real backend would see most often.
inline thread_local tessvik::platform::SystemError lastFailure;

inline void noteFailure(tessvik::platform::SystemError error) { lastFailure = error; }

inline bool startsWith(const Bytes& data, const Bytes& prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// `data` is a proper beginning of `request`.
inline bool beginsRequest(const Bytes& data, const Bytes& request) {
    return data.size() < request.size() && std::equal(data.begin(), data.end(), request.begin());
}

inline bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

inline std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> levels;
    while (!path.empty()) {
        const std::size_t cut = path.find('\\');
        levels.push_back(path.substr(0, cut));
        if (cut == std::string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return levels;
}

constexpr int kRunawayCalls = 100000;

inline const char* modeName(OpenMode mode) { return mode == OpenMode::Exclusive ? "exclusive" : "shared"; }

}  // namespace fake::internal
