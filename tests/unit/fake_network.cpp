// The fake platform's network printers: names, routes, connects, sockets.
#include "fake_internal.h"

#include "platform/stream_timeouts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fake {

using namespace internal;

// ---------------------------------------------------------------- network

namespace {
// Answers the socket calls from tables in memory: names give addresses, routes decide how a
// connect ends, and each handle keeps the state of its connection. A connection goes from
// startConnect through waitSockets to connectSucceeded, and until that last call clears
// `connecting`, sends and receives report that they would block. Bytes then go to Device::take, or
// to the device's Peer if it has one. The public methods lock state_ themselves, while the helpers
// liveSocket, advance, arrive and acknowledged expect it to be held. In these methods the clock
// moves only in waitSockets, so a test spends no real time waiting.
const tessvik::platform::SystemError kRefused{10061, tessvik::platform::ErrorKind::Other};
const tessvik::platform::SystemError kReset{10054, tessvik::platform::ErrorKind::Other};
const tessvik::platform::SystemError kHostNotFound{11001, tessvik::platform::ErrorKind::NotFound};
const tessvik::platform::SystemError kNotSupported{10045, tessvik::platform::ErrorKind::Other};
using tessvik::platform::SocketResult;

// The address holds the text that resolveHost wrote, "address:port", and not a binary socket
// address. strnlen stops at the end of the field, so text that fills it without a terminator is
// not read past its end.
std::string addressText(const tessvik::platform::SocketAddress& address) {
    return std::string(reinterpret_cast<const char*>(address.bytes),
                       strnlen(reinterpret_cast<const char*>(address.bytes), sizeof address.bytes));
}
}  // namespace

// A second call for a host replaces its list. An empty list makes the host fail to resolve, even
// if a device is named after it, because resolveHost looks here first.
void FakePlatform::resolves(const std::string& host, std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> guard(state_);
    names_[host] = std::move(addresses);
}

// The entry is made on first use, and startConnect looks at routes before device names, so even an
// entry left as it was made takes the place of the direct way to a device of that name. The caller
// changes the reference without state_ held, so set routes up before other threads connect.
Route& FakePlatform::route(const std::string& addressAndPort) {
    std::lock_guard<std::mutex> guard(state_);
    return routes_[addressAndPort];
}

// A dropped connection still counts, since dropping leaves `open` set until closeSocket succeeds.
int FakePlatform::socketsOpen() const {
    std::lock_guard<std::mutex> guard(state_);
    int n = 0;
    for (const auto& [h, info] : handles_) n += info.network && info.open;
    return n;
}

// Closed handles stay in handles_, which is how a second close is told apart from a number that
// was never given out. A device handle counts as unknown here. On null the misuse is already
// noted, and the caller still has to log and fail its own call.
FakePlatform::HandleInfo* FakePlatform::liveSocket(Handle handle, const char* what) {
    const auto it = handles_.find(handle);
    if (it == handles_.end() || !it->second.network) {
        misuse_.push_back(std::string(what) + " on unknown socket " + std::to_string(handle));
        return nullptr;
    }
    if (!it->second.open) {
        misuse_.push_back(std::string(what) + " on closed socket " + handleName(handle));
        return nullptr;
    }
    return &it->second;
}

// Brings a connection up to the present time. Callers run it before they look at `dropped`, or a
// reset whose moment has passed would go unseen for one more call. A Peer is left out because it
// works out its own state from the time passed to it.
void FakePlatform::advance(HandleInfo& info) {
    if (peerOf(info)) return;
    // The moment itself counts. A reset set to now_ by sendSome therefore shows at the very next
    // call, even if the clock has not moved.
    if (info.resetAt && now_ >= *info.resetAt) info.dropped = true;
    const auto it = devices_.find(info.device);
    if (it == devices_.end() || !it->second->present) {
        info.dropped = true;
        return;
    }
    arrive(*it->second);
}

// Relies on `scheduled` being sorted by time, as sendsAt keeps it. With entries at 5, 10 and 20
// and the clock at 10, the first two move to `pending` and the loop stops at the third.
void FakePlatform::arrive(Device& d) const {
    while (!d.scheduled.empty() && d.scheduled.front().first <= now_) {
        d.pending.insert(d.pending.end(), d.scheduled.front().second.begin(), d.scheduled.front().second.end());
        d.scheduled.pop_front();
    }
}

