// Network printers: openCOMDevice("tcp:HOST:PORT") makes a TCP connection
// the serial slot's connection. The name is remembered like a serial port
// name, so every reopen of the slot connects again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessvik {

struct NetworkName {
    std::string host;  // a host name, an IPv4 address, or an IPv6 address without its brackets
    std::uint16_t port = 0;
};

// Whether `name` asks for a network connection: it starts with "tcp:" in any
// mix of case. Every other name is a device name and is opened as before.
bool isNetworkName(std::string_view name);

// The host and port of "tcp:HOST:PORT", or nullopt when the name is not one:
// HOST is a host name or IPv4 address (letters, digits, '-', '.', '_'), or an
// IPv6 address in brackets ("[::1]"); PORT is 1 to 65535 in decimal digits.
// Nothing else may follow the port.
std::optional<NetworkName> parseNetworkName(std::string_view name);

}  // namespace tessvik
