#include "printer_commands.h"

#include <algorithm>
#include <mutex>

#include "network_stream.h"
#include "platform/stream_timeouts.h"
#include "port_io.h"
#include "port_slots.h"
#include "spin_lock.h"

namespace tessvik {

namespace {

IdentityReplies replies;
// Held only while one reply is copied in or out.
SpinLock repliesLock;

// Replaces one of the shared replies whole.
void storeReply(IdentityReply& shared, const IdentityReply& reply) {
    std::lock_guard<SpinLock> lock(repliesLock);
    shared = reply;
}

bool send(platform::Handle handle, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    return writeAll(handle, data, size, &done);
}

std::size_t readInto(platform::Handle handle, std::uint8_t* buffer, std::size_t capacity) {
    std::size_t got = 0;
    if (!io::readDevice(handle, buffer, capacity, &got)) return 0;
    return std::min(got, capacity);
}

// On a connection: sends an identity request and reads the reply its
// account frames for it. Returns the count read; `*sent` says whether the
// request went out.
std::size_t askIdentityOverNetwork(platform::Handle handle, const std::array<std::uint8_t, 3>& request,
                                   IdentityReply& reply, bool* sent) {
    std::size_t got = 0;
    *sent = askConnectionIdentity(handle, request.data(), request.size(), reply.data(), reply.size(), &got);
    return got;
}

// Writes `data` from `*done` on; after a short write that took something it
// goes on while `goOn(bytes left)` says so. A write that ended at its timeout
// with nothing accepted ends it: the device takes no more for now.
template <typename GoOn>
bool writeFrom(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done, GoOn goOn) {
    do {
        const std::size_t remaining = size - *done;
        std::size_t written = 0;
        const bool ok = io::writeDevice(handle, data + *done, remaining, &written);
        *done += std::min(written, remaining);
        if (!ok) return false;
        if (*done < size && (written == 0 || !goOn(size - *done))) return false;
    } while (*done < size);
    return true;
}

}  // namespace

IdentityReplies copyIdentityReplies() {
    std::lock_guard<SpinLock> lock(repliesLock);
    return replies;
}

void resetIdentityRepliesForTesting() {
    std::lock_guard<SpinLock> lock(repliesLock);
    replies = {};
}

StatusExchange exchangeStatus(platform::Handle handle, std::uint8_t* reply, std::size_t capacity) {
    if (isConnection(handle)) return exchangeConnectionStatus(handle, reply, capacity);
    StatusExchange result;
    result.sent = send(handle, statusQuery.data(), statusQuery.size());
    if (!result.sent) return result;
    platform::sleepMs(kAnswerWaitMs);
    capacity = std::min(capacity, kStatusReplySize);
    std::size_t got = 0;
    result.readOk = io::readDevice(handle, reply, capacity, &got);
    result.count = result.readOk ? std::min(got, capacity) : 0;
    return result;
}

bool writeAll(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done) {
    return writeFrom(handle, data, size, done, [](std::size_t) { return true; });
}

bool writeJobAttempt(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done) {
    // One limit for the whole attempt, as if the rest were written in one
    // call. A device ends a write short at that write's own limit (the
    // printer stopped taking data): going on with a fresh limit for the rest
    // would stretch the attempt to twice its bound and more. A device that
    // ends a write short early (a driver that takes a piece at a time) goes
    // on while the rest's own limit still fits in the attempt's.
    const std::optional<std::int64_t> limit = platform::writeLimitMs(portTimeouts, size - *done);
    const std::int64_t start = platform::clockMs();
    return writeFrom(handle, data, size, done, [&](std::size_t rest) {
        return !limit || platform::clockMs() + *platform::writeLimitMs(portTimeouts, rest) <= start + *limit;
    });
}

void queryIdentity(platform::Handle handle) {
    std::uint8_t scratch[kStatusReplySize];
    const bool network = isConnection(handle);

    exchangeStatus(handle, scratch, sizeof scratch);
    io::purgeInput(handle);
    // Each answer is read into a zero-filled buffer of its own and stored
    // whole: the shared one is never seen cleared or half read.
    for (int asked = 0; asked < kSerialNumberRequestLimit; ++asked) {
        IdentityReply reply{};
        std::size_t got;
        if (network) {
            bool sent;
            got = askIdentityOverNetwork(handle, serialNumberRequest, reply, &sent);
        } else {
            send(handle, serialNumberRequest.data(), serialNumberRequest.size());
            platform::sleepMs(kAnswerWaitMs);
            got = readInto(handle, reply.data(), reply.size());
        }
        storeReply(replies.serialReply, reply);
        if (got != 4) break;
    }

    exchangeStatus(handle, scratch, sizeof scratch);
    io::purgeInput(handle);
    IdentityReply reply{};
    bool sent = false;
    if (network) {
        askIdentityOverNetwork(handle, firmwareVersionRequest, reply, &sent);
    } else if ((sent = send(handle, firmwareVersionRequest.data(), firmwareVersionRequest.size()))) {
        platform::sleepMs(kAnswerWaitMs);
        readInto(handle, reply.data(), reply.size());
    }
    if (sent) storeReply(replies.firmwareReply, reply);
}

std::string replyBytes(const IdentityReply& reply) {
    const auto end = std::find(reply.begin(), reply.end(), std::uint8_t{0});
    return std::string(reply.begin(), end);
}

}  // namespace tessvik
