#include "commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "interrupt.h"
#include "java_text.h"
#include "job_file.h"
#include "port_check.h"
#include "port_io.h"
#include "port_slots.h"
#include "print_writing.h"
#include "network_stream.h"
#include "printer_commands.h"
#include "report.h"
#include "scan.h"
#include "serial_settings.h"
#include "session.h"
#include "system_ports.h"
#include "test_page.h"
#include "usb_lookup.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace probe {

namespace platform = tessvik::platform;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so a change of the wall clock during a job does not distort the time.
// Fractions of a millisecond are cut off.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string localTime(bool withMs) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
#ifdef _WIN32
    // The Windows function takes the result first and the time second, the reverse of localtime_r.
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = buf;
    if (withMs) {
        // Taken from the same `now` as the seconds, so the fraction belongs to the second printed
        // before it. It is padded to three digits: 7 ms gives ".007".
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
        out += buf;
    }
    return out;
}

// Now as ISO 8601 local time with its offset from UTC, to the millisecond:
// "2027-01-03T15:04:05.123+01:00" (strftime's %z is no offset on Windows).
std::string isoTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{}, utc{};
#ifdef _WIN32
    localtime_s(&local, &t);
    gmtime_s(&utc, &t);
#else
    localtime_r(&t, &local);
    gmtime_r(&t, &utc);
#endif
    int days = local.tm_yday - utc.tm_yday;
    if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
    const int offset = days * 1440 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
    char buf[48];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char tail[24];
    std::snprintf(tail, sizeof tail, ".%03d%c%02d:%02d", static_cast<int>(ms), offset < 0 ? '-' : '+',
                  std::abs(offset) / 60, std::abs(offset) % 60);
    return std::string(buf) + tail;
}

// Waits up to `ms`, ending early on Ctrl-C.
void pause(long long ms) {
    // Sleeps in slices of at most 50 ms, so Ctrl-C or the end of the time is noticed soon: a pause
    // of 120 ms takes slices of about 50, 50 and 20. With zero or a negative `ms` the end is
    // already reached and it returns at once, which runWatch relies on when a poll took longer
    // than the interval.
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!interrupted() && !timeUp() && Clock::now() < end)
        std::this_thread::sleep_for(std::min(std::chrono::milliseconds(50),
                                             std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())));
}

// An identity reply for people: without its header byte (0x5F, "_").
std::string replyShown(const std::string& reply) {
    if (reply.empty()) return "(no answer)";
    if (!identityFramed(reply))
        return "(a reply not in the printer's framing, so no identity: \"" + printableText(reply) + "\")";
    return printableText(identityText(reply));
}

// A network printer whose answers come later than this after the request
// is shown as answering late (a port's read waits 50 ms, then 90 ms).
constexpr long long kLateAnswerMs = 140;

std::string noAnswerCause(const PortName& port) {
    // Tested before the form, because the advice about rates and cables for serial ports would
    // mislead for a network port.
    if (port.network)
        return "no answer to the status request within the timeouts: the printer takes the connection but does not "
               "answer (its real-time status replies are off, or another device listens at that address and port)";
    if (port.form == PortForm::Com)
        return "no answer to the status request within the timeouts: wrong rate (find it with tessvik-probe scan, "
               "then give --baud), wrong cable (a printer needs a null-modem cable), or the printer is off";
    return "no answer to the status request: the printer is off, or its cable is loose";
}

// Describes the line settings in one phrase, used by info and by the test page. `applied` is what
// Session::open filled in; when it is empty, nothing was set and the driver's own settings hold.
std::string settingsShown(const PortName& port, const json& applied) {
    if (port.form == PortForm::Usb) return "USB";
    if (port.form == PortForm::Lpt) return "parallel";
    if (port.network) return "network connection (no line settings)";
    if (applied.empty()) return "the driver's current settings";
    std::string out;
    // Joins the entries as "key value" pairs: {"a": 1, "b": "x"} gives "a 1, b x". Strings are
    // taken out with get, as dump() would add quotes. baud_note is left out because it is a
    // sentence, which runInfo prints on its own line.
    for (const auto& [key, value] : applied.items())
        if (key != "baud_note") out += (out.empty() ? "" : ", ") + key + " " + (value.is_string() ? value.get<std::string>() : value.dump());
    return out;
}

