// One simulated run: the printers a seed draws, the host's calls it draws,
// what each call returned and how long it took, and what the printers did.
// The host calls the port logic as the natives do, one call at a time on
// one thread (calls of several host threads are interleaved at portLock's
// boundaries: each call runs whole under the lock, as the lock makes it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_printer.h"

namespace sim {

enum class Port { Usb, Com, Lpt };
const char* portName(Port p);

enum class CallKind { Open, Write, Poll, Close, Lookup, Setting, Identity, Idle, ClockJump };
const char* callName(CallKind k);

struct Call {
    CallKind kind = CallKind::Idle;
    Port port = Port::Com;
    std::size_t jobSize = 0;        // Write
    bool requestInJob = false;      // Write: a DLE EOT n inside the data
    int setting = 0;                // Setting: which one
    std::int64_t idleMs = 0;        // Idle
    std::int64_t clockTo = 0;       // ClockJump: clockMs() a little before this
    int thread = 0;                 // the host thread that makes it (a label)
};

// What happened in one call.
struct Outcome {
    int id = 0;                     // the call's number (printers tag bytes with it)
    Call call;
    std::int64_t startMs = 0, endMs = 0;  // fake time (since the run began)
    int result = 0;
    std::vector<std::uint8_t> delivered;  // Poll: what the callback got
    bool callback = false;
    std::string serial, firmware;   // Open: the replies stored after it
    std::vector<std::uint8_t> job;  // Write: the bytes
    std::string error;              // the fake threw (a call that never ends)
    int linkBefore = -1, linkAfter = -1;   // the printer's link at start and end
    std::size_t queuedBefore = 0;   // bytes on the printer's line when the call began
};

struct Run {
    std::uint64_t seed = 0;
    bool linux = true;              // the system counts unacknowledged bytes
    std::int64_t clockStart = 0;
    // One printer per port in use (null: nothing there).
    std::shared_ptr<SimPrinter> printer[3];
    std::vector<Call> schedule;
    std::vector<Outcome> outcomes;
    // Resources after the last close.
    std::vector<std::string> leftBehind;
    // A call of the schedule is left out (the shortened replay).
    std::vector<bool> skipped;
};

// The printers and the host's schedule drawn from `seed`.
Run drawRun(std::uint64_t seed);
// Plays the run's schedule (the calls not skipped) against its printers on
// the fake platform; fills in outcomes and leftBehind.
void playRun(Run& run);

// The printer of a port, or null.
inline SimPrinter* printerOf(const Run& run, Port p) { return run.printer[static_cast<int>(p)].get(); }

// The text of a call, for the replay.
std::string describeCall(const Call& call);

}  // namespace sim
