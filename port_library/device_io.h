// What the port logic does with a device (serial, parallel, USB) on top of
// the seam's single calls: the write loops of commands and print jobs, the
// status and identity exchanges, and the close that lets queued output
// drain first. A network connection has its own (network_stream.h);
// port_io.h chooses between them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "printer_commands.h"
#include "time_limits.h"

namespace tessvik {

// Writes all of `data` from `*done` on, going on after short writes as long
// as each write makes progress: for the printer's commands (12 bytes at
// most), which must never stop half way, or the printer would take the next
// bytes for their parameters. `*done` counts the bytes the device accepted,
// so a caller that tries again on the same device goes on where it stopped.
// An empty buffer is written with one zero-length write. Returns true when
// every byte went out.
bool writeAll(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done);

// One attempt at a print job, as writeAll, within one write limit
// (portTimeouts for the bytes left when it starts): after a short write it
// goes on only while the rest's own limit still fits in it.
bool writeJobAttempt(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done);

// Sends statusQuery; if that worked, waits kAnswerWaitMs and reads up to
// `capacity` (at most kStatusReplySize) bytes into `reply`.
StatusExchange exchangeDeviceStatus(platform::Handle handle, std::uint8_t* reply, std::size_t capacity);

// Sends an identity request (GS I n), waits kAnswerWaitMs and reads up to a
// whole reply into `reply`; a request that could not be sent is still
// followed by its read only when `unsent` says so.
IdentityAnswer askDeviceIdentity(platform::Handle handle, const IdentityRequest& request, IdentityReply& reply,
                                 UnsentRequest unsent);

// Closes a device. Output still queued is let drain first, for at most what
// portTimeouts allow a write of that many bytes (closeDrainWorstMs), looked
// at every kDrainCheckMs, and at most kDrainStallMs once the printer takes
// nothing; the rest is thrown away, so the close itself does not wait for
// the driver. Returns the
// close's success flag; `*discarded` receives how many queued bytes were
// thrown away.
bool closeDeviceDrained(platform::Handle handle, std::size_t* discarded);

}  // namespace tessvik
