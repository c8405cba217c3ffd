// The simulated printer's byte-stream side: what it understands in the bytes a host
// sends, and what it answers. No I/O here: printer.cpp moves the bytes, this decides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vp {

using Bytes = std::vector<std::uint8_t>;

// How the printer answers. Everything a test can change at run time lives here.
struct PrinterConfig {
    // Real-time status byte for DLE EOT n, index n-1. std::nullopt: no answer for that n.
    std::array<std::optional<std::uint8_t>, 4> status{0x12, 0x12, 0x12, 0x12};
    // Exact reply to GS I D (serial number) and GS I A (firmware); empty: no answer.
    Bytes serialReply;
    Bytes firmwareReply;
    // Answer nothing at all (requests are still recognised and recorded).
    bool silent = false;
    // Wait this long before sending each answer (used by the printer's reply queue).
    int replyDelayMs = 0;

    // The misbehaving printers of the network tests; printer.cpp acts on them.
    // Each status answer leaves this long after its request arrived (the four
    // answers to one 12-byte request together); everything else is read as usual.
    int statusDelayMs = 0;
    // > 0: every answer goes out in a write of its own (a TCP segment of its own),
    // at least this long after the one before.
    int answerGapMs = 0;
    // > 0: each identity reply's last two bytes (its last text byte and its
    // NUL) leave this long after the rest, as from firmware that pauses.
    int replyStallMs = 0;
    // > 0: `unsolicited` is sent on its own every unsolicitedMs, whoever asked.
    int unsolicitedMs = 0;
    Bytes unsolicited{0x12};
    // > 0: an automatic status group (4 bytes, 10 00 00 00) every asbMs.
    int asbMs = 0;
    // Whether the printer reads what the host sends. Stopped, it reads nothing
    // more and its receive window shuts once the buffer is full.
    enum class Reading { Always, Never, AfterOpen };
    Reading reading = Reading::Always;
    // > 0: of every pauseEveryMs, the last pauseMs the printer reads nothing.
    int pauseEveryMs = 0;
    int pauseMs = 0;
    // > 0, with readBytes: the printer reads at most readBytes at a time, at least
    // readEveryMs apart, as a slow printer empties its line: what the host sends
    // waits in the line, which fills and frees room a block at a time.
    int readEveryMs = 0;
    int readBytes = 0;
    // > 0 (network only): each connection is closed this long after it was taken.
    int dropEveryMs = 0;
    // > 0 (network only): a connection no byte went over, either way, for this long
    // is closed; with closeIdleReset it is reset (RST) instead.
    int closeIdleMs = 0;
    bool closeIdleReset = false;
    // > 0 (network only): the connection is closed this long after each job (print
    // data, ended by the first status request read after it, or by its last byte
    // when nothing more is read).
    int closeAfterJobMs = 0;
    // Set: the seeded printer, its misbehaviour drawn from this seed (seeded_faults.h).
    std::optional<std::uint64_t> seed;

    // A printer that is well: 0x12 for every n, framed identity replies.
    static PrinterConfig defaults();

    bool operator==(const PrinterConfig& other) const;
    bool operator!=(const PrinterConfig& other) const { return !(*this == other); }
};

enum class EventKind {
    StatusRequest,    // DLE EOT n, n = 1..4
    SerialRequest,    // GS I D
    FirmwareRequest,  // GS I A
    OtherIdRequest,   // GS I n with any other n: recognised, never answered
    PrintData,        // a run of bytes that is not a command
};

struct Event {
    EventKind kind;
    std::uint8_t n = 0;   // the command's n (unused for print data)
    Bytes reply;          // what the printer answers; empty: no answer
    std::size_t dataBytes = 0;  // for PrintData: how many bytes in the run
    bool operator==(const Event& other) const {
        return kind == other.kind && n == other.n && reply == other.reply &&
               dataBytes == other.dataBytes;
    }
};

// One log line for an event, e.g. "status request n=1 -> 0x12".
std::string describe(const Event& event, bool silent);

// The command parser and answerer. Bytes may arrive in any chunks: a command split
// across chunks is recognised once its last byte arrives; a partial command at the end
// of a chunk is held back (neither answered nor counted as print data) until the next
// byte decides what it is.
class PrinterModel {
public:
    explicit PrinterModel(PrinterConfig config = PrinterConfig::defaults(),
                          bool keepRecord = true);

    // Takes the next chunk from the host; returns what it contained, in order.
    std::vector<Event> feed(const std::uint8_t* data, std::size_t size);
    std::vector<Event> feed(const Bytes& data) { return feed(data.data(), data.size()); }

    // Forget a held-back partial command (the line was unplugged).
    void reset() { pending_.clear(); }

    const PrinterConfig& config() const { return config_; }
    void setConfig(const PrinterConfig& config) { config_ = config; }

    // Every byte fed so far, and the bytes among them that were print data, in order.
    // Only kept when keepRecord was true.
    const Bytes& received() const { return received_; }
    const Bytes& printData() const { return printData_; }

private:
    void emitData(std::vector<Event>& events, std::uint8_t byte);
    Event answer(EventKind kind, std::uint8_t n) const;

    PrinterConfig config_;
    bool keepRecord_;
    Bytes pending_;  // an unfinished command prefix: empty, {DLE}, {DLE EOT}, {GS} or {GS I}
    Bytes received_;
    Bytes printData_;
};

}  // namespace vp
