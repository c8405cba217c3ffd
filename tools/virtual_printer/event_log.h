// The printer's event log: one line per event, on stdout or the --log file. A line the
// log cannot take at once (a full pipe nobody reads) is dropped rather than stall the
// printer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vp {

// The log goes to this fd from now on (stdout until set).
void setLogFd(int fd);
// Writes all of data to fd, retrying after EINTR; gives up on an error.
void writeAll(int fd, const char* data, std::size_t size);
// One line, "virtual_printer: " and the formatted text.
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A line tests wait for (the ready line): always on stdout, and in the log too.
void announce(const std::string& text);

// The printer's clock: microseconds of the steady clock.
inline std::int64_t nowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace vp