// The checks after a poll that decide the exit code: no answer, or a status
// that stops printing.
int judgeStatus(Report& report, const PortName& port, const Poll& poll) {
    if (poll.zeroFirst) {
        report.fail({port.shown + " answered with a 0 byte first",
                     "its status reply is " + hexBytes(poll.bytes.data(), poll.bytes.size()) +
                         ": the library hands a reply whose first byte is 0 to nobody, so the host sees no status "
                         "from this printer (it is no ESC/POS printer, or it is still starting up)",
                     std::nullopt, "zero-first"});
        return 1;
    }
    if (poll.disconnected) {
        report.fail({"lost the connection to " + port.shown, "it closed and cannot be made again: " + poll.lost,
                     std::nullopt, "connection-lost"});
        return 1;
    }
    if (!poll.answered && poll.deviceGone) {
        report.fail({"lost " + port.shown,
                     "the port's device went away (unplugged, its adapter or driver gone), not a silent printer: " +
                         poll.goneHow,
                     poll.deviceError, "device-gone"});
        return 1;
    }
    if (!poll.answered && poll.slowAnswerMs) {
        report.fail({"slow answer from " + port.shown,
                     "the printer answers " + std::to_string(*poll.slowAnswerMs) +
                         " ms after the request, later than a status poll waits for it (" +
                         (port.network ? "1 s" : "about 140 ms") +
                         "), so the host gets no status from it: slow firmware or a busy line, not the " +
                         (port.network ? "address" : "rate or the cable"),
                     std::nullopt});
        return 1;
    }
    if (!poll.answered) {
        report.fail({"no answer from " + port.shown, noAnswerCause(port), std::nullopt, "no-answer"});
        return 1;
    }
    const DecodedStatus decoded = decodeStatus(poll.bytes.data(), poll.bytes.size(), poll.network);
    if (!decoded.hasProblem()) return 0;
    if (!decoded.implausible.empty()) {
        report.fail({"garbled answer from " + port.shown,
                     port.network ? "bytes came back that are no status: another device listens at that address and "
                                    "port, or it is no ESC/POS printer"
                     : port.form == PortForm::Com
                         ? "bytes came back that are no status: the port's rate or framing differs from the "
                           "printer's (find the rate with tessvik-probe scan, then give --baud)"
                         : "bytes came back that are no status: another device, or a faulty cable",
                     std::nullopt, "garbled-answer"});
        return 1;
    }
    DecodedStatus problems = decoded;
    problems.words.erase(std::remove_if(problems.words.begin(), problems.words.end(),
                                        [](const StatusWord& w) { return w.severity != Severity::Problem; }),
                         problems.words.end());
    report.fail({port.shown + " reports a problem", "the printer says: " + statusLine(problems), std::nullopt,
                 "printer-problem"});
    return 1;
}

json pollJson(const Poll& poll) {
    json out = statusJson(poll.bytes.data(), poll.bytes.size(), poll.network);
    out["handed_to_host"] = poll.answered;
    if (poll.answeredAfterMs) out["answered_after_ms"] = *poll.answeredAfterMs;
    if (poll.slowAnswerMs) out["slow_answer_ms"] = *poll.slowAnswerMs;
    if (poll.network) out["connected"] = !poll.disconnected;
    return out;
}

std::string pollShown(const Poll& poll) {
    if (poll.zeroFirst)
        return hexBytes(poll.bytes.data(), poll.bytes.size()) + "  first byte 0: the host gets no status";
    if (poll.disconnected) return "disconnected: " + poll.lost;
    if (!poll.answered && poll.slowAnswerMs) return "no answer in time: answers " + std::to_string(*poll.slowAnswerMs) + " ms after the request";
    if (!poll.answered && poll.deviceGone) return "no answer: the device is gone (" + poll.goneHow + ")";
    if (!poll.answered) return "no answer";
    std::string shown = hexBytes(poll.bytes.data(), poll.bytes.size()) + "  " +
                        statusLine(decodeStatus(poll.bytes.data(), poll.bytes.size(), poll.network));
    // Later than a plain port read waits (50 ms, then 90 ms): a late printer.
    if (poll.answeredAfterMs && *poll.answeredAfterMs > kLateAnswerMs)
        shown += "  (answering late: " + std::to_string(*poll.answeredAfterMs) + " ms after the request)";
    return shown;
}

// Opens the session and fills the document's port, settings and identity.
bool openSession(Session& session, const Options& options, Report& report, json* applied) {
    report.doc()["port"] = portJson(options.port);
    report.doc()["settings_requested"] = serialJson(options.serial);
    if (const std::optional<Failure> failure = session.open(options.serial, applied)) {
        report.fail(failure->code == Failure{}.code ? withCode(*failure, "cannot-open") : *failure);
        return false;
    }
    report.doc()["settings"] = *applied;
    report.doc()["identity"] = identityJson(session.serialReply(), session.firmwareReply());
    return true;
}

// ---------------------------------------------------------------- info

