// The misbehaving network printers (--tcp with the modes of --help's "Misbehaving
// printers"), each seen from a small client on loopback: the bytes on the wire, when
// they come, and what the printer's stack takes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Bytes kStatusQuery{0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};
const Bytes kSerialRequest{0x1D, 0x49, 0x44};
const Bytes kFirmwareRequest{0x1D, 0x49, 0x41};
const Bytes kSerialReply{0x5F, 'V', 'P', '2', '0', '2', '6', '-', '0', '0', '0', '1', 0x00};
const Bytes kFirmwareReply{0x5F, 'V', 'P', 'F', 'W', ' ', '1', '.', '0', '4', 0x00};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What an open sends (status, serial number, status, firmware) and what a well printer answers.
const Bytes kOpenQuery = cat({kStatusQuery, kSerialRequest, kStatusQuery, kFirmwareRequest});
const Bytes kOpenAnswers = cat({{0x12, 0x12, 0x12, 0x12}, kSerialReply, {0x12, 0x12, 0x12, 0x12}, kFirmwareReply});

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One read as it came off the wire: its bytes and when.
struct Arrival {
    Bytes bytes;
    long atMs;
};

// Every read until `count` bytes came or `timeoutMs` passed, each as it came.
std::vector<Arrival> arrivals(int fd, std::size_t count, int timeoutMs, Clock::time_point start) {
    std::vector<Arrival> out;
    std::size_t got = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < count) {
        const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        std::uint8_t buf[256];
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - got), 0);
        if (n <= 0) break;
        out.push_back({Bytes(buf, buf + n), msSince(start)});
        got += static_cast<std::size_t>(n);
    }
    return out;
}

Bytes joined(const std::vector<Arrival>& list) {
    Bytes out;
    for (const auto& a : list) out.insert(out.end(), a.bytes.begin(), a.bytes.end());
    return out;
}

Bytes readFor(int fd, std::size_t count, int timeoutMs) {
    return joined(arrivals(fd, count, timeoutMs, Clock::now()));
}

