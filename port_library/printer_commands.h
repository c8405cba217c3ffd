// The fixed ESC/POS commands the library sends, the status exchange that
// precedes every write and status read, and the identity query run after
// every successful open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace tessvik {

// Real-time status requests DLE EOT n for n = 1..4 (printer status, off-line
// cause, error cause, roll-paper sensor). The printer answers one byte each.
inline constexpr std::array<std::uint8_t, 12> statusQuery{
    0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};
inline constexpr std::size_t kStatusReplySize = 4;

// Transmit printer ID, GS I n: n = 'D' serial number, n = 'A' firmware.
inline constexpr std::array<std::uint8_t, 3> serialNumberRequest{0x1D, 0x49, 0x44};
inline constexpr std::array<std::uint8_t, 3> firmwareVersionRequest{0x1D, 0x49, 0x41};

// Pause between a request and the read of its answer, in milliseconds.
inline constexpr std::uint32_t kAnswerWaitMs = 50;

// A printer that keeps answering the serial-number request with exactly 4
// bytes is asked again, at most this many times in all, so it cannot hold
// an open forever.
inline constexpr int kSerialNumberRequestLimit = 10;

inline constexpr std::size_t kIdentityReplySize = 50;
using IdentityReply = std::array<std::uint8_t, kIdentityReplySize>;

// The answers of the printer opened last, shared by all ports. Zero-filled
// at load; replaced only by queryIdentity; closing a port keeps them.
struct IdentityReplies {
    IdentityReply serialReply{};
    IdentityReply firmwareReply{};
};

// A copy of both replies. The buffers have a small lock of their own, held
// only while 50 bytes are copied in or out, so a reader on one thread never
// gets half of one printer's reply and half of another's while an open on
// another thread stores its answers. Never waits for portLock (a poll holds
// it for 250 ms, and for seconds when it connects to a network printer again).
IdentityReplies copyIdentityReplies();

// Both replies zero-filled, as at load. For tests only.
void resetIdentityRepliesForTesting();

struct StatusExchange {
    bool sent = false;       // the 12-byte request was written
    bool readOk = false;     // the read after it succeeded
    std::size_t count = 0;   // bytes read into the reply (0 when not read)
};

// Sends statusQuery; if that worked, waits 50 ms and reads up to `capacity`
// (at most 4) bytes into `reply`.
StatusExchange exchangeStatus(platform::Handle handle, std::uint8_t* reply, std::size_t capacity);

// Writes all of `data` from `*done` on, going on after short writes as long
// as each write makes progress: for the printer's commands (12 bytes at
// most), which must never stop half way, or the printer would take the next
// bytes for their parameters. `*done` counts the bytes the device accepted,
// so a caller that tries again on the same device goes on where it stopped.
// (A print job to a network printer is not written this way: it goes again
// whole after a failure, see port_io.h.) An empty buffer is written with one
// zero-length write. Returns true when every byte went out.
bool writeAll(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done);

// One attempt at a print job, as writeAll, within one write limit
// (portTimeouts for the bytes left when it starts): after a short write it
// goes on only while the rest's own limit still fits in it.
bool writeJobAttempt(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done);

// Asks the printer just opened for its serial number and firmware version
// and stores each answer whole, once read. Never fails an open.
void queryIdentity(platform::Handle handle);

// A reply up to its first zero byte, never beyond its 50 bytes.
std::string replyBytes(const IdentityReply& reply);

}  // namespace tessvik