int runInfo(const Options& options) {
    Report report(options.json, Command::Info);
    const auto start = Clock::now();
    Session session(options.port, true);
    json applied = json::object();
    if (!openSession(session, options, report, &applied)) return report.finish(1);
    const long long openMs = msSince(start);
    report.line("port           " + options.port.shown +
                (options.port.name != options.port.shown && !options.port.name.empty()
                     ? " (opened as " + options.port.name + ")"
                     : ""));
    report.line("settings       " + settingsShown(options.port, applied));
    if (applied.contains("baud_note")) report.line("               " + applied["baud_note"].get<std::string>());
    report.line("serial number  " + replyShown(session.serialReply()));
    report.line("firmware       " + replyShown(session.firmwareReply()));

    const auto pollStart = Clock::now();
    const Poll poll = session.poll(Session::SlowLook::Yes);
    const long long pollMs = msSince(pollStart);
    report.doc()["settings_put_back"] = session.close();
    report.doc()["status"] = pollJson(poll);
    report.line("status         " + pollShown(poll));
    report.doc()["time_ms"] = {{"open_and_identity", openMs}, {"poll", pollMs}, {"total", msSince(start)}};
    report.line("time           open and identity " + secondsShown(openMs) + ", status poll " + secondsShown(pollMs));
    return report.finish(judgeStatus(report, options.port, poll));
}

// ---------------------------------------------------------------- watch

// With --json, watch writes JSON Lines: a "start" record once the port is
// open, a "status" record at each change, each flushed as it happens, and
// the document last, on one line. Nothing grows with the changes seen.
int runWatch(const Options& options) {
    Report report(options.json, Command::Watch);
    report.useJsonLines();
    // --for counts from the start, the open included, and holds whatever the
    // printer does.
    const auto start = Clock::now();
    if (options.forSeconds) endAfter(*options.forSeconds);
    Session session(options.port, true);
    json applied = json::object();
    report.doc()["event"] = "end";
    if (!openSession(session, options, report, &applied)) return report.finish(1);
    report.line("watching " + options.port.shown + " every " + std::to_string(options.intervalMs) +
                " ms; Ctrl-C ends");
    report.doc()["interval_ms"] = options.intervalMs;
    report.event({{"event", "start"}, {"time", isoTime()}, {"port", report.doc()["port"]},
                  {"settings", applied}, {"identity", report.doc()["identity"]},
                  {"interval_ms", options.intervalMs}});

    std::optional<std::string> last;
    Poll poll;
    int polls = 0, changes = 0;
    while (!interrupted() && !timeUp() && !outputFailed()) {  // a reader gone (| head) ends it
        const auto pollStart = Clock::now();
        poll = session.poll();
        ++polls;
        std::string shown = pollShown(poll);
        if (shown != last) {
            ++changes;
            report.line(localTime(true) + "  " + shown);
            json change{{"event", "status"}, {"time", isoTime()}};
            change.update(pollJson(poll));
            report.event(change);
            last = std::move(shown);
        }
        if (options.forSeconds && msSince(start) >= *options.forSeconds * 1000.0) break;
        long long rest = options.intervalMs - msSince(pollStart);
        if (options.forSeconds)
            rest = std::min(rest, static_cast<long long>(*options.forSeconds * 1000.0) - msSince(start));
        pause(rest);
        if (options.forSeconds && msSince(start) >= *options.forSeconds * 1000.0) break;
    }
    const bool putBack = session.close();
    report.doc()["time"] = isoTime();
    report.doc()["settings_put_back"] = putBack;
    report.doc()["polls"] = polls;
    report.doc()["changes"] = changes;
    if (polls > 0) report.doc()["status"] = pollJson(poll);
    report.doc()["stopped_by"] = interrupted() ? "interrupt" : outputFailed() ? "output" : "time";
    report.line("stopped after " + std::to_string(polls) + " polls; port closed" +
                (putBack ? ", its settings put back" : ""));
    // Output nobody takes ends the watch before its first poll: that is the
    // failure, said once the output is finished, not a time that ran out.
    if (polls == 0 && outputFailed()) return report.finish(1);
    if (polls == 0 && !interrupted()) {
        report.fail({"no status poll of " + options.port.shown,
                     "the time given with --for ended during the open (" + secondsShown(msSince(start)) + ")",
                     std::nullopt, "no-poll-in-time"});
        return report.finish(1);
    }
    return report.finish(judgeStatus(report, options.port, poll));
}

// ---------------------------------------------------------------- print

