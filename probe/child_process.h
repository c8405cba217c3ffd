// Another run of this program, its standard output read back: the scan tries
// ports side by side, and the library has one serial slot a process, so each
// port is tried by a process of its own.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace probe {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // a child still running is stopped and waited for
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts this program's own executable with `args` (not the program name),
    // standard input and error on the null device, standard output into a
    // pipe; no other handle of this process goes with it. The arguments reach
    // the child as they are, whatever they hold (no shell, quoted for the
    // Windows command line). False, with `*why` for people, when it cannot.
    bool start(const std::vector<std::string>& args, std::string* why);

    // Reads the child's standard output to its end and waits for it to end.
    // Returns its exit code (-1 when it did not end by itself, e.g. killed).
    // Call once, from one thread; stop() may be called meanwhile from another.
    int finish(std::string* output);

    // Asks a child still running to end as after the signal that ended this
    // one (POSIX: the same signal; Windows: the console's Ctrl-C reaches it
    // anyway, so nothing is sent). Never signals a process it did not start.
    void stop(int signalNumber);

private:
    struct System;
    System* system_ = nullptr;
    std::mutex mutex_;
    bool running_ = false;  // started and not yet seen to end
};

// How the Windows command line carries `arg` so that the C runtime's and
// CommandLineToArgvW's parsing gives it back unchanged: quoted where it holds
// a space, a tab or a quote or is empty, backslashes before a quote doubled.
std::string quotedForCommandLine(const std::string& arg);

}  // namespace probe
