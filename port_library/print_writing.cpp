#include "print_writing.h"

#include "port_slots.h"
#include "printer_commands.h"

namespace tessvik {

namespace {

using platform::OpenMode;

// Status request before the data; the reply is read and thrown away.
bool sendStatusRequest(PortKind kind) {
    std::uint8_t discarded[kStatusReplySize];
    return exchangeStatus(portSlot(kind).handle, discarded, sizeof discarded).sent;
}

int writeWithRecovery(PortKind kind, const std::uint8_t* data, std::size_t size) {
    PortLockGuard lock;
    if (!isOpen(kind)) reopenSlot(kind, OpenMode::SharedRead);
    if (!sendStatusRequest(kind)) {
        reopenSlot(kind, OpenMode::SharedRead);
        sendStatusRequest(kind);
    }

    std::size_t done = 0;
    if (writeAll(portSlot(kind).handle, data, size, &done)) return 1;

    // Last resort: hold the port exclusively again, as after the first open.
    reopenSlot(kind, OpenMode::Exclusive);
    platform::applyTimeouts(portSlot(kind).handle, portTimeouts);
    // A job the printer has partly taken goes on where it stopped; a status
    // request in its middle could land inside a command's parameters.
    if (done == 0) sendStatusRequest(kind);
    return writeAll(portSlot(kind).handle, data, size, &done) ? 1 : -1;
}

}  // namespace

int writeUsbData(const std::uint8_t* data, std::size_t size) {
    return writeWithRecovery(PortKind::Usb, data, size);
}

int writeComData(const std::uint8_t* data, std::size_t size) {
    return writeWithRecovery(PortKind::Com, data, size);
}

int writeLptData(const std::uint8_t* data, std::size_t size) {
    PortLockGuard lock;
    sendStatusRequest(PortKind::Lpt);
    std::size_t done = 0;
    return writeAll(portSlot(PortKind::Lpt).handle, data, size, &done) ? 1 : -1;
}

}  // namespace tessvik
