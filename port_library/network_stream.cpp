#include "network_stream.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "platform/stream_timeouts.h"
#include "printer_commands.h"
#include "spin_lock.h"

namespace tessvik {

namespace {

using platform::SocketResult;

struct Connection {
    std::optional<platform::Timeouts> timeouts;
    bool undelivered = false;  // a job failed on it: reset it on close
};

// Held only while an entry is looked up or changed.
SpinLock tableLock;
std::map<platform::Handle, Connection> connections;

std::optional<Connection> connectionOf(platform::Handle handle) {
    std::lock_guard<SpinLock> lock(tableLock);
    const auto it = connections.find(handle);
    if (it == connections.end()) return std::nullopt;
    return it->second;
}

void markUndelivered(platform::Handle handle) {
    std::lock_guard<SpinLock> lock(tableLock);
    const auto it = connections.find(handle);
    if (it != connections.end()) it->second.undelivered = true;
}

// Milliseconds left until `deadline` (none: as long as it takes), for one wait.
std::uint32_t leftUntil(std::optional<std::int64_t> deadline) {
    if (!deadline) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*deadline - platform::clockMs(), 0, 0x7fffffff));
}

bool passed(std::optional<std::int64_t> deadline) { return deadline && platform::clockMs() >= *deadline; }

// One wait for the connection to become readable (or writable too), into
// `*ready`. False when the wait itself failed: the connection is then taken
// as broken, or a caller would go round without the clock moving.
bool waitFor(platform::Handle connection, bool forWrite, std::uint32_t timeoutMs, platform::SocketWait* ready) {
    platform::SocketWait wait;
    wait.socket = connection;
    wait.forRead = true;
    wait.forWrite = forWrite;
    const int n = platform::waitSockets(&wait, 1, timeoutMs);
    *ready = n > 0 ? wait : platform::SocketWait{};
    return n >= 0;
}

// Reads and drops what has arrived. False when the printer closed or reset
// the connection.
bool dropInput(platform::Handle connection) {
    std::uint8_t scratch[512];
    for (;;) {
        std::size_t got = 0;
        switch (platform::receiveSome(connection, scratch, sizeof scratch, &got, false)) {
            case SocketResult::Done: continue;
            case SocketResult::WouldBlock: return true;
            case SocketResult::Closed:
            case SocketResult::Failed: return false;
        }
    }
}

// Whether the printer has closed or reset the connection: a send would still
// be taken once and then be lost.
bool peerGone(platform::Handle connection) {
    platform::SocketWait wait;
    if (!waitFor(connection, false, 0, &wait)) return true;
    if (!wait.readable) return false;
    std::uint8_t byte;
    std::size_t got = 0;
    const SocketResult result = platform::receiveSome(connection, &byte, 1, &got, true);
    return result == SocketResult::Closed || result == SocketResult::Failed;
}

enum class Sent { All, TimedOut, Broken };

// Sends `size` bytes from `*done` on, waiting while the connection takes no
// more, until `deadline`.
Sent sendUntil(platform::Handle connection, const std::uint8_t* data, std::size_t size, std::size_t* done,
               std::optional<std::int64_t> deadline) {
    while (*done < size) {
        std::size_t n = 0;
        switch (platform::sendSome(connection, data + *done, size - *done, &n)) {
            case SocketResult::Done: *done += n; continue;
            case SocketResult::Closed:
            case SocketResult::Failed: return Sent::Broken;
            case SocketResult::WouldBlock: break;
        }
        if (passed(deadline)) return Sent::TimedOut;
        platform::SocketWait wait;
        if (!waitFor(connection, true, leftUntil(deadline), &wait)) return Sent::Broken;
        // The printer's own bytes (late answers) are dropped here, or the
        // wait would return at once for them.
        if (wait.readable && !wait.writable && !dropInput(connection)) return Sent::Broken;
    }
    return Sent::All;
}

// Sends the status request that follows a job. Whatever the printer sent
// before (a late answer to the request before the job) is dropped first, so
// that it does not count as the answer.
Sent sendStatusRequest(platform::Handle connection, std::optional<std::int64_t> deadline) {
    if (!dropInput(connection)) return Sent::Broken;
    std::size_t done = 0;
    return sendUntil(connection, statusQuery.data(), statusQuery.size(), &done, deadline);
}

