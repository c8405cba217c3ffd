#include "port_open_close.h"

#include <cstring>
#include <optional>
#include <vector>

#include "network_connect.h"
#include "port_io.h"
#include "port_slots.h"
#include "printer_commands.h"

namespace tessvik {

// Opens and closes take portLock too, so that a read or write on another
// thread never sees a slot half changed. The waits of the serial close stay
// outside it.

namespace {

// A network name is resolved before portLock: the resolver may take long,
// and a poll or write on another thread must not wait for it. The rest of
// the open runs with `lock` held.
bool openComSlot(const char* name, std::optional<PortLockGuard>& lock) {
    const bool fits = std::strlen(name) <= kComNameLimit;
    std::vector<platform::SocketAddress> addresses;
    if (fits && opensConnection(PortKind::Com, name)) addresses = resolveNetworkName(name);

    lock.emplace();
    PortSlot& slot = portSlot(PortKind::Com);
    if (!fits) {
        slot.rememberedName.clear();
        slot.resolvedName.clear();
        slot.addresses.clear();
        closeSlot(PortKind::Com);
        return false;
    }
    // The connection of the printer opened before is closed first, so that
    // what it showed is not kept for this one.
    closeSlot(PortKind::Com);
    // The rest of a request left part sent belongs to the printer that took
    // its start: another port's printer would take it for a command of its
    // own (the same port keeps it, its printer may still hold the start).
    if (slot.rememberedName != name) slot.statusRequestOwed = 0;
    slot.rememberedName = name;
    slot.resolvedName = name;
    slot.addresses = std::move(addresses);
    slot.printerAnswers = false;
    if (!openSlot(PortKind::Com, name, platform::OpenMode::Exclusive)) return false;
    io::applyTimeouts(slot, portTimeouts);
    return true;
}

}  // namespace

int openComDevice(const char* name) {
    std::optional<PortLockGuard> lock;
    if (!openComSlot(name, lock)) return 0;
    queryIdentity(portSlot(PortKind::Com));
    return 1;
}

bool openComPort(const char* name) {
    std::optional<PortLockGuard> lock;
    return openComSlot(name, lock);
}

int openLptDevice(const char* name) {
    PortLockGuard lock;
    if (!openSlot(PortKind::Lpt, name, platform::OpenMode::Exclusive)) return 0;
    // The identity query reads from the port: without timeouts a silent
    // printer would hold that read, and portLock, for good. A parallel driver
    // that refuses them keeps its own rules.
    io::applyTimeouts(portSlot(PortKind::Lpt), portTimeouts);
    queryIdentity(portSlot(PortKind::Lpt));
    return 1;
}

int closeUsbDevice() {
    PortLockGuard lock;
    return closeSlot(PortKind::Usb) ? 1 : 0;
}

int closeLptDevice() {
    PortLockGuard lock;
    return closeSlot(PortKind::Lpt) ? 1 : 0;
}

void closeComDevice() {
    platform::sleepMs(kSerialCloseSettleMs);
    {
        PortLockGuard lock;
        PortSlot& slot = portSlot(PortKind::Com);
        io::keepWhatThePrinterShowed(slot);
        if (slot.handle == platform::kNotOpen) return;
        std::size_t discarded = 0;
        const bool closed = io::closeHeld(slot, &discarded);
        // A failed close keeps the handle for the next close to try again,
        // unless the system released it all the same (POSIX, and every
        // socket): by then its number may be a descriptor the JVM opened since.
        if (closed || io::goneAfterFailedClose(slot)) holdNothing(slot);
        if (!closed) return;
    }
    platform::sleepMs(kSerialCloseSettleMs);
}

}  // namespace tessvik
