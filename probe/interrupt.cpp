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
#include "network_stream.h"
#include "one_line.h"
#include "port_io.h"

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

// The held port: -1 none, else the PortKind. Whoever exchanges it to -1
// first closes the port.
std::atomic<int> heldKind{-1};
platform::LineSettings heldSettings;
std::atomic<bool> heldHasSettings{false};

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
    if (saved) heldSettings = *saved;
    heldHasSettings = saved != nullptr;
    heldKind = static_cast<int>(kind);
}

bool takePortBack(platform::LineSettings* saved, bool* hadSaved) {
    if (heldKind.exchange(-1) < 0) return false;
    *hadSaved = heldHasSettings.load();
    if (*hadSaved) *saved = heldSettings;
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

// Gives the command kGraceMs to end by itself; then closes the held port,
// says `what` and ends the process with `code`. Returns when the command
// ended by itself.
void takeOverAfterGrace(int code, const std::string& what) {
    std::unique_lock<std::mutex> lock(stateMutex);
    if (stateChanged.wait_for(lock, std::chrono::milliseconds(kGraceMs), [] { return state != State::Running; }))
        return;  // the command ends by itself
    state = State::TakenOver;
    lock.unlock();

    std::string done = "stopped";
    const int kind = heldKind.exchange(-1);
    if (kind >= 0) {
        const platform::Handle handle = tessvik::portSlot(static_cast<tessvik::PortKind>(kind)).handle;
        if (handle != platform::kNotOpen && tessvik::isConnection(handle)) {
            // No drain (a close may wait up to a second for it): the job cut
            // short is thrown away and the printer's side reset.
            platform::closeSocket(handle, true);
            done += ", connection closed";
        } else if (handle != platform::kNotOpen) {
            discardPending(handle);
            if (heldHasSettings && tessvik::io::setLineSettings(handle, heldSettings)) done += ", settings put back";
            tessvik::io::closeDevice(handle);
            done += ", port closed";
        }
    }
    if (jsonMode) {
        using Doc = nlohmann::ordered_json;
        const Doc doc{{"tool", "tessvik-probe"},
                      {"version", TESSVIK_PROBE_VERSION},
                      {"command", commandText},
                      {"ok", false},
                      {"exit_code", code},
                      {"failure", {{"what", what}, {"cause", "the command was " + done}, {"system_error", nullptr}}}};
        writeUnbuffered(true, doc.dump(2, ' ', false, Doc::error_handler_t::replace) + "\n");
    } else {
        writeUnbuffered(false, "tessvik-probe: " + oneLine(what + ": " + commandText + " " + done) + "\n");
    }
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
