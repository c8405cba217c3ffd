// What the port logic does with what a slot holds. The operations that
// differ between a device and a network connection are chosen here, and
// only here, by what the slot's open put in it (PortSlot::holds): a device's
// are in device_io.h, a connection's in network_stream.h. A slot that holds
// nothing passes its kNotOpen handle to the device calls, whose system
// refuses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device_io.h"
#include "platform/platform.h"
#include "port_slots.h"
#include "print_writing.h"
#include "printer_commands.h"

namespace tessvik::io {

// Closes what the slot holds: a device after its queued output had its time
// to drain (closeDeviceDrained), a connection by its own rules
// (closeConnection). Returns the close's success flag; `*discarded` receives
// how many queued bytes a device's close threw away (0 for a connection).
// The slot itself is left as it is.
bool closeHeld(PortSlot& slot, std::size_t* discarded);

// Whether what the slot holds is gone after a close that reported failure:
// a connection's socket always is; a device's handle as the system has it
// (platform::closeReleasesOnFailure).
bool goneAfterFailedClose(const PortSlot& slot);

// Before a connection is closed: whether its printer answered status
// requests, kept in the slot for its connections after it.
void keepWhatThePrinterShowed(PortSlot& slot);

// A device discards input not yet read; a connection takes what arrived
// into its account (false when the printer is gone).
bool purgeInput(PortSlot& slot);
bool applyTimeouts(PortSlot& slot, const platform::Timeouts& timeouts);
// A connection has no line settings: false.
bool getLineSettings(const PortSlot& slot, platform::LineSettings* settings);
bool setLineSettings(const PortSlot& slot, const platform::LineSettings& settings);

// Whether the slot holds a connection out of step (connectionOutOfStep); a
// device never is. What the printer sent meanwhile is taken into the account
// first: an earlier request whose limit passed while the connection was idle
// is given up only once what came was read.
bool connectionOutOfStep(PortSlot& slot);

// Writes a print job. A device takes it from `*done` on (writeJobAttempt:
// `*done` counts what it accepted, so a retry goes on where it stopped). A
// connection takes it whole (deliverJob); when it was not delivered, `*done`
// is 0: nobody knows how much arrived, so a retry on a new connection sends
// the whole job again.
bool writeJob(PortSlot& slot, const std::uint8_t* data, std::size_t size, std::size_t* done);

// How the job the slot's handle just took was confirmed: a device's driver
// took every byte, and nothing more is known; a connection's delivery
// proof (lastDeliveryProof).
JobConfirmation jobConfirmation(const PortSlot& slot);

// Whether a device in the slot holds only the start of a status request
// (PortSlot::statusRequestOwed). A connection never does: the rest belongs
// to the device that took the start (a serial printer the slot held before
// it).
bool owesRequestRest(const PortSlot& slot);

// What letting go of a slot's holding at once did: whether the saved line
// settings went back on the device, and what it let go of ("port",
// "connection", or "" when the slot held nothing).
struct LetGo {
    bool settingsPutBack = false;
    const char* what = "";
};

// For a program that ends at once (tessvik-probe's interrupt), with portLock
// held and no call running: closes what the slot holds without letting
// anything drain, and the slot holds nothing after. A device's unsent
// output and unread input are thrown away and `settings` (when given) put
// back first; a connection is reset, for the job cut short is not the
// printer's (a drain may wait up to a second).
LetGo closeAtOnce(PortSlot& slot, const platform::LineSettings* settings);

// The same while a call still runs on the slot: nothing is closed or
// replaced under it (platform::abandonDevice, abandonSocket), and the end
// of the process closes it.
LetGo letGoInPlace(const PortSlot& slot, const platform::LineSettings* settings);

// After a job was reported lost: a connection is closed now (reset, for its
// job was not delivered), so that nothing of the job arrives later; a
// device stays as it is.
void dropLostJob(PortKind kind);

// The status exchange: statusQuery, then up to `capacity` (at most
// kStatusReplySize) answers into `reply`. A device left holding the start
// of a request gets its rest instead (PortSlot::statusRequestOwed).
StatusExchange exchangeStatus(PortSlot& slot, std::uint8_t* reply, std::size_t capacity,
                              StatusWait wait = StatusWait::Port);
// The same before a print job (StatusWait::Port): a device's request writes
// take their time off the write call's `time`.
StatusExchange exchangeStatus(PortSlot& slot, std::uint8_t* reply, std::size_t capacity, CommandTime& time);

// An identity request and its reply, into `reply`. `*answersOwed`: the
// status answers a device's exchanges before did not read (askDeviceIdentity);
// a connection's account keeps its own count.
IdentityAnswer askIdentity(PortSlot& slot, const IdentityRequest& request, IdentityReply& reply,
                           UnsentRequest unsent, std::size_t* answersOwed);

}  // namespace tessvik::io
