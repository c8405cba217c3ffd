/*
 * Builds the probe's output, either a JSON document or lines of text, from failures, status bytes,
 * identity replies and port settings. The free functions turn one kind of value into JSON or
 * words, and Report puts the pieces together: the constructor lays out the document, callers add
 * keys through doc(), fail() fills in the failure, and finish() sets the exit code and prints.
 * Text for standard output passes through writeStdout, which keeps the first error in stdoutErrno
 * for finishOutput to turn into an exit code, so finishOutput has to run after finish().
 */
#include "report.h"

#include "network_name.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "interrupt.h"
#include "one_line.h"
#include "printer_commands.h"

namespace probe {

using tessvik::platform::ErrorKind;

namespace {

int stdoutErrno = 0;  // the first failed write to standard output, 0: none

}  // namespace

void writeStdout(const std::string& text) {
    // Cleared first so that a value left by some earlier call is not taken for the cause of this
    // write's failure.
    errno = 0;
    // The flush makes a full disk or closed reader show up at this write instead of at process
    // exit. ferror stays set after an earlier failure and may come without a fresh errno, hence
    // EIO as the fallback below.
    const bool failed = std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) == EOF || std::ferror(stdout);
    if (failed && stdoutErrno == 0) stdoutErrno = errno != 0 ? errno : EIO;
}

bool outputFailed() { return stdoutErrno != 0; }

int finishOutput(int exitCode) {
    // An empty write adds no bytes but still flushes and checks the stream.
    writeStdout("");
    if (!outputFailed()) return exitCode;
    std::fputs(("tessvik-probe: cannot write the output: " + std::string(std::strerror(stdoutErrno)) + "\n").c_str(),
               stderr);
    std::fflush(stderr);
    // A command that had already failed keeps its own code; 0 becomes 1.
    return exitCode != 0 ? exitCode : 1;
}

// The system is a parameter, not an #ifdef, so either wording can be produced on either platform.
// Windows reports a serial port held by another program as access denied, so that kind gets the
// "close the application" advice there and the group advice on Linux.
std::string openFailureCause(ErrorKind kind, System system) {
    const bool windows = system == System::Windows;
    switch (kind) {
        case ErrorKind::NotFound:
            return windows ? "the port does not exist: wrong port name, or the printer or its adapter is not "
                             "plugged in (see tessvik-probe list)"
                           : "no such device: wrong path, or the printer or its adapter is not plugged in (see "
                             "tessvik-probe list)";
        case ErrorKind::InUse:
            return "another program holds the port: close the point-of-sale application (or its service) and "
                   "try again";
        case ErrorKind::AccessDenied:
            return windows ? "access denied: another program holds the port (close the point-of-sale application "
                             "or its service)"
                           : "permission denied: the user may not open this device (group dialout or lp)";
        case ErrorKind::Other:
        case ErrorKind::None:
            break;
    }
    return "the system refused to open the port";
}

const char* errorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::None: return "none";
        case ErrorKind::NotFound: return "not-found";
        case ErrorKind::InUse: return "in-use";
        case ErrorKind::AccessDenied: return "access-denied";
        case ErrorKind::Other: return "other";
    }
    // Reached only by a value outside the enumerators; with no default label, a compiler can warn
    // when a new kind is not handled above.
    return "other";
}

