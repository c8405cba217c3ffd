#include "printer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "line_settings.h"

namespace vp {

namespace {

volatile sig_atomic_t gStop = 0;
void onStopSignal(int) { gStop = 1; }

// Stop signals are blocked except inside ppoll, so one arriving between the check
// of gStop and the wait is not lost. Returns the mask to wait with.
sigset_t catchStopSignals() {
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return waitMask;
}

// Bytes a wrong rate turns answers into: bit 0 or bit 7 set in each, so none
// looks like a status byte.
const Bytes kRateNoise{0xE5, 0x7F, 0x9C};

// An automatic status group: first byte 0xx1xx00, the others 0xx0xxxx (online,
// nothing to report).
const Bytes kAsbGroup{0x10, 0x00, 0x00, 0x00};

constexpr std::int64_t kControlCheckUs = 20000;  // the control file is checked every 20 ms
constexpr std::int64_t kLongestWaitUs = 20000;
constexpr int kSplitGapMs = 10;  // between the bytes of a split answer

}  // namespace

Printer::Printer(std::string link, std::string recordPath, std::string controlPath, PrinterConfig baseConfig,
                 LineRate lineRate)
    : link_(std::move(link)),
      recordPath_(std::move(recordPath)),
      controlPath_(std::move(controlPath)),
      base_(baseConfig),
      model_(baseConfig, /*keepRecord=*/false),
      lineRate_(lineRate) {}

void Printer::serveTcp(const TcpOptions& options) {
    tcpPort_ = options.port;
    if (options.dropAfter) tcp_.dropAfter(*options.dropAfter);
    tcp_.vanish(options.vanish);
    tcp_.smallWindow(options.smallWindow);
}

int Printer::run() {
    if (!openFiles()) return 1;
    const sigset_t waitMask = catchStopSignals();
    if (!startLine()) return 1;
    while (!gStop) {
        serviceTimers();
        if (!waitAndServe(waitMask)) break;
    }
    shutDown();
    return 0;
}

bool Printer::openFiles() {
    if (!recordPath_.empty()) {
        recordFd_ = ::open(recordPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (recordFd_ < 0) {
            std::fprintf(stderr, "virtual_printer: cannot open record file %s: %s\n",
                         recordPath_.c_str(), std::strerror(errno));
            return false;
        }
    }
    if (!controlPath_.empty()) {
        // Only a stale answer file goes; a device or FIFO of that name is left alone.
        struct stat st {};
        const std::string ack = controlPath_ + ".ack";
        if (::lstat(ack.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            ::unlink(ack.c_str());
    }
    return true;
}

bool Printer::startLine() {
    if (plug("ready")) return true;
    if (tcpPort_)
        std::fprintf(stderr, "virtual_printer: cannot listen on 127.0.0.1:%u\n",
                     static_cast<unsigned>(*tcpPort_));
    else
        std::fprintf(stderr, "virtual_printer: cannot create the pty or the link %s\n",
                     link_.c_str());
    return false;
}

void Printer::shutDown() {
    preview.reset();  // renders the receipt in progress
    if (tcpPort_) {
        tcp_.stop();
        logLine("stopped");
    } else {
        closePty(pty_);
        removeLink(link_);
        logLine("stopped, removed %s", link_.c_str());
    }
    if (recordFd_ >= 0) ::close(recordFd_);
}

// Everything due by the clock: the control file, answers, unsolicited bytes, the
// network printer's own closes.
void Printer::serviceTimers() {
    std::int64_t now = nowUs();
    if (now >= nextControlCheck_) {
        checkControl();
        nextControlCheck_ = now + kControlCheckUs;
    }
    sendDue();
    sendUnsolicited(now);
    closeWhenDue(now);
    // --tcp-vanish: nothing is read any more; the reset is due at its time.
    if (tcpPort_ && tcp_.stalled() && nowUs() / 1000 >= tcp_.resetAtMs()) {
        tcp_.resetClient();
        model_.reset();
        replies_.clear();
        logLine("reset the connection (--tcp-vanish)");
    }
}

// drop-every-ms, close-after-job-ms, close-idle-ms. The answers due go out first,
// except to an idle connection (none is due there).
void Printer::closeWhenDue(std::int64_t now) {
    if (!tcpPort_ || !tcp_.hasClient()) return;
    switch (closes_.due(now, model_.config())) {
    case ConnectionCloses::Due::Nothing: return;
    case ConnectionCloses::Due::DropEvery:
        sendDue();
        forgetClient("dropped the connection (drop-every-ms)");
        return;
    case ConnectionCloses::Due::AfterJob:
        sendDue();
        forgetClient("closed the connection after a job (close-after-job-ms)");
        return;
    case ConnectionCloses::Due::SeededIdle: forgetClient("closed the idle connection (seed)"); return;
    case ConnectionCloses::Due::Idle: {
        const bool reset = model_.config().closeIdleReset;
        forgetClient(reset ? "reset the idle connection (close-idle-ms, close-idle-reset)"
                           : "closed the idle connection (close-idle-ms)",
                     reset);
        return;
    }
    }
}

// The earliest time one of the modes' timers needs the loop (INT64_MAX: none).
std::int64_t Printer::nextTimerUs(std::int64_t now) const {
    const PrinterConfig& config = model_.config();
    std::int64_t next = INT64_MAX;
    for (std::int64_t t : {nextUnsolicitedUs_, nextAsbUs_})
        if (t > 0) next = std::min(next, t);
    if (tcpPort_ && tcp_.hasClient()) next = std::min(next, closes_.nextUs(config));
    if (seededPauseUntilUs_ > now) next = std::min(next, seededPauseUntilUs_);
    if (!slowReadDue(now)) next = std::min(next, nextReadUs_);
    if (config.pauseEveryMs > 0) {
        // The next edge of a pause, either way.
        const std::int64_t every = config.pauseEveryMs * std::int64_t{1000};
        const std::int64_t start = every - config.pauseMs * std::int64_t{1000};
        const std::int64_t phase = (now - startUs_) % every;
        next = std::min(next, now + (phase < start ? start - phase : every - phase));
    }
    return next;
}

// One wait for the line, until the next timer at most; then what the line has.
// False when the loop cannot go on.
bool Printer::waitAndServe(const sigset_t& waitMask) {
    const std::int64_t now = nowUs();
    const bool reading = readingNow(now);
    const bool readDue = reading && slowReadDue(now);
    std::int64_t wake = std::min(nextControlCheck_, nextTimerUs(now));
    if (auto due = replies_.nextDue()) wake = std::min(wake, *due);
    const std::int64_t waitUs = std::max<std::int64_t>(0, std::min<std::int64_t>(wake - now, kLongestWaitUs));
    timespec timeout{0, static_cast<long>(waitUs) * 1000L};
    pollfd fds[2];
    const nfds_t nfds = watchedFds(reading, readDue, fds);
    const int r = ::ppoll(fds, nfds, &timeout, &waitMask);
    if (r < 0) {
        if (errno == EINTR) return true;
        logLine("ppoll: %s", std::strerror(errno));
        return false;
    }
    if (r > 0 && tcpPort_) serveTcpEvents(fds[0], reading);
    else if (r > 0 && pty_.open()) servePtyEvents(fds);
    return true;
}

// `readDue`: reading, and a slow reader's next read is due. Between its reads a slow
// reader watches its line for nothing, so that a client's close waits behind the
// bytes it sent, as they wait in the line.
nfds_t Printer::watchedFds(bool reading, bool readDue, pollfd fds[2]) const {
    nfds_t nfds = 0;
    if (tcpPort_ && tcp_.stalled()) {
        // --tcp-vanish: nothing is read any more.
    } else if (tcpPort_) {
        // The listener is watched only while no client is served: one at a time.
        // A printer that does not read still sees the client go.
        const short events = readDue ? POLLIN : reading ? 0 : POLLRDHUP;
        if (tcp_.hasClient()) fds[nfds++] = pollfd{tcp_.clientFd(), events, 0};
        else if (tcp_.listening()) fds[nfds++] = pollfd{tcp_.listenFd(), POLLIN, 0};
    } else if (pty_.open()) {
        // The kept slave fd is watched for nothing but a hang-up (reported regardless).
        fds[nfds++] = pollfd{pty_.master, short(readDue ? POLLIN : 0), 0};
        fds[nfds++] = pollfd{pty_.slave, 0, 0};
    }
    return nfds;
}

void Printer::serveTcpEvents(const pollfd& fd, bool reading) {
    if (tcp_.hasClient() && !reading) {
        // What it never read is dropped with the connection (the host sees a reset).
        if (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) forgetClient("client closed the connection (not reading)");
        return;
    }
    if (!(fd.revents & (POLLIN | POLLHUP | POLLERR))) return;
    if (tcp_.hasClient()) readFromHost();
    else if (tcp_.accept()) accepted();
}

void Printer::servePtyEvents(const pollfd fds[2]) {
    if (fds[0].revents & POLLIN) readFromHost();
    if (pty_.open() && ((fds[1].revents & (POLLHUP | POLLERR)) ||
                        (fds[0].revents & (POLLHUP | POLLERR) && !(fds[0].revents & POLLIN))))
        recoverHangup();
}

void Printer::accepted() {
    closes_.connected(nowUs());
    stoppedAfterOpen_ = false;
    logLine("client connected");
    beginConnection();
}

void Printer::beginConnection() {
    ++connectionNo_;
    requestNo_ = 0;
    connectionBytes_ = 0;
    drawConnection();
}

// One log line per decision, so a failing round can be read from the log.
void Printer::drawConnection() {
    connectionFaults_ = ConnectionFaults{};
    seededPauseUntilUs_ = 0;
    closes_.armIdleClose(0);
    const auto& seed = model_.config().seed;
    if (!seed) return;
    connectionFaults_ = SeededFaults(*seed).connection(connectionNo_, tcpPort_.has_value());
    const auto number = static_cast<unsigned long long>(connectionNo_);
    logLine("seed %llu: connection %llu: %s", static_cast<unsigned long long>(*seed), number,
            connectionFaults_.describeEnd().c_str());
    logLine("seed %llu: connection %llu: %s", static_cast<unsigned long long>(*seed), number,
            connectionFaults_.describePause().c_str());
}

// At most this many bytes are read next, so that a drawn pause or end falls exactly
// after its byte, however the host's bytes came.
std::size_t Printer::seededReadLimit(std::size_t most) const {
    const ConnectionFaults& f = connectionFaults_;
    for (std::size_t cut : {f.pauseAtByte, f.end == ConnectionFaults::End::None ? 0 : f.endAtByte})
        if (cut > connectionBytes_) most = std::min(most, cut - connectionBytes_);
    return most;
}

// After a read: a pause or an end drawn for the byte just read. True when the
// connection is gone.
bool Printer::actOnSeededCut() {
    const ConnectionFaults& f = connectionFaults_;
    if (f.pauseAtByte != 0 && f.pauseAtByte == connectionBytes_) {
        seededPauseUntilUs_ = nowUs() + f.pauseMs * std::int64_t{1000};
        logLine("reading paused after byte %zu for %d ms (seed)", connectionBytes_, f.pauseMs);
    }
    if (f.end == ConnectionFaults::End::None || f.endAtByte != connectionBytes_) return false;
    switch (f.end) {
    case ConnectionFaults::End::None: return false;
    case ConnectionFaults::End::Drop:
        sendDue();
        forgetClient(("dropped the connection after byte " + std::to_string(connectionBytes_) + " (seed)").c_str());
        return true;
    case ConnectionFaults::End::Reset:
        forgetClient(("reset the connection after byte " + std::to_string(connectionBytes_) + " (seed)").c_str(), true);
        return true;
    case ConnectionFaults::End::IdleClose:
        closes_.armIdleClose(f.idleCloseMs);
        logLine("closes the connection once idle %d ms (seed)", f.idleCloseMs);
        return false;
    }
    return false;
}

// An answer as the seed has it: late, reshaped, missing or doubled, split or merged,
// after an automatic status group.
void Printer::queueSeeded(const Event& e, std::int64_t now) {
    const PrinterConfig& config = model_.config();
    const AnswerFaults f = SeededFaults(*config.seed).answer(connectionNo_, requestNo_);
    const std::string what = e.kind == EventKind::StatusRequest   ? "status n=" + std::to_string(e.n)
                             : e.kind == EventKind::SerialRequest ? "serial number"
                                                                  : "firmware";
    logLine("seed %llu: connection %llu request %llu (%s): %s", static_cast<unsigned long long>(*config.seed),
            static_cast<unsigned long long>(connectionNo_), static_cast<unsigned long long>(requestNo_),
            what.c_str(), f.describe().c_str());
    Bytes bytes = reshape(e, f);
    if (bytes.empty()) return;
    if (f.statusGroupBefore) bytes.insert(bytes.begin(), kAsbGroup.begin(), kAsbGroup.end());
    const std::int64_t late = e.kind == EventKind::StatusRequest ? config.statusDelayMs * std::int64_t{1000} : 0;
    const std::int64_t at = now + late + f.delayMs * std::int64_t{1000};
    switch (f.delivery) {
    case AnswerFaults::Delivery::Merged:
        if (replies_.mergeIntoLast(bytes)) return;
        [[fallthrough]];
    case AnswerFaults::Delivery::Whole: replies_.push(at, bytes, config.replyDelayMs, config.answerGapMs); return;
    case AnswerFaults::Delivery::Split:
        replies_.push(at, {bytes.front()}, config.replyDelayMs, config.answerGapMs);
        for (std::size_t i = 1; i < bytes.size(); ++i)
            replies_.push(at, {bytes[i]}, 0, std::max(config.answerGapMs, kSplitGapMs));
        return;
    }
}

void Printer::queueAnswer(const Event& e, std::int64_t at) {
    const PrinterConfig& config = model_.config();
    const bool identity = e.kind == EventKind::SerialRequest || e.kind == EventKind::FirmwareRequest;
    // A reply whose firmware pauses before its end: its last two bytes (a
    // framed reply's last text byte and its NUL) leave replyStallMs after the rest.
    if (identity && config.replyStallMs > 0 && e.reply.size() > 2) {
        const auto tail = e.reply.end() - 2;
        replies_.push(at, Bytes(e.reply.begin(), tail), config.replyDelayMs, config.answerGapMs);
        replies_.push(at, Bytes(tail, e.reply.end()), config.replyStallMs);
        return;
    }
    replies_.push(at, e.reply, config.replyDelayMs, config.answerGapMs);
}

void Printer::forgetClient(const char* why, bool reset) {
    if (reset) tcp_.resetClient();
    else tcp_.closeClient();
    model_.reset();
    replies_.clear();
    stoppedAfterOpen_ = false;
    logLine("%s", why);
}

void Printer::readFromHost() {
    std::uint8_t buf[kMostReadBytes];
    const PrinterConfig& config = model_.config();
    const std::size_t most = config.readBytes > 0 ? static_cast<std::size_t>(config.readBytes) : sizeof buf;
    ssize_t n = ::read(lineFd(), buf, seededReadLimit(most));
    if (n > 0 && config.readEveryMs > 0) nextReadUs_ = nowUs() + config.readEveryMs * std::int64_t{1000};
    if (tcpPort_ && (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))) {
        forgetClient("client closed the connection");
        return;
    }
    if (tcpPort_ && n > 0 && tcp_.vanishesOn(buf, static_cast<std::size_t>(n), nowUs() / 1000)) {
        logLine("stopped reading after a status answer; resetting the connection (--tcp-vanish)");
        return;
    }
    bool drop = false;
    if (tcpPort_ && n > 0) n = static_cast<ssize_t>(tcp_.takeable(static_cast<std::size_t>(n), &drop));
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return;
        if (errno == EIO) {
            recoverHangup();
            return;
        }
        logLine("read: %s", std::strerror(errno));
        return;
    }
    if (n == 0) return;
    take(buf, static_cast<std::size_t>(n));
    connectionBytes_ += static_cast<std::size_t>(n);
    if (actOnSeededCut()) {
        if (preview) preview->push(buf, static_cast<std::size_t>(n));
        return;
    }
    if (drop) {
        if (preview) preview->push(buf, static_cast<std::size_t>(n));
        // What it has read is answered before it closes, as a printer would.
        sendDue();
        forgetClient("dropped the connection (--tcp-drop)");
        return;
    }
    sendDue();
    if (preview) preview->push(buf, static_cast<std::size_t>(n));
}

// Bytes read from the host: recorded, logged, their answers queued.
void Printer::take(const std::uint8_t* buf, std::size_t n) {
    // Record before answering: once a client has an answer, the record holds its request.
    if (recordFd_ >= 0) writeAll(recordFd_, reinterpret_cast<const char*>(buf), n);
    const PrinterConfig& config = model_.config();
    const bool rateOk = rateMatches();
    const std::int64_t now = nowUs();
    const std::vector<Event> events = model_.feed(buf, n);
    for (const Event& e : events) {
        logLine("%s", describe(e, config.silent).c_str());
        if (e.kind != EventKind::PrintData) ++requestNo_;
        const std::int64_t late = e.kind == EventKind::StatusRequest ? config.statusDelayMs * std::int64_t{1000} : 0;
        if (!e.reply.empty() && rateOk && config.seed) queueSeeded(e, now);
        else if (!e.reply.empty() && rateOk) queueAnswer(e, now + late);
        if (e.kind == EventKind::FirmwareRequest && config.reading == PrinterConfig::Reading::AfterOpen)
            stoppedAfterOpen_ = true;
        if (tcpPort_ && e.kind == EventKind::StatusRequest && !e.reply.empty()) tcp_.statusAnswered();
    }
    if (tcpPort_) closes_.read(events, now, config);
    if (!rateOk && lineRate_.noise && !config.silent) replies_.push(now, kRateNoise, config.replyDelayMs);
}

bool Printer::plug(const char* event) {
    std::string error;
    if (tcpPort_) {
        if (!tcp_.listen(*tcpPort_, error)) {
            logLine("%s", error.c_str());
            return false;
        }
        model_.reset();
        replies_.clear();
        announce(std::string(event) + " tcp:127.0.0.1:" + std::to_string(tcp_.port()));
        return true;
    }
    if (!openPty(pty_, error)) {
        logLine("%s", error.c_str());
        return false;
    }
    if (!pointLink(link_, pty_.slaveName, error)) {
        logLine("%s", error.c_str());
        closePty(pty_);
        return false;
    }
    model_.reset();
    replies_.clear();
    stoppedAfterOpen_ = false;
    beginConnection();
    if (std::strcmp(event, "ready") == 0) {
        // The one line tests wait for: always on stdout, whatever the log is.
        announce("ready " + link_ + " -> " + pty_.slaveName);
    } else {
        logLine("%s %s -> %s", event, link_.c_str(), pty_.slaveName.c_str());
    }
    return true;
}

void Printer::unplug() {
    if (tcpPort_) {
        tcp_.stop();
        model_.reset();
        replies_.clear();
        logLine("unplugged tcp:127.0.0.1:%u", static_cast<unsigned>(tcp_.port()));
        return;
    }
    closePty(pty_);
    removeLink(link_);
    model_.reset();
    replies_.clear();
    logLine("unplugged %s", link_.c_str());
}

// The client's rate, read where it set it: the master shares the slave's termios.
bool Printer::rateMatches() {
    if (lineRate_.rate == 0) return true;
    termios tio{};
    const char* speed = ::tcgetattr(pty_.master, &tio) == 0 ? speedName(::cfgetospeed(&tio)) : "unknown";
    if (std::to_string(lineRate_.rate) == speed) return true;
    logLine("line at %s baud, printer at %ld: %s", speed, lineRate_.rate,
            lineRate_.noise ? "noise" : "no answer");
    return false;
}

void Printer::sendDue() {
    if (lineFd() < 0) return;
    const std::int64_t now = nowUs();
    if (model_.config().answerGapMs > 0) {
        // One write per answer: with TCP_NODELAY each leaves in a segment of its own.
        for (Bytes one = replies_.takeOne(now); !one.empty(); one = replies_.takeOne(now)) writeToLine(one);
        return;
    }
    writeToLine(replies_.takeDue(now));
}

void Printer::writeToLine(const Bytes& out) {
    if (lineFd() < 0) return;
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(lineFd(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            logLine("answer dropped: %zu bytes (%s)", out.size() - done,
                    n < 0 ? std::strerror(errno) : "nothing written");
            return;
        }
        done += static_cast<std::size_t>(n);
        closes_.sent(nowUs());
    }
}

// Whether the host's bytes are read now (reading=, pause-every-ms=, a seeded pause); logs
// each change.
bool Printer::readingNow(std::int64_t now) {
    const PrinterConfig& config = model_.config();
    bool paused = false;
    if (config.pauseEveryMs > 0) {
        const std::int64_t phase = (now - startUs_) / 1000 % config.pauseEveryMs;
        paused = phase >= config.pauseEveryMs - config.pauseMs;
    }
    const bool seededPause = seededPauseUntilUs_ > now;
    const bool reading =
        !paused && !seededPause && !stoppedAfterOpen_ && config.reading != PrinterConfig::Reading::Never;
    if (reading != wasReading_) {
        logLine("%s", reading ? "reading again"
                      : paused ? "not reading for a while (pause-ms)"
                      : seededPause ? "not reading for a while (seed)"
                      : stoppedAfterOpen_ ? "not reading after the open (reading=after-open)"
                               : "not reading (reading=0)");
        wasReading_ = reading;
    }
    return reading;
}

// read-every-ms: whether the slow reader's next read is due (always, without it).
bool Printer::slowReadDue(std::int64_t now) const {
    return model_.config().readEveryMs == 0 || now >= nextReadUs_;
}

// unsolicited-ms and asb-ms: sent whoever asked, while there is a line to send on.
void Printer::sendUnsolicited(std::int64_t now) {
    const PrinterConfig& config = model_.config();
    const struct {
        int everyMs;
        std::int64_t& next;
        const Bytes& bytes;
    } timers[] = {{config.unsolicitedMs, nextUnsolicitedUs_, config.unsolicited},
                  {config.asbMs, nextAsbUs_, kAsbGroup}};
    for (const auto& t : timers) {
        if (t.everyMs <= 0) {
            t.next = 0;
            continue;
        }
        if (t.next == 0) t.next = now + t.everyMs * std::int64_t{1000};
        if (now < t.next) continue;
        t.next = now + t.everyMs * std::int64_t{1000};
        writeToLine(t.bytes);
    }
}

// The line was hung up under us (a client called vhangup, or made the line its
// controlling tty and its session ended): every fd on it is dead, ours included, and the
// kernel has put the line's settings back to its cooked defaults (echo on, so answers
// would come back as print data). Take a fresh slave fd and set the line up as after
// plugging in; if even that fails, replace the pty.
void Printer::recoverHangup() {
    int fresh = ::open(pty_.slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fresh >= 0) {
        ::close(pty_.slave);
        pty_.slave = fresh;
        setLineDefaults(fresh);
        logLine("line hung up by a client; reopened %s, raw 9600 8N1 again",
                pty_.slaveName.c_str());
        return;
    }
    logLine("line hung up by a client and cannot be reopened (%s); replacing the pty",
            std::strerror(errno));
    closePty(pty_);
    plug("plugged");
}

void Printer::applyControl(const std::string& text) {
    ControlState state;
    std::string error = parseControl(text, base_, state);
    if (!error.empty()) {
        logLine("control: error: %s (nothing applied)", error.c_str());
        writeFileAtomically(controlPath_ + ".ack", "error=" + error + "\n");
        return;
    }
    const bool seedChanged = state.config.seed != model_.config().seed;
    model_.setConfig(state.config);
    nextUnsolicitedUs_ = nextAsbUs_ = nextReadUs_ = 0;  // new periods count from now
    // A new seed draws again for the connection in progress (its bytes counted from
    // its start); connections after it draw their own.
    if (seedChanged && (tcpPort_ ? tcp_.hasClient() : pty_.open())) drawConnection();
    const bool on = tcpPort_ ? tcp_.listening() : pty_.open();
    if (!state.plugged && on) unplug();
    if (state.plugged && !on) plug("plugged");
    int lines = 0;
    for (char c : text) lines += c == '\n';
    if (!text.empty() && text.back() != '\n') ++lines;
    logLine("control: applied (%d line%s)", lines, lines == 1 ? "" : "s");
    writeFileAtomically(controlPath_ + ".ack", text);
}

void Printer::checkControl() {
    if (controlPath_.empty()) return;
    FileStamp stamp = stampOf(controlPath_);
    if (stamp == controlStamp_) return;
    if (!stamp.exists) {  // removed: keep the current state
        controlStamp_ = stamp;
        return;
    }
    std::string text;
    if (!readWholeFile(controlPath_, text)) return;  // renamed away meanwhile: next time
    // Take the stamp of what was read; if the file changed while reading, the next
    // check sees a different stamp and reads again.
    controlStamp_ = stamp;
    applyControl(text);
}

}  // namespace vp