// Sends the status request at once and waits until `deadline` for an
// answer to it, which confirms: the printer read everything before the
// request (its segment also carries the acknowledgement, so a printer that
// delays its acknowledgements costs no more than a round trip). Where the
// system counts unacknowledged bytes (`counted`), without an answer, the
// stack's acknowledgement of every byte followed by kAnswerWindowMs of
// silence with the connection up confirms too. A close or a reset never
// does: a printer that went away with bytes of the job read but not printed
// closes the same way, and a reset empties the send queue, so the count
// alone would read 0.
bool confirmDelivery(platform::Handle connection, std::optional<std::int64_t> deadline, bool counted) {
    if (sendStatusRequest(connection, deadline) != Sent::All) return false;
    std::optional<std::int64_t> silenceEnds;  // set once every byte is acknowledged
    // The count changes with no event to wait for: look again after 1, 2, 4,
    // ... ms, at most every 16 ms, waking early for an answer, a reset or a close.
    std::uint32_t pause = 1;
    for (;;) {
        if (counted && !silenceEnds) {
            std::size_t unacknowledged = 0;
            if (!platform::unacknowledgedBytes(connection, &unacknowledged)) return false;
            if (unacknowledged == 0) {
                silenceEnds = platform::clockMs() + kAnswerWindowMs;
                if (deadline) silenceEnds = std::min(*silenceEnds, *deadline);
            }
        }
        if (passed(silenceEnds)) return true;
        if (passed(deadline)) return false;
        const std::uint32_t wait = silenceEnds ? leftUntil(silenceEnds)
                                   : counted   ? std::min(pause, leftUntil(deadline))
                                               : leftUntil(deadline);
        pause = std::min<std::uint32_t>(pause * 2, 16);
        platform::SocketWait ready;
        if (!waitFor(connection, false, wait, &ready)) return false;
        if (!ready.readable) continue;
        std::uint8_t byte;
        std::size_t got = 0;
        switch (platform::receiveSome(connection, &byte, 1, &got, false)) {
            case SocketResult::Done: return true;
            case SocketResult::WouldBlock: continue;
            case SocketResult::Closed:
            case SocketResult::Failed: return false;
        }
    }
}

}  // namespace

void adoptConnection(platform::Handle socket) {
    std::lock_guard<SpinLock> lock(tableLock);
    connections[socket] = Connection{};
}

void forgetConnectionsForTesting() {
    std::lock_guard<SpinLock> lock(tableLock);
    connections.clear();
}

bool isConnection(platform::Handle handle) { return connectionOf(handle).has_value(); }

bool applyConnectionTimeouts(platform::Handle connection, const platform::Timeouts& timeouts) {
    std::lock_guard<SpinLock> lock(tableLock);
    const auto it = connections.find(connection);
    if (it == connections.end()) return false;
    it->second.timeouts = timeouts;
    return true;
}

bool writeConnection(platform::Handle connection, const std::uint8_t* data, std::size_t size, std::size_t* written) {
    *written = 0;
    const std::optional<Connection> state = connectionOf(connection);
    if (!state) return false;
    std::optional<std::int64_t> deadline;
    if (const std::optional<std::int64_t> limit = platform::writeLimitMs(state->timeouts, size))
        deadline = platform::clockMs() + *limit;
    if (peerGone(connection)) return false;
    // As WriteFile on a port: success with the count taken when the timeout
    // ends the write.
    switch (sendUntil(connection, data, size, written, deadline)) {
        case Sent::All:
        case Sent::TimedOut: return true;
        case Sent::Broken: break;
    }
    *written = 0;
    return false;
}

bool readConnection(platform::Handle connection, std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    *got = 0;
    const std::optional<Connection> state = connectionOf(connection);
    if (!state) return false;
    if (capacity == 0) return true;
    const platform::ReadLimit limit = platform::readLimit(state->timeouts, capacity);
    std::optional<std::int64_t> total;
    if (limit.totalMs) total = platform::clockMs() + *limit.totalMs;
    std::optional<std::int64_t> gap;
    while (*got < capacity) {
        std::size_t n = 0;
        switch (platform::receiveSome(connection, buffer + *got, capacity - *got, &n, false)) {
            case SocketResult::Done:
                *got += n;
                if (limit.intervalMs) gap = platform::clockMs() + limit.intervalMs;
                continue;
            case SocketResult::Closed: return *got > 0;  // no more will come
            case SocketResult::Failed: *got = 0; return false;
            case SocketResult::WouldBlock: break;
        }
        std::optional<std::int64_t> deadline = total;
        if (gap) deadline = deadline ? std::min(*deadline, *gap) : *gap;
        if (passed(deadline)) return true;
        platform::SocketWait wait;
        if (!waitFor(connection, false, leftUntil(deadline), &wait)) {
            *got = 0;
            return false;
        }
    }
    return true;
}

bool purgeConnection(platform::Handle connection) { return isConnection(connection) && dropInput(connection); }

bool closeConnection(platform::Handle connection) {
    const std::optional<Connection> state = connectionOf(connection);
    if (!state) return false;
    if (!state->undelivered && platform::shutdownSend(connection)) {
        const std::int64_t deadline = platform::clockMs() + kCloseDrainMs;
        platform::SocketWait wait;
        while (dropInput(connection) && !passed(deadline) &&
               waitFor(connection, false, leftUntil(deadline), &wait)) {
        }
    }
    // A close that failed leaves the connection as it was, to be closed again.
    if (!platform::closeSocket(connection, state->undelivered)) return false;
    std::lock_guard<SpinLock> lock(tableLock);
    connections.erase(connection);
    return true;
}

bool deliverJob(platform::Handle connection, const std::uint8_t* data, std::size_t size) {
    const std::optional<Connection> state = connectionOf(connection);
    if (!state) return false;
    std::optional<std::int64_t> deadline;
    if (const std::optional<std::int64_t> limit = platform::writeLimitMs(state->timeouts, size))
        deadline = platform::clockMs() + *limit;
    bool delivered = false;
    std::size_t done = 0;
    std::size_t unacknowledged = 0;
    if (!peerGone(connection) && sendUntil(connection, data, size, &done, deadline) == Sent::All) {
        delivered = confirmDelivery(connection, deadline, platform::unacknowledgedBytes(connection, &unacknowledged));
    }
    if (!delivered) markUndelivered(connection);
    return delivered;
}

}  // namespace tessvik
