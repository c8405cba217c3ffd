// The three port slots the library holds (one USB printer, one serial port,
// one parallel port), the lock that keeps their reads and writes apart, and
// the rules for opening a slot again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network_stream.h"
#include "platform/platform.h"
#include "time_limits.h"

namespace tessvik {

enum class PortKind { Usb, Com, Lpt };

// What a slot holds, as its open decided: nothing, a device (serial,
// parallel, USB) or a network printer's connection. Nobody asks a handle
// later what it is; the operations that differ between the two are chosen
// by this (port_io.h).
enum class Holding { Nothing, Device, Connection };

// One slot. `rememberedName` is the name a write or status read uses
// to open the device again: the USB device path found by the lookup, or the
// name last given to openCOMDevice. The parallel port is never reopened, so
// its name is not kept.
struct PortSlot {
    Holding holds = Holding::Nothing;
    // The device's handle or the connection's socket; kNotOpen exactly when
    // the slot holds nothing.
    platform::Handle handle = platform::kNotOpen;
    // What the network code keeps for the connection the slot holds (its
    // account of answers, its timeouts); each connection starts a new one.
    ConnectionState connection;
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
    // Bytes of a status request the device was left holding the start of
    // (its printer stopped taking data in its middle): they go before
    // anything else, and no print job follows while any are owed.
    std::size_t statusRequestOwed = 0;
};

// Longest names a slot can remember.
inline constexpr std::size_t kUsbNameLimit = 255;
inline constexpr std::size_t kComNameLimit = 31;

PortSlot& portSlot(PortKind kind);

bool isOpen(PortKind kind);

// What the slot holds from now on: the device `handle` or, a fresh account
// with it, the connection `socket` (a connection of a printer that answered
// on the slot's earlier connections starts knowing so); a kNotOpen handle
// or socket leaves it holding nothing. The slot held nothing before.
void holdDevice(PortSlot& slot, platform::Handle handle);
void holdConnection(PortSlot& slot, platform::Handle socket);
// The slot holds nothing; what it held is closed or given up elsewhere.
void holdNothing(PortSlot& slot);

// Closes what the slot holds (closeHeld, port_io.h) if it is open and marks
// the slot not open. Returns the close's success flag, or false when the
// slot was not open.
bool closeSlot(PortKind kind);

// Closes what the slot holds if open, then opens `name` in `mode` and stores
// the result, open or not. Returns whether it opened. A shared-read open
// gets portTimeouts before anything reads it; an exclusive one gets them from
// its caller. On the Com slot a "tcp:HOST:PORT" name connects to a network
// printer (network_name.h), at the addresses the slot keeps for that name;
// it never resolves the name.
bool openSlot(PortKind kind, const char* name, platform::OpenMode mode);

// Whether openSlot connects to a network printer for `name` on the slot of
// `kind`: only the serial slot takes network names.
bool opensConnection(PortKind kind, const char* name);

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
