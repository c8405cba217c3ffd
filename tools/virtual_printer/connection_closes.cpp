/*
 * Works out closing times as a start time plus a configured period. Callers pass the clock in
 * microseconds, while the settings are in milliseconds. connected() wipes all state, so
 * armIdleClose() has to follow it for each connection. due() and nextUs() repeat the same sums and
 * conditions, so a change to one belongs in the other.
 */
#include "connection_closes.h"

#include <algorithm>

namespace vp {

namespace {
// Being 64-bit, it widens the products below; 3600000 ms is already 3.6 billion µs, too much for a
// 32-bit int.
constexpr std::int64_t kUsPerMs = 1000;
}  // namespace

void ConnectionCloses::connected(std::int64_t nowUs) {
    *this = ConnectionCloses{};
    acceptedUs_ = lastTrafficUs_ = nowUs;
}

void ConnectionCloses::sent(std::int64_t nowUs) { lastTrafficUs_ = nowUs; }

void ConnectionCloses::read(const std::vector<Event>& events, std::int64_t nowUs, const PrinterConfig& config) {
    lastTrafficUs_ = nowUs;
    if (config.closeAfterJobMs <= 0 || jobEnded_) return;
    for (const Event& e : events) {
        if (e.kind == EventKind::PrintData) inJob_ = true;
        // A request that comes before any print data ends nothing, as inJob_ is still false.
        if (e.kind == EventKind::StatusRequest && inJob_) {
            jobEnded_ = true;
            break;
        }
    }
    // Quiet counts from the last byte read, so a job not yet ended by a request goes on.
    if (inJob_) jobEndUs_ = nowUs;
}

ConnectionCloses::Due ConnectionCloses::due(std::int64_t nowUs, const PrinterConfig& config) const {
    if (config.dropEveryMs > 0 && nowUs >= acceptedUs_ + config.dropEveryMs * kUsPerMs) return Due::DropEvery;
    // With a period of 500 ms and a last job byte at 2000000 µs, this falls due at 2500000.
    if (config.closeAfterJobMs > 0 && inJob_ && nowUs >= jobEndUs_ + config.closeAfterJobMs * kUsPerMs)
        return Due::AfterJob;
    if (config.closeIdleMs > 0 && nowUs >= lastTrafficUs_ + config.closeIdleMs * kUsPerMs) return Due::Idle;
    if (seededIdleMs_ > 0 && nowUs >= lastTrafficUs_ + seededIdleMs_ * kUsPerMs) return Due::SeededIdle;
    return Due::Nothing;
}

std::int64_t ConnectionCloses::nextUs(const PrinterConfig& config) const {
    std::int64_t next = INT64_MAX;
    if (config.dropEveryMs > 0) next = std::min(next, acceptedUs_ + config.dropEveryMs * kUsPerMs);
    if (config.closeAfterJobMs > 0 && inJob_) next = std::min(next, jobEndUs_ + config.closeAfterJobMs * kUsPerMs);
    if (config.closeIdleMs > 0) next = std::min(next, lastTrafficUs_ + config.closeIdleMs * kUsPerMs);
    if (seededIdleMs_ > 0) next = std::min(next, lastTrafficUs_ + seededIdleMs_ * kUsPerMs);
    return next;
}

}  // namespace vp
