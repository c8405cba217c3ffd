// The Win32 rules for serial timeouts, for backends whose device has no such
// timeouts of its own (a Linux tty, a network connection): how long one read
// or write may take, from the record applyTimeouts gave the handle.
#pragma once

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

}  // namespace tessvik::platform
