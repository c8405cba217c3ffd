// SIGINT, SIGTERM and the other signals that end a process by default
// (SIGHUP when the terminal goes, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM) on
// POSIX: blocked in every thread and taken by sigwait on a thread of their own, so a command blocked in a read or write is not
// disturbed (no EINTR half-way through the library's calls) and the handler
// is ordinary code, not a signal handler.
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "interrupt.h"
#include "interrupt_system.h"

namespace probe {

void installSystemHandler() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A reader that went away (watch ... | head) makes a write to standard
    // output fail with EPIPE, which the command reports, instead of killing
    // the process with the port still claimed.
    ::signal(SIGPIPE, SIG_IGN);
    std::thread([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            onInterrupt(128 + signal);
        }
    }).detach();
}

void writeUnbuffered(bool toStdout, const std::string& text) {
    const int fd = toStdout ? STDOUT_FILENO : STDERR_FILENO;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void endProcessNow(int code) { ::_exit(code); }

void discardPending(tessvik::platform::Handle handle) {
    // A tty's close waits until its output has drained (up to 30 s on a real
    // serial port whose printer holds it off); not for a socket or a file.
    if (handle >= 0 && ::isatty(static_cast<int>(handle))) ::tcflush(static_cast<int>(handle), TCIOFLUSH);
}

}  // namespace probe
