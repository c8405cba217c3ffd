// The three printer connections the library holds, the lock that keeps their
// reads and writes apart, and the rules for opening a slot again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tessvik {

enum class PortKind { Usb, Com, Lpt };

// One connection. `rememberedName` is the name a write or status read uses
// to open the device again: the USB device path found by the lookup, or the
// name last given to openCOMDevice. The parallel port is never reopened, so
// its name is not kept.
struct PortSlot {
    platform::Handle handle = platform::kNotOpen;
    std::string rememberedName;
    // A network name's addresses, resolved when the host opened it
    // (network_connect.h): every reconnect of the slot goes to these.
    std::string resolvedName;
    std::vector<platform::SocketAddress> addresses;
    // The network printer has answered a status request on a connection of
    // this slot since the host opened it: a new connection starts knowing
    // that its silence means something.
    bool printerAnswers = false;
    // Bytes of queued output the slot's last close threw away (0 when it
    // threw none away or the slot was not open): a write going on after a
    // reopen sends them again.
    std::size_t discardedAtClose = 0;
};

// Longest names a slot can remember.
inline constexpr std::size_t kUsbNameLimit = 255;
inline constexpr std::size_t kComNameLimit = 31;

// Serial timeouts applied to every serial or USB port the library opens for
// reading: after the exclusive opens and on every shared-read reopen.
inline constexpr platform::Timeouts portTimeouts{50, 10, 50, 10, 50};

PortSlot& portSlot(PortKind kind);

bool isOpen(PortKind kind);

// Before a slot's connection is closed: whether its printer answered status
// requests, for the connections after it.
void keepWhatThePrinterShowed(PortSlot& slot);

// How a close lets a device's queued output drain (closeSlotHandle): it looks
// at the queue every kDrainCheckMs, and throws the rest away once the printer
// took nothing for kDrainStallMs.
inline constexpr std::uint32_t kDrainCheckMs = 50;
inline constexpr std::int64_t kDrainStallMs = 1000;

// Closes a slot's handle. A device's output still queued is let drain first,
// for at most what portTimeouts allow a write of that many bytes (10 ms a
// byte plus 50 ms) and at most kDrainStallMs once the printer takes nothing;
// the rest is thrown away, so the close itself does not wait for the driver.
// A connection closes by its own rules (network_stream.h). Returns the
// close's success flag; `*discarded` (when given) receives how many queued
// bytes were thrown away.
bool closeSlotHandle(platform::Handle handle, std::size_t* discarded = nullptr);

// Closes the slot's handle (closeSlotHandle) if it is open and marks the slot
// not open. Returns the close's success flag, or false when the slot was not
// open.
bool closeSlot(PortKind kind);

// Closes the slot's handle if open, then opens `name` in `mode` and stores
// the result, open or not. Returns whether it opened. A shared-read open
// gets portTimeouts before anything reads it; an exclusive one gets them from
// its caller. On the Com slot a "tcp:HOST:PORT" name connects to a network
// printer (network_name.h), at the addresses the slot keeps for that name;
// it never resolves the name.
bool openSlot(PortKind kind, const char* name, platform::OpenMode mode);

// openSlot by the slot's own rememberedName.
bool reopenSlot(PortKind kind, platform::OpenMode mode);

// Back to the state right after load: every slot not open (handles are
// forgotten, not closed, connections too) and no remembered names. For
// tests only.
void resetSlotsForTesting();

// Holds portLock for its scope. The lock is re-entrant: a status callback
// that writes on the polling thread takes it again.
class PortLockGuard {
public:
    PortLockGuard() { platform::lockPortLock(); }
    ~PortLockGuard() { platform::unlockPortLock(); }
    PortLockGuard(const PortLockGuard&) = delete;
    PortLockGuard& operator=(const PortLockGuard&) = delete;
};

}  // namespace tessvik