// A printer that stopped reading still has its system's receive window, which acknowledges bytes
// it never takes. With 100 read, 400 sent and a window of 256, this gives 356. The subtraction
// cannot wrap, because sendSome never lets `read` pass `sent`.
std::size_t FakePlatform::acknowledged(const HandleInfo& info, const Device& d) const {
    const bool stopped = info.stopAt && info.read >= *info.stopAt;
    const bool cut = info.dropAt && info.read >= *info.dropAt;
    // Tested before the stop mark, so a connection that has reached both marks gets no window
    // added.
    if (cut) return info.read;
    if (stopped) return info.read + std::min(info.sent - info.read, d.windowBytes);
    return info.dropped ? info.read : info.sent;
}

bool FakePlatform::resolveHost(const char* host, std::uint16_t port,
                               std::vector<tessvik::platform::SocketAddress>* addresses) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::Resolve);
    const std::string head = "resolve " + std::string(host) + " " + std::to_string(port) + " -> ";
    std::vector<std::string> found;
    if (const auto it = names_.find(host); it != names_.end()) {
        found = it->second;
    } else {
        // The colon keeps "desk" from matching a device named "desk2:9100". The port is not
        // compared: a device "desk:9100" makes "desk" resolve for port 1 too, and it is
        // startConnect that then refuses "desk:1".
        const std::string prefix = std::string(host) + ":";
        bool known = false;
        for (const auto& [name, d] : devices_) known = known || name.compare(0, prefix.size(), prefix) == 0;
        for (const auto& [name, r] : routes_) known = known || name.compare(0, prefix.size(), prefix) == 0;
        if (known) found.push_back(host);
    }
    if (fail || found.empty()) {
        record(head + "fail");
        noteFailure(fail ? kGeneralFailure : kHostNotFound);
        return false;
    }
    // Cleared only once success is certain, so a failed resolve leaves the caller's list as it
    // was.
    addresses->clear();
    std::string shown;
    for (const std::string& a : found) {
        tessvik::platform::SocketAddress address;
        // The port is part of the text because startConnect uses the whole text as its key into
        // routes_ and devices_.
        const std::string text = a + ":" + std::to_string(port);
        std::memcpy(address.bytes, text.c_str(), std::min(text.size(), sizeof address.bytes - 1));
        address.size = static_cast<std::uint32_t>(text.size());
        addresses->push_back(address);
        shown += (shown.empty() ? "" : ",") + a;
    }
    record(head + shown);
    return true;
}

Handle FakePlatform::startConnect(const tessvik::platform::SocketAddress& address) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::Connect);
    const std::string target = addressText(address);
    const std::string head = "connect " + target + " -> ";
    // A copy, so that turning it into a refusal below does not change the route the test set up.
    Route r;
    if (const auto it = routes_.find(target); it != routes_.end()) {
        r = it->second;
    } else if (devices_.count(target)) {
        r.device = target;
    } else {
        r.kind = Route::Kind::Refuse;
    }
    // May be the end iterator, for instance for a NoAnswer route without a device. It is
    // dereferenced only for Accept, and the next line has by then turned an Accept without a
    // present device into Refuse.
    const auto dev = devices_.find(r.device);
    if (r.kind == Route::Kind::Accept && (dev == devices_.end() || !dev->second->present)) r.kind = Route::Kind::Refuse;
    if (fail || r.kind == Route::Kind::Refuse) {
        record(head + (fail ? "fail" : "refused"));
        noteFailure(fail ? kGeneralFailure : kRefused);
        return tessvik::platform::kNotOpen;
    }
    // The model gives each connection a number that goes with every later call about it; a
    // negative one means that it refuses. Without a model the number is 0.
    const int link = r.kind == Route::Kind::Accept && dev->second->peer ? dev->second->peer->connect(now_) : 0;
    if (link < 0) {
        record(head + "refused");
        noteFailure(kRefused);
        return tessvik::platform::kNotOpen;
    }
    // Numbers are not used again before reset(), so a call on an old handle cannot land on a newer
    // connection.
    const Handle handle = nextHandle_++;
    HandleInfo info;
    info.link = link;
    info.device = r.device;
    info.mode = OpenMode::Exclusive;
    info.network = true;
    info.address = target;
    info.connecting = true;
    info.neverAnswers = r.kind == Route::Kind::NoAnswer;
    info.readyAt = now_ + r.connectMs;
    handles_[handle] = info;
    record(head + handleName(handle));
    return handle;
}

