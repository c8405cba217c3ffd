// scan: which serial ports have a printer, and at which rate. The ports are
// tried side by side, each by a process of its own (the library holds one
// serial port a process); each port gets its rates one after another and is
// left as it was found.
#include "scan.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "child_process.h"
#include "interrupt.h"
#include "port_check.h"
#include "port_io.h"
#include "port_open_close.h"
#include "port_slots.h"
#include "printer_commands.h"
#include "report.h"
#include "serial_settings.h"
#include "session.h"
#include "shell_word.h"
#include "system_ports.h"

namespace probe {

namespace platform = tessvik::platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kScanRates[] = {9600, 19200, 38400, 57600, 115200};
// Ports tried at once; more wait for one of these to end.
constexpr std::size_t kPortsAtOnce = 16;

std::string ratesShown() {
    std::string out;
    for (const int rate : kScanRates) out += (out.empty() ? "" : ", ") + std::to_string(rate);
    return out;
}

// What the scan found on one port: its entry of the document and the line
// for people.
struct ScannedPort {
    json entry;
    std::string line;
    int exchanges = 0;
};

json emptyEntry(const PortName& port) {
    return {{"port", port.shown}, {"opened", false}, {"failure", nullptr}, {"rates", json::array()},
            {"printer_at", nullptr}};
}

ScannedPort notTried(const PortName& port, const Failure& failure) {
    ScannedPort out{emptyEntry(port), "", 0};
    out.entry["failure"] = failureJson(failure);
    out.line = "  " + port.shown + "  not tried: " + failure.cause;
    return out;
}

// A port the scan does not open at all: a name the library cannot take, the
// terminal the probe runs in, or a path that is no device. Nullopt when it
// may be opened.
std::optional<ScannedPort> refused(const PortName& port) {
    if (port.name.size() > tessvik::kComNameLimit)
        return notTried(port, {"not trying " + port.shown,
                               "the library takes serial port names of at most " +
                                   std::to_string(tessvik::kComNameLimit) + " characters",
                               std::nullopt});
    if (const std::optional<std::string> terminal = ownTerminal(port.name))
        return notTried(port, {"not trying " + port.shown,
                               "it is " + *terminal + ", not a printer's port: opening it would make it raw",
                               std::nullopt});
    if (const std::optional<std::string> what = notADevice(port.name))
        return notTried(port, {"not trying " + port.shown, "it is " + *what + ", not a serial port", std::nullopt});
    return std::nullopt;
}

// The line for people, from the port's entry (also one a child process made).
std::string resultLine(const json& entry) {
    const std::string port = entry["port"].get<std::string>();
    if (!entry["opened"].get<bool>()) {
        const std::string cause =
            entry["failure"].is_object() ? entry["failure"]["cause"].get<std::string>() : "it was not opened";
        return "  " + port + "  cannot open: " + cause;
    }
    std::vector<int> answeredAt;
    bool noise = false;
    for (const json& tried : entry["rates"]) {
        if (tried.contains("failed")) {
            const std::string said = tried["system_error"].is_object()
                                         ? tried["system_error"].value("text", std::string())
                                         : std::string();
            return "  " + port + "  gone: the device went away during the scan (unplugged, its adapter or driver "
                   "gone): the " + tried["failed"].get<std::string>() + " at " + std::to_string(tried["rate"].get<int>()) +
                   " baud failed" + (said.empty() ? "" : " (" + said + ")");
        }
        if (tried["plausible"].get<bool>()) answeredAt.push_back(tried["rate"].get<int>());
        noise = noise || !tried["bytes"].get<std::string>().empty();
    }
    std::string line = "  " + port + "  ";
    if (answeredAt.empty()) {
        line += "no printer answered";
        if (noise) line += " (bytes that are no status came back: something is there at another setting)";
        return line;
    }
    line += "printer at " + std::to_string(answeredAt.front()) + " baud";
    for (std::size_t i = 1; i < answeredAt.size(); ++i) line += ", also " + std::to_string(answeredAt[i]);
    const std::string baud = " --baud " + std::to_string(answeredAt.front());
    if (const std::optional<std::string> word = asShellWord(port)) return line + "  (tessvik-probe info " + *word + baud + ")";
    return line + "  (tessvik-probe info with this port and" + baud + ")";
}

// Whether a port's device failed a write or read during its scan.
bool wentAway(const json& entry) {
    for (const json& tried : entry["rates"])
        if (tried.contains("failed")) return true;
    return false;
}

// One status exchange at `rate` on the open serial slot: its entry of "rates".
json tryRate(tessvik::PortSlot& slot, int rate, int* exchanges) {
    json tried{{"rate", rate}, {"bytes", ""}, {"plausible", false}};
    if (tessvik::setBaudRate(rate) != rate) {
        tried["set"] = false;
        return tried;
    }
    tried["set"] = true;
    std::uint8_t reply[tessvik::kStatusReplySize] = {};
    tessvik::StatusExchange exchange;
    {
        tessvik::PortLockGuard lock;
        tessvik::io::purgeInput(slot);
        exchange = tessvik::io::exchangeStatus(slot, reply, sizeof reply);
    }
    ++*exchanges;
    // A request that cannot be written or a read that fails (not one that
    // times out) is no silence: the device is gone or broken.
    if (!exchange.sent || !exchange.readOk) {
        const platform::SystemError error = platform::lastError();
        tried["failed"] = exchange.sent ? "read" : "write";
        tried["system_error"] = systemErrorJson(error);
    }
    bool plausible = exchange.count > 0;
    for (std::size_t i = 0; i < exchange.count; ++i) plausible = plausible && plausibleStatusByte(reply[i]);
    tried["bytes"] = hexBytes(reply, exchange.count);
    tried["plausible"] = plausible;
    return tried;
}

// Opens the port with the library's open (no identity query: the scan sends
// status requests only) and holds it for the interrupt handling with the
// settings found. The driver keeps line settings after a close, and the open
// itself makes a tty raw: what was there before the open is what goes back.
bool openForScan(const PortName& port) {
    platform::LineSettings before;
    bool saved = lineSettingsBeforeOpen(port.name, &before);
    // Under portLock from before the open to the held settings: an interrupt
    // in between would close the port without them.
    tessvik::PortLockGuard lock;
    holdPort(tessvik::PortKind::Com, saved ? &before : nullptr);
    if (!tessvik::openComPort(port.name.c_str())) {
        platform::LineSettings unused;
        bool none;
        takePortBack(&unused, &none);
        return false;
    }
    if (!saved && tessvik::io::getLineSettings(tessvik::portSlot(tessvik::PortKind::Com), &before))
        holdPort(tessvik::PortKind::Com, &before);
    return true;
}

// Puts the settings found back and closes the port, unless the interrupt
// handling has already done so.
void closeAfterScan() {
    platform::LineSettings held;
    bool hadSaved = false;
    tessvik::PortLockGuard lock;
    if (!takePortBack(&held, &hadSaved)) return;
    if (hadSaved) tessvik::io::setLineSettings(tessvik::portSlot(tessvik::PortKind::Com), held);
    tessvik::closeSlot(tessvik::PortKind::Com);
}

// One port in this process, through the library's serial slot.
ScannedPort scanHere(const PortName& port) {
    if (std::optional<ScannedPort> out = refused(port)) return *out;
    ScannedPort out{emptyEntry(port), "", 0};
    if (!openForScan(port)) {
        const platform::SystemError error = platform::lastError();
        out.entry["failure"] = failureJson({"cannot open " + port.shown, openFailureCause(port.name, error), error});
        out.line = resultLine(out.entry);
        return out;
    }
    out.entry["opened"] = true;
    for (const int rate : kScanRates) {
        if (interrupted()) break;
        json tried = tryRate(tessvik::portSlot(tessvik::PortKind::Com), rate, &out.exchanges);
        if (tried["plausible"].get<bool>() && out.entry["printer_at"].is_null()) out.entry["printer_at"] = rate;
        const bool failed = tried.contains("failed");
        out.entry["rates"].push_back(std::move(tried));
        if (failed) break;  // the other rates would fail the same way
    }
    closeAfterScan();
    out.line = resultLine(out.entry);
    return out;
}

// What a child process's document says of its one port.
ScannedPort fromChild(const PortName& port, int exitCode, const std::string& output) {
    const json doc = json::parse(output, nullptr, false);
    if (doc.is_object() && doc.contains("ports") && doc["ports"].is_array() && doc["ports"].size() == 1) {
        ScannedPort out{doc["ports"][0], "", doc.value("exchanges", 0)};
        out.line = resultLine(out.entry);
        return out;
    }
    ScannedPort out{emptyEntry(port), "", 0};
    const std::string cause =
        doc.is_object() && doc["failure"].is_object() ? doc["failure"].value("cause", std::string())
                                                      : "its scan ended without a result (exit code " +
                                                            std::to_string(exitCode) + ")";
    out.entry["failure"] = failureJson({"cannot try " + port.shown, cause, std::nullopt});
    out.line = "  " + port.shown + "  not tried: " + cause;
    return out;
}

// A port's other name: what its first name found, said once.
ScannedPort sameAs(const PortName& port, const ScannedPort& first) {
    ScannedPort out = first;
    out.exchanges = 0;
    out.entry["same_port_as"] = first.entry["port"];
    out.entry["port"] = port.shown;
    out.line = "  " + port.shown + "  the same port as " + first.entry["port"].get<std::string>() + " (tried once)";
    return out;
}

// The ports side by side, at most kPortsAtOnce at a time: worker threads
// each start one child process after another; the calling thread shows the
// results in the order of the ports, passes an interrupt on and tries here
// a port whose process could not start.
class SideBySide {
public:
    explicit SideBySide(const std::vector<PortName>& ports)
        : ports_(ports), results_(ports.size()), running_(ports.size(), nullptr), firstOf_(ports.size()) {
        // A port named twice, or under two names (a link to it), is tried
        // once: two processes would find each other holding it.
        std::vector<std::string> identities;
        for (const PortName& port : ports) identities.push_back(portIdentity(port.name));
        for (std::size_t i = 0; i < ports.size(); ++i) {
            firstOf_[i] = i;
            for (std::size_t j = 0; j < i; ++j)
                if (identities[j] == identities[i]) {
                    firstOf_[i] = firstOf_[j];
                    break;
                }
            if (firstOf_[i] != i) continue;
            if (std::optional<ScannedPort> out = refused(ports[i]))
                results_[i] = std::move(out);
            else
                toRun_.push_back(i);
        }
    }

