#include "port_open_close.h"

#include <cstring>

#include "network_connect.h"
#include "port_io.h"
#include "port_slots.h"
#include "printer_commands.h"

namespace tessvik {

namespace {
constexpr std::uint32_t kSerialCloseSettleMs = 1000;
}

// Opens and closes take portLock too, so that a read or write on another
// thread never sees a slot half changed. The waits of the serial close stay
// outside it.

int openComDevice(const char* name) {
    // A network name is resolved here, before portLock: the resolver may take
    // long, and a poll or write on another thread must not wait for it.
    const bool fits = std::strlen(name) <= kComNameLimit;
    std::vector<platform::SocketAddress> addresses;
    if (fits && opensConnection(PortKind::Com, name)) addresses = resolveNetworkName(name);

    PortLockGuard lock;
    PortSlot& slot = portSlot(PortKind::Com);
    if (!fits) {
        slot.rememberedName.clear();
        slot.resolvedName.clear();
        slot.addresses.clear();
        closeSlot(PortKind::Com);
        return 0;
    }
    // The connection of the printer opened before is closed first, so that
    // what it showed is not kept for this one.
    closeSlot(PortKind::Com);
    slot.rememberedName = name;
    slot.resolvedName = name;
    slot.addresses = std::move(addresses);
    slot.printerAnswers = false;
    if (!openSlot(PortKind::Com, name, platform::OpenMode::Exclusive)) return 0;
    io::applyTimeouts(slot, portTimeouts);
    queryIdentity(slot);
    return 1;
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