std::string mebibytes(std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

// Reads the whole job into `data` (once, no copy after), at most kJobLimit
// bytes. Nullopt when it worked, else why not, in one line.
std::optional<Failure> readInput(const std::string& file, std::vector<std::uint8_t>* data) {
    // The headline shared by the failures below, which differ in their cause. tooLarge has its own
    // headline, because there the reading worked and the size is the obstacle.
    const std::string what = file == "-" ? "cannot read standard input" : "cannot read " + file;
    const auto failure = [&](const std::string& cause) { return Failure{what, cause, std::nullopt}; };
    const auto tooLarge = [&](const std::string& size) {
        return Failure{"cannot print " + (file == "-" ? std::string("standard input") : file),
                       size + ": a job may have at most " + mebibytes(kJobLimit) +
                           " (the whole job is read into memory before it is sent); nothing was sent",
                       std::nullopt};
    };
    std::FILE* in = stdin;
    // Stays 0 for standard input and for anything without a known size, where the buffer simply
    // grows.
    std::size_t expected = 0;
    if (file != "-") {
        namespace fs = std::filesystem;
        std::error_code error;
        const fs::file_status status = fs::status(file, error);
        // Tested before `error`, because a missing file can come with an error code too, and "no
        // such file" is the clearer message.
        if (status.type() == fs::file_type::not_found) return failure("no such file");
        if (error) return failure(error.message());
        if (status.type() == fs::file_type::directory) return failure("it is a directory, not a file of print data");
        // Only a regular file has a size to rely on. A pipe or device passes without one and is
        // held to the limit by the read loop.
        if (status.type() == fs::file_type::regular) {
            const std::uintmax_t size = fs::file_size(file, error);
            // Refuses a file that is too large before it is opened, with its exact size in the
            // message.
            if (!error && size > kJobLimit) return tooLarge(std::to_string(size) + " bytes");
            if (!error) expected = static_cast<std::size_t>(size);
        }
        // Cleared first, so that a value left over from an earlier call is not taken for the
        // cause. A reason in `why` goes before errno, and a fixed text covers the case where
        // neither says anything.
        errno = 0;
        std::string why;
        in = openJobFile(file, &why);
        if (!in) return failure(!why.empty()      ? why
                                : errno == ENOENT ? "the file vanished before it was read"
                                : errno           ? std::strerror(errno)
                                                  : "it cannot be opened");
    } else {
#ifdef _WIN32
        // In text mode Windows would turn CR LF into LF and take the byte 0x1A for the end of the
        // input; both can occur in print data.
        _setmode(_fileno(stdin), _O_BINARY);
#endif
    }
    std::optional<Failure> result;
    try {
        // One read past the limit tells a job that is too large; a regular
        // file's size is known, so the buffer is allocated once.
        data->reserve(expected + 1);
        std::uint8_t chunk[65536];
        for (;;) {
            const std::size_t n = std::fread(chunk, 1, sizeof chunk, in);
            // fread returns 0 at the end of the input and on an error alike; the ferror test after
            // the loop tells them apart.
            if (n == 0) break;
            // Tested before the bytes are added, so `data` never grows past kJobLimit, and a job
            // of exactly that size is accepted. It also catches a file that grew after its size
            // was read.
            if (data->size() + n > kJobLimit) {
                result = tooLarge("more than " + mebibytes(kJobLimit));
                break;
            }
            data->insert(data->end(), chunk, chunk + n);
            // Leaves a partial job in `data` without reporting a failure. runPrint therefore has
            // to test interrupted() before it sends anything.
            if (interrupted()) break;
        }
        if (!result && std::ferror(in))
            result = failure("read error after " + std::to_string(data->size()) + " bytes: " + std::strerror(errno));
    } catch (const std::bad_alloc&) {
        // Caught here and not further up, so that the file is still closed and the user reads a
        // plain cause.
        result = failure("not enough memory for " + std::to_string(data->size()) + " bytes and more");
    }
    // Standard input was not opened here, so it is not closed here.
    if (in != stdin) std::fclose(in);
    if (result) {
        // A failed read hands back no data, and shrink_to_fit asks for the memory to be released,
        // which can be up to the whole job limit.
        data->clear();
        data->shrink_to_fit();
    }
    return result;
}

// The library writes a job in one call: for a long one, a line each second
// says it is still going.
class Progress {
public:
    Progress(Report& report, std::size_t size) {
        if (report.jsonMode() || size <= 64 * 1024) return;
        report.line("writing " + std::to_string(size) + " bytes as one job...");
        thread_ = std::thread([this, &report, size] {
            const auto start = Clock::now();
            std::unique_lock<std::mutex> lock(mutex_);
            while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; }))
                report.line("  still writing " + std::to_string(size) + " bytes, " + secondsShown(msSince(start)));
        });
    }
    ~Progress() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Assigned in the constructor's body, when the mutex, the condition variable and the flag it
    // uses already exist.
    std::thread thread_;
};