void sendAll(int fd, const Bytes& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Bytes sent and not yet acknowledged by the printer's stack.
int unacknowledged(int fd) {
    int queued = -1;
    EXPECT_EQ(::ioctl(fd, SIOCOUTQ, &queued), 0);
    return queued;
}

Bytes printData(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>('A' + i % 26);
    return data;
}

class TcpPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vp-tcp-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override {
        closeClient();
        stop();
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }

    void start(const std::vector<std::string>& extra) {
        std::vector<std::string> args{VIRTUAL_PRINTER_BINARY, "--tcp", "0", "--record", record(), "--control",
                                      dir_ + "/ctl", "--log", log()};
        args.insert(args.end(), extra.begin(), extra.end());
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        const std::string prefix = "virtual_printer: ready tcp:127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        port_ = static_cast<std::uint16_t>(std::stoul(line.substr(prefix.size())));
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid_ = -1;
    }

    // A connection as a till makes it (TCP_NODELAY); the printer takes it once it is free.
    int connectClient() {
        closeClient();
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        const int on = 1;
        ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return client_;
    }

    // Closes with a reset, as the library drops a connection whose job was not delivered.
    void closeClient() {
        if (client_ < 0) return;
        const linger reset{1, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(client_);
        client_ = -1;
    }

    // The open's identity query, answered as a well printer answers it.
    void open() {
        connectClient();
        sendAll(client_, kOpenQuery);
        EXPECT_EQ(readFor(client_, kOpenAnswers.size(), 2000), kOpenAnswers);
    }

    void control(const std::string& content) {
        const std::string path = dir_ + "/ctl";
        { std::ofstream(path + ".writing") << content; }
        ASSERT_EQ(::rename((path + ".writing").c_str(), path.c_str()), 0);
        const auto deadline = Clock::now() + 5s;
        while (readFile(path + ".ack") != content) {
            ASSERT_LT(Clock::now(), deadline) << readFile(path + ".ack");
            std::this_thread::sleep_for(5ms);
        }
    }

    // The record once it holds `size` bytes (or after 3 s).
    Bytes recordOf(std::size_t size) {
        const auto deadline = Clock::now() + 3s;
        std::string r;
        while ((r = readFile(record())).size() < size && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return Bytes(r.begin(), r.end());
    }

    std::string record() const { return dir_ + "/rec"; }
    std::string log() const { return dir_ + "/log"; }

    std::string dir_;
    pid_t pid_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
};

// Late answers: the stream is read and recorded at once, the four answers leave
// together N ms after their request, an identity request behind them waits its turn.
TEST_F(TcpPrinter, StatusAnswersComeLateTheRestIsReadAtOnce) {
    start({"--status-delay-ms", "150"});
    connectClient();
    const Bytes sent = cat({{'a', 'b', 'c'}, kStatusQuery, kSerialRequest});
    const auto t0 = Clock::now();
    sendAll(client_, sent);
    EXPECT_EQ(recordOf(sent.size()), sent);
    EXPECT_LT(msSince(t0), 120) << "the request was not read at once";
    const auto got = arrivals(client_, 4 + kSerialReply.size(), 2000, t0);
    EXPECT_EQ(joined(got), cat({{0x12, 0x12, 0x12, 0x12}, kSerialReply}));
    ASSERT_FALSE(got.empty());
    EXPECT_GE(got.front().atMs, 150);
    EXPECT_LT(got.front().atMs, 400);
}

// Each answer in a segment of its own: four reads of one byte each, apart.
TEST_F(TcpPrinter, EachAnswerInASegmentOfItsOwn) {
    start({"--answer-gap-ms", "20", "--scenario", "drawer-open"});
    connectClient();
    const auto t0 = Clock::now();
    sendAll(client_, kStatusQuery);
    const auto got = arrivals(client_, 4, 2000, t0);
    ASSERT_EQ(got.size(), 4u);
    const Bytes expected{0x16, 0x12, 0x12, 0x12};
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, Bytes{expected[i]}) << i;
        if (i > 0) {
            EXPECT_GE(got[i].atMs - got[i - 1].atMs, 15) << i;
        }
    }
}

