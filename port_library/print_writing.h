// Sending print data. Every write first asks the printer for its status,
// then sends the data unchanged. The answer is thrown away; on a network
// connection its account still takes it for what it is, and an answer that
// comes late or not at all can put the connection out of step (the next
// write or poll starts on a new one). All of it runs under portLock, so
// print data never interleaves with a status poll.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessvik {

// USB and serial: if the slot is not open, or the status request cannot be
// sent, the device is opened again (shared-read) by its remembered name; if
// the data cannot be written, a last resort opens it exclusively with
// portTimeouts and writes what the device has not accepted yet.
// Returns 1 when every byte reached the device, else -1. On a network
// connection 1 means the delivery was confirmed (deliverJob); a job that was
// not goes again whole on a new connection.
int writeUsbData(const std::uint8_t* data, std::size_t size);
int writeComData(const std::uint8_t* data, std::size_t size);

// Parallel: no reopening. Returns 1 when every byte was written, else -1.
int writeLptData(const std::uint8_t* data, std::size_t size);

// What the last of these three writes knew about its job, for tessvik-probe
// (the natives return only 1 or -1). Read it right after the write, from
// the same thread.
enum class JobConfirmation {
    NotWritten,          // the write returned -1 (or none was made)
    Answered,            // network: the printer answered the status request sent after the job
    StackAcknowledged,   // network: its stack acknowledged every byte, the connection up kAnswerWindowMs after
    ConnectionStayedUp,  // network, where the system cannot tell: up kAnswerWindowMs after the last byte left
    TakenByDevice,       // serial, USB, parallel: the driver took every byte; nothing more is known
};
struct JobWrite {
    JobConfirmation confirmation = JobConfirmation::NotWritten;
    // The job went again on a new connection after the first did not
    // deliver it: the printer may have printed its start twice.
    bool sentAgainWhole = false;
};
JobWrite lastJobWrite();

}  // namespace tessvik
