#include "device_io.h"

#include <algorithm>

#include "platform/stream_timeouts.h"
#include "port_slots.h"

namespace tessvik {

namespace {

// Writes `data` from `*done` on; after a short write that took something it
// goes on while `goOn(bytes left)` says so. A write that ended at its timeout
// with nothing accepted ends it: the device takes no more for now.
template <typename GoOn>
bool writeFrom(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done, GoOn goOn) {
    do {
        const std::size_t remaining = size - *done;
        std::size_t written = 0;
        const bool ok = platform::writeDevice(handle, data + *done, remaining, &written);
        *done += std::min(written, remaining);
        if (!ok) return false;
        if (*done < size && (written == 0 || !goOn(size - *done))) return false;
    } while (*done < size);
    return true;
}

bool send(platform::Handle handle, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    return writeCommand(handle, data, size, &done);
}

// A real-time status answer's shape: bits 0 and 7 clear, bits 1 and 4 set.
bool answerShaped(std::uint8_t b) { return (b & 0x93) == 0x12; }

// A read that fails counts as 0 bytes.
std::size_t readInto(platform::Handle handle, std::uint8_t* buffer, std::size_t capacity) {
    std::size_t got = 0;
    if (!platform::readDevice(handle, buffer, capacity, &got)) return 0;
    return std::min(got, capacity);
}

// A serial driver closes a port only once it has sent what is queued (Linux
// waits up to 30 s for it by default), and the close runs under portLock.
// So the queue gets its time before the close: as long as a write of that
// many bytes may take, and while the printer takes bytes; what is still
// queued then is thrown away and the close has nothing to wait for.
// Returns how many bytes were thrown away.
std::size_t letOutputDrain(platform::Handle handle) {
    std::size_t queued = 0;
    if (!platform::outputQueued(handle, &queued) || queued == 0) return 0;
    const platform::Until deadline = platform::writeDeadline(portTimeouts, queued);
    std::int64_t lastProgress = platform::clockMs();
    while (!platform::reached(deadline)) {
        platform::sleepMs(std::min(kDrainCheckMs, platform::msLeft(deadline)));
        std::size_t now = 0;
        if (!platform::outputQueued(handle, &now) || now == 0) return 0;
        if (now < queued) {
            queued = now;
            lastProgress = platform::clockMs();
        } else if (platform::clockMs() - lastProgress >= kDrainStallMs) {
            break;  // the printer takes nothing (paper out, handshake held low)
        }
    }
    // What is thrown away is what is queued now (the last look may be
    // kDrainCheckMs old).
    platform::outputQueued(handle, &queued);
    return platform::discardOutput(handle) ? queued : 0;
}

}  // namespace

bool writeCommand(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done,
                  CommandStart start, CommandTime& time) {
    // A device that frees room in blocks ends single writes with nothing
    // taken long before the printer stops reading: a command once begun goes
    // on while `time` lasts. Every write is started only when its own limit
    // still fits, so a device that takes a byte a write, slowly, ends within
    // `time` as well as one that takes nothing.
    bool pause = false;
    for (;;) {
        const std::size_t remaining = size - *done;
        const std::int64_t pauseMs = pause ? std::int64_t{kCommandRetryMs} : 0;
        if (pauseMs + serialWriteLimitMs(remaining) > time.leftMs) return false;
        const std::int64_t before = platform::clockMs();
        if (pause) platform::sleepMs(kCommandRetryMs);
        const std::int64_t writeStart = platform::clockMs();
        std::size_t written = 0;
        const bool ok = platform::writeDevice(handle, data + *done, remaining, &written);
        *done += std::min(written, remaining);
        time.leftMs -= platform::clockMs() - before;
        if (!ok) return false;
        if (*done == size) return true;
        // Nothing of a command not begun went: the device takes nothing for now.
        if (written == 0 && *done == 0 && start == CommandStart::NotBegun) return false;
        // A device that refuses at once is given time to make room.
        pause = written == 0 && platform::clockMs() == writeStart;
    }
}

bool writeCommand(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done) {
    CommandTime time;
    return writeCommand(handle, data, size, done, CommandStart::NotBegun, time);
}

bool writeJobAttempt(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done) {
    // One limit for the whole attempt, as if the rest were written in one
    // call. A device ends a write short at that write's own limit (the
    // printer stopped taking data): going on with a fresh limit for the rest
    // would stretch the attempt to twice its bound and more. A device that
    // ends a write short early (a driver that takes a piece at a time) goes
    // on while the rest's own limit still fits in the attempt's.
    const std::optional<std::int64_t> limit = platform::writeLimitMs(portTimeouts, size - *done);
    const std::int64_t start = platform::clockMs();
    return writeFrom(handle, data, size, done, [&](std::size_t rest) {
        return !limit || platform::clockMs() + *platform::writeLimitMs(portTimeouts, rest) <= start + *limit;
    });
}

StatusExchange exchangeDeviceStatus(platform::Handle handle, std::uint8_t* reply, std::size_t capacity,
                                    std::size_t* owedRest, CommandTime& time) {
    StatusExchange result;
    // The printer holding a request's start takes whatever comes next for
    // its parameters: the rest goes, and is this exchange's request.
    const std::size_t size = *owedRest > 0 ? std::min(*owedRest, statusQuery.size()) : statusQuery.size();
    const CommandStart start = size < statusQuery.size() ? CommandStart::Begun : CommandStart::NotBegun;
    std::size_t done = 0;
    result.sent = writeCommand(handle, statusQuery.data() + statusQuery.size() - size, size, &done, start, time);
    const bool begun = done > 0 || start == CommandStart::Begun;
    *owedRest = result.sent || !begun ? 0 : size - std::min(done, size);
    if (!result.sent) return result;
    platform::sleepMs(kAnswerWaitMs);
    capacity = std::min(capacity, kStatusReplySize);
    std::size_t got = 0;
    result.readOk = platform::readDevice(handle, reply, capacity, &got);
    result.count = result.readOk ? std::min(got, capacity) : 0;
    return result;
}

IdentityAnswer askDeviceIdentity(platform::Handle handle, const IdentityRequest& request, IdentityReply& reply,
                                 UnsentRequest unsent, std::size_t* answersOwed) {
    IdentityAnswer answer;
    answer.sent = send(handle, request.data(), request.size());
    if (!answer.sent && unsent == UnsentRequest::NotRead) return answer;
    platform::sleepMs(kAnswerWaitMs);
    answer.got = readInto(handle, reply.data(), reply.size());
    // Each read takes at least one owed answer away: at most that many more.
    while (*answersOwed > 0 && answer.got > 0 && answerShaped(reply[0])) {
        std::size_t late = 0;
        while (late < answer.got && late < *answersOwed && answerShaped(reply[late])) ++late;
        const auto at = [&](std::size_t i) { return reply.begin() + static_cast<std::ptrdiff_t>(i); };
        std::copy(at(late), at(answer.got), reply.begin());
        std::fill(at(answer.got - late), reply.end(), std::uint8_t{0});
        answer.got -= late;
        *answersOwed -= late;
        if (answer.got > 0) break;
        platform::sleepMs(kAnswerWaitMs);
        answer.got = readInto(handle, reply.data(), reply.size());
    }
    return answer;
}

bool closeDeviceDrained(platform::Handle handle, std::size_t* discarded) {
    *discarded = letOutputDrain(handle);
    return platform::closeDevice(handle);
}

}  // namespace tessvik