// Can be called again after it succeeded: `connecting` is false by then, so the connection is not
// counted twice and its marks are not set anew.
bool FakePlatform::connectSucceeded(Handle socket) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::Connected);
    HandleInfo* info = liveSocket(socket, "connected");
    const std::string head = "connected " + handleName(socket) + " -> ";
    if (!info || fail || info->neverAnswers || now_ < info->readyAt) {
        record(head + "no");
        noteFailure(fail ? kGeneralFailure : kRefused);
        return false;
    }
    if (info->connecting && peerOf(*info)) {
        info->connecting = false;
        ++devices_.at(info->device)->connections;
    } else if (info->connecting) {
        info->connecting = false;
        Device& d = *devices_.at(info->device);
        ++d.connections;
        // What the printer still had to send on an earlier connection never
        // comes on this one.
        if (d.connections > 1) {
            // The first connection skips this, so replies that a test queued before connecting
            // still arrive on it.
            d.scheduled.clear();
            d.pending.clear();
        }
        // The marks move from the device to this connection, where they are compared with its own
        // byte counts, which start at zero.
        info->dropAt = d.dropAfterBytes;
        info->stopAt = d.stopReadingAfterBytes;
        // Without everyConnection the marks serve one connection, and the next one runs without
        // them.
        if (!d.everyConnection) {
            d.dropAfterBytes.reset();
            d.stopReadingAfterBytes.reset();
        }
        // A mark of 0 is reached before anything is sent, so the timer starts here and does not
        // wait for sendSome. Connected at 1000 with 500 ms allowed, the reset comes at 1500 even
        // if nothing is ever sent.
        if (info->stopAt && *info->stopAt == 0 && d.resetAfterStopMs) info->resetAt = now_ + *d.resetAfterStopMs;
    }
    record(head + "yes");
    return true;
}

// Looks once, and if nothing is ready moves the clock to the nearest event within the timeout and
// looks again. At 200 with a timeout of 1000 and a reply due at 450, the clock goes to 450 and the
// socket is readable. Returns the number of ready sockets, 0 if the second look finds none, or -1
// on an injected fault.
int FakePlatform::waitSockets(tessvik::platform::SocketWait* waits, std::size_t count, std::uint32_t timeoutMs) {
    std::lock_guard<std::mutex> guard(state_);
    // A caller that polls with a timeout of 0 never moves the clock, so its loop would not end by
    // itself. The count is shared with sleepMs.
    if (++sleeps_ > kRunawayCalls) throw std::runtime_error("runaway: over 100000 waits");
    const bool fail = faulty(Op::Wait);
    std::string head = "wait ";
    for (std::size_t i = 0; i < count; ++i) head += (i ? "," : "") + handleName(waits[i].socket);
    head += " " + std::to_string(timeoutMs) + " -> ";
    if (fail) {
        record(head + "fail");
        noteFailure(kGeneralFailure);
        return -1;
    }
    const auto look = [&]() {
        int ready = 0;
        for (std::size_t i = 0; i < count; ++i) {
            tessvik::platform::SocketWait& w = waits[i];
            w.readable = w.writable = w.failed = false;
            HandleInfo* info = liveSocket(w.socket, "wait");
            if (!info) continue;
            advance(*info);
            // A connection still being set up goes on to the common branch below, where readyAt
            // decides and not the model.
            if (Peer* peer = peerOf(*info); peer && !info->connecting) {
                ready += peerWaitLook(w, *info, *peer);
                continue;
            }
            // As with a non-blocking connect, the end of the attempt shows as writable, so a
            // caller that does not ask for writing never sees it.
            if (info->connecting) {
                w.writable = w.forWrite && !info->neverAnswers && now_ >= info->readyAt;
            } else if (info->dropped) {
                // Reported as readable so that the caller goes on to receive and gets the failure
                // there. `failed` is set whether or not anything was asked for.
                w.readable = w.forRead;
                w.failed = true;
            } else {
                const Device& d = *devices_.at(info->device);
                const bool stopped = info->stopAt && info->read >= *info->stopAt;
                // Must agree with receiveSome: the end of the stream counts as readable, and a
                // printer that stopped reading never gets to it.
                w.readable = w.forRead && (!d.pending.empty() || (info->shut && !stopped));
                w.writable = w.forWrite;
            }
            ready += w.readable || w.writable || w.failed;
        }
        return ready;
    };
    int ready = look();
    if (ready == 0) {
        // Nothing now: the clock moves to the next event within the timeout.
        std::int64_t until = now_ + timeoutMs;
        for (std::size_t i = 0; i < count; ++i) {
            const auto it = handles_.find(waits[i].socket);
            if (it == handles_.end() || !it->second.open) continue;
            const HandleInfo& info = it->second;
            if (Peer* peer = peerOf(info); peer && !info.connecting) {
                // The model may name a moment already past, and taking the later of that and now_
                // keeps the clock from running backwards.
                until = std::min(until, std::max(now_.load(), peerNextEvent(info, *peer, waits[i].forRead, waits[i].forWrite)));
                continue;
            }
            // Needs no such limit: had readyAt passed, the first look would have found this socket
            // writable.
            if (info.connecting && !info.neverAnswers && waits[i].forWrite) until = std::min(until, info.readyAt);
            if (info.resetAt && *info.resetAt > now_) until = std::min(until, *info.resetAt);
            const auto dev = devices_.find(info.device);
            if (info.network && dev != devices_.end() && !dev->second->scheduled.empty())
                until = std::min(until, std::max(now_.load(), dev->second->scheduled.front().first));
        }
        now_ = until;
        ready = look();
    }
    std::string shown;
    for (std::size_t i = 0; i < count; ++i)
        if (waits[i].readable || waits[i].writable || waits[i].failed)
            shown += (shown.empty() ? "" : ",") + handleName(waits[i].socket);
    record(head + (shown.empty() ? "none" : shown));
    return ready;
}

