// A network printer's connection, as the serial slot's handle: the rules a
// serial port's driver gives its handle (timeouts, a failed write when the
// line is gone), built on the seam's single socket calls, and the delivery
// of a print job.
//
// Reads and writes follow the timeouts given with applyConnectionTimeouts,
// as a serial port follows its COMMTIMEOUTS (without any they wait for the
// whole count); a write fails once the printer has closed or reset the
// connection. Bytes the connection took before it failed are not known to
// have arrived, so a failed write reports none written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace tessvik {

// A connected socket from network_connect becomes a connection.
void adoptConnection(platform::Handle socket);
// Whether the handle is a connection (else a device).
bool isConnection(platform::Handle handle);

bool applyConnectionTimeouts(platform::Handle connection, const platform::Timeouts& timeouts);
bool writeConnection(platform::Handle connection, const std::uint8_t* data, std::size_t size, std::size_t* written);
bool readConnection(platform::Handle connection, std::uint8_t* buffer, std::size_t capacity, std::size_t* got);
// Drops what the printer sent and nobody read; false when it is gone.
bool purgeConnection(platform::Handle connection);

// How long a close waits for the printer to end its side.
inline constexpr std::uint32_t kCloseDrainMs = 1000;

// Closes so that the bytes already sent still arrive: shuts the sending
// side, reads and drops what the printer still sends until it ends its side
// (at most kCloseDrainMs), then closes; unread replies left behind would make
// the system reset the connection and the printer lose the end of a job. A
// connection whose job was not delivered is reset instead, so that nothing
// of that job arrives after the write reported it lost.
bool closeConnection(platform::Handle connection);

// How long a printer whose stack acknowledged a whole job has to answer the
// status request after it, or to show that it dropped the connection, before
// its silence counts as delivery.
inline constexpr std::uint32_t kAnswerWindowMs = 250;

// Sends a print job whole and waits until the printer has it, all within the
// write timeout for `size` bytes (multiplier x size + constant; none: no
// limit). A status request goes out right after the job; delivery is
// confirmed
//   - by an answer to it: the printer reads its input in order, so an answer
//     means every byte before the request was read (this costs one round
//     trip, and the answer carries the acknowledgement of the job, so a
//     printer's stack that delays its acknowledgements holds nothing up);
//   - where the system counts unacknowledged bytes (Linux), without an
//     answer, by that count reaching 0 (the printer's network stack has
//     every byte) followed by kAnswerWindowMs of silence with the connection
//     still up. A printer that never answers status requests prints too
//     (each job waits the window). One that closes or resets the connection
//     before answering is taken as gone with the job (it may have read bytes
//     it did not print), so a printer that closes after every job without
//     answering gets each job twice and it is reported not written; one
//     whose stack took the bytes and lost them with no answer, no close and
//     no reset is not noticed.
// Where the count is not known (Windows), a printer that never answers
// cannot confirm a job.
// True when confirmed. False when the connection broke or closed first, or
// the time ran out; the connection is then not used for this job again.
bool deliverJob(platform::Handle connection, const std::uint8_t* data, std::size_t size);

// Forgets every connection without closing it. For tests only.
void forgetConnectionsForTesting();

}  // namespace tessvik
