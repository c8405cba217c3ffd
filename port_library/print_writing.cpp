#include "print_writing.h"

#include "network_stream.h"
#include "port_io.h"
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
    if (io::writeJob(portSlot(kind).handle, data, size, &done)) return 1;

    // Last resort: hold the port exclusively again, as after the first open.
    reopenSlot(kind, OpenMode::Exclusive);
    io::applyTimeouts(portSlot(kind).handle, portTimeouts);
    // A job a device has partly taken goes on where it stopped; a status
    // request in its middle could land inside a command's parameters. A
    // network job that was not delivered goes again whole (done is 0), on
    // the new connection, after its status request.
    if (done == 0) sendStatusRequest(kind);
    if (io::writeJob(portSlot(kind).handle, data, size, &done)) return 1;
    // A network job reported lost must not arrive later: its connection is
    // reset now rather than left holding the job.
    if (isConnection(portSlot(kind).handle)) closeSlot(kind);
    return -1;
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
    return io::writeJob(portSlot(PortKind::Lpt).handle, data, size, &done) ? 1 : -1;
}

}  // namespace tessvik