// Takes all the bytes at once, however few the printer reads; the rest shows in
// unacknowledgedBytes. With 300 sent and read, a drop mark at 500 and 400 more to send, the
// printer takes the first 200, `read` becomes 500 and `sent` 700.
SocketResult FakePlatform::sendSome(Handle socket, const std::uint8_t* data, std::size_t size, std::size_t* count) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::Send);
    *count = 0;
    const std::string head = "send " + handleName(socket) + " " + std::to_string(size);
    HandleInfo* info = liveSocket(socket, "send");
    if (info) advance(*info);
    if (!info || fail || info->dropped || info->shut) {
        record(head + " -> fail");
        noteFailure(fail ? kGeneralFailure : kReset);
        return SocketResult::Failed;
    }
    if (info->connecting) {
        record(head + " -> blocked");
        return SocketResult::WouldBlock;
    }
    if (Peer* peer = peerOf(*info)) {
        const SocketResult result = peerSend(*info, *peer, data, size, count);
        record(head + (result == SocketResult::Done ? (*count == size ? "" : " -> " + std::to_string(*count))
                       : result == SocketResult::WouldBlock ? " -> blocked" : " -> fail"));
        if (result == SocketResult::Failed) noteFailure(kReset);
        return result;
    }
    Device& d = *devices_.at(info->device);
    const std::size_t before = info->sent;
    info->sent += size;
    // The printer reads up to its marks.
    std::size_t limit = info->sent;
    if (info->dropAt) limit = std::min(limit, *info->dropAt);
    if (info->stopAt) limit = std::min(limit, *info->stopAt);
    // `read` falls behind `before` only after a mark has held it back. The limit is then that same
    // mark, so this test fails and the subtraction below cannot wrap.
    if (limit > info->read) {
        // Set before take(), which times delayed answers from it.
        d.takenAtMs = now_;
        d.take(data + (info->read - before), limit - info->read);
        info->read = limit;
    }
    // Compares `sent` and not `read`, because a lower stop mark can keep `read` from ever getting
    // this far. This send still succeeds; the next call sees the reset.
    if (info->dropAt && info->sent >= *info->dropAt) info->resetAt = now_;
    // The timer starts once, so further sends do not put the reset off, and a drop set just above
    // is kept.
    if (info->stopAt && info->read >= *info->stopAt && d.resetAfterStopMs && !info->resetAt)
        info->resetAt = now_ + *d.resetAfterStopMs;
    *count = size;
    record(head);
    return SocketResult::Done;
}

