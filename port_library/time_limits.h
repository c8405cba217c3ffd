// How long the library's calls may wait: every time limit of the port logic,
// each with its reason, and the worst cases the README states, worked out
// from them. Changing a limit that moves one of those worst cases stops the
// build at the static_asserts below until the value there (and the README)
// says the new one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "printer_commands.h"

namespace tessvik {

// ---- Serial, parallel and USB ports

// The serial timeouts every serial or USB port the library opens gets,
// after the exclusive opens and on every shared-read reopen (Win32
// COMMTIMEOUTS: read interval, read multiplier and constant, write
// multiplier and constant). Without a read timeout a silent printer would
// hold a read, and portLock, for good.
inline constexpr platform::Timeouts portTimeouts{50, 10, 50, 10, 50};

// Pause between a request and the read of its answer: the printer gets that
// long to answer before the read's own timeouts count.
inline constexpr std::uint32_t kAnswerWaitMs = 50;

// A printer that keeps answering the serial-number request with exactly 4
// bytes is asked again, at most this many times in all, so it cannot hold
// an open forever.
inline constexpr int kSerialNumberRequestLimit = 10;

// Every status poll waits this long before it takes portLock: a host polls
// in a loop, and the pause leaves the lock to its writes in between.
inline constexpr std::uint32_t kPollPauseMs = 200;

// closeCOMDevice waits this long before the close and again after a close
// that worked, outside portLock: a port the host opens again at once gets a
// driver that has finished with the previous handle.
inline constexpr std::uint32_t kSerialCloseSettleMs = 1000;

// How a close lets a device's queued output drain: it looks at the queue
// every kDrainCheckMs, and throws the rest away once the printer took
// nothing for kDrainStallMs (paper out, handshake held low), so that the
// close itself never waits for the driver's own drain (Linux: up to 30 s).
inline constexpr std::uint32_t kDrainCheckMs = 50;
inline constexpr std::int64_t kDrainStallMs = 1000;

// The USB lookup gives up after this many attempts or this long, whichever
// comes first: a registry with many stale instances of a product must not
// hold an open for long.
inline constexpr int kLookupAttemptLimit = 100;
inline constexpr std::int64_t kLookupLimitMs = 20000;

// How long the writes of a command may take in all once the device took
// part of it (a printer that took the start of the status request must get
// its rest, or it takes the next bytes for its parameters; a slow printer's
// pty frees room only as it reads, every few hundred ms), and the pause
// before trying again when the device took nothing at once.
inline constexpr std::int64_t kCommandFinishMs = 600;
inline constexpr std::uint32_t kCommandRetryMs = 10;

// ---- Network printers

// The whole connect, over all the addresses, gives up after this: a printer
// that is off or unreachable costs a write or a poll this much at most.
inline constexpr std::uint32_t kConnectTimeoutMs = 3000;
// Each address gets its own attempt; the next one starts this long after the
// previous one while that one still waits (as browsers connect), so an
// address that never answers does not hold up one that would.
inline constexpr std::uint32_t kConnectAttemptDelayMs = 250;

// A request that has had no answer this long after the printer's stack
// acknowledged it (after it was sent, where the system cannot tell) is
// given up: a printer that answers does so well within it.
inline constexpr std::uint32_t kAnswerLimitMs = 2000;
// The rest of a batch of requests whose answers stopped for this long after
// the first, and an identity reply that stops this long before its NUL, are
// given up: the same gap a serial read allows between two bytes.
inline constexpr std::uint32_t kBatchGapMs = 50;
static_assert(kBatchGapMs == portTimeouts.readInterval, "a connection's answers keep a serial read's interval limit");

// How long the connection must stay up after the printer's stack
// acknowledged a whole job (Linux), or after the last byte went out to a
// printer that has never answered a status request on the connection (where
// the system cannot tell), before the job counts as delivered without an
// answer: a printer that reset the connection on reading it has done so by
// then.
inline constexpr std::uint32_t kAnswerWindowMs = 250;

// A network write gives up once the printer has taken no byte for this long
// (its window stays shut: out of paper, stuck), whatever the job's size.
inline constexpr std::uint32_t kNetworkStallMs = 5000;

// Where the system counts unacknowledged bytes, it gives no wake-up when the
// printer's stack acknowledges them: a wait for that looks again this often,
// a small part of kBatchGapMs and kAnswerWindowMs, so an acknowledgement is
// seen well within either.
inline constexpr std::uint32_t kAcknowledgementCheckMs = 16;
static_assert(kAcknowledgementCheckMs < kBatchGapMs && kAcknowledgementCheckMs < kAnswerWindowMs);

// How long a close waits for the printer to end its side, so that the end of
// the last job is not reset away.
inline constexpr std::uint32_t kCloseDrainMs = 1000;

// ---- The worst cases the README states, from the limits above

// A write of `bytes` under portTimeouts gives up after this.
constexpr std::int64_t serialWriteLimitMs(std::size_t bytes) {
    return std::int64_t{portTimeouts.writeTotalMultiplier} * static_cast<std::int64_t>(bytes) +
           portTimeouts.writeTotalConstant;
}
// A read of up to `bytes` under portTimeouts ends after this at the latest.
constexpr std::int64_t serialReadLimitMs(std::size_t bytes) {
    return std::int64_t{portTimeouts.readTotalMultiplier} * static_cast<std::int64_t>(bytes) +
           portTimeouts.readTotalConstant;
}

// The status exchange with a printer that takes the request and says
// nothing: the pause, then the read of four answers to its end.
constexpr std::int64_t silentStatusExchangeMs() { return kAnswerWaitMs + serialReadLimitMs(kStatusReplySize); }
// At most, when the printer hardly takes a request it holds no start of
// (the rest of one it holds adds up to kCommandFinishMs instead).
constexpr std::int64_t statusExchangeWorstMs() {
    return serialWriteLimitMs(statusQuery.size()) + silentStatusExchangeMs();
}
// A status poll of a silent printer.
constexpr std::int64_t silentPollMs() { return kPollPauseMs + silentStatusExchangeMs(); }

// A close lets the bytes a device still holds drain for as long as a write
// of them may take; a UART's 4 KiB queue is the most a serial port holds.
constexpr std::int64_t closeDrainWorstMs(std::size_t queued) { return serialWriteLimitMs(queued); }
inline constexpr std::size_t kUartQueueBytes = 4096;

// writeCOMData and writeUSBData to a printer that stopped taking data: the
// job's attempt and the last resort's, each within its write limit, and an
// allowance for the status exchange before the job, the last resort's
// reopen (its close lets the queue drain until the printer took nothing for
// kDrainStallMs) and the last resort's own exchange when nothing was taken.
// (A first exchange that cannot be sent adds a reopen of its own, with its
// drain and another exchange, which the allowance does not cover.)
// writeLPTData makes one attempt after one exchange.
inline constexpr std::int64_t kStalledWriteAllowanceMs = 2000;
inline constexpr std::int64_t kStalledLptWriteAllowanceMs = 500;
constexpr std::int64_t stalledWriteWorstMs(std::size_t bytes) {
    return 2 * serialWriteLimitMs(bytes) + kStalledWriteAllowanceMs;
}
constexpr std::int64_t stalledLptWriteWorstMs(std::size_t bytes) {
    return serialWriteLimitMs(bytes) + kStalledLptWriteAllowanceMs;
}

// What a write call's allowance leaves for the writes of its status
// requests, in all (every write of both exchanges, a begun request's rest
// included): the allowance less the reads of their answers and, on a port
// that is opened again, the reopen's drain. A begun request gets its rest
// within that, and never more than kCommandFinishMs, so that its finishing
// comes out of the bound the write already has. A request not begun always
// gets its first write.
constexpr std::int64_t requestWritesMs() {
    return std::min(kCommandFinishMs, kStalledWriteAllowanceMs - kDrainStallMs - 2 * silentStatusExchangeMs());
}
constexpr std::int64_t lptRequestWritesMs() {
    return std::min(kCommandFinishMs, kStalledLptWriteAllowanceMs - silentStatusExchangeMs());
}
static_assert(requestWritesMs() + 2 * silentStatusExchangeMs() + kDrainStallMs <= kStalledWriteAllowanceMs);
static_assert(lptRequestWritesMs() + silentStatusExchangeMs() <= kStalledLptWriteAllowanceMs);
static_assert(serialWriteLimitMs(statusQuery.size()) <= lptRequestWritesMs(), "a request's first write always fits");

// A network write makes at most two attempts (the second on a new
// connection): to a printer that stopped taking data each ends at the stall
// limit; to one that answered before and stopped answering (Windows) each
// at the answer limit; to one that cannot be reached the first connect ends
// the write.
constexpr std::int64_t stalledNetworkWriteMs() { return 2 * std::int64_t{kNetworkStallMs}; }
constexpr std::int64_t silencedNetworkWriteMs() { return 2 * std::int64_t{kAnswerLimitMs}; }
constexpr std::int64_t unreachableNetworkWriteMs() { return kConnectTimeoutMs; }

// How long a poll waits for the answers to its own request on a connection
// to a printer that has answered before (busy Wi-Fi, slow firmware), from
// the moment the request went out; it holds portLock that long at most.
// Within the account's kAnswerLimitMs, so that an answer the poll gave up
// on still counts as that request's when it comes.
inline constexpr std::uint32_t kPollAnswerLimitMs = 1000;
static_assert(kPollAnswerLimitMs < kAnswerLimitMs);
// The longest such a poll holds portLock: a connection the printer drops
// late in the wait for the answers (a reset 930 ms in) is asked again on a
// new one, after one connect, and that exchange waits for a late printer
// too. (A poll that starts on a connection out of step closes it first, at
// most kCloseDrainMs, in place of the first wait.)
constexpr std::int64_t latePollWorstMs() {
    return kPollPauseMs + 2 * std::int64_t{kPollAnswerLimitMs} + kConnectTimeoutMs;
}
static_assert(kCloseDrainMs <= kPollAnswerLimitMs);

// The README's figures.
static_assert(serialWriteLimitMs(statusQuery.size()) == 170 && serialReadLimitMs(kStatusReplySize) == 90);
static_assert(silentStatusExchangeMs() == 140 && statusExchangeWorstMs() == 310);
static_assert(silentPollMs() == 340);
static_assert(closeDrainWorstMs(kUartQueueBytes) == 41010);  // "a UART's 4 KiB queue: 41 s"
// 2 x (10 ms x bytes + 50 ms) + 2 s, and 10 ms x bytes + 50 ms + 0.5 s:
static_assert(stalledWriteWorstMs(300) == 8100 && stalledLptWriteWorstMs(300) == 3550);
static_assert(latePollWorstMs() == 5200);  // "about 5.2 s in all"
// "the rest goes on for up to 600 ms in all (on a parallel port 360 ms)":
static_assert(requestWritesMs() == 600 && lptRequestWritesMs() == 360);
static_assert(stalledNetworkWriteMs() == 10000 && silencedNetworkWriteMs() == 4000 && unreachableNetworkWriteMs() == 3000);

}  // namespace tessvik