    // `ready` gets each result in the order of the ports, as soon as it and
    // all before it are known. After an interrupt, what ended is returned.
    std::vector<ScannedPort> run(const std::function<void(const ScannedPort&)>& ready) {
        workersLeft_ = std::min(kPortsAtOnce, toRun_.size());
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < workersLeft_; ++i) workers.emplace_back([this] { work(); });
        std::size_t shown = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (showReady(lock, ready, &shown) < ports_.size()) {
            if (interrupted()) {
                stopAll();
                if (workersLeft_ == 0) break;
            } else if (!startFailed_.empty()) {
                tryHere(lock);
                continue;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        }
        lock.unlock();
        for (std::thread& w : workers) w.join();
        std::vector<ScannedPort> out;
        for (std::size_t i = 0; i < shown; ++i) out.push_back(*results_[i]);
        return out;
    }

private:
    void work() {
        for (;;) {
            std::size_t index;
            ChildProcess child;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (next_ >= toRun_.size() || interrupted()) {
                    --workersLeft_;
                    changed_.notify_all();
                    return;
                }
                index = toRun_[next_++];
                running_[index] = &child;
            }
            std::string why, output;
            const bool started = child.start({"scan", "--json", "--", ports_[index].shown}, &why);
            // An interrupt that came while it started: the pass that stops
            // the running ones may have missed it.
            if (started && interrupted()) child.stop(interruptExitCode() - 128);
            const int code = started ? child.finish(&output) : -1;
            std::lock_guard<std::mutex> lock(mutex_);
            running_[index] = nullptr;
            if (started)
                results_[index] = fromChild(ports_[index], code, output);
            else
                startFailed_.push_back(index);
            changed_.notify_all();
        }
    }