SocketResult FakePlatform::receiveSome(Handle socket, std::uint8_t* buffer, std::size_t capacity, std::size_t* count,
                                       bool peek) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::Receive);
    *count = 0;
    const std::string head = std::string(peek ? "peek " : "recv ") + handleName(socket) + " " +
                             std::to_string(capacity) + " -> ";
    HandleInfo* info = liveSocket(socket, "recv");
    if (info) advance(*info);
    // Comes before the look at `pending`, so a reset also loses replies that had arrived but were
    // not yet received.
    if (!info || fail || info->dropped) {
        record(head + "fail");
        noteFailure(fail ? kGeneralFailure : kReset);
        return SocketResult::Failed;
    }
    if (info->connecting) {
        record(head + "blocked");
        return SocketResult::WouldBlock;
    }
    if (Peer* peer = peerOf(*info)) {
        const SocketResult result = peerReceive(*info, *peer, buffer, capacity, count, peek);
        record(head + (result == SocketResult::Done ? std::to_string(*count)
                       : result == SocketResult::WouldBlock ? "blocked"
                       : result == SocketResult::Closed ? "closed" : "fail"));
        if (result == SocketResult::Failed) noteFailure(kReset);
        return result;
    }
    Device& d = *devices_.at(info->device);
    // Waiting replies come before the end of the stream, so a caller that shuts its side first
    // still gets them all.
    if (!d.pending.empty()) {
        const std::size_t n = std::min(capacity, d.pending.size());
        std::copy(d.pending.begin(), d.pending.begin() + static_cast<std::ptrdiff_t>(n), buffer);
        if (!peek) d.pending.erase(d.pending.begin(), d.pending.begin() + static_cast<std::ptrdiff_t>(n));
        *count = n;
        record(head + std::to_string(n));
        return SocketResult::Done;
    }
    // A printer that reads ends its side once ours is shut.
    const bool stopped = info->stopAt && info->read >= *info->stopAt;
    if (info->shut && !stopped) {
        record(head + "closed");
        return SocketResult::Closed;
    }
    record(head + "blocked");
    return SocketResult::WouldBlock;
}

bool FakePlatform::shutdownSend(Handle socket) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::Shutdown);
    const std::string head = "shutdown " + handleName(socket);
    HandleInfo* info = liveSocket(socket, "shutdown");
    if (info) advance(*info);
    if (!info || fail || info->dropped) {
        record(head + " -> fail");
        noteFailure(fail ? kGeneralFailure : kReset);
        return false;
    }
    if (Peer* peer = peerOf(*info)) {
        if (!peerLinkUp(*info, *peer)) {
            record(head + " -> fail");
            noteFailure(kReset);
            return false;
        }
        peer->hostShut(now_, info->link);
    }
    // Ends sending only: sendSome fails from now on, while receiveSome goes on until it reports
    // Closed.
    info->shut = true;
    record(head);
    return true;
}

bool FakePlatform::unacknowledgedBytes(Handle socket, std::size_t* count) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::Unacknowledged);
    const std::string head = "outq " + handleName(socket) + " -> ";
    HandleInfo* info = liveSocket(socket, "outq");
    if (info) advance(*info);
    // Unlike the other calls, this one still answers on a dropped connection, so the caller can
    // learn how much never arrived.
    if (!info || fail || !countsUnacknowledged_) {
        record(head + "fail");
        noteFailure(fail ? kGeneralFailure : kNotSupported);
        return false;
    }
    // The model's count is limited to `sent`, or the unsigned subtraction would wrap: with 300
    // sent and 320 acknowledged the result is 0.
    if (Peer* peer = peerOf(*info)) {
        *count = info->sent - std::min(info->sent, peer->acknowledged(now_, info->link));
        record(head + std::to_string(*count));
        return true;
    }
    const Device& d = *devices_.at(info->device);
    *count = info->sent - acknowledged(*info, d);
    record(head + std::to_string(*count));
    return true;
}

bool FakePlatform::closeSocket(Handle socket, bool discard) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::CloseSocket);
    const std::string head = "close " + handleName(socket) + (discard ? " discard" : "") + " -> ";
    HandleInfo* info = liveSocket(socket, "close");
    if (!info) {
        record(head + "fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    // Set before the injected fault is looked at: a close that failed leaves the handle open, but
    // leakedHandles does not blame the caller for it.
    info->closeTried = true;
    if (fail) {
        record(head + "fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    info->open = false;
    if (Peer* peer = peerOf(*info); peer && !info->connecting) peer->hostClosed(now_, info->link, discard);
    record(head + "ok");
    return true;
}

}  // namespace fake
