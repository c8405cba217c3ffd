#include "port_slots.h"

#include <array>

#include "network_name.h"

namespace tessvik {

namespace {
std::array<PortSlot, 3> slots;

// A network printer named "tcp:HOST:PORT". A malformed name opens nothing.
// A peer can vanish without a word, so a connection always gets the slot's
// timeouts: the shared-read reopens that give a serial port none would
// otherwise leave a read waiting for good. Exclusive opens get them from
// their callers, as a serial port does.
platform::Handle openNetworkConnection(const char* name, platform::OpenMode mode) {
    const std::optional<NetworkName> target = parseNetworkName(name);
    if (!target) return platform::kNotOpen;
    const platform::Handle handle = platform::openConnection(target->host.c_str(), target->port);
    if (handle != platform::kNotOpen && mode == platform::OpenMode::SharedRead)
        platform::applyTimeouts(handle, portTimeouts);
    return handle;
}

}  // namespace

PortSlot& portSlot(PortKind kind) { return slots[static_cast<std::size_t>(kind)]; }

bool isOpen(PortKind kind) { return portSlot(kind).handle != platform::kNotOpen; }

bool closeSlot(PortKind kind) {
    PortSlot& slot = portSlot(kind);
    if (slot.handle == platform::kNotOpen) return false;
    const bool closed = platform::closeDevice(slot.handle);
    slot.handle = platform::kNotOpen;
    return closed;
}

bool openSlot(PortKind kind, const char* name, platform::OpenMode mode) {
    closeSlot(kind);
    // Only the serial slot takes network names; its other names, and every
    // name of the other slots, are device names as before.
    const bool network = kind == PortKind::Com && isNetworkName(name);
    portSlot(kind).handle = network ? openNetworkConnection(name, mode) : platform::openDevice(name, mode);
    return isOpen(kind);
}

bool reopenSlot(PortKind kind, platform::OpenMode mode) {
    // The name is copied: openSlot must not read a string it may replace.
    const std::string name = portSlot(kind).rememberedName;
    return openSlot(kind, name.c_str(), mode);
}

void resetSlotsForTesting() { slots = {}; }

}  // namespace tessvik
