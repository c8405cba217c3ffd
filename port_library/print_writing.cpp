#include "print_writing.h"

#include <algorithm>

#include "port_io.h"
#include "port_slots.h"

namespace tessvik {

namespace {

using platform::OpenMode;

// Written and read under portLock.
JobWrite lastWrite;

int recordWritten(const PortSlot& slot, bool sentAgainWhole) {
    lastWrite = {io::jobConfirmation(slot), sentAgainWhole};
    return 1;
}

// Status request before the data; the reply is thrown away (a connection's
// account has taken it for what it is). Its writes take their time off the
// write call's `time`.
bool sendStatusRequest(PortKind kind, CommandTime& time) {
    std::uint8_t discarded[kStatusReplySize];
    return io::exchangeStatus(portSlot(kind), discarded, sizeof discarded, time).sent;
}

// A job never follows a status request its printer holds only the start
// of: it would take the job's first bytes for the request's parameters.
bool writeJobAfterRequest(PortKind kind, const std::uint8_t* data, std::size_t size, std::size_t* done) {
    if (io::owesRequestRest(portSlot(kind))) return false;
    return io::writeJob(portSlot(kind), data, size, done);
}

int writeWithRecovery(PortKind kind, const std::uint8_t* data, std::size_t size) {
    PortLockGuard lock;
    lastWrite = JobWrite{};
    // A network printer that could not be reached is not tried again within
    // this write: each connect may take kConnectTimeoutMs.
    const bool network = opensConnection(kind, portSlot(kind).rememberedName.c_str());
    bool unreachable = false;
    const auto reopen = [&](OpenMode mode) {
        if (unreachable) return;
        unreachable = !reopenSlot(kind, mode) && network;
    };
    // A network printer out of step (an answer it owes may still come) gets
    // a new connection, so that the answer that confirms this job is its own.
    if (!isOpen(kind) || io::connectionOutOfStep(portSlot(kind))) reopen(OpenMode::SharedRead);
    // The status requests' writes share what the write's bound leaves them.
    CommandTime requestTime{requestWritesMs()};
    if (!sendStatusRequest(kind, requestTime)) {
        reopen(OpenMode::SharedRead);
        sendStatusRequest(kind, requestTime);
    }

    std::size_t done = 0;
    if (writeJobAfterRequest(kind, data, size, &done)) return recordWritten(portSlot(kind), false);
    // The printer did not take the rest of its request on a reopened port
    // either: the last resort could only try the same bytes again.
    if (io::owesRequestRest(portSlot(kind))) return -1;

    // Last resort: hold the port exclusively again, as after the first open.
    reopen(OpenMode::Exclusive);
    io::applyTimeouts(portSlot(kind), portTimeouts);
    // The device counted as taken what it had queued; the reopen's close
    // threw away what of it was still queued, the job's last bytes taken:
    // those go again.
    done -= std::min(done, portSlot(kind).discardedAtClose);
    // A job a device has partly taken goes on where it stopped; a status
    // request in its middle could land inside a command's parameters. A
    // network job that was not delivered goes again whole (done is 0), on
    // the new connection, after its status request.
    if (done == 0) sendStatusRequest(kind, requestTime);
    const bool whole = done == 0 && network;
    if (writeJobAfterRequest(kind, data, size, &done)) return recordWritten(portSlot(kind), whole);
    // A network job reported lost must not arrive later: its connection is
    // reset now rather than left holding the job.
    io::dropLostJob(kind);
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
    lastWrite = JobWrite{};
    CommandTime requestTime{lptRequestWritesMs()};
    sendStatusRequest(PortKind::Lpt, requestTime);
    std::size_t done = 0;
    if (!writeJobAfterRequest(PortKind::Lpt, data, size, &done)) return -1;
    return recordWritten(portSlot(PortKind::Lpt), false);
}

JobWrite lastJobWrite() {
    PortLockGuard lock;
    return lastWrite;
}

}  // namespace tessvik