// A write that failed because the port is gone: the library's reopen after
// a failed write did not work, so the next write went to a handle that is not
// open (EBADF, ERROR_INVALID_HANDLE), or the device itself is gone (ENODEV,
// ENXIO, ERROR_DEVICE_NOT_CONNECTED).
bool portWentAway(std::uint32_t code) {
#ifdef _WIN32
    return code == 6 || code == 1167;
#else
    return code == EBADF || code == ENODEV || code == ENXIO;
#endif
}

// Sends one job through the library's write and closes the port; records
// the bytes, whether all of them went out and the time. False, with the
// failure reported, when the job did not go out whole.
const char* confirmationName(tessvik::JobConfirmation confirmation) {
    switch (confirmation) {
        case tessvik::JobConfirmation::Answered: return "answer";
        case tessvik::JobConfirmation::StackAcknowledged: return "network-stack";
        case tessvik::JobConfirmation::ConnectionStayedUp: return "connection-up";
        case tessvik::JobConfirmation::TakenByDevice: return "port";
        case tessvik::JobConfirmation::NotWritten: break;
    }
    return "none";
}

std::string confirmationSaid(tessvik::JobConfirmation confirmation) {
    const std::string window = std::to_string(tessvik::kAnswerWindowMs) + " ms";
    switch (confirmation) {
        case tessvik::JobConfirmation::Answered:
            return "the printer answered the status request sent after the job: it read the whole job";
        case tessvik::JobConfirmation::StackAcknowledged:
            return "the printer's network stack took every byte and the connection was still up " + window +
                   " after (it did not answer: whether it printed is not known)";
        case tessvik::JobConfirmation::ConnectionStayedUp:
            return "the connection was still up " + window +
                   " after the last byte went out (the printer did not answer: whether it printed is not known)";
        case tessvik::JobConfirmation::TakenByDevice:
            return "taken by the port; nothing more is known (see the status after)";
        case tessvik::JobConfirmation::NotWritten: break;
    }
    return "not confirmed";
}

// The library takes the first byte that comes where the answer to the status
// request after a job is due for that answer. A printer that also sends bytes
// when nothing is asked may have sent that one on its own: its "answer" is no
// proof that it read the job, and all that is known is who took the bytes.
// How long print watches a network printer that answered, nothing asked,
// besides the status poll's own pause.
constexpr long long kOwnBytesLookMs = 500;

struct Confirmation {
    const char* name;
    std::string said;
    bool answerUnsure = false;
};

Confirmation confirmationOf(tessvik::JobConfirmation reported, const Session::ConnectionFacts& facts) {
    if (reported != tessvik::JobConfirmation::Answered || !facts.network || facts.bytesOnItsOwn == 0)
        return {confirmationName(reported), confirmationSaid(reported), false};
    const std::string why = "; a byte came where the answer was due, but this printer also sends bytes on its own (" +
                            std::to_string(facts.bytesOnItsOwn) +
                            " answered nothing), so it may not be the answer: whether it printed is not known";
    if (facts.acknowledgementsCounted)
        return {"network-stack", "taken by the printer's network stack (it acknowledged every byte)" + why, true};
    return {"connection", "taken by the connection" + why, true};
}

// `written` gives the line that says the job was written, from its time.
bool sendJob(Session& session, Report& report, const PortName& port, const std::vector<std::uint8_t>& data,
             const std::string& job, const std::function<std::string(long long)>& written_, long long* ms) {
    const auto start = Clock::now();
    bool written;
    {
        Progress progress(report, data.size());
        written = session.write(data);
    }
    *ms = msSince(start);
    const tessvik::JobWrite how = tessvik::lastJobWrite();
    report.doc()["bytes"] = data.size();
    report.doc()["written"] = written;
    report.doc()["time_ms"] = *ms;
    if (written) {
        // What the printer says now: a job taken by a port that is out of
        // paper is not printed.
        const Poll after = session.poll();
        // A network printer's answer: the poll's pause (nothing asked) and a
        // look of the probe's own show whether it also sends on its own.
        if (how.confirmation == tessvik::JobConfirmation::Answered) session.lookForBytesOnItsOwn(kOwnBytesLookMs);
        const Confirmation confirmed = confirmationOf(how.confirmation, session.connectionFacts());
        report.doc()["confirmed_by"] = confirmed.name;
        report.doc()["answer_unsure"] = confirmed.answerUnsure;
        report.doc()["sent_again_whole"] = how.sentAgainWhole;
        report.doc()["status_after"] = pollJson(after);
        report.line(written_(*ms));
        report.line("confirmed      " + confirmed.said);
        report.line("status after   " + pollShown(after));
        if (how.sentAgainWhole)
            report.line("note           the first connection did not deliver the job and it went again whole on a "
                        "new one: the printer may have printed its start twice");
    }
    session.close();
    if (!written && port.network)
        report.fail({job + " was not written to " + port.shown,
                     "the printer did not confirm it, also not on a new connection: the connection broke (the "
                     "printer was switched off or unplugged) or the printer stopped reading; it may have printed "
                     "the start of it",
                     std::nullopt});
    else if (!written && portWentAway(platform::lastError().code))
        report.fail({job + " was not written completely to " + port.shown,
                     "the port went away during the job: the device was unplugged or its adapter removed, and it "
                     "could not be opened again; it may have printed the start of it",
                     platform::lastError()});
    else if (!written)
        report.fail({job + " was not written completely to " + port.shown,
                     "the port stopped taking data: the printer is off or offline, the cable is out, or flow "
                     "control holds it (check --flow)",
                     platform::lastError()});
    return written;
}

