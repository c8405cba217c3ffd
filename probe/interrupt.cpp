// The portable half of the interrupt handling: the state, the held port and
// what the handler thread does once the grace time has passed. The system
// half (interrupt_posix.cpp, interrupt_win32.cpp) delivers the signal to
// onInterrupt() on a thread of its own and ends the process.
#include "interrupt.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "interrupt_system.h"
#include "one_line.h"
#include "port_io.h"
#include "port_slots.h"

#ifndef TESSVIK_PROBE_VERSION
#define TESSVIK_PROBE_VERSION "unknown"
#endif

namespace probe {

namespace platform = tessvik::platform;

namespace {

std::atomic<int> exitCode{0};

// Who ends the process: the command (Finishing) or the handler thread
// (TakenOver). Changed only under `stateMutex`.
enum class State { Running, Finishing, TakenOver };
std::mutex stateMutex;
std::condition_variable stateChanged;
State state = State::Running;

// The held port and the settings to put back. Whoever takes it (the command
// to close it, or the handler thread) is the only one to close it.
struct Held {
    int kind = -1;  // -1 none, else the PortKind
    platform::LineSettings settings;
    bool hasSettings = false;
};
std::mutex heldMutex;
Held held;

Held takeHeld() {
    std::lock_guard<std::mutex> lock(heldMutex);
    Held taken = held;
    held.kind = -1;
    return taken;
}

bool jsonMode = false;
std::string commandText = "";

}  // namespace

bool interrupted() { return exitCode.load() != 0; }
int interruptExitCode() { return exitCode.load(); }
const char* interruptName() {
    // 128 + the signal's number, with the numbers every Linux and Wine use.
    switch (exitCode.load()) {
        case kExitSigint: return "Ctrl-C (SIGINT)";
        case kExitSigterm: return "SIGTERM";
        case 129: return "SIGHUP";
        case 131: return "SIGQUIT";
        case 138: return "SIGUSR1";
        case 140: return "SIGUSR2";
        case 142: return "SIGALRM";
    }
    return "a signal";
}

void holdPort(tessvik::PortKind kind, const platform::LineSettings* saved) {
    std::lock_guard<std::mutex> lock(heldMutex);
    if (saved) held.settings = *saved;
    held.hasSettings = saved != nullptr;
    held.kind = static_cast<int>(kind);
}

bool takePortBack(platform::LineSettings* saved, bool* hadSaved) {
    const Held taken = takeHeld();
    if (taken.kind < 0) return false;
    *hadSaved = taken.hasSettings;
    if (*hadSaved) *saved = taken.settings;
    return true;
}

void beginFinalOutput() {
    std::unique_lock<std::mutex> lock(stateMutex);
    while (state == State::TakenOver) stateChanged.wait(lock);  // the handler thread ends the process
    state = State::Finishing;
    stateChanged.notify_all();
}

void installInterruptHandling(bool json, const char* command) {
    jsonMode = json;
    commandText = command ? command : "";
    installSystemHandler();
}

namespace {

std::atomic<bool> timeIsUp{false};

// portLock for the handler thread: taken on a thread of its own, so that the
// wait for it has a bound, and never given back: once the handler thread has
// decided to end the process, no call of the library starts again.
enum class LockTaker { Waiting, Holding, TooLate };
std::mutex takerMutex;
std::condition_variable takerChanged;
LockTaker taker = LockTaker::Waiting;

bool holdPortLockWithin(std::chrono::milliseconds wait) {
    std::thread([] {
        platform::lockPortLock();
        std::unique_lock<std::mutex> lock(takerMutex);
        if (taker == LockTaker::Waiting) taker = LockTaker::Holding;
        takerChanged.notify_all();
        for (;;) takerChanged.wait(lock);  // holds portLock until the process ends
    }).detach();
    std::unique_lock<std::mutex> lock(takerMutex);
    if (takerChanged.wait_for(lock, wait, [] { return taker == LockTaker::Holding; })) return true;
    taker = LockTaker::TooLate;
    return false;
}

// What letting go of a port did, as the report says it.
std::string said(const tessvik::io::LetGo& done) {
    if (*done.what == '\0') return "";
    return std::string(done.settingsPutBack ? ", settings put back" : "") + ", " + done.what + " closed";
}

// The saved settings when `kind` is the port the command held, else none.
const platform::LineSettings* settingsOf(const Held& port, tessvik::PortKind kind) {
    return port.kind == static_cast<int>(kind) && port.hasSettings ? &port.settings : nullptr;
}

// With portLock held and no call of the library running: closes the port the
// command held as the command would have, after discarding what was not yet
// sent and putting back the settings it changed. Says what was done.
std::string closeHeldPort(const Held& port) {
    if (port.kind < 0) return "";
    const auto kind = static_cast<tessvik::PortKind>(port.kind);
    return said(tessvik::io::closeAtOnce(tessvik::portSlot(kind), settingsOf(port, kind)));
}

// A call of the library still runs and holds portLock (a write the printer
// does not take, an open waiting for replies): its handles are neither closed
// nor replaced under it. What a close would do is done in place, and the end
// of the process closes them.
std::string letGoOfOpenPorts(const Held& port) {
    std::string done;
    for (const tessvik::PortKind kind : {tessvik::PortKind::Usb, tessvik::PortKind::Com, tessvik::PortKind::Lpt})
        done += said(tessvik::io::letGoInPlace(tessvik::portSlot(kind), settingsOf(port, kind)));
    return done;
}

// Gives the command kGraceMs to end by itself; then ends what it holds,
// says `what` and ends the process with `code`. Returns when the command
// ended by itself.
void takeOverAfterGrace(int code, const std::string& what) {
    std::unique_lock<std::mutex> lock(stateMutex);
    if (stateChanged.wait_for(lock, std::chrono::milliseconds(kGraceMs), [] { return state != State::Running; }))
        return;  // the command ends by itself
    state = State::TakenOver;
    lock.unlock();

    // The command closes a port it took back only while it holds portLock:
    // with portLock, the held port is either still held or already closed.
    const Held port = takeHeld();
    const bool locked = holdPortLockWithin(std::chrono::milliseconds(kLockWaitMs));
    const std::string done = "stopped" + (locked ? closeHeldPort(port) : letGoOfOpenPorts(port));
    if (jsonMode) {
        using Doc = nlohmann::ordered_json;
        const Doc doc{{"tool", "tessvik-probe"},
                      {"version", TESSVIK_PROBE_VERSION},
                      {"command", commandText},
                      {"ok", false},
                      {"exit_code", code},
                      {"failure",
                       {{"code", code == 1 ? "time-up" : "interrupted"},
                        {"what", what},
                        {"cause", "the command was " + done},
                        {"system_error", nullptr}}}};
        // watch writes JSON Lines: its last line is this document.
        const int indent = commandText == "watch" ? -1 : 2;
        writeUnbuffered(true, doc.dump(indent, ' ', false, Doc::error_handler_t::replace) + "\n");
    } else {
        writeUnbuffered(false, "tessvik-probe: " + oneLine(what + ": " + commandText + " " + done) + "\n");
    }
    // The call that still runs may have put more into the driver's queue since:
    // a close at the process's end must not wait for the printer to take it.
    if (!locked) letGoOfOpenPorts(Held{});
    endProcessNow(code);
}

}  // namespace

// On the handler thread: the first signal counts; a second one while the
// command finishes changes nothing.
void onInterrupt(int code) {
    int expected = 0;
    if (!exitCode.compare_exchange_strong(expected, code)) return;
    takeOverAfterGrace(code, "interrupted by " + std::string(interruptName()));
}

bool timeUp() { return timeIsUp.load(); }

void endAfter(double seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        timeIsUp = true;
        char shown[32];
        std::snprintf(shown, sizeof shown, "%g", seconds);
        takeOverAfterGrace(1, std::string("stopped after ") + shown + " s while the printer did not let go");
    }).detach();
}

}  // namespace probe
