#include "network_stream.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "answer_account.h"
#include "platform/stream_timeouts.h"
#include "printer_commands.h"

namespace tessvik {

namespace {

using platform::SocketResult;

using platform::earlier;
using platform::msLeft;
using platform::reached;

// One wait for the connection to become readable (or writable too), into
// `*ready`. False when the wait itself failed: the connection is then taken
// as broken, or a caller would go round without the clock moving.
bool waitFor(platform::Handle socket, bool forWrite, std::uint32_t timeoutMs, platform::SocketWait* ready) {
    platform::SocketWait wait;
    wait.socket = socket;
    wait.forRead = true;
    wait.forWrite = forWrite;
    const int n = platform::waitSockets(&wait, 1, timeoutMs);
    *ready = n > 0 ? wait : platform::SocketWait{};
    return n >= 0;
}

// Tells the account how much of what was sent the printer's stack has
// acknowledged, and returns the bytes still unacknowledged; none where the
// system cannot tell (everything sent then counts as acknowledged: an
// answer can come from any request that went out).
std::optional<std::size_t> noteAcknowledged(platform::Handle socket, ConnectionState& c) {
    std::size_t unacknowledged = 0;
    bool known = false;
    if (c.counted.value_or(true)) {
        known = platform::unacknowledgedBytes(socket, &unacknowledged);
        // Asked once: a system that cannot tell does not learn it later.
        if (!c.counted) c.counted = known;
    }
    const std::int64_t now = platform::clockMs();
    const std::uint64_t sent = c.account.sentBytes;
    const std::uint64_t unacked = known ? std::min<std::uint64_t>(unacknowledged, sent) : 0;
    accountAcknowledged(c.account, sent - unacked, now);
    if (!known) return std::nullopt;
    return unacknowledged;
}

constexpr int kReadsPerPump = 64;  // 32 KiB

// Reads what has arrived into the connection's account. The acknowledged
// count is looked at right after each read, so a byte read while a request
// is still unacknowledged is never taken for its answer. False when the
// printer closed or reset the connection.
enum class Pumped { Drained, More, Broken };

Pumped pumpSome(platform::Handle socket, ConnectionState& c) {
    std::uint8_t scratch[512];
    // A printer that sends without end must not hold the caller here: at
    // most this many reads a call; the callers come back within their own
    // time limits.
    for (int reads = 0; reads < kReadsPerPump; ++reads) {
        std::size_t got = 0;
        switch (platform::receiveSome(socket, scratch, sizeof scratch, &got, false)) {
            case SocketResult::Done:
                noteAcknowledged(socket, c);
                accountReceived(c.account, scratch, got, platform::clockMs());
                continue;
            case SocketResult::WouldBlock:
                // Everything that arrived is in the account: now what has
                // waited too long can be given up on.
                noteAcknowledged(socket, c);
                accountExpire(c.account, platform::clockMs());
                return Pumped::Drained;
            case SocketResult::Closed:
            case SocketResult::Failed: return Pumped::Broken;
        }
    }
    return Pumped::More;  // more is waiting: nothing is given up on yet
}

bool pump(platform::Handle socket, ConnectionState& c) { return pumpSome(socket, c) != Pumped::Broken; }

// Reads until nothing that arrived is left, so that a request recorded next
// cannot be answered by bytes sent before it. False when the connection
// broke, or when the printer kept sending until `deadline`.
bool drain(platform::Handle socket, ConnectionState& c, std::int64_t deadline) {
    for (;;) {
        switch (pumpSome(socket, c)) {
            case Pumped::Drained: return true;
            case Pumped::Broken: return false;
            case Pumped::More: break;
        }
        if (platform::clockMs() >= deadline) return false;
    }
}

// Reads and drops what has arrived, for a close. False when the printer
// closed or reset the connection.
bool dropInput(platform::Handle socket) {
    std::uint8_t scratch[512];
    for (int reads = 0; reads < kReadsPerPump; ++reads) {
        std::size_t got = 0;
        switch (platform::receiveSome(socket, scratch, sizeof scratch, &got, false)) {
            case SocketResult::Done: continue;
            case SocketResult::WouldBlock: return true;
            case SocketResult::Closed:
            case SocketResult::Failed: return false;
        }
    }
    return true;
}

enum class Sent { All, TimedOut, Broken };

// The time a write may take: the serial write limit for its size, and no
// more than kNetworkStallMs after the printer last took a byte. Where the
// system counts unacknowledged bytes, a byte is taken when the printer's
// stack acknowledges it (the system's own buffer takes megabytes while the
// printer takes nothing); elsewhere when the system takes it.
struct WriteTime {
    std::optional<std::int64_t> limit;
    std::int64_t lastProgressMs = platform::clockMs();
    std::optional<std::uint64_t> acknowledged;  // the most the printer's stack has acknowledged
    std::int64_t deadline() const {
        const std::int64_t stall = lastProgressMs + kNetworkStallMs;
        return limit ? std::min(*limit, stall) : stall;
    }
    void progressed() { lastProgressMs = platform::clockMs(); }
    // The acknowledged count as the system gives it now.
    void sawAcknowledged(std::uint64_t offset) {
        if (!acknowledged || offset > *acknowledged) progressed();
        acknowledged = offset;
    }
};

// Where the system counts them: how far the printer's stack acknowledged.
std::optional<std::uint64_t> acknowledgedOffset(platform::Handle socket, ConnectionState& c) {
    const std::optional<std::size_t> unacknowledged = noteAcknowledged(socket, c);
    if (!unacknowledged) return std::nullopt;
    const std::uint64_t sent = c.account.sentBytes;
    return sent - std::min<std::uint64_t>(*unacknowledged, sent);
}

// Sends `size` bytes from `*done` on, waiting while the connection takes no
// more, until the write's deadline. What the printer sends meanwhile goes to
// the account. `data` print data is counted in the account as it goes out
// (requests are counted when they are recorded).
Sent sendUntil(platform::Handle socket, ConnectionState& c, const std::uint8_t* data, std::size_t size,
               std::size_t* done, WriteTime& time, bool countAsData) {
    while (*done < size) {
        std::size_t n = 0;
        switch (platform::sendSome(socket, data + *done, size - *done, &n)) {
            case SocketResult::Done:
                *done += n;
                if (countAsData) accountData(c.account, data + *done - n, n, platform::clockMs());
                if (!time.acknowledged) time.progressed();
                continue;
            case SocketResult::Closed:
            case SocketResult::Failed: return Sent::Broken;
            case SocketResult::WouldBlock: break;
        }
        if (const std::optional<std::uint64_t> offset = acknowledgedOffset(socket, c)) time.sawAcknowledged(*offset);
        if (platform::clockMs() >= time.deadline()) return Sent::TimedOut;
        platform::SocketWait wait;
        if (!waitFor(socket, true, msLeft(time.deadline()), &wait)) return Sent::Broken;
        // The printer's own bytes (late answers) go to the account, or the
        // wait would return at once for them.
        if (wait.readable && !wait.writable && !pump(socket, c)) return Sent::Broken;
    }
    return Sent::All;
}

WriteTime requestTime(const ConnectionState& c, std::size_t size) {
    WriteTime time;
    time.limit = platform::writeDeadline(c.timeouts, size);
    return time;
}

// Sends a request recorded in the account as `batch`, which the caller then
// waits for. False when it could not be sent whole.
bool sendRequest(platform::Handle socket, ConnectionState& c, const std::uint8_t* bytes, std::size_t size) {
    WriteTime time = requestTime(c, size);
    std::size_t done = 0;
    const bool sent = sendUntil(socket, c, bytes, size, &done, time, false) == Sent::All;
    if (sent) noteAcknowledged(socket, c);
    return sent;
}

// Waits for what the caller's batch gets within the read's time limits
// (`read`: its total, and its interval after each answer), or until `enough`
// says so. False when the connection broke before anything came.
template <typename Enough>
bool awaitAnswers(platform::Handle socket, ConnectionState& c, platform::ReadDeadline read, Enough enough) {
    std::size_t seen = 0;
    for (;;) {
        const bool up = pump(socket, c);
        const AnswerAccount account = c.account;
        // What came before the printer closed is kept, as a port's read
        // keeps the bytes it got.
        if (!up) return account.answers.size() + account.identityReply.size() > 0;
        const std::size_t now = account.answers.size() + account.identityReply.size();
        if (now != seen) read.arrived();
        seen = now;
        if (enough(account)) return true;
        if (reached(read.until())) return true;
        // Wake for an answer, an expiry, and, where the system counts, the
        // acknowledgement that lets an answer count (kAcknowledgementCheckMs).
        platform::Until wake = earlier(read.until(), nextExpiry(account));
        const bool counting = c.counted.value_or(false);
        if (counting && !account.open.empty() && !account.open.front().acknowledgedAtMs)
            wake = earlier(wake, platform::clockMs() + kAcknowledgementCheckMs);
        platform::SocketWait ready;
        if (!waitFor(socket, false, msLeft(wake), &ready)) return false;
    }
}

// The pause between a request and the read of its answers, with what the
// printer sends meanwhile taken into the account as it comes: each byte
// then counts from when it came, not from the pause's end, so an identity
// reply that stops for kBatchGapMs inside the pause is cut there and what
// the printer sends after the stall is never its text. Ends early when the
// printer closed the connection (the read after it sees that).
void pauseTakingWhatComes(platform::Handle socket, ConnectionState& c, std::uint32_t ms) {
    const platform::Until until = platform::clockMs() + ms;
    while (pump(socket, c) && !reached(until)) {
        platform::SocketWait ready;
        if (!waitFor(socket, false, msLeft(until), &ready)) return;
    }
}

// The read limits of a connection's timeouts for `capacity` bytes, from now.
platform::ReadDeadline readDeadline(const ConnectionState& c, std::size_t capacity) {
    return platform::ReadDeadline(c.timeouts, capacity);
}

// What confirmed the last job deliverJob reported delivered (under portLock,
// as every write).
DeliveryProof lastProof = DeliveryProof::None;

// What confirms a job, after the status request that follows it (recorded
// as the batch the account waits for):
//   - the answer to that request, as the account attributes it: the printer
//     reads its input in order, so that answer means every byte before the
//     request was read, and the account takes a byte for that answer only
//     when every request before it had its own;
//   - where the system counts unacknowledged bytes (Linux), without an
//     answer, that count reaching 0 (the printer's network stack has every
//     byte) followed by kAnswerWindowMs with the connection still up;
//   - where it does not (Windows), without an answer, only for a printer
//     that has never answered a status request on this connection,
//     kAnswerWindowMs with the connection up after the last byte went out.
// A close or a reset before that never confirms (the printer may have read
// bytes it did not print). The README's table says the same for the host.
bool confirmDelivery(platform::Handle socket, ConnectionState& c, WriteTime& time) {
    std::optional<std::int64_t> windowEnds;
    DeliveryProof windowProves = DeliveryProof::None;
    const std::int64_t answerBy = platform::clockMs() + kAnswerLimitMs;
    for (;;) {
        // An answer read before the printer closed the connection still
        // confirms: it read everything before the request.
        const bool up = pump(socket, c);
        const AnswerAccount account = c.account;
        if (account.answersConfirm && !account.outOfStep) {
            lastProof = DeliveryProof::Answer;
            return true;
        }
        if (!up) return false;
        const std::optional<std::size_t> unacknowledged = noteAcknowledged(socket, c);
        if (unacknowledged) {
            time.sawAcknowledged(account.sentBytes - std::min<std::uint64_t>(*unacknowledged, account.sentBytes));
            if (*unacknowledged == 0 && !windowEnds) {
                windowEnds = platform::clockMs() + kAnswerWindowMs;
                windowProves = DeliveryProof::Acknowledged;
            }
        } else if (!account.everAnswered && !windowEnds) {
            windowEnds = platform::clockMs() + kAnswerWindowMs;
            windowProves = DeliveryProof::StayedUp;
        } else if (account.everAnswered && account.outOfStep) {
            return false;  // no answer can tell any more; a new connection will
        }
        // The window, once begun, runs to its end.
        if (reached(windowEnds)) {
            lastProof = windowProves;
            return true;
        }
        // An answer gets at least kAnswerLimitMs after the request.
        const std::int64_t deadline = std::max(time.deadline(), std::min(answerBy, time.lastProgressMs + kNetworkStallMs));
        if (!windowEnds && platform::clockMs() >= deadline) return false;
        platform::Until wake = windowEnds ? windowEnds : platform::Until(deadline);
        wake = earlier(wake, nextExpiry(account));
        // The acknowledgement of the last bytes begins the window.
        if (unacknowledged && !windowEnds) wake = earlier(wake, platform::clockMs() + kAcknowledgementCheckMs);
        platform::SocketWait ready;
        if (!waitFor(socket, false, msLeft(wake), &ready)) return false;
    }
}

// Out of step where nothing else can confirm a job (no acknowledged count):
// a job sent there could only be reported lost.
bool cannotConfirm(const ConnectionState& c) {
    return c.account.outOfStep && c.account.everAnswered && !c.counted.value_or(true);
}

}  // namespace

void applyConnectionTimeouts(ConnectionState& connection, const platform::Timeouts& timeouts) {
    connection.timeouts = timeouts;
}

bool connectionOutOfStep(const ConnectionState& connection) {
    return connection.account.outOfStep && connection.account.everAnswered;
}

void markPrinterAnswers(ConnectionState& connection) { connection.account.everAnswered = true; }

bool purgeConnection(platform::Handle socket, ConnectionState& connection) { return pump(socket, connection); }

StatusExchange exchangeConnectionStatus(platform::Handle socket, ConnectionState& c, std::uint8_t* reply,
                                        std::size_t capacity, StatusWait wait) {
    StatusExchange result;
    // What arrived before the request is taken for what it is first.
    if (!drain(socket, c, platform::clockMs() + kAnswerLimitMs)) return result;
    const std::uint64_t batch = accountStatusRequests(c.account, statusQuery.size() / 3, platform::clockMs());
    awaitBatch(c.account, batch);
    result.sent = sendRequest(socket, c, statusQuery.data(), statusQuery.size());
    if (!result.sent) {
        awaitBatch(c.account, 0);
        return result;
    }
    const std::int64_t sentAt = platform::clockMs();
    platform::sleepMs(kAnswerWaitMs);
    capacity = std::min(capacity, kStatusReplySize);
    const std::uint64_t lateBefore = c.account.lateAnswers;
    // A printer that answered before is waited for; one that never has (a
    // print server that answers nothing) costs only the port's read time.
    const bool waitLate = (wait == StatusWait::Poll && c.account.everAnswered) || wait == StatusWait::Late;
    const platform::ReadDeadline read =
        waitLate ? platform::ReadDeadline(platform::Timeouts{0, 0, kPollAnswerLimitMs - kAnswerWaitMs, 0, 0}, capacity)
                 : readDeadline(c, capacity);
    result.readOk = awaitAnswers(socket, c, read, [&](const AnswerAccount& a) {
        return a.answers.size() >= capacity || !batchOpen(a, batch);
    });
    AnswerAccount& a = c.account;
    if (result.readOk) {
        result.count = std::min(a.answers.size(), capacity);
        std::copy_n(a.answers.begin(), result.count, reply);
    }
    if (result.count > 0 && a.firstAnswerAtMs) result.answeredAfterMs = *a.firstAnswerAtMs - sentAt;
    c.lastAnsweredAfterMs = result.answeredAfterMs;
    // Answers to an older request came while this one got none: the
    // printer is late, or it skipped a request and every answer since
    // has been taken for the one before. Either way a new connection
    // starts in step.
    if (result.count == 0 && a.everAnswered && a.lateAnswers > lateBefore) a.outOfStep = true;
    awaitBatch(a, 0);
    return result;
}

bool askConnectionIdentity(platform::Handle socket, ConnectionState& c, const std::uint8_t* request,
                           std::size_t size, std::uint8_t* reply, std::size_t capacity, std::size_t* got) {
    *got = 0;
    if (!drain(socket, c, platform::clockMs() + kAnswerLimitMs)) return false;
    awaitBatch(c.account, accountIdentityRequest(c.account, platform::clockMs()));
    if (!sendRequest(socket, c, request, size)) {
        awaitBatch(c.account, 0);
        return false;
    }
    pauseTakingWhatComes(socket, c, kAnswerWaitMs);
    const bool ok =
        awaitAnswers(socket, c, readDeadline(c, capacity), [](const AnswerAccount& a) { return a.identityDone; });
    if (ok) {
        *got = std::min(c.account.identityReply.size(), capacity);
        std::copy_n(c.account.identityReply.begin(), *got, reply);
    }
    // A reply still under way is read to its end by the account.
    awaitBatch(c.account, 0);
    return true;
}

bool closeConnection(platform::Handle socket, const ConnectionState& connection) {
    if (!connection.undelivered && platform::shutdownSend(socket)) {
        const std::int64_t deadline = platform::clockMs() + kCloseDrainMs;
        platform::SocketWait wait;
        while (dropInput(socket) && !reached(deadline) && waitFor(socket, false, msLeft(deadline), &wait)) {
        }
    }
    // The system releases the socket even when its close reports an error.
    return platform::closeSocket(socket, connection.undelivered);
}

DeliveryProof lastDeliveryProof() { return lastProof; }

bool deliverJob(platform::Handle socket, ConnectionState& c, const std::uint8_t* data, std::size_t size) {
    lastProof = DeliveryProof::None;
    WriteTime time = requestTime(c, size);
    bool delivered = false;
    std::size_t done = 0;
    // Where no answer can confirm it and nothing else can, the job is not
    // sent: the caller's recovery sends it on a new connection.
    if (pump(socket, c) && !cannotConfirm(c) &&
        sendUntil(socket, c, data, size, &done, time, true) == Sent::All && drain(socket, c, time.deadline())) {
        const std::uint64_t batch = accountStatusRequests(c.account, statusQuery.size() / 3, platform::clockMs());
        awaitBatch(c.account, batch);
        std::size_t requestDone = 0;
        if (sendUntil(socket, c, statusQuery.data(), statusQuery.size(), &requestDone, time, false) == Sent::All)
            delivered = confirmDelivery(socket, c, time);
        awaitBatch(c.account, 0);
    }
    if (!delivered) c.undelivered = true;
    return delivered;
}

}  // namespace tessvik