int runPrint(const Options& options) {
    Report report(options.json, Command::Print);
    std::vector<std::uint8_t> data;
    report.doc()["file"] = options.file;
    report.doc()["port"] = portJson(options.port);
    if (const std::optional<Failure> failure = readInput(options.file, &data)) {
        report.fail(*failure);
        return report.finish(1);
    }
    if (interrupted()) return report.finish(1);
    Session session(options.port, false);
    json applied = json::object();
    if (!openSession(session, options, report, &applied)) return report.finish(1);

    long long ms = 0;
    const auto writtenLine = [&](long long took) {
        return "wrote " + std::to_string(data.size()) + " bytes to " + options.port.shown + " as one job in " +
               secondsShown(took);
    };
    if (!sendJob(session, report, options.port, data, "the job of " + std::to_string(data.size()) + " bytes",
                 writtenLine, &ms))
        return report.finish(1);
    return report.finish(0);
}

// ---------------------------------------------------------------- test-page

int runTestPage(const Options& options) {
    Report report(options.json, Command::TestPage);
    Session session(options.port, false);
    json applied = json::object();
    if (!openSession(session, options, report, &applied)) return report.finish(1);
    const Poll poll = session.poll();
    report.doc()["status"] = pollJson(poll);

    TestPageFacts facts;
    facts.version = report.doc()["version"].get<std::string>();
    facts.port = options.port.shown;
    facts.settings = settingsShown(options.port, applied);
    facts.serialNumber = replyShown(session.serialReply());
    facts.firmwareVersion = replyShown(session.firmwareReply());
    facts.status = pollShown(poll);
    facts.dateTime = localTime(false);
    const std::vector<std::uint8_t> page = buildTestPage(facts, columnsForPaper(options.paperMm));
    report.doc()["paper_mm"] = options.paperMm;

    report.line("serial number  " + facts.serialNumber);
    report.line("firmware       " + facts.firmwareVersion);
    report.line("status         " + facts.status);
    // A printer that does not answer, or reports a problem, still gets the
    // page: the host would send it too, and a page that comes out says more.
    long long ms = 0;
    const auto writtenLine = [&](long long took) {
        return "test page      " + std::to_string(page.size()) + " bytes written in " + secondsShown(took) +
               "; check that it printed and was cut";
    };
    if (!sendJob(session, report, options.port, page, "the test page", writtenLine, &ms)) return report.finish(1);
    return report.finish(judgeStatus(report, options.port, poll));
}

// ---------------------------------------------------------------- list

// The cause of a failed open as list shows it: list is where the hint points.
std::string causeInList(const std::string& cause) {
    // Cuts from the hint to the end: "x (see tessvik-probe list)" becomes "x". A cause without the
    // hint is returned as it is.
    const std::size_t hint = cause.find(" (see tessvik-probe list)");
    return hint == std::string::npos ? cause : cause.substr(0, hint);
}

std::string causeInList(platform::ErrorKind kind) { return causeInList(openFailureCause(kind, kThisSystem)); }

// Whether a port opens now (changing nothing of it); on failure the system's error.
json opensNow(const std::string& name, std::string* shown) {
    // An empty result means the port opened; otherwise it carries the system's error. `shown` is
    // set in both cases and ends the port's text line.
    const std::optional<platform::SystemError> error = opensUnchanged(name);
    if (!error) {
        *shown = "opens now";
        return {{"opens", true}, {"failure", nullptr}};
    }
    const Failure failure{"cannot open " + name, causeInList(openFailureCause(name, *error)), *error};
    *shown = "does not open: " + failure.cause;
    return {{"opens", false}, {"failure", failureJson(failure)}};
}