std::string secondsShown(long long ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

// The separator goes before every byte but the first, so no space trails. The buffer holds exactly
// a space, two digits and the NUL. A count of 0 gives an empty string, which the scan's result
// line takes as silence.
std::string hexBytes(const std::uint8_t* bytes, std::size_t count) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

std::string printableText(const std::string& bytes) {
    std::string out;
    char buf[8];
    for (unsigned char c : bytes) {
        // The backslash is escaped too (as \x5C), so a literal backslash in a reply cannot be
        // mistaken for the start of an escape. The loop variable is unsigned so that bytes from
        // 0x80 up print as two digits.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

Failure withCode(Failure failure, const char* code) {
    failure.code = code;
    return failure;
}

// The text is looked up here from the code, so callers carry just the code and kind.
json systemErrorJson(const tessvik::platform::SystemError& error) {
    if (error.kind == ErrorKind::None) return nullptr;
    return {{"code", error.code}, {"kind", errorKindName(error.kind)}, {"text", tessvik::platform::errorText(error.code)}};
}

json failureJson(const Failure& failure) {
    return {{"code", failure.code},
            {"what", failure.what},
            {"cause", failure.cause},
            {"system_error", failure.system ? systemErrorJson(*failure.system) : json(nullptr)}};
}

json statusJson(const std::uint8_t* bytes, std::size_t count, bool inOrderOnly) {
    const DecodedStatus decoded = decodeStatus(bytes, count, inOrderOnly);
    json words = json::array();
    for (const StatusWord& w : decoded.words)
        words.push_back({{"word", w.word}, {"severity", severityName(w.severity)}, {"said", w.said}});
    // "answered" and "ok" are separate: the first says whether the printer replied, the second
    // whether the decoded status shows no problem.
    return {{"answered", decoded.answered()},
            {"bytes", hexBytes(bytes, count)},
            {"words", words},
            {"unanswered", decoded.unanswered},
            {"missing", decoded.missing},
            {"implausible", decoded.implausible},
            {"said", statusLine(decoded)},
            {"ok", !decoded.hasProblem()}};
}

std::string identityText(const std::string& reply) {
    return !reply.empty() && reply[0] == '\x5F' ? reply.substr(1) : reply;
}

bool identityFramed(const std::string& reply) {
    // The size must be strictly below the limit: with 50 bytes, a reply of 49 passes and one of 50
    // counts as cut.
    return !reply.empty() && reply[0] == '\x5F' && reply.size() < tessvik::kIdentityReplySize;
}

json identityJson(const std::string& serialReply, const std::string& firmwareReply) {
    // text: as a person reads it, null for a reply not in the printer's
    // framing (it is no serial number); raw_text and bytes: the reply as the
    // host gets it.
    const auto one = [](const std::string& reply) {
        const bool framed = identityFramed(reply);
        // An empty reply gives "" with framed false; null is kept for a non-empty reply without
        // the framing. For "_12", text is "12", raw_text is "_12" and bytes is "5F 31 32".
        return json{{"text", framed || reply.empty() ? json(printableText(identityText(reply))) : json(nullptr)},
                    {"framed", framed},
                    {"raw_text", printableText(reply)},
                    {"bytes", hexBytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size())}};
    };
    return {{"serial_number", one(serialReply)}, {"firmware_version", one(firmwareReply)}};
}

json portJson(const PortName& port) {
    switch (port.form) {
        case PortForm::Usb:
            return {{"given", port.shown}, {"kind", "usb"}, {"product_id", port.productId}, {"location", port.location}};
        case PortForm::Lpt: return {{"given", port.shown}, {"kind", "parallel"}, {"name", port.name}};
        case PortForm::Com: break;
    }
    // A network port whose name does not parse falls through to the serial form below.
    if (const std::optional<tessvik::NetworkName> network = port.network ? tessvik::parseNetworkName(port.name)
                                                                          : std::nullopt)
        return {{"given", port.shown}, {"kind", "tcp"}, {"name", port.name}, {"host", network->host},
                {"port", network->port}};
    return {{"given", port.shown}, {"kind", "serial"}, {"name", port.name}};
}

// Options that were not given are left out, so with none set the result is {}. Parity and stop
// bits are indexes into the tables: parity 2 is "even", stop bits 1 is "1.5". They must lie in 0
// to 4 and 0 to 2, as nothing here checks them.
json serialJson(const SerialOptions& serial) {
    static const char* const parities[] = {"none", "odd", "even", "mark", "space"};
    static const char* const stops[] = {"1", "1.5", "2"};
    json out = json::object();
    if (serial.baud) out["baud"] = *serial.baud;
    if (serial.parity) out["parity"] = parities[*serial.parity];
    if (serial.dataBits) out["data_bits"] = *serial.dataBits;
    if (serial.stopBits) out["stop_bits"] = stops[*serial.stopBits];
    if (serial.flow) out["flow"] = *serial.flow;
    return out;
}

std::string statusLine(const DecodedStatus& status) {
    std::vector<std::string> said;
    // Skips empty texts and exact repeats, keeping the first place of each.
    const auto add = [&said](const std::string& text) {
        if (!text.empty() && std::find(said.begin(), said.end(), text) == said.end()) said.push_back(text);
    };
    // The reasons are gathered in a pass of their own, because a word that explains the offline
    // state may come after "offline" in the list. Two reasons A and B give "offline because A and
    // B".
    std::string because;
    for (const StatusWord& w : status.words)
        if (!w.offlineBecause.empty()) because += (because.empty() ? "" : " and ") + w.offlineBecause;
    for (const StatusWord& w : status.words)
        add(w.word == "offline" && !because.empty() ? "offline because " + because : w.said);
    for (int n : status.unanswered) add(std::string("the printer did not say ") + statusQuestion(n));
    // With 3 missing this says that the printer answered 1 of the 4 questions.
    if (status.missing > 0)
        add("the printer answered " + std::to_string(4 - status.missing) +
            " of the 4 status questions: which ones is not known");
    for (int n : status.implausible)
        add(std::string("the printer's answer to ") + statusQuestion(n) + " is garbled");
    std::string out;
    for (const std::string& text : said) out += (out.empty() ? "" : ", ") + text;
    return out;
}

// ordered_json keeps keys where they were first set, so the result keys laid out here stay at the
// top when fail() and finish() later overwrite their values.
Report::Report(bool json, Command command) : json_(json) {
    doc_ = {{"tool", "tessvik-probe"},
#ifdef TESSVIK_PROBE_VERSION
            {"version", TESSVIK_PROBE_VERSION},
#else
            {"version", "unknown"},
#endif
            {"command", commandName(command)},
            {"ok", false},
            {"exit_code", 0},
            {"failure", nullptr}};
}

void Report::line(const std::string& text) {
    if (json_) return;
    writeStdout(text + "\n");
}

void Report::event(const json& record) {
    // An indent of -1 keeps the record on one line, and the replace handler substitutes invalid
    // UTF-8 where dump would otherwise throw.
    if (json_ && jsonLines_) writeStdout(record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

void Report::fail(const Failure& given) {
    if (failed_) return;
    failed_ = true;
    // After Ctrl-C what failed is that the command was stopped, whatever the
    // exchange cut short looked like.
    const Failure failure = interrupted() ? Failure{std::string("interrupted by ") + interruptName(),
                                                    "the command stopped; the port is closed", std::nullopt,
                                                    "interrupted"}
                                          : given;
    doc_["failure"] = failureJson(failure);
    if (json_) return;
    std::string text = "tessvik-probe: " + failure.what + ": " + failure.cause;
    if (failure.system && failure.system->kind != ErrorKind::None)
        text += " [system error " + std::to_string(failure.system->code) + ": " +
                tessvik::platform::errorText(failure.system->code) + "]";
    // Flushes standard output before the failure goes to standard error, so the two appear in
    // order on a shared terminal.
    writeStdout("");
    std::fputs((oneLine(text) + "\n").c_str(), stderr);
    std::fflush(stderr);
}

int Report::finish(int exitCode) {
    // From here the process ends by itself (if the interrupt's handler thread
    // has already ended the command, this does not return).
    beginFinalOutput();
    // Replaces the caller's exit code before it is stored below, so the document and the process
    // agree. The fail() call takes effect only if no failure was recorded before; interrupted_by
    // is set either way.
    if (interrupted()) {
        exitCode = interruptExitCode();
        doc_["interrupted_by"] = interruptName();
        fail({std::string("interrupted by ") + interruptName(), "the command stopped; the port is closed",
              std::nullopt, "interrupted"});
    }
    doc_["exit_code"] = exitCode;
    doc_["ok"] = exitCode == 0;
    if (json_) {
        // Has to come after the last change to the document, since this prints it as it stands:
        // one line with JSON Lines, otherwise indented by 2.
        const std::string text = doc_.dump(jsonLines_ ? -1 : 2, ' ', false, json::error_handler_t::replace) + "\n";
        writeStdout(text);
    }
    return exitCode;
}

}  // namespace probe
