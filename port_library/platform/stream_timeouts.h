// The Win32 rules for serial timeouts, for backends whose device has no such
// timeouts of its own (a Linux tty, a network connection): how long one read
// or write may take, from the record applyTimeouts gave the handle, and the
// deadlines a read or write loop keeps on clockMs() while it waits.
//
// A loop over single system calls uses it like this:
//
//     const Until deadline = writeDeadline(timeouts, size);
//     while (more to send) {
//         if (reached(deadline)) break;                   // success with the count so far
//         wait for the device, at most msLeft(deadline);
//         send what it takes;
//     }
//
//     ReadDeadline read(timeouts, capacity);
//     while (more wanted) {
//         receive what has come; if some came, read.arrived();
//         if (reached(read.until())) break;               // success with the count so far
//         wait for the device, at most msLeft(read.until());
//     }
//
// Every moment is 64-bit milliseconds on the seam's monotonic clock, so a
// deadline never wraps and a wall-clock step does not move it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform.h"

namespace tessvik::platform {

struct ReadLimit {
    std::optional<std::int64_t> totalMs;  // the whole read; none: no limit
    std::uint32_t intervalMs = 0;         // between two bytes once one came; 0: no limit
};

// A read of up to `capacity` bytes: multiplier x capacity + constant in all,
// and the interval limit after the first byte. A handle without timeouts, or
// with both total fields 0, waits as long as it takes.
inline ReadLimit readLimit(const std::optional<Timeouts>& timeouts, std::size_t capacity) {
    ReadLimit limit;
    if (!timeouts) return limit;
    if (timeouts->readTotalMultiplier || timeouts->readTotalConstant)
        limit.totalMs = static_cast<std::int64_t>(timeouts->readTotalMultiplier) * static_cast<std::int64_t>(capacity) +
                        timeouts->readTotalConstant;
    limit.intervalMs = timeouts->readInterval;
    return limit;
}

// A write of `size` bytes: multiplier x size + constant; none when both are 0
// or the handle has no timeouts. A write that reaches it succeeds with the
// count taken so far.
inline std::optional<std::int64_t> writeLimitMs(const std::optional<Timeouts>& timeouts, std::size_t size) {
    if (!timeouts || !(timeouts->writeTotalMultiplier || timeouts->writeTotalConstant)) return std::nullopt;
    return static_cast<std::int64_t>(timeouts->writeTotalMultiplier) * static_cast<std::int64_t>(size) +
           timeouts->writeTotalConstant;
}

// A moment on clockMs(); none: no limit.
using Until = std::optional<std::int64_t>;

// `ms` from now; none stays none.
inline Until untilAfter(std::optional<std::int64_t> ms) {
    if (!ms) return std::nullopt;
    return clockMs() + *ms;
}

// The earlier of two moments (none is later than any).
inline Until earlier(Until a, Until b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Whether `until` has come; never for none.
inline bool reached(Until until) { return until && clockMs() >= *until; }

// Longest single wait msLeft gives: a wait with no limit is made of waits of
// this length, so a caller looks at its state again at least that often.
inline constexpr std::uint32_t kLongestWaitMs = 0x7fffffff;

// Milliseconds from now until `until`, for one wait of the system's: 0 once
// it has come, kLongestWaitMs for none; never more than kLongestWaitMs.
inline std::uint32_t msLeft(Until until) {
    if (!until) return kLongestWaitMs;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*until - clockMs(), 0, kLongestWaitMs));
}

// When a write of `size` bytes started now ends at the latest.
inline Until writeDeadline(const std::optional<Timeouts>& timeouts, std::size_t size) {
    return untilAfter(writeLimitMs(timeouts, size));
}

// When a read of up to `capacity` bytes started now ends: at its total limit,
// or once bytes have come, when the interval limit passes with no more.
class ReadDeadline {
public:
    ReadDeadline(const std::optional<Timeouts>& timeouts, std::size_t capacity)
        : limit_(readLimit(timeouts, capacity)), total_(untilAfter(limit_.totalMs)) {}

    // Bytes came: the interval limit counts from now.
    void arrived() {
        if (limit_.intervalMs) gap_ = clockMs() + limit_.intervalMs;
    }

    // When the read ends if nothing more comes.
    Until until() const { return earlier(total_, gap_); }

private:
    ReadLimit limit_;
    Until total_;
    Until gap_;
};

}  // namespace tessvik::platform