// One instance of the lookup's walk as list shows it.
json listedInstance(const std::string& product, const tessvik::UsbLookupAttempt& attempt,
                    const platform::SystemError& error, Report& report) {
    // Passed through the same conversion the library uses for the host, then made printable, so
    // odd bytes in a device's text cannot disturb the terminal.
    const std::string location = printableText(tessvik::toModifiedUtf8(attempt.locationText));
    const std::string node = usbNodeOf(attempt.devicePath);
    // On Linux the lookup's device path is the Windows form it is built in, a
    // name of no file: what opens there is the node (none when it is gone).
    const bool onLinux = kThisSystem == System::Linux;
    // May be empty on Linux when there is no node. The lines below then write null or "(no device
    // node)" in its place.
    const std::string path = onLinux ? node : attempt.devicePath;
    json instance{{"location", location}, {"device_path", path.empty() ? json(nullptr) : json(path)}};
    if (onLinux) instance["node"] = node.empty() ? json(nullptr) : json(node);
    std::string shown;
    // The handle is just looked at here. It is still open and remains the caller's to close.
    if (attempt.handle != platform::kNotOpen) {
        instance["opens"] = true;
        instance["failure"] = nullptr;
        shown = "opens now";
    } else {
        // Starts from the general cause for the kind of error and replaces it where list can say
        // more: a device not found is one that is known but absent, and a denied access names the
        // remedy when accessFix has one.
        std::string cause = causeInList(error.kind);
        if (error.kind == platform::ErrorKind::NotFound)
            cause = kThisSystem == System::Windows ? "installed but not plugged in or off"
                                                   : "gone: unplugged or switched off just now";
        if (error.kind == platform::ErrorKind::AccessDenied && !accessFix(node).empty())
            cause = "permission denied: this user may not open " + node + ": " + accessFix(node);
        // Falls back to the location when there is no path, so the message still says which
        // printer is meant.
        const Failure failure{"cannot open " + (path.empty() ? "the printer at " + location : path), cause, error};
        instance["opens"] = false;
        instance["failure"] = failureJson(failure);
        shown = "does not open: " + failure.cause;
    }
    report.line("  location " + location + "  " + shown);
    report.line("    usb:" + product + "@" + location + "  " + (path.empty() ? "(no device node)" : path));
    return instance;
}

int runList(const Options& options) {
    Report report(options.json, Command::List);
    const bool windows = kThisSystem == System::Windows;
    const std::string vendor = std::string("USB printers of vendor ") + tessvik::kUsbVendorId;
    std::vector<std::string> products = options.productIds;
    json usb = json::array();
    // Products given by the user are walked as they are, installed or not. Without them the
    // installed ones are asked for; an empty optional means the list could not be read, an empty
    // vector that there are none, and the two are reported differently.
    if (products.empty()) {
        const std::optional<std::vector<std::string>> installed = tessvik::installedUsbProducts();
        if (!installed) {
            report.line(vendor + (windows ? ": the USB enumeration key cannot be read"
                                          : ": the USB devices cannot be listed"));
            report.doc()["usb_registry_readable"] = false;
        } else {
            report.doc()["usb_registry_readable"] = true;
            products = *installed;
            if (products.empty()) report.line(vendor + (windows ? ": none installed" : ": none plugged in"));
        }
    }
    // Counts for the exit code only when product IDs were given.
    bool anyOpens = false;
    for (const std::string& product : products) {
        report.line("USB product " + product + " (" + tessvik::hardwareIdKeyFor(product.c_str()) + ")");
        json instances = json::array();
        // The walk of getUSBDevices itself: the same attempts, limits and
        // device paths; every instance is shown, also past the ten listed.
        const tessvik::UsbWalkResult walk =
            tessvik::walkUsbInstances(product.c_str(), [&](tessvik::UsbLookupAttempt& attempt) {
                // Read before anything else in the visitor, because a later system call could
                // replace the error of the failed open.
                const platform::SystemError error = platform::lastError();
                // An attempt without a device path has nothing to show. False goes on with the
                // next instance.
                if (attempt.devicePath.empty()) return false;
                instances.push_back(listedInstance(product, attempt, error, report));
                if (attempt.handle != platform::kNotOpen) {
                    // The walk leaves the handle to its visitor. It is closed after listedInstance
                    // has looked at it and before the next attempt, so the listing does not keep a
                    // printer from other programs.
                    platform::closeDevice(attempt.handle);
                    anyOpens = true;
                }
                // Never ends the walk, so it runs to the last instance or to the lookup's limits.
                return false;
            });
        if (instances.empty()) report.line(windows ? "  no instances" : "  none plugged in");
        // "installed" tells whether the last attempt could read an instance count, so it can be
        // true while "instances" is empty.
        usb.push_back({{"product_id", product}, {"installed", walk.instanceCount.has_value()}, {"instances", instances}});
    }
    report.doc()["usb"] = usb;

    json ports = json::array();
    const std::vector<PresentPort> present = presentPorts();
    report.line(present.empty() ? "Serial and parallel ports: none" : "Serial and parallel ports:");
    for (const PresentPort& port : present) {
        std::string error, shown;
        // When the name does not parse, the system's own name is used for the trial open below, so
        // the port is still listed.
        const std::optional<PortName> name = parsePortName(port.name, kThisSystem, &error);
        json entry{{"name", port.name}, {"kind", port.serial ? "serial" : "parallel"}, {"source", port.source}};
        if (!port.usbVendor.empty()) {
            entry["usb_vendor"] = port.usbVendor;
            entry["usb_product"] = port.usbProduct;
        }
        // Merges "opens" and "failure" into the entry and sets `shown`, which the text line needs
        // afterwards.
        entry.update(opensNow(name ? name->name : port.name, &shown));
        std::string line = "  " + port.name + (port.serial ? "  serial" : "  parallel");
        if (!port.usbVendor.empty()) line += "  USB " + port.usbVendor + ":" + port.usbProduct;
        report.line(line + "  " + shown);
        ports.push_back(entry);
    }
    report.doc()["ports"] = ports;
    // Only a question about particular products can fail. A plain list ends with 0 even if nothing
    // is found, because an empty list is a valid answer.
    if (!options.productIds.empty() && !anyOpens) {
        report.fail({"no USB printer of product " + options.productIds.front() +
                         (options.productIds.size() > 1 ? " (or the others given)" : "") + " opens",
                     "not installed, unplugged, or held by another program", std::nullopt});
        return report.finish(1);
    }
    return report.finish(0);
}

