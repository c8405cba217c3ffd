/*
 * Turns the printer's status bytes into words with a severity. The byte at index n-1 answers
 * request n, and each table row tests one mask in one of the four bytes, so the row order is also
 * the order of the words. Gaps and garbled bytes are kept apart from the words, and hasProblem()
 * weighs them all.
 */
#include "status_words.h"

namespace probe {

// ESC/POS real-time status replies. Bits not listed are fixed or reserved.
const std::vector<StatusBit> kStatusBits = {
    {1, 0x04, "drawer open", "drawer closed", Severity::Note},  // drawer kick-out connector pin 3
    {1, 0x08, "offline", "online", Severity::Problem},
    {2, 0x04, "cover open", nullptr, Severity::Problem},
    {2, 0x08, "paper being fed by the feed button", nullptr, Severity::Note},
    {2, 0x20, "printing stopped: paper end", nullptr, Severity::Problem},
    {2, 0x40, "error", nullptr, Severity::Problem},
    {3, 0x08, "cutter error", nullptr, Severity::Problem},
    {3, 0x20, "unrecoverable error", nullptr, Severity::Problem},
    {3, 0x40, "auto-recoverable error", nullptr, Severity::Problem},
    {4, 0x0C, "paper near end", nullptr, Severity::Warning},
    {4, 0x60, "paper end", nullptr, Severity::Problem},
};

// A missing or garbled answer counts as a problem, but a warning does not: "paper near end" alone
// gives false.
bool DecodedStatus::hasProblem() const {
    if (!unanswered.empty() || !implausible.empty() || missing > 0) return true;
    for (const StatusWord& w : words)
        if (w.severity == Severity::Problem) return true;
    return false;
}

DecodedStatus decodeStatus(const std::uint8_t* bytes, std::size_t count, bool inOrderOnly) {
    DecodedStatus out;
    // A partial reply cannot be matched to its requests, so 3 bytes give missing 1 and no words. A
    // count of 0 goes on and lists all four as unanswered.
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
        if (index >= count || !plausibleStatusByte(bytes[index])) continue;
        // One set bit of a two-bit mask is enough. A plausible first byte of 0x16 has 0x04 set and
        // 0x08 clear, giving "drawer open" and "online".
        if (bytes[index] & bit.mask) {
            out.words.push_back({bit.whenSet, bit.severity});
        } else if (bit.whenClear) {
            // The clear wording is a note even in a Problem row.
            out.words.push_back({bit.whenClear, Severity::Note});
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
