// Network printers: the addresses a "tcp:HOST:PORT" name resolves to, and
// the connect to them.
//
// The name is resolved once, when the host opens the port (openComDevice,
// outside portLock: a resolver can take as long as it likes), and the
// addresses are kept with the slot. Every reconnect of that connection (a
// write's or a poll's, under portLock) goes to those addresses, so it is
// bounded by the connect limit; a printer that moved to another address is
// found again when the host opens the port again.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "time_limits.h"

namespace tessvik {

// Why the last resolve or connect on this thread failed.
enum class ConnectFailure {
    None,          // it worked, or nothing was tried yet
    BadName,       // not a valid tcp:HOST:PORT
    NameNotFound,  // the name did not resolve (system: the resolver's error)
    NoAddresses,   // a reconnect with no addresses kept: the name never resolved
    Refused,       // every address refused or failed at once (system: the last error)
    TimedOut,      // no address answered within kConnectTimeoutMs
};

struct ConnectOutcome {
    ConnectFailure failure = ConnectFailure::None;
    platform::SystemError system;
};

// Resolves a network name's host. Empty when the name is no valid network
// name or does not resolve. Runs the system resolver: never call it with
// portLock held.
std::vector<platform::SocketAddress> resolveNetworkName(std::string_view name);

// Connects to the first of `addresses` that accepts, the attempts staggered
// by kConnectAttemptDelayMs, all within kConnectTimeoutMs; the attempts that
// lost are closed. Returns the connected socket (the slot that holds it
// makes it a connection: holdConnection) or kNotOpen.
platform::Handle connectToAddresses(const std::vector<platform::SocketAddress>& addresses);

ConnectOutcome lastConnectOutcome();

}  // namespace tessvik
