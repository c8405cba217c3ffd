#include "printer_commands.h"

#include <algorithm>
#include <mutex>

#include "port_io.h"
#include "spin_lock.h"
#include "time_limits.h"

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

}  // namespace

namespace {

// The answers a status exchange left owed: those it did not read.
std::size_t answersOwed(const StatusExchange& exchange) {
    return exchange.sent ? kStatusReplySize - std::min(exchange.count, kStatusReplySize) : 0;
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

void queryIdentity(PortSlot& slot) {
    std::uint8_t scratch[kStatusReplySize];
    // The status answers not read yet: a slow printer sends them before its
    // reply.
    std::size_t owed = answersOwed(io::exchangeStatus(slot, scratch, sizeof scratch));
    io::purgeInput(slot);
    // Each answer is read into a zero-filled buffer of its own and stored
    // whole: the shared one is never seen cleared or half read.
    for (int asked = 0; asked < kSerialNumberRequestLimit; ++asked) {
        IdentityReply reply{};
        const IdentityAnswer answer =
            io::askIdentity(slot, serialNumberRequest, reply, UnsentRequest::StillRead, &owed);
        storeReply(replies.serialReply, reply);
        if (answer.got != 4) break;
    }

    owed += answersOwed(io::exchangeStatus(slot, scratch, sizeof scratch));
    io::purgeInput(slot);
    IdentityReply reply{};
    if (io::askIdentity(slot, firmwareVersionRequest, reply, UnsentRequest::NotRead, &owed).sent)
        storeReply(replies.firmwareReply, reply);
}

std::string replyBytes(const IdentityReply& reply) {
    const auto end = std::find(reply.begin(), reply.end(), std::uint8_t{0});
    return std::string(reply.begin(), end);
}

}  // namespace tessvik