// The terminal the probe runs in, given as PORT: the open would make it raw
// (lines without their carriage return) and the probe's own output would go
// where it sends its requests.
Failure terminalRefused(const PortName& port, const std::string& what) {
    return withCode({"refusing to use " + port.shown + " as a printer port",
                     "it is " + what + "; nothing was opened or written (give the printer's port, e.g. /dev/ttyUSB0; "
                     "tessvik-probe list shows the ports present)",
                     std::nullopt},
                    "usage");
}

// A PORT path that is no device (a regular file, a directory, a FIFO) is
// refused before anything is opened or written; print with FILE and PORT
// swapped is named as such. Nullopt when the port may be opened.
std::optional<Failure> refusePort(const Options& options) {
    if (options.port.network || options.port.form == PortForm::Usb) return std::nullopt;
    if (const std::optional<std::string> terminal = ownTerminal(options.port.name))
        return terminalRefused(options.port, *terminal);
    const std::optional<std::string> what = notADevice(options.port.name);
    if (!what) return std::nullopt;
    if (options.command == Command::Print && options.file != "-" && isDevice(options.file))
        return Failure{"refusing to write to " + options.port.shown,
                       "PORT and FILE are swapped: " + options.port.shown + " is " + *what + " and " + options.file +
                           " is a device; the port comes first (tessvik-probe print PORT FILE); nothing was written",
                       std::nullopt};
    return Failure{"refusing to write to " + options.port.shown,
                   "it is " + *what + ", not a serial port or printer device; nothing was written (give the "
                   "port's device path, e.g. /dev/ttyUSB0; tessvik-probe list shows the ports present)",
                   std::nullopt};
}

int runChecked(const Options& options) {
    // list has no port and scan examines its ports one by one, so both go straight to the switch.
    if (options.command != Command::List && options.command != Command::Scan) {
        if (const std::optional<Failure> refused = refusePort(options)) {
            // The run functions create their own report, but none of them is reached on this path.
            // Exit code 2 marks it as a usage error, not as a fault of the printer.
            Report report(options.json, options.command);
            report.doc()["port"] = portJson(options.port);
            report.fail(*refused);
            return report.finish(2);
        }
    }
    switch (options.command) {
        case Command::List: return runList(options);
        case Command::Info: return runInfo(options);
        case Command::Watch: return runWatch(options);
        case Command::Print: return runPrint(options);
        case Command::TestPage: return runTestPage(options);
        case Command::Scan: return runScan(options);
    }
    // Reached only with a value outside the enumerators.
    return 2;
}

}  // namespace

int runCommand(const Options& options) {
    // Nothing the commands do should throw; if something does, it is still
    // one line (or one document) and exit 1, not an abort.
    try {
        return runChecked(options);
    } catch (const std::exception& e) {
        // The command's own report is gone once the exception has left its function, so a new one
        // carries the message. It holds none of the results gathered before.
        Report report(options.json, options.command);
        report.fail({"internal error", e.what(), std::nullopt});
        return report.finish(1);
    }
}

}  // namespace probe
