/*
 * Recognises names with the tcp: prefix and splits them into host and port by syntax alone,
 * resolving nothing. The host is cut off first, bracketed or plain, and what remains must be a
 * port; any rejected part makes the whole result nullopt.
 */
#include "network_name.h"

#include <algorithm>
#include <cctype>

namespace tessvik {

namespace {

constexpr std::string_view kPrefix = "tcp:";

bool isHostNameChar(char c) {
    // The cast matters: a negative char passed to isalnum is undefined behaviour.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool isIpv6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

std::optional<std::uint16_t> parsePort(std::string_view text) {
    // Five digits at most: longer runs (leading zeros included) are refused
    // rather than read as a number that may have wrapped.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        // Five digits reach at most 99999, which unsigned holds; the range check then refuses 0
        // and values such as 65536 before narrowing.
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

bool isNetworkName(std::string_view name) {
    // The length is checked first, or std::equal would read past the end of a short name.
    return name.size() >= kPrefix.size() &&
           std::equal(kPrefix.begin(), kPrefix.end(), name.begin(), [](char want, char got) {
               return want == std::tolower(static_cast<unsigned char>(got));
           });
}

std::optional<NetworkName> parseNetworkName(std::string_view name) {
    if (!isNetworkName(name)) return std::nullopt;
    std::string_view rest = name.substr(kPrefix.size());

    NetworkName parsed;
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:9100", close is 4, so host is "::1" and the port text becomes "9100".
        host = rest.substr(1, close - 1);
        // Requiring a colon refuses "[]" and a bracketed IPv4 address.
        if (host.find(':') == std::string_view::npos || !std::all_of(host.begin(), host.end(), isIpv6Char))
            return std::nullopt;
        rest.remove_prefix(close + 1);
        if (rest.empty() || rest.front() != ':') return std::nullopt;
        rest.remove_prefix(1);
    } else {
        // Splitting at the first colon refuses unbracketed IPv6: "fe80::1" leaves ":1" as the
        // port, which is not all digits.
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), isHostNameChar)) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }

    const std::optional<std::uint16_t> port = parsePort(rest);
    if (!port) return std::nullopt;
    parsed.host = std::string(host);
    parsed.port = *port;
    return parsed;
}

}  // namespace tessvik
