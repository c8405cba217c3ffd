#include "network_connect.h"

#include <algorithm>

#include "network_name.h"

namespace tessvik {

namespace {

// Must be read on the thread that resolved or connected. A successful resolve leaves an older
// failure in place; a successful connect clears it.
thread_local ConnectOutcome lastOutcome;

platform::Handle fail(ConnectFailure failure, platform::SystemError system = {}) {
    lastOutcome = ConnectOutcome{failure, system};
    return platform::kNotOpen;
}

}  // namespace

std::vector<platform::SocketAddress> resolveNetworkName(std::string_view name) {
    std::vector<platform::SocketAddress> addresses;
    const std::optional<NetworkName> target = parseNetworkName(name);
    if (!target) {
        fail(ConnectFailure::BadName);
        return addresses;
    }
    if (!platform::resolveHost(target->host.c_str(), target->port, &addresses)) {
        // A failed resolver call may have stored some addresses already; callers rely on an empty
        // list meaning failure.
        addresses.clear();
        fail(ConnectFailure::NameNotFound, platform::lastError());
    }
    return addresses;
}

platform::Handle connectToAddresses(const std::vector<platform::SocketAddress>& addresses) {
    if (addresses.empty()) {
        // The name was no network name or did not resolve: that is the reason.
        const bool named = lastOutcome.failure == ConnectFailure::BadName ||
                           lastOutcome.failure == ConnectFailure::NameNotFound;
        return named ? platform::kNotOpen : fail(ConnectFailure::NoAddresses);
    }
    const std::int64_t deadline = platform::clockMs() + kConnectTimeoutMs;
    std::vector<platform::SocketWait> pending;
    std::size_t next = 0;
    std::int64_t nextStart = 0;
    platform::SystemError lastSystem;
    const auto giveUp = [&](ConnectFailure failure) {
        for (const platform::SocketWait& w : pending) platform::closeSocket(w.socket, true);
        return fail(failure, lastSystem);
    };

    for (;;) {
        std::int64_t now = platform::clockMs();
        if (now >= deadline) return giveUp(ConnectFailure::TimedOut);
        // Start the next attempt when it is due; one that fails at once
        // (refused, no route) makes way for the next straight away.
        while (next < addresses.size() && (pending.empty() || now >= nextStart)) {
            const platform::Handle socket = platform::startConnect(addresses[next++]);
            if (socket == platform::kNotOpen) {
                lastSystem = platform::lastError();
                continue;
            }
            platform::SocketWait wait;
            wait.socket = socket;
            wait.forWrite = true;
            pending.push_back(wait);
            nextStart = now + kConnectAttemptDelayMs;
            break;
        }
        if (pending.empty()) return giveUp(ConnectFailure::Refused);

        std::int64_t until = deadline;
        if (next < addresses.size()) until = std::min(until, nextStart);
        const std::int64_t wait = std::max<std::int64_t>(0, until - now);
        const int ready = platform::waitSockets(pending.data(), pending.size(), static_cast<std::uint32_t>(wait));
        // A wait that failed would fail again without the clock moving.
        if (ready < 0) return giveUp(ConnectFailure::Refused);
        if (ready == 0) continue;

        for (std::size_t i = 0; i < pending.size();) {
            const platform::SocketWait& w = pending[i];
            if (!w.writable && !w.failed && !w.readable) {
                ++i;
                continue;
            }
            if (platform::connectSucceeded(w.socket)) {
                const platform::Handle won = w.socket;
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                for (const platform::SocketWait& other : pending) platform::closeSocket(other.socket, true);
                lastOutcome = ConnectOutcome{};
                return won;
            }
            lastSystem = platform::lastError();
            platform::closeSocket(w.socket, true);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (pending.empty() && next >= addresses.size()) return giveUp(ConnectFailure::Refused);
    }
}

ConnectOutcome lastConnectOutcome() { return lastOutcome; }

}  // namespace tessvik
