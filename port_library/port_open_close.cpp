#include "port_open_close.h"

#include <cstring>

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
    PortLockGuard lock;
    PortSlot& slot = portSlot(PortKind::Com);
    if (std::strlen(name) > kComNameLimit) {
        slot.rememberedName.clear();
        closeSlot(PortKind::Com);
        return 0;
    }
    slot.rememberedName = name;
    if (!openSlot(PortKind::Com, name, platform::OpenMode::Exclusive)) return 0;
    platform::applyTimeouts(slot.handle, portTimeouts);
    queryIdentity(slot.handle);
    return 1;
}

int openLptDevice(const char* name) {
    PortLockGuard lock;
    if (!openSlot(PortKind::Lpt, name, platform::OpenMode::Exclusive)) return 0;
    queryIdentity(portSlot(PortKind::Lpt).handle);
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
        if (slot.handle == platform::kNotOpen || !platform::closeDevice(slot.handle)) return;
        slot.handle = platform::kNotOpen;
    }
    platform::sleepMs(kSerialCloseSettleMs);
}

}  // namespace tessvik
