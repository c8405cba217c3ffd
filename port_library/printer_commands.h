// The fixed ESC/POS commands the library sends, what their exchanges give
// back, and the identity query run after every successful open. (The status
// exchange that precedes every write and status read is chosen by what the
// slot holds: port_io.h.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace tessvik {

// Real-time status requests DLE EOT n for n = 1..4 (printer status, off-line
// cause, error cause, roll-paper sensor). The printer answers one byte each.
inline constexpr std::array<std::uint8_t, 12> statusQuery{
    0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};
inline constexpr std::size_t kStatusReplySize = 4;

// Transmit printer ID, GS I n: n = 'D' serial number, n = 'A' firmware.
using IdentityRequest = std::array<std::uint8_t, 3>;
inline constexpr IdentityRequest serialNumberRequest{0x1D, 0x49, 0x44};
inline constexpr IdentityRequest firmwareVersionRequest{0x1D, 0x49, 0x41};

inline constexpr std::size_t kIdentityReplySize = 50;
using IdentityReply = std::array<std::uint8_t, kIdentityReplySize>;

// The answers of the printer opened last, shared by all ports. Zero-filled
// at load; replaced only by queryIdentity; closing a port keeps them.
struct IdentityReplies {
    IdentityReply serialReply{};
    IdentityReply firmwareReply{};
};

// A copy of both replies. The buffers have a small lock of their own, held
// only while a reply is copied in or out, so a reader on one thread never
// gets half of one printer's reply and half of another's while an open on
// another thread stores its answers. Never waits for portLock (a poll holds
// it for its status exchange, and up to kConnectTimeoutMs more when it
// connects to a network printer again).
IdentityReplies copyIdentityReplies();

// Both replies zero-filled, as at load. For tests only.
void resetIdentityRepliesForTesting();

struct StatusExchange {
    bool sent = false;       // the 12-byte request was written
    bool readOk = false;     // the read after it succeeded
    std::size_t count = 0;   // bytes read into the reply (0 when not read)
    // On a connection: how long after the request went out its first answer
    // came (none when none came, or on a device, where the read after the
    // fixed pause cannot tell).
    std::optional<std::int64_t> answeredAfterMs;
};

// Who waits for a status exchange's answers: a poll, which hands them to
// the host, waits for a network printer that answers late (one that has
// answered before); the exchanges before a job or an identity query keep
// the port's read time. Late: as a poll, whatever the printer showed before
// (the probe's look for a slow printer).
enum class StatusWait { Port, Poll, Late };

struct IdentityAnswer {
    bool sent = false;       // the request went out
    std::size_t got = 0;     // bytes of the reply read (0 when not read)
};

// Whether an identity request that could not be sent is still followed by
// the read of its reply: the serial number's is, the firmware version's is
// not.
enum class UnsentRequest { StillRead, NotRead };

struct PortSlot;

// Asks the printer just opened into `slot` for its serial number and
// firmware version and stores each answer whole, once read. Never fails an
// open.
void queryIdentity(PortSlot& slot);

// A reply up to its first zero byte, never beyond its kIdentityReplySize bytes.
std::string replyBytes(const IdentityReply& reply);

}  // namespace tessvik
