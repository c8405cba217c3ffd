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

// Writes a printer command (12 bytes at most) from `*done` on: once any
// byte of it went out, it goes on, also after writes that took nothing (a
// pty frees room 256 bytes at a time as the printer reads), until the
// device took all of it or kCommandFinishMs passed since it began; the
// printer would take the next bytes for its parameters. `*done` counts the
// bytes the device accepted. An empty buffer is written with one
// zero-length write. Returns true when every byte went out.
bool writeCommand(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done);

// One attempt at a print job from `*done` on (what the device took before,
// so that a caller trying again goes on where it stopped), within one write
// limit (portTimeouts for the bytes left when it starts): after a short
// write it goes on only while the rest's own limit still fits in it.
bool writeJobAttempt(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done);

// Sends statusQuery; if that worked, waits kAnswerWaitMs and reads up to
// `capacity` (at most kStatusReplySize) bytes into `reply`. `*owedRest`:
// bytes at the end of a request the device was left holding the start of
// (0: none). Those go instead of a whole request, as this exchange's; when
// the request is left part sent again, `*owedRest` says how much of it is
// still owed.
StatusExchange exchangeDeviceStatus(platform::Handle handle, std::uint8_t* reply, std::size_t capacity,
                                    std::size_t* owedRest);

// Sends an identity request (GS I n), waits kAnswerWaitMs and reads up to a
// whole reply into `reply`; a request that could not be sent is still
// followed by its read only when `unsent` says so. A slow printer's answers
// to the status requests before (`*answersOwed` of them not read yet) come
// before its reply: answer-shaped bytes at the reply's head are those
// answers while any are owed (each one taken off the count), and the reply
// is read on behind them. A printer that answered in time owes none and
// keeps its reply exactly as sent.
IdentityAnswer askDeviceIdentity(platform::Handle handle, const IdentityRequest& request, IdentityReply& reply,
                                 UnsentRequest unsent, std::size_t* answersOwed);

// Closes a device. Output still queued is let drain first, for at most what
// portTimeouts allow a write of that many bytes (closeDrainWorstMs), looked
// at every kDrainCheckMs, and at most kDrainStallMs once the printer takes
// nothing; the rest is thrown away, so the close itself does not wait for
// the driver. Returns the
// close's success flag; `*discarded` receives how many queued bytes were
// thrown away.
bool closeDeviceDrained(platform::Handle handle, std::size_t* discarded);

}  // namespace tessvik