    // Shows what is known from `*shown` on, in order; returns how many are shown.
    std::size_t showReady(std::unique_lock<std::mutex>& lock, const std::function<void(const ScannedPort&)>& ready,
                          std::size_t* shown) {
        while (*shown < ports_.size() && results_[firstOf_[*shown]]) {
            ScannedPort out = *results_[firstOf_[*shown]];
            if (firstOf_[*shown] != *shown) out = sameAs(ports_[*shown], out);
            results_[*shown] = out;
            lock.unlock();
            ready(out);
            lock.lock();
            ++*shown;
        }
        return *shown;
    }

    // A terminal's Ctrl-C reaches the children too; a SIGTERM to this
    // process alone is passed on, once.
    void stopAll() {
        if (stopped_) return;
        stopped_ = true;
        for (ChildProcess* child : running_)
            if (child) child->stop(interruptExitCode() - 128);
    }

    void tryHere(std::unique_lock<std::mutex>& lock) {
        const std::size_t index = startFailed_.back();
        startFailed_.pop_back();
        lock.unlock();
        ScannedPort out = scanHere(ports_[index]);
        lock.lock();
        results_[index] = std::move(out);
    }

    const std::vector<PortName>& ports_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<ScannedPort>> results_;
    std::vector<ChildProcess*> running_;
    std::vector<std::size_t> firstOf_, toRun_, startFailed_;
    std::size_t next_ = 0;  // the next of toRun_ a worker takes
    std::size_t workersLeft_ = 0;
    bool stopped_ = false;
};

}  // namespace

