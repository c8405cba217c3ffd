// The fake's operations on a device or connection that a Peer plays: the
// model decides what the line takes and what the host can read when; the
// fake keeps the system's rules for how long a call takes (Win32 serial
// timeouts on a device, non-blocking calls on a socket).
#include <algorithm>
#include <stdexcept>

#include "fake_platform.h"

namespace fake {

using tessvik::platform::SocketResult;

namespace {

// Carries out device and socket calls against a Peer, passing it the time and the connection's
// number with each question. peerWrite and peerRead stand for blocking calls, so they move the
// clock from one event of the model to the next until they finish or time out. The socket calls
// never move it: waitSockets asks peerNextEvent how far to go and peerWaitLook what is ready
// there. Callers hold state_ throughout.
constexpr std::int64_t kNever = Peer::kNever;

// The moment a call on a line that never moves would end: a failure to see,
// not a wait to sit out.
[[noreturn]] void blocksForEver(const char* what) {
    throw std::runtime_error(std::string(what) + " would block for ever (no timeouts and nothing coming)");
}

}  // namespace

// Null means that the Device's own fields play the printer; callers choose between the two ways by
// this.
Peer* FakePlatform::peerOf(const HandleInfo& info) const {
    const auto it = devices_.find(info.device);
    return it == devices_.end() ? nullptr : it->second->peer.get();
}

// A timeout is a success with a short count; only a lost device gives false. With a multiplier of
// 2, a constant of 100 and 50 bytes, a write begun at 1000 ends by 1200. Both values at 0 mean no
// limit.
bool FakePlatform::peerWrite(HandleInfo& info, Peer& peer, const std::uint8_t* data, std::size_t size,
                             std::size_t* written) {
    std::int64_t deadline = kNever;
    if (info.timeouts && (info.timeouts->writeTotalMultiplier || info.timeouts->writeTotalConstant))
        deadline = now_ + static_cast<std::int64_t>(info.timeouts->writeTotalMultiplier) *
                              static_cast<std::int64_t>(size) +
                   info.timeouts->writeTotalConstant;
    std::size_t done = 0;
    while (true) {
        // Comparing numbers, and not just asking whether something is plugged in, also catches a
        // device that went and came back during the write.
        if (peer.plugged(now_) != info.link) {
            // As the backends report it: the bytes the write took before
            // the device went (posix.cpp counts each write(2) that went).
            *written = done;
            return false;
        }
        done += peer.take(now_, info.link, data + done, size - done);
        if (done >= size) break;
        std::int64_t next = std::min(peer.roomAt(now_, info.link), peer.changesAt(now_, info.link));
        // Goes on by at least 1 ms, or an event that is not in the future would keep the loop at
        // the same moment.
        if (next <= now_) next = now_ + 1;
        // Room that comes exactly at the deadline is too late here, whereas peerRead still takes a
        // byte that arrives at its deadline.
        if (next >= deadline) {
            if (deadline == kNever) blocksForEver("a write");
            now_ = std::max(now_.load(), deadline);
            break;
        }
        now_ = next;
    }
    *written = done;
    return true;
}

// Ends when the buffer is full, the total time is up, or the gap after the last byte grows too
// long. With an interval of 20 and bytes at 100 and 110, it returns both at 130.
bool FakePlatform::peerRead(HandleInfo& info, Peer& peer, std::uint8_t* buffer, std::size_t capacity,
                            std::size_t* got) {
    std::int64_t total = kNever;
    std::int64_t interval = kNever;
    if (info.timeouts) {
        if (info.timeouts->readTotalMultiplier || info.timeouts->readTotalConstant)
            total = now_ + static_cast<std::int64_t>(info.timeouts->readTotalMultiplier) *
                               static_cast<std::int64_t>(capacity) +
                    info.timeouts->readTotalConstant;
        if (info.timeouts->readInterval) interval = info.timeouts->readInterval;
    }
    std::size_t n = 0;
    std::int64_t lastByte = 0;
    while (true) {
        // Unlike a write, a read cut off this way reports nothing, even if bytes had already come
        // in.
        if (peer.plugged(now_) != info.link) {
            *got = 0;
            return false;
        }
        const Bytes b = peer.read(now_, info.link, capacity - n, false);
        std::copy(b.begin(), b.end(), buffer + n);
        n += b.size();
        if (!b.empty()) lastByte = now_;
        if (n >= capacity) break;
        std::int64_t deadline = total;
        // The gap counts only from the first byte on; until then only the total limit applies.
        if (interval != kNever && n > 0) deadline = std::min(deadline, lastByte + interval);
        std::int64_t next = std::min(peer.nextByteAt(now_, info.link), peer.changesAt(now_, info.link));
        if (next <= now_) next = now_ + 1;
        if (next > deadline) {
            if (deadline == kNever) blocksForEver("a read");
            now_ = std::max(now_.load(), deadline);
            break;
        }
        now_ = next;
    }
    *got = n;
    return true;
}

// A link the other side has closed still counts as up, since the host may go on sending; only a
// reset ends that.
bool FakePlatform::peerLinkUp(const HandleInfo& info, Peer& peer) {
    return peer.linkState(now_, info.link) != Peer::Link::Reset;
}

int FakePlatform::peerWaitLook(tessvik::platform::SocketWait& w, HandleInfo& info, Peer& peer) {
    const Peer::Link state = peer.linkState(now_, info.link);
    w.failed = state == Peer::Link::Reset;
    w.readable = w.forRead && (w.failed || state == Peer::Link::Closed || peer.nextByteAt(now_, info.link) <= now_);
    w.writable = w.forWrite && !w.failed && peer.roomAt(now_, info.link) <= now_;
    return w.readable || w.writable || w.failed;
}

// A change of the link counts whatever the caller waits for, because a reset makes any wait ready.
std::int64_t FakePlatform::peerNextEvent(const HandleInfo& info, Peer& peer, bool forRead, bool forWrite) {
    std::int64_t next = peer.changesAt(now_, info.link);
    if (forRead) next = std::min(next, peer.nextByteAt(now_, info.link));
    if (forWrite) next = std::min(next, peer.roomAt(now_, info.link));
    return next;
}

SocketResult FakePlatform::peerSend(HandleInfo& info, Peer& peer, const std::uint8_t* data, std::size_t size,
                                    std::size_t* count) {
    *count = 0;
    if (!peerLinkUp(info, peer)) return SocketResult::Failed;
    const std::size_t n = peer.take(now_, info.link, data, size);
    if (n == 0) return SocketResult::WouldBlock;
    // Adds only what the model took, as unacknowledgedBytes works from this count.
    info.sent += n;
    *count = n;
    return SocketResult::Done;
}

SocketResult FakePlatform::peerReceive(HandleInfo& info, Peer& peer, std::uint8_t* buffer, std::size_t capacity,
                                       std::size_t* count, bool peek) {
    *count = 0;
    // Read before the link state is asked, so bytes the model still hands out come ahead of Closed
    // or Reset.
    const Bytes b = peer.read(now_, info.link, capacity, peek);
    if (!b.empty()) {
        std::copy(b.begin(), b.end(), buffer);
        *count = b.size();
        return SocketResult::Done;
    }
    switch (peer.linkState(now_, info.link)) {
    case Peer::Link::Reset: return SocketResult::Failed;
    case Peer::Link::Closed: return SocketResult::Closed;
    case Peer::Link::Up: break;
    }
    return SocketResult::WouldBlock;
}

}  // namespace fake
