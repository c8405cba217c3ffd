#include "port_slots.h"

#include <array>

#include "network_connect.h"
#include "network_name.h"
#include "port_io.h"

namespace tessvik {

namespace {
std::array<PortSlot, 3> slots;

// A network printer named "tcp:HOST:PORT". A malformed name opens nothing.
// Its addresses are the ones the slot keeps for that name (resolved when the
// host opened it); a name it holds none for connects nowhere.
platform::Handle connectNetworkPrinter(const PortSlot& slot, const char* name) {
    static const std::vector<platform::SocketAddress> none;
    return connectToAddresses(slot.resolvedName == name ? slot.addresses : none);
}

}  // namespace

PortSlot& portSlot(PortKind kind) { return slots[static_cast<std::size_t>(kind)]; }

bool isOpen(PortKind kind) { return portSlot(kind).handle != platform::kNotOpen; }

void holdDevice(PortSlot& slot, platform::Handle handle) {
    slot.holds = handle == platform::kNotOpen ? Holding::Nothing : Holding::Device;
    slot.handle = handle;
}

void holdConnection(PortSlot& slot, platform::Handle socket) {
    slot.holds = socket == platform::kNotOpen ? Holding::Nothing : Holding::Connection;
    slot.handle = socket;
    slot.connection = ConnectionState{};
    if (socket != platform::kNotOpen && slot.printerAnswers) markPrinterAnswers(slot.connection);
}

void holdNothing(PortSlot& slot) {
    slot.holds = Holding::Nothing;
    slot.handle = platform::kNotOpen;
}

bool closeSlot(PortKind kind) {
    PortSlot& slot = portSlot(kind);
    slot.discardedAtClose = 0;
    if (slot.handle == platform::kNotOpen) return false;
    io::keepWhatThePrinterShowed(slot);
    const bool closed = io::closeHeld(slot, &slot.discardedAtClose);
    holdNothing(slot);
    return closed;
}

bool openSlot(PortKind kind, const char* name, platform::OpenMode mode) {
    closeSlot(kind);
    PortSlot& slot = portSlot(kind);
    if (opensConnection(kind, name))
        holdConnection(slot, connectNetworkPrinter(slot, name));
    else
        holdDevice(slot, platform::openDevice(name, mode));
    // A shared-read open is a reopen by a write or a status poll, which reads
    // next. The device may be new (an adapter unplugged and plugged back
    // comes with the driver's defaults: no read timeout) and a peer can
    // vanish without a word, so it gets the slot's timeouts first, or a silent
    // printer would keep that read, and portLock, for good. On a device that
    // has no serial timeouts (a Windows USB printer) the system refuses them
    // and the read ends by the driver's own rules. Exclusive opens get them
    // from their callers.
    if (slot.handle != platform::kNotOpen && mode == platform::OpenMode::SharedRead)
        io::applyTimeouts(slot, portTimeouts);
    return slot.handle != platform::kNotOpen;
}

bool opensConnection(PortKind kind, const char* name) {
    // The serial slot's other names, and every name of the other slots, are
    // device names.
    return kind == PortKind::Com && isNetworkName(name);
}

bool reopenSlot(PortKind kind, platform::OpenMode mode) {
    // The name is copied: openSlot must not read a string it may replace.
    const std::string name = portSlot(kind).rememberedName;
    return openSlot(kind, name.c_str(), mode);
}

void resetSlotsForTesting() { slots = {}; }

}  // namespace tessvik
