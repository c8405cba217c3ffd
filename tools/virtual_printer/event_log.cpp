/*
 * Sends the printer's lines to two places, stdout and the log descriptor held in gLogFd, with
 * writeAll doing the output for both paths. logLine formats into a fixed buffer and asks poll
 * first, so it can lose a line but does not wait for a reader. announce skips that question and
 * may block, because its line has to arrive. setLogFd belongs at start-up, before lines are
 * logged: main calls it ahead of building the printer and starting the previews.
 */
#include "event_log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace vp {

namespace {
// Shared by every caller and read without a lock. The preview thread logs through logLine as well,
// so the value has to be settled before that thread starts, as it is in main.
int gLogFd = STDOUT_FILENO;
}  // namespace

// Only the number is stored. The descriptor held before is not closed, and the new one must stay
// open for as long as lines are logged.
void setLogFd(int fd) { gLogFd = fd; }

// Returns nothing, so a caller cannot tell a full write from one that stopped halfway. An empty
// buffer makes no system call at all.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // Nothing was written when a signal interrupts the call, so data and size still
            // describe the same bytes and the loop can simply try again.
            if (errno == EINTR) continue;
            // Covers EPIPE too: main ignores SIGPIPE, so a pipe whose reader is gone shows up here
            // as an error instead of ending the process.
            return;
        }
        // A write may take only part of the data. If 60 of 100 bytes went out, data moves on by 60
        // and size drops to 40 for the next round.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Dropped if the log cannot take it without blocking.
void logLine(const char* fmt, ...) {
    char buf[1024];
    // The prefix is 17 characters, so len is 17 and the message starts at buf[17], over the
    // prefix's terminating NUL.
    int len = std::snprintf(buf, sizeof buf, "virtual_printer: ");
    va_list ap;
    va_start(ap, fmt);
    // The size passed is one less than the room left, which keeps a byte free for the newline.
    // With the 17-byte prefix that is 1024 - 17 - 1 = 1006, or at most 1005 characters and a NUL.
    int more = std::vsnprintf(buf + len, sizeof buf - len - 1, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had, not what it stored, so the value
    // is capped at 1024 - 17 - 2 = 1005. A 3000-character message gives len = 1022, the newline
    // lands in buf[1022], and 1023 bytes are written. A formatting error counts as no text and
    // leaves the prefix alone on its line.
    len += more < 0 ? 0 : std::min<int>(more, static_cast<int>(sizeof buf) - len - 2);
    // Replaces the NUL, so from here on buf is not a C string and has to be written by length.
    buf[len++] = '\n';
    pollfd p{gLogFd, POLLOUT, 0};
    // The zero timeout makes poll answer at once. It also returns 1 when only an error such as
    // POLLNVAL is reported, hence the separate test for POLLOUT. A line is at most 1023 bytes,
    // less than the 4096 of PIPE_BUF on Linux, so a pipe that reports room takes it whole.
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) writeAll(gLogFd, buf, len);
}

// Does not poll first: a full pipe holds the caller here until someone reads, where logLine would
// give the line up.
void announce(const std::string& text) {
    // Joined into one string so that prefix, text and newline normally leave in a single write,
    // and a reader waiting for the line does not see it in pieces. Unlike logLine there is no
    // length limit.
    const std::string line = "virtual_printer: " + text + "\n";
    writeAll(STDOUT_FILENO, line.data(), line.size());
    // Without this test the line would appear twice on stdout while no log file is set. It
    // compares descriptor numbers, not the files behind them.
    if (gLogFd != STDOUT_FILENO) writeAll(gLogFd, line.data(), line.size());
}

}  // namespace vp
