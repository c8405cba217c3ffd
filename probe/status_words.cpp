/*
 * Turns raw DLE EOT reply bytes into words by walking one table of bit meanings. decodeStatus
 * first sorts out absent or malformed bytes, then matches the rest against the table; hasProblem
 * reduces the result to a yes or no. The two naming functions return string literals, so callers
 * free nothing.
 */
#include "status_words.h"

namespace probe {

// ESC/POS real-time status replies. Bits not listed are fixed or reserved.
const std::vector<StatusBit> kStatusBits = {
    {1, 0x04, "drawer open", "drawer closed", Severity::Note},  // drawer kick-out connector pin 3
    {1, 0x08, "offline", "online", Severity::Problem},
    {2, 0x04, "cover open", nullptr, Severity::Problem, "cover open: close the cover", "the cover is open"},
    {2, 0x08, "paper being fed by the feed button", nullptr, Severity::Note, nullptr,
     "paper is being fed with the feed button"},
    {2, 0x20, "printing stopped: paper end", nullptr, Severity::Problem, "paper out: load a roll",
     "the paper is out"},
    // Said in "offline because of an error"; DLE EOT 3 says which.
    {2, 0x40, "error", nullptr, Severity::Problem, "", "of an error"},
    {3, 0x08, "cutter error", nullptr, Severity::Problem,
     "cutter error: open the cover, clear the paper from the cutter, close the cover"},
    {3, 0x20, "unrecoverable error", nullptr, Severity::Problem,
     "unrecoverable error: switch the printer off and on; if it comes back, the printer needs service"},
    {3, 0x40, "auto-recoverable error", nullptr, Severity::Problem,
     "auto-recoverable error (the print head may be too hot): wait a minute, it clears by itself"},
    {4, 0x0C, "paper near end", nullptr, Severity::Warning, "paper near end: have a new roll ready"},
    {4, 0x60, "paper end", nullptr, Severity::Problem, "paper out: load a roll"},
};

const char* statusQuestion(int n) {
    switch (n) {
        case 1: return "whether it is online";
        case 2: return "why it is offline";
        case 3: return "whether it has an error";
        case 4: return "whether it has paper";
    }
    return "its status";
}

bool DecodedStatus::hasProblem() const {
    // Doubt counts as a problem: when missing is above 0 there are no words to look at, so this
    // test alone reports it.
    if (!unanswered.empty() || !implausible.empty() || missing > 0) return true;
    for (const StatusWord& w : words)
        if (w.severity == Severity::Problem) return true;
    return false;
}

DecodedStatus decodeStatus(const std::uint8_t* bytes, std::size_t count, bool inOrderOnly) {
    DecodedStatus out;
    // A count of 0 goes on to the loop below, which lists all four requests as unanswered, so
    // answered() turns false. With 3 bytes, missing is 1 and answered() stays true.
    if (inOrderOnly && count > 0 && count < 4) {
        out.missing = static_cast<int>(4 - count);
        return out;
    }
    for (int n = 1; n <= 4; ++n) {
        const std::size_t index = static_cast<std::size_t>(n - 1);
        if (index >= count) {
            out.unanswered.push_back(n);
        } else if (!plausibleStatusByte(bytes[index])) {
            out.implausible.push_back(n);
        }
    }
    for (const StatusBit& bit : kStatusBits) {
        const std::size_t index = static_cast<std::size_t>(bit.n - 1);
        // The index test must come first, as it keeps the read inside count bytes.
        if (index >= count || !plausibleStatusByte(bytes[index])) continue;
        // A two-bit mask matches on either bit and gives one word: 0x72 as reply 4 has 0x60 set,
        // so "paper end" is added once.
        if (bytes[index] & bit.mask) {
            // Only nullptr falls back to whenSet; an empty said stays empty, which keeps "error"
            // from being said twice.
            out.words.push_back({bit.whenSet, bit.severity, bit.said ? bit.said : bit.whenSet,
                                 bit.offlineBecause ? bit.offlineBecause : ""});
        } else if (bit.whenClear) {
            out.words.push_back({bit.whenClear, Severity::Note, bit.whenClear, ""});
        }
    }
    return out;
}

const char* severityName(Severity severity) {
    switch (severity) {
        case Severity::Note: return "note";
        case Severity::Warning: return "warning";
        case Severity::Problem: return "problem";
    }
    return "note";
}

}  // namespace probe
