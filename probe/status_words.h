// The printer's real-time status (the four DLE EOT replies) in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace probe {

enum class Severity {
    Note,     // worth knowing, prints fine (drawer open)
    Warning,  // prints, but act soon (paper near end)
    Problem,  // the printer will not print (offline, cover open, paper end, errors)
};

// One bit (or pair of bits) of one DLE EOT n reply.
struct StatusBit {
    int n;                  // 1 printer, 2 off-line cause, 3 error cause, 4 roll paper
    std::uint8_t mask;      // set when any of these bits is set
    const char* whenSet;    // the word when set
    const char* whenClear;  // the word when clear, or nullptr for none
    Severity severity;      // of whenSet
    // For people, when set: what it means in plain words and what to do
    // ("paper out: load a roll"); nullptr: the word says it; "": not said on
    // its own (another word says it).
    const char* said = nullptr;
    // Why the printer is offline, when this bit of DLE EOT 2 is set ("the
    // cover is open"); nullptr for the others.
    const char* offlineBecause = nullptr;
};

// The one table of what the bits mean.
extern const std::vector<StatusBit> kStatusBits;

// A reply byte has the fixed bits of every DLE EOT answer: bits 1 and 4 set,
// bits 0 and 7 clear.
inline bool plausibleStatusByte(std::uint8_t b) { return (b & 0x93) == 0x12; }

struct StatusWord {
    std::string word;
    Severity severity;
    std::string said;            // for people: the plain words and what to do
    std::string offlineBecause;  // see StatusBit
};

// The question DLE EOT n (1..4) asks the printer, in words: "whether it is
// online", "why it is offline", ...: a missing answer is said as the question
// the printer did not answer.
const char* statusQuestion(int n);

struct DecodedStatus {
    std::vector<StatusWord> words;  // in table order
    std::vector<int> unanswered;    // the n (1..4) with no byte in the reply
    std::vector<int> implausible;   // the n whose byte lacks the fixed bits
    // Requests without an answer when some were answered: the printer answers
    // in order, so which ones it skipped is not known, and the bytes that
    // came are not decoded (a byte taken for the wrong request would say
    // the wrong thing).
    int missing = 0;
    bool answered() const { return unanswered.size() < 4; }
    // Anything that stops printing: a Problem word, a missing or garbled byte.
    bool hasProblem() const;
};

// Decodes up to four reply bytes, in request order (n = 1, 2, 3, 4). A
// network printer's answers are placed by the library's account in order:
// fewer than four are counted, not decoded (`inOrderOnly`).
DecodedStatus decodeStatus(const std::uint8_t* bytes, std::size_t count, bool inOrderOnly = false);

const char* severityName(Severity severity);

}  // namespace probe
