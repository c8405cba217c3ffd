// The seeded printer (--seed N): its misbehaviour drawn from a seed, per connection and
// per request. Each draw is a function of the seed, the connection's number and the
// request's number on it alone, so the same seed and the same byte stream give the same
// decisions however the stream was cut into reads, and a failing round can be run again.
// No I/O: the printer asks, acts, and logs what it was told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "printer_model.h"

namespace vp {

// What one connection (a TCP client, or a plug of the pty) gets.
struct ConnectionFaults {
    // How the printer ends the connection on its own, once it has read endAtByte bytes
    // on it: an orderly close (the answers due sent first), a reset, or an idle close
    // (from then on, closed once no byte went either way for idleCloseMs).
    enum class End { None, Drop, Reset, IdleClose };
    End end = End::None;
    std::size_t endAtByte = 0;
    int idleCloseMs = 0;
    // Reading pauses for pauseMs once pauseAtByte bytes were read (0: no pause).
    std::size_t pauseAtByte = 0;
    int pauseMs = 0;

    std::string describeEnd() const;    // "drop after byte 1534", "no end", ...
    std::string describePause() const;  // "reading pauses after byte 612 for 900 ms", ...
};

// What one answered request gets.
struct AnswerFaults {
    int delayMs = 0;  // after its request arrived (answers keep their order)
    // Another shape: a status byte with bit 7 set and bit 4 clear; an identity reply
    // without its 5F ... 00 frame.
    enum class Shape { AsAsked, OtherShape, Missing, Doubled };
    Shape shape = Shape::AsAsked;
    // Split: each byte in a write of its own; merged: in one write with the answer
    // before it, at that one's time (no delay of its own); at once when none waits.
    enum class Delivery { Whole, Split, Merged };
    Delivery delivery = Delivery::Whole;
    bool statusGroupBefore = false;  // an automatic status group, 10 00 00 00, just before it

    std::string describe() const;  // "as asked", "1200 ms late, doubled, split", ...
};

class SeededFaults {
public:
    explicit SeededFaults(std::uint64_t seed) : seed_(seed) {}
    std::uint64_t seed() const { return seed_; }

    // Connections and requests count from 1. A pty is never ended by the printer.
    ConnectionFaults connection(std::uint64_t connection, bool network) const;
    AnswerFaults answer(std::uint64_t connection, std::uint64_t request) const;

private:
    std::uint64_t seed_;
};

// The answer's bytes as the faults shape them (empty: no answer).
Bytes reshape(const Event& event, const AnswerFaults& faults);

}  // namespace vp
