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

// What a call has left of the time its printer commands' writes may take,
// in all. A write call's status requests share what its bound leaves for
// them (requestWritesMs, lptRequestWritesMs); any other command gets
// kCommandFinishMs of its own.
struct CommandTime {
    std::int64_t leftMs = kCommandFinishMs;
};

// Whether the device already holds the command's start: the rest of a
// request an earlier call left part sent.
enum class CommandStart { NotBegun, Begun };

// Writes a printer command (12 bytes at most) from `*done` on: once the
// device holds any byte of it, it goes on, also after writes that took
// nothing (a pty frees room 256 bytes at a time as the printer reads), until
// the device took all of it or the next write's own limit no longer fits in
// `time` (each write, and each pause between them, is taken off it, however
// long it took); the printer would take the next bytes for its parameters.
// A command not begun ends at the first write that takes nothing. `*done`
// counts the bytes the device accepted. An empty buffer is written with one
// zero-length write. Returns true when every byte went out.
bool writeCommand(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done,
                  CommandStart start, CommandTime& time);
// A command not begun, with kCommandFinishMs of its own.
bool writeCommand(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done);

// One attempt at a print job from `*done` on (what the device took before,
// so that a caller trying again goes on where it stopped), within one write
// limit (portTimeouts for the bytes left when it starts): after a short
// write it goes on only while the rest's own limit still fits in it.
bool writeJobAttempt(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done);

// Sends statusQuery (writeCommand within `time`); if that worked, waits
// kAnswerWaitMs and reads up to `capacity` (at most kStatusReplySize) bytes
// into `reply`. `*owedRest`: bytes at the end of a request the device was
// left holding the start of (0: none). Those go instead of a whole request,
// as this exchange's, by the same rule as a request begun in this call;
// when the request is left part sent again, `*owedRest` says how much of it
// is still owed.
StatusExchange exchangeDeviceStatus(platform::Handle handle, std::uint8_t* reply, std::size_t capacity,
                                    std::size_t* owedRest, CommandTime& time);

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