// Never answering, answering some, answering with bytes of another shape: status
// settings, seen on the wire; the identity request is answered all the same.
TEST_F(TcpPrinter, StatusAnswersAsConfigured) {
    const struct {
        const char* status;
        Bytes answers;
    } rows[] = {
        {"-,-,-,-", {}},
        {"-,12,-,12", {0x12, 0x12}},
        {"00,FF,00,FF", {0x00, 0xFF, 0x00, 0xFF}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        start({"--status", row.status});
        connectClient();
        sendAll(client_, cat({kStatusQuery, kSerialRequest}));
        EXPECT_EQ(readFor(client_, 64, 400), cat({row.answers, kSerialReply}));
        closeClient();
        stop();
    }
}

// One status-shaped byte on its own every 100 ms, from a printer that stopped reading
// after the open: its window is shut (the job stays unacknowledged) while the bytes come.
TEST_F(TcpPrinter, UnsolicitedBytesFromAPrinterThatStoppedReading) {
    start({"--reading", "after-open", "--unsolicited-ms", "100"});
    connectClient();
    sendAll(client_, kOpenQuery);
    // The open's answers, with unsolicited bytes among them.
    Bytes answers = readFor(client_, kOpenAnswers.size() + 1, 300);
    EXPECT_NE(std::search(answers.begin(), answers.end(), kFirmwareReply.begin(), kFirmwareReply.end()), answers.end());
    readFor(client_, 64, 50);
    sendAll(client_, printData(8192));
    const Bytes unsolicited = readFor(client_, 64, 1000);
    EXPECT_GE(unsolicited.size(), 8u);
    EXPECT_LE(unsolicited.size(), 11u);
    EXPECT_EQ(unsolicited, Bytes(unsolicited.size(), 0x12));
    EXPECT_GT(unacknowledged(client_), 0);
    EXPECT_EQ(recordOf(kOpenQuery.size()), kOpenQuery);
    EXPECT_NE(readFile(log()).find("not reading after the open"), std::string::npos) << readFile(log());
}

// Automatic status back: a group of four, in one segment, every 100 ms.
TEST_F(TcpPrinter, AutomaticStatusGroups) {
    start({"--asb-ms", "100"});
    connectClient();
    const auto got = arrivals(client_, 4 * 20, 650, Clock::now());
    ASSERT_GE(got.size(), 4u);
    ASSERT_LE(got.size(), 7u);
    for (const auto& a : got) EXPECT_EQ(a.bytes, (Bytes{0x10, 0x00, 0x00, 0x00}));
}

// reading=after-open on every connection: each open is answered, nothing after it is
// taken; the next connection is served once the till drops the first.
TEST_F(TcpPrinter, StopsReadingAfterTheOpenOnEveryConnection) {
    start({"--reading", "after-open"});
    for (int connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE(connection);
        open();
        sendAll(client_, cat({kStatusQuery, printData(8192)}));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(readFor(client_, 4, 100), Bytes{}) << "a request after the open was answered";
        EXPECT_GT(unacknowledged(client_), 0);
        closeClient();
        Bytes expected;
        for (int i = 0; i < connection; ++i) expected = cat({expected, kOpenQuery});
        EXPECT_EQ(recordOf(expected.size() + 1), expected);
    }
}

// reading=0 from the control file, then 1: the job waits unacknowledged, then is taken whole.
TEST_F(TcpPrinter, ControlStopsAndResumesReading) {
    start({"--tcp-small-window"});
    connectClient();
    control("reading=0\n");
    const Bytes job = printData(16384);
    std::thread writer([&] { sendAll(client_, job); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(readFile(record()), "");
    EXPECT_GT(unacknowledged(client_), 0);
    control("reading=1\n");
    writer.join();
    EXPECT_EQ(recordOf(job.size()), job);
    const auto deadline = Clock::now() + 2s;
    while (unacknowledged(client_) > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(unacknowledged(client_), 0);
}

// pause-every-ms: a steady stream stops being taken for the pause, then all of it arrives.
TEST_F(TcpPrinter, PausesThenResumes) {
    start({"--pause-every-ms", "500", "--pause-ms", "250"});
    connectClient();
    const auto t0 = Clock::now();
    std::size_t sent = 0, lastSize = 0;
    long lastGrowth = 0, longestStill = 0;
    while (msSince(t0) < 1600) {
        sendAll(client_, printData(64));
        sent += 64;
        std::this_thread::sleep_for(10ms);
        const std::size_t size = readFile(record()).size();
        if (size != lastSize) {
            longestStill = std::max(longestStill, msSince(t0) - lastGrowth);
            lastSize = size;
            lastGrowth = msSince(t0);
        }
    }
    EXPECT_GE(longestStill, 200);
    EXPECT_LE(longestStill, 400);
    EXPECT_EQ(recordOf(sent).size(), sent);
    const std::string log = readFile(this->log());
    EXPECT_NE(log.find("not reading for a while (pause-ms)"), std::string::npos) << log;
    EXPECT_NE(log.find("reading again"), std::string::npos) << log;
}

// drop-every-ms: every connection ends (orderly) its time after it was taken.
TEST_F(TcpPrinter, DropsEachConnectionAfterItsTime) {
    start({"--drop-every-ms", "300"});
    for (int connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE(connection);
        connectClient();
        const auto t0 = Clock::now();
        sendAll(client_, kStatusQuery);
        EXPECT_EQ(readFor(client_, 4, 1000), (Bytes{0x12, 0x12, 0x12, 0x12}));
        pollfd p{client_, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        std::uint8_t byte;
        EXPECT_EQ(::recv(client_, &byte, 1, 0), 0) << "no orderly close";
        EXPECT_GE(msSince(t0), 250);
        EXPECT_LT(msSince(t0), 800);
    }
}

// How a connection ended, seen from the client: "close" (orderly), "reset", or
// "open" when it had not ended after `timeoutMs`; `*atMs` when it ended.
std::string endOf(int fd, int timeoutMs, Clock::time_point start, long* atMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) return "open";
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return "open";
        std::uint8_t buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        *atMs = msSince(start);
        if (n == 0) return "close";
        if (n < 0) return errno == ECONNRESET ? "reset" : std::strerror(errno);
    }
}

// close-idle-ms: a connection nothing went over for N ms ends, closed or reset; the
// idle time counts from the last byte either way (here the last answer).
TEST_F(TcpPrinter, ClosesAConnectionIdleForItsTime) {
    const struct {
        std::vector<std::string> options;
        const char* end;
    } rows[] = {
        {{"--close-idle-ms", "300"}, "close"},
        {{"--close-idle-ms", "300", "--close-idle-reset"}, "reset"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.end);
        start(row.options);
        for (int connection = 1; connection <= 2; ++connection) {
            SCOPED_TRACE(connection);
            connectClient();
            sendAll(client_, kStatusQuery);
            EXPECT_EQ(readFor(client_, 4, 1000), (Bytes{0x12, 0x12, 0x12, 0x12}));
            const auto lastAnswer = Clock::now();
            long at = -1;
            EXPECT_EQ(endOf(client_, 2000, lastAnswer, &at), row.end);
            EXPECT_GE(at, 250);
            EXPECT_LT(at, 700);
        }
        closeClient();
        stop();
    }
}

// Traffic keeps it open: a poll every 150 ms for a second outlives a 300 ms idle
// close; left alone after that, it is closed.
TEST_F(TcpPrinter, TrafficKeepsAnIdleClosingConnectionOpen) {
    start({"--close-idle-ms", "300"});
    connectClient();
    const auto t0 = Clock::now();
    while (msSince(t0) < 1000) {
        sendAll(client_, kStatusQuery);
        ASSERT_EQ(readFor(client_, 4, 1000), (Bytes{0x12, 0x12, 0x12, 0x12})) << "at " << msSince(t0) << " ms";
        std::this_thread::sleep_for(150ms);
    }
    long at = -1;
    EXPECT_EQ(endOf(client_, 1000, Clock::now(), &at), "close");
    const std::string log = readFile(this->log());
    EXPECT_NE(log.find("closed the idle connection (close-idle-ms)"), std::string::npos) << log;
}

// close-after-job-ms: N ms after the status request that follows a job (its answers
// first), or N ms after a job's last byte when no request follows; a poll alone, or an
// identity query, is no job.
TEST_F(TcpPrinter, ClosesTheConnectionAfterEachJob) {
    const Bytes job = printData(300);
    const struct {
        const char* name;
        Bytes sent;
        Bytes answers;
        const char* end;
    } rows[] = {
        {"job, then its status request", cat({job, kStatusQuery}), {0x12, 0x12, 0x12, 0x12}, "close"},
        {"job, then quiet", job, {}, "close"},
        {"a poll alone", kStatusQuery, {0x12, 0x12, 0x12, 0x12}, "open"},
        {"an identity query alone", kOpenQuery, kOpenAnswers, "open"},
    };
    start({"--close-after-job-ms", "250"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        connectClient();
        const auto t0 = Clock::now();
        sendAll(client_, row.sent);
        EXPECT_EQ(readFor(client_, row.answers.size(), 1000), row.answers);
        long at = -1;
        EXPECT_EQ(endOf(client_, 900, t0, &at), row.end);
        if (std::string(row.end) == "close") {
            EXPECT_GE(at, 200);
            EXPECT_LT(at, 650);
        }
    }
    EXPECT_EQ(recordOf(2 * job.size() + 2 * kStatusQuery.size() + kOpenQuery.size()).size(),
              2 * job.size() + 2 * kStatusQuery.size() + kOpenQuery.size());
}

// A job sent in pieces is one job until it goes quiet: the close follows the last
// piece, not the first. A request that ends the job fixes the time: print data sent
// after it does not put the close off.
TEST_F(TcpPrinter, TheCloseAfterAJobCountsFromItsEnd) {
    const struct {
        const char* name;
        Bytes first;
        long closeMs;  // after the first piece
    } rows[] = {
        {"pieces 100 ms apart, then quiet", printData(64), 300 + 400},
        {"data after the request", cat({printData(64), kStatusQuery}), 400},
    };
    start({"--close-after-job-ms", "400"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        connectClient();
        const auto t0 = Clock::now();
        sendAll(client_, row.first);
        for (int piece = 1; piece <= 3; ++piece) {
            std::this_thread::sleep_for(100ms);
            sendAll(client_, printData(64));
        }
        long at = -1;
        EXPECT_EQ(endOf(client_, 2000, t0, &at), "close");
        EXPECT_GE(at, row.closeMs - 50);
        EXPECT_LT(at, row.closeMs + 250);
    }
}

// The closing printers from the control file: each reading states the whole
// deviation, so an empty file leaves a printer that keeps its connections.
TEST_F(TcpPrinter, ClosingModesFromTheControlFile) {
    const struct {
        const char* control;
        Bytes sent;
        const char* end;
    } rows[] = {
        {"close-idle-ms=200\nclose-idle-reset=1\n", {}, "reset"},
        {"close-after-job-ms=200\n", printData(100), "close"},
        {"\n", printData(100), "open"},
    };
    start({});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.control);
        control(row.control);
        connectClient();
        const auto t0 = Clock::now();
        sendAll(client_, row.sent);
        long at = -1;
        EXPECT_EQ(endOf(client_, 800, t0, &at), row.end);
        if (std::string(row.end) != "open") {
            EXPECT_GE(at, 150);
            EXPECT_LT(at, 600);
        }
    }
}

// The seeded printer's decisions: its log lines that start with "seed ".
std::vector<std::string> seedDecisions(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("virtual_printer: seed ", 0) == 0) out.push_back(line);
    return out;
}

// Sends what it can; a connection the printer ended takes no more.
void sendWhatItTakes(int fd, const Bytes& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (::send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL) < 0) return;
        if (piece < bytes.size()) std::this_thread::sleep_for(1ms);
    }
}

