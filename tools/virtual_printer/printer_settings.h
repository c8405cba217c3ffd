// Reading the printer's settings from text: the command-line options and the lines of
// the control file share one vocabulary (the option name without "--" is the key).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "printer_model.h"

namespace vp {

// Hex bytes, e.g. "5F4142430000"; spaces and colons between bytes are allowed, and an
// empty string is zero bytes. Returns nullopt on an odd digit count or a non-hex digit.
std::optional<Bytes> parseHexBytes(std::string_view text);

// One status entry: "12", "0x16", "-" (no answer). nullopt on error; the inner
// optional is empty for "-".
std::optional<std::optional<std::uint8_t>> parseStatusEntry(std::string_view text);

// The status bytes a named scenario sets (all four; unnamed n are 0x12), or nullopt for
// an unknown name.
std::optional<std::array<std::optional<std::uint8_t>, 4>> scenarioStatus(std::string_view name);

// Names of the scenarios, for --help and error messages: "well, drawer-open, ...".
std::string scenarioNames();

// 0x5F, the text's bytes, 0x00.
Bytes framedText(std::string_view text);

// The most a slow printer's read-bytes may be: the printer's read buffer.
inline constexpr int kMostReadBytes = 4096;

// Applies one setting: key is one of status, scenario, serial-reply, firmware-reply,
// serial-text, firmware-text, silent, reply-delay-ms, status-delay-ms, answer-gap-ms,
// unsolicited, unsolicited-ms, asb-ms, reading, pause-every-ms, pause-ms,
// read-every-ms, read-bytes, drop-every-ms, close-idle-ms, close-idle-reset,
// close-after-job-ms, seed. Returns an error message, or an empty string when the
// setting was applied. On error the config is unchanged.
std::string applySetting(PrinterConfig& config, std::string_view key, std::string_view value);

// What is wrong with settings that are each valid but do not go together (a pause
// without its period, a slow reader's period without its block); empty when nothing is.
std::string checkConfig(const PrinterConfig& config);

// What a control file asks for.
struct ControlState {
    PrinterConfig config;
    bool plugged = true;
};

// Reads a control file's text. Every application starts again from `base` (the
// command-line settings) with plugged=1, then applies the lines in order, so the file
// always states the whole deviation from the command line. Blank lines and lines
// starting with '#' are skipped; a trailing '\r' is dropped. Returns an error message
// naming the line (and leaves `out` unchanged) or an empty string.
std::string parseControl(std::string_view text, const PrinterConfig& base, ControlState& out);

// Answers waiting for their time. The printer works through requests one at a time:
// an answer is due `delayMs` after its request arrived or after the previous answer
// went out (plus `gapMs`), whichever is later, so with a delay of N ms the four answers
// to a 12-byte status request leave at N, 2N, 3N and 4N ms. Answers leave in order.
class ReplyQueue {
public:
    // Times are in microseconds (a millisecond clock could send an answer up to 1 ms
    // early); the delay and the gap are in milliseconds. `nowUs` is when the request
    // counts as arrived (a late printer passes a later time).
    void push(std::int64_t nowUs, Bytes bytes, int delayMs, int gapMs = 0);
    // The earliest due time, or nullopt when nothing waits.
    std::optional<std::int64_t> nextDue() const;
    // Adds bytes to the last answer waiting, to leave with it; false when none waits.
    bool mergeIntoLast(const Bytes& bytes);
    // Removes and returns (concatenated, in order) every answer due at nowUs.
    Bytes takeDue(std::int64_t nowUs);
    // Removes and returns the first answer if it is due at nowUs (else nothing).
    Bytes takeOne(std::int64_t nowUs);
    void clear();
    bool empty() const { return queue_.empty(); }

private:
    struct Item {
        std::int64_t due;
        Bytes bytes;
    };
    std::deque<Item> queue_;
    std::int64_t lastDue_ = INT64_MIN;
};

}  // namespace vp
