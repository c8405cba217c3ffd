// Ctrl-C and SIGTERM (on Windows: the console's Ctrl-C, Ctrl-Break and close
// events) end any command within a second, with the port closed and the line
// settings the probe changed put back.
//
// A command ends by itself at its next safe point (between polls, between the
// rates of a scan) when interrupted() turns true. A command that is blocked
// (reading its input, inside a write the printer does not take, inside an open
// that waits for replies) does not get there: kGraceMs after the signal the
// handler thread takes over. It waits up to kLockWaitMs for the library's
// lock, which it then keeps: no call of the library runs, so it closes the
// held port itself and puts back the saved settings. When a call still holds
// the lock, the handles that call uses are not closed under it: their pending
// output is discarded, the settings put back and (POSIX) the tty's claim given
// up in place, and the end of the process closes them. Either way it says so
// (a line, or the document with --json) and ends the process, within a second
// of the signal.
#pragma once

#include "platform/platform.h"
#include "port_slots.h"

namespace probe {

inline constexpr int kGraceMs = 400;
inline constexpr int kLockWaitMs = 300;
inline constexpr int kExitSigint = 130;   // 128 + SIGINT, as shells expect
inline constexpr int kExitSigterm = 143;  // 128 + SIGTERM

// Installs the handling. Call once, first thing in main, before any other
// thread starts (on POSIX the two signals are blocked in every thread and
// taken by one thread of its own).
void installInterruptHandling(bool json, const char* command);

// Whether Ctrl-C, SIGTERM or (POSIX) SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 or
// SIGALRM has arrived; 128 + the signal's number once it has (kExitSigint,
// kExitSigterm, 129, 131, 138, 140, 142), 0 before.
bool interrupted();
int interruptExitCode();
// "Ctrl-C (SIGINT)", "SIGTERM", "SIGHUP", ..., for messages.
const char* interruptName();

// A time limit for the whole command (watch --for): timeUp() turns true
// `seconds` after this call, and if the command has not ended kGraceMs later
// (a read the printer never ends), the port is closed as after an interrupt
// and the process ends with exit code 1.
void endAfter(double seconds);
bool timeUp();

// The port a command holds, for the handler thread: the slot's kind and the
// settings to put back (nullptr: none were changed or none can be read).
// Call after the open and before any blocking call on it.
void holdPort(tessvik::PortKind kind, const tessvik::platform::LineSettings* saved);
// Takes the held port back for the command to close itself; call it with the
// library's lock held, and close before letting go of the lock. False when
// there is none or the handler thread has taken it; then the command must not
// touch the port again. When interrupted, `*saved` and `*hadSaved` say what to put
// back.
bool takePortBack(tessvik::platform::LineSettings* saved, bool* hadSaved);

// Discards what was written and not yet sent (TCIOFLUSH, PurgeComm with
// PURGE_TXABORT): a close after an interrupted job must not wait for the
// printer to take it.
void discardPending(tessvik::platform::Handle handle);

// Called before the final document or failure line is printed: from then on
// the handler thread leaves the process to end by itself. When the handler
// thread has already taken over, this waits for it to end the process.
void beginFinalOutput();

}  // namespace probe
