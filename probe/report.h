// What the probe found, as one JSON document (--json) or lines for people,
// and the one-line failures with their likely cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "options.h"
#include "platform/platform.h"
#include "status_words.h"

namespace probe {

// Keys in the order they are set: a document reads top to bottom.
using json = nlohmann::ordered_json;

struct Failure {
    std::string what;   // "cannot open COM7", "no answer from COM5"
    std::string cause;  // the likely cause, said for the person at the till
    std::optional<tessvik::platform::SystemError> system;
    // For scripts: a word that stays the same whatever the port and the
    // English say ("no-answer", "cannot-open"); the README lists them.
    std::string code = "failed";
};

// A copy of `failure` with its code.
Failure withCode(Failure failure, const char* code);

// The likely cause of a failed open, from the system's error.
std::string openFailureCause(tessvik::platform::ErrorKind kind, System system);

const char* errorKindName(tessvik::platform::ErrorKind kind);

// Milliseconds for people: "0.70 s".
std::string secondsShown(long long ms);

// Bytes as "12 16 0A".
std::string hexBytes(const std::uint8_t* bytes, std::size_t count);
// A reply as the host would get it as text, with control bytes shown as \xNN.
std::string printableText(const std::string& bytes);

// An identity reply without its header byte (0x5F, "_"), as a person reads it.
std::string identityText(const std::string& reply);
// Whether a reply came in the printer's framing: the header byte, text, and
// the NUL that ends it within the reply's 50 bytes (the library keeps a reply
// up to its NUL; 50 bytes without one were cut). A device that sends text of
// its own (a modem, a console) fills the reply with that text instead.
bool identityFramed(const std::string& reply);

// The JSON pieces, one shape wherever they appear.
json failureJson(const Failure& failure);
json systemErrorJson(const tessvik::platform::SystemError& error);  // null when there is none
json statusJson(const std::uint8_t* bytes, std::size_t count, bool inOrderOnly = false);
json identityJson(const std::string& serialReply, const std::string& firmwareReply);
json portJson(const PortName& port);
json serialJson(const SerialOptions& serial);

// The words of a decoded status for people: "online, drawer closed, paper near end".
std::string statusLine(const DecodedStatus& status);

// Collects the document, prints lines for people as they come (text mode),
// and prints the document (JSON mode) or the failure line at the end.
class Report {
public:
    Report(bool json, Command command);

    bool jsonMode() const { return json_; }
    json& doc() { return doc_; }
    // A line for people, printed at once in text mode, dropped in JSON mode.
    void line(const std::string& text);
    // JSON Lines (watch): each event() is one line printed at once, and the
    // document at the end is one line too. Without it events are dropped.
    void useJsonLines() { jsonLines_ = true; }
    void event(const json& record);
    // The first failure is the one reported; later ones only join the document.
    // After an interrupt, the failure is the interrupt.
    void fail(const Failure& failure);
    bool failed() const { return failed_; }
    // Prints what is left and returns the exit code; after Ctrl-C or SIGTERM
    // that is 130 or 143, whatever the command found.
    int finish(int exitCode);

private:
    bool json_;
    bool jsonLines_ = false;
    bool failed_ = false;
    json doc_;
};

// Standard output: every write goes through writeStdout, which flushes and
// keeps the first error (a closed descriptor, a full disk, a reader that went
// away: SIGPIPE is ignored). outputFailed() says whether one has failed;
// finishOutput(), last thing in main, flushes, says "cannot write the output"
// on standard error and turns exit code 0 into 1 when output was lost.
void writeStdout(const std::string& text);
bool outputFailed();
int finishOutput(int exitCode);

}  // namespace probe