// --seed: the same seed and the same bytes give the same decisions, sent in one write
// or in pieces of 5 bytes; another seed gives others.
TEST_F(TcpPrinter, TheSameSeedDecidesTheSame) {
    const Bytes stream = cat({kOpenQuery, printData(300), kStatusQuery, printData(200), kStatusQuery, kSerialRequest,
                              kStatusQuery});
    std::vector<std::vector<std::string>> bySeed;
    for (const char* seed : {"3", "11", "2027"}) {
        SCOPED_TRACE(seed);
        std::vector<std::string> runs[2];
        for (std::size_t piece : {stream.size(), std::size_t{5}}) {
            SCOPED_TRACE(piece);
            ::unlink(log().c_str());
            const std::size_t before = readFile(record()).size();
            start({"--seed", seed});
            connectClient();
            sendWhatItTakes(client_, stream, piece);
            // Until all of it is read, or the printer ended the connection on its own.
            const auto deadline = Clock::now() + 8s;
            while (readFile(record()).size() < before + stream.size() && Clock::now() < deadline) {
                const std::string log = readFile(this->log());
                if (log.find("the connection after byte") != std::string::npos ||
                    log.find("closed the idle connection (seed)") != std::string::npos)
                    break;
                std::this_thread::sleep_for(10ms);
            }
            std::this_thread::sleep_for(50ms);
            closeClient();
            stop();
            runs[piece == 5] = seedDecisions(readFile(log()));
        }
        EXPECT_GE(runs[0].size(), 3u) << "no request decided";
        EXPECT_EQ(runs[1], runs[0]);
        bySeed.push_back(runs[0]);
    }
    // The lines name the seed, so compare what was decided without it.
    const auto decided = [](std::vector<std::string> lines) {
        for (auto& line : lines) line = line.substr(line.find(':', line.find("seed ")));
        return lines;
    };
    EXPECT_NE(decided(bySeed[0]), decided(bySeed[1]));
    EXPECT_NE(decided(bySeed[1]), decided(bySeed[2]));
}

