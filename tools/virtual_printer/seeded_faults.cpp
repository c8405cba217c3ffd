/*
 * Turns a seed into repeatable faults for connections and answers, puts them into words, and
 * applies an answer's change of shape to its bytes. Each decision builds its own Draws from the
 * seed and its position, so no state passes from one to the next. Within a decision the draws come
 * from one running stream, so adding, removing or reordering one changes what existing seeds
 * produce.
 */
#include "seeded_faults.h"

namespace vp {

namespace {

// SplitMix64: steps the caller's state by a fixed odd constant and returns a scrambled copy of it,
// so consecutive states give unrelated-looking values.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The draws of one decision: a stream of its own, from the seed and where it is made.
class Draws {
public:
    Draws(std::uint64_t seed, std::uint64_t connection, std::uint64_t request) : state_(seed) {
        for (std::uint64_t part : {connection, request}) {
            // The right side runs first and advances state_, then its result is mixed in. Stirring
            // after each part makes connection 1, request 2 start elsewhere than connection 2,
            // request 1.
            state_ ^= splitmix(state_) + part;
            splitmix(state_);
        }
    }
    // Uniform in [low, high].
    std::uint64_t between(std::uint64_t low, std::uint64_t high) {
        // Needs low <= high and less than the full 64-bit range, whose size would wrap to 0. For
        // 200 to 2000 the remainder is 0 to 1800.
        return low + splitmix(state_) % (high - low + 1);
    }
    // True in `percent` of draws.
    bool chance(int percent) { return between(0, 99) < static_cast<std::uint64_t>(percent); }

private:
    std::uint64_t state_;
};

constexpr std::size_t kLastByte = 4096;  // ends and pauses fall within a connection's first 4 KiB

}  // namespace

ConnectionFaults SeededFaults::connection(std::uint64_t connection, bool network) const {
    // Requests count from 1, so 0 gives the connection a stream apart from those of its answers.
    Draws draw(seed_, connection, 0);
    ConnectionFaults faults;
    const std::uint64_t end = draw.between(0, 99);
    // Drawn even when unused, so the pause below is the same for a pty and a network client with
    // the same seed and number.
    const std::size_t endAt = draw.between(1, kLastByte);
    const int idleMs = static_cast<int>(draw.between(200, 2000));
    // Of 100 values, 0-54 give no end, 55-69 a drop, 70-84 a reset and 85-99 an idle close; 72 is
    // a reset.
    if (network && end >= 55) {
        faults.end = end < 70 ? ConnectionFaults::End::Drop
                     : end < 85 ? ConnectionFaults::End::Reset
                                : ConnectionFaults::End::IdleClose;
        faults.endAtByte = endAt;
        if (faults.end == ConnectionFaults::End::IdleClose) faults.idleCloseMs = idleMs;
    }
    if (draw.chance(30)) {
        faults.pauseAtByte = draw.between(1, kLastByte);
        faults.pauseMs = static_cast<int>(draw.between(100, 2000));
    }
    return faults;
}

AnswerFaults SeededFaults::answer(std::uint64_t connection, std::uint64_t request) const {
    Draws draw(seed_, connection, request);
    AnswerFaults faults;
    const std::uint64_t late = draw.between(0, 99);
    // The limits are cumulative: 55% are not late, 25% wait up to 200 ms, 12% up to 1000 and 8% up
    // to 3000. A value of 85 gives 201 to 1000 ms.
    faults.delayMs = late < 55   ? 0
                     : late < 80 ? static_cast<int>(draw.between(1, 200))
                     : late < 92 ? static_cast<int>(draw.between(201, 1000))
                                 : static_cast<int>(draw.between(1001, 3000));
    const std::uint64_t shape = draw.between(0, 99);
    faults.shape = shape < 88   ? AnswerFaults::Shape::AsAsked
                   : shape < 92 ? AnswerFaults::Shape::OtherShape
                   : shape < 96 ? AnswerFaults::Shape::Missing
                                : AnswerFaults::Shape::Doubled;
    const std::uint64_t delivery = draw.between(0, 99);
    faults.delivery = delivery < 80   ? AnswerFaults::Delivery::Whole
                      : delivery < 90 ? AnswerFaults::Delivery::Split
                                      : AnswerFaults::Delivery::Merged;
    faults.statusGroupBefore = draw.chance(5);
    // A merged answer leaves with the one before it, at that one's time.
    if (faults.delivery == AnswerFaults::Delivery::Merged) faults.delayMs = 0;
    return faults;
}

std::string ConnectionFaults::describeEnd() const {
    switch (end) {
    case End::None: return "no end";
    case End::Drop: return "drop after byte " + std::to_string(endAtByte);
    case End::Reset: return "reset after byte " + std::to_string(endAtByte);
    case End::IdleClose:
        return "idle close after byte " + std::to_string(endAtByte) + ", once idle " + std::to_string(idleCloseMs) +
               " ms";
    }
    return {};
}

std::string ConnectionFaults::describePause() const {
    if (pauseAtByte == 0) return "reading does not pause";
    return "reading pauses after byte " + std::to_string(pauseAtByte) + " for " + std::to_string(pauseMs) + " ms";
}

std::string AnswerFaults::describe() const {
    std::string out;
    const auto add = [&out](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
    if (delayMs > 0) add(std::to_string(delayMs) + " ms late");
    if (shape == Shape::OtherShape) add("another shape");
    if (shape == Shape::Missing) add("missing");
    if (shape == Shape::Doubled) add("doubled");
    if (delivery == Delivery::Split) add("split");
    if (delivery == Delivery::Merged) add("merged with the answer before");
    if (statusGroupBefore) add("a status group before it");
    return out.empty() ? "as asked" : out;
}

Bytes reshape(const Event& event, const AnswerFaults& faults) {
    Bytes out = event.reply;
    switch (faults.shape) {
    case AnswerFaults::Shape::AsAsked: break;
    case AnswerFaults::Shape::Missing: out.clear(); break;
    // Copied from event.reply because out may not be given a range of itself to insert.
    case AnswerFaults::Shape::Doubled: out.insert(out.end(), event.reply.begin(), event.reply.end()); break;
    case AnswerFaults::Shape::OtherShape:
        if (event.kind == EventKind::StatusRequest) {
            // 0x12 becomes 0x92, then 0x82.
            for (auto& b : out) b = static_cast<std::uint8_t>((b | 0x80) & ~0x10);
        } else {
            // Each end is tested on its own, so an unframed reply stays as it is; a lone 5F leaves
            // nothing, hence the second empty check.
            if (!out.empty() && out.front() == 0x5F) out.erase(out.begin());
            if (!out.empty() && out.back() == 0x00) out.pop_back();
        }
        break;
    }
    return out;
}

}  // namespace vp
