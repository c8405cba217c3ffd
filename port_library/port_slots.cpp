#include "port_slots.h"

#include <array>

namespace tessvik {

namespace {
std::array<PortSlot, 3> slots;
}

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
    portSlot(kind).handle = platform::openDevice(name, mode);
    return isOpen(kind);
}

bool reopenSlot(PortKind kind, platform::OpenMode mode) {
    // The name is copied: openSlot must not read a string it may replace.
    const std::string name = portSlot(kind).rememberedName;
    return openSlot(kind, name.c_str(), mode);
}

void resetSlotsForTesting() { slots = {}; }

}  // namespace tessvik