// Each connection ends as its logged decision says: a drop (an orderly close) or a
// reset right after byte K (the drop is sent only its K bytes: a socket closed with
// bytes unread resets the connection), an idle close once idle its time after byte K, or not at
// all; a drawn pause is taken after its byte. Connections until every kind of end was
// seen.
TEST_F(TcpPrinter, EachConnectionEndsAsItsSeedSays) {
    start({"--seed", "5"});
    const Bytes job = printData(4096);
    std::set<std::string> seen;
    for (int connection = 1; connection <= 40 && seen.size() < 4; ++connection) {
        SCOPED_TRACE(connection);
        const std::size_t before = readFile(record()).size();
        connectClient();
        const std::string prefix = "virtual_printer: seed 5: connection " + std::to_string(connection) + ": ";
        std::string endLine, pauseLine;
        const auto deadline = Clock::now() + 3s;
        while (pauseLine.empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            const auto lines = seedDecisions(readFile(log()));
            for (const auto& line : lines) {
                if (line.rfind(prefix, 0) != 0) continue;
                (line.find("reading") != std::string::npos ? pauseLine : endLine) = line.substr(prefix.size());
            }
        }
        ASSERT_FALSE(pauseLine.empty() || endLine.empty()) << readFile(log());
        // "drop after byte K", "reset after byte K", "idle close after byte K, once idle M ms", "no end"
        std::size_t endAt = 0;
        int idleMs = 0;
        const std::string end = endLine == "no end" ? "none" : endLine.substr(0, endLine.find(' '));
        if (end != "none") {
            const std::size_t after = endLine.find("after byte ");
            ASSERT_NE(after, std::string::npos) << endLine;
            endAt = std::stoul(endLine.substr(after + 11));
            if (end == "idle") {
                ASSERT_EQ(std::sscanf(endLine.c_str() + endLine.find("once idle"), "once idle %d ms", &idleMs), 1);
            }
        }
        seen.insert(end);
        const auto t0 = Clock::now();
        // A close with bytes unread is a reset on the wire: a drop is sent exactly its bytes.
        sendWhatItTakes(client_, end == "drop" ? Bytes(job.begin(), job.begin() + endAt) : job, job.size());
        long at = -1;
        const std::string how = endOf(client_, end == "none" ? 600 : 6000, t0, &at);
        const std::size_t taken = readFile(record()).size() - before;
        if (end == "drop") {
            EXPECT_EQ(how, "close");
            EXPECT_EQ(taken, endAt);
        } else if (end == "reset") {
            EXPECT_EQ(how, "reset");
            EXPECT_EQ(taken, endAt);
        } else if (end == "idle") {
            EXPECT_EQ(how, "close");
            EXPECT_GE(at, idleMs - 50);
        } else {
            EXPECT_EQ(how, "open");
            EXPECT_EQ(recordOf(before + job.size()).size() - before, job.size());
        }
        std::size_t pauseAt = 0;
        if (std::sscanf(pauseLine.c_str(), "reading pauses after byte %zu", &pauseAt) == 1 &&
            pauseAt <= (end == "none" || end == "idle" ? job.size() : endAt)) {
            EXPECT_NE(readFile(log()).find("reading paused after byte " + std::to_string(pauseAt) + " for"),
                      std::string::npos)
                << pauseLine;
        }
        closeClient();
    }
    EXPECT_EQ(seen, (std::set<std::string>{"drop", "reset", "idle", "none"}));
}

}  // namespace
