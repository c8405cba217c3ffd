// The printer at work: one line (a pty, or a TCP listener with one client at a time),
// the record and control files, and the event loop that reads the host's bytes, hands
// them to the model and sends its answers at their time. What the bytes mean lives in
// printer_model; how a network printer ends a connection in connection_closes.
#pragma once

#include <poll.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connection_closes.h"
#include "control_file.h"
#include "event_log.h"
#include "preview.h"
#include "printer_model.h"
#include "printer_settings.h"
#include "pty_line.h"
#include "seeded_faults.h"
#include "tcp_line.h"

namespace vp {

// The line rate the printer runs at, and what it does at any other.
struct LineRate {
    long rate = 0;  // 0: answers at any rate
    bool noise = false;
};

// How a network printer is served (--tcp and its options).
struct TcpOptions {
    std::uint16_t port = 0;
    std::optional<std::size_t> dropAfter;
    TcpLine::Vanish vanish = TcpLine::Vanish::Never;
    bool smallWindow = false;
};

class Printer {
public:
    Printer(std::string link, std::string recordPath, std::string controlPath, PrinterConfig baseConfig,
            LineRate lineRate);

    // Serve on 127.0.0.1 instead of a pty.
    void serveTcp(const TcpOptions& options);

    // Serves until SIGTERM or SIGINT; the process's exit status.
    int run();

    std::unique_ptr<PreviewWriter> preview;  // null without --preview-dir

private:
    int lineFd() const { return tcpPort_ ? tcp_.clientFd() : pty_.master; }

    // Setting up and ending.
    bool openFiles();
    bool startLine();
    void shutDown();

    // The loop: timers first, then one wait for the line.
    void serviceTimers();
    bool waitAndServe(const sigset_t& waitMask);
    nfds_t watchedFds(bool reading, bool readDue, pollfd fds[2]) const;
    void serveTcpEvents(const pollfd& fd, bool reading);
    void servePtyEvents(const pollfd fds[2]);

    bool plug(const char* event);
    void unplug();
    void accepted();
    void forgetClient(const char* why, bool reset = false);
    void recoverHangup();

    // The seeded printer (--seed): a connection's draws, its cuts in the stream, an
    // answer's draws.
    void beginConnection();
    void drawConnection();
    std::size_t seededReadLimit(std::size_t most) const;
    bool actOnSeededCut();
    void queueSeeded(const Event& e, std::int64_t now);
    // Queues an answer as the settings shape it (an identity reply that stalls).
    void queueAnswer(const Event& e, std::int64_t at);

    void readFromHost();
    void take(const std::uint8_t* buf, std::size_t n);
    bool rateMatches();
    void sendDue();
    void writeToLine(const Bytes& out);

    bool readingNow(std::int64_t now);
    bool slowReadDue(std::int64_t now) const;
    void sendUnsolicited(std::int64_t now);
    void closeWhenDue(std::int64_t now);
    std::int64_t nextTimerUs(std::int64_t now) const;

    void checkControl();
    void applyControl(const std::string& text);

    std::string link_, recordPath_, controlPath_;
    PrinterConfig base_;
    PrinterModel model_;
    LineRate lineRate_;
    ReplyQueue replies_;
    Pty pty_;
    std::optional<std::uint16_t> tcpPort_;
    TcpLine tcp_;
    ConnectionCloses closes_;
    int recordFd_ = -1;
    FileStamp controlStamp_;
    std::int64_t nextControlCheck_ = 0;
    // The misbehaving modes' state (times in microseconds of nowUs()).
    std::int64_t startUs_ = nowUs();       // pauses count from here
    bool stoppedAfterOpen_ = false;        // reading=after-open: this connection's open is over
    bool wasReading_ = true;               // for logging when reading stops and starts
    std::int64_t nextUnsolicitedUs_ = 0;   // 0: not scheduled
    std::int64_t nextAsbUs_ = 0;
    std::int64_t nextReadUs_ = 0;          // read-every-ms: no read before this
    // The seeded printer's state on the current connection.
    std::uint64_t connectionNo_ = 0;  // counts TCP clients, or plugs of the pty
    std::uint64_t requestNo_ = 0;     // requests read on this connection
    std::size_t connectionBytes_ = 0; // bytes read on this connection
    ConnectionFaults connectionFaults_;
    std::int64_t seededPauseUntilUs_ = 0;
};

}  // namespace vp