int runScan(const Options& options) {
    Report report(options.json, Command::Scan);
    std::vector<PortName> ports = options.scanPorts;
    if (ports.empty()) {
        for (const PresentPort& present : presentPorts()) {
            std::string error;
            const std::optional<PortName> name = parsePortName(present.name, kThisSystem, &error);
            if (present.serial && name && name->form == PortForm::Com) ports.push_back(*name);
        }
    }
    report.line("scanning " + std::to_string(ports.size()) + " serial port(s) at " + ratesShown() +
                " 8N1 (status requests only)");
    const auto start = Clock::now();
    const auto show = [&](const ScannedPort& port) { report.line(port.line); };
    std::vector<ScannedPort> scanned;
    if (ports.size() == 1) {
        scanned.push_back(scanHere(ports.front()));
        show(scanned.back());
    } else {
        scanned = SideBySide(ports).run(show);
    }

    json results = json::array();
    int found = 0, exchanges = 0;
    std::size_t gone = 0, tried = 0;  // ports that opened, and those of them whose device went away
    std::size_t distinct = 0;         // each port once, however many names it was given
    for (const ScannedPort& port : scanned) {
        results.push_back(port.entry);
        exchanges += port.exchanges;
        if (port.entry.contains("same_port_as")) continue;
        ++distinct;
        if (!port.entry["printer_at"].is_null()) ++found;
        if (port.entry["opened"].get<bool>()) ++tried;
        if (wentAway(port.entry)) ++gone;
    }
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    report.doc()["ports"] = results;
    report.doc()["found"] = found;
    report.doc()["exchanges"] = exchanges;
    report.doc()["time_ms"] = ms;
    report.line(std::to_string(found) + " printer(s) found; " + std::to_string(exchanges) + " status exchanges in " +
                secondsShown(ms));
    if (found == 0) {
        const std::string noPrinter = "no printer on a serial port, it is off, or its cable is not a null-modem cable";
        const std::string wentAwayCause =
            "the device went away during the scan (unplugged, its adapter or driver gone)";
        if (ports.empty()) {
            report.fail({"no printer answered on 0 serial port(s)", "this machine has no serial ports", std::nullopt});
        } else if (tried == 0) {
            report.fail({"no serial port could be tried (" + std::to_string(distinct) + " named or present)",
                         "none of them opened, so no printer was asked: each port's result says why",
                         std::nullopt});
        } else {
            const std::size_t untried = distinct - tried;
            report.fail({"no printer answered on " + std::to_string(tried) + " serial port(s) tried" +
                             (untried ? " (" + std::to_string(untried) + " could not be tried)" : ""),
                         gone == tried ? wentAwayCause
                         : gone > 0    ? noPrinter + "; on " + std::to_string(gone) + " of them " + wentAwayCause
                                       : noPrinter,
                         std::nullopt});
        }
        return report.finish(1);
    }
    return report.finish(0);
}

}  // namespace probe
