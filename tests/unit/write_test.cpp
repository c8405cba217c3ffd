// Writing print data: the status request before the data, the recovery
// ladder of USB and serial writes, short writes, and the parallel write.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "port_open_close.h"
#include "port_test.h"
#include "print_writing.h"
#include "usb_lookup.h"

namespace porttest {
namespace {

using namespace tessvik;

using WriteTest = PortTest;

// "{dev}" in an expected line stands for the port's device name.
Log withDevice(const Log& lines, const std::string& device) {
    Log out;
    for (std::string line : lines) {
        const auto at = line.find("{dev}");
        if (at != std::string::npos) line.replace(at, 5, device);
        out.push_back(line);
    }
    return out;
}

// On a working port the status request goes first, 50 ms pass, its answer is
// read and ignored (even one reporting paper out), then the data goes out
// unchanged, all under portLock. An empty array is one zero-length write.
TEST_F(WriteTest, WorkingPortSendsStatusRequestThenData) {
    for (PortKind kind : {PortKind::Usb, PortKind::Com, PortKind::Lpt}) {
        for (const Bytes& data : {text("hello"), Bytes{}}) {
            SCOPED_TRACE(std::string(kindName(kind)) + ", " + std::to_string(data.size()) + " bytes");
            SetUp();
            const std::string name = openPort(kind);
            os.device(name).status = fake::Answers::always(bytes({0x1E, 0x12, 0x12, 0x72}));  // paper out

            EXPECT_EQ(write(kind, data), 1);

            EXPECT_EQ(os.logWithLock(), (Log{"write h1 12 [L]", "sleep 50 [L]", "read h1 4 -> 4 [L]",
                                             "write h1 " + std::to_string(data.size()) + " [L]"}));
            EXPECT_EQ(os.device(name).printed(), data);
            EXPECT_EQ(slotHandle(kind), 1);
            TearDown();
        }
    }
}

// Every byte value reaches the printer as it was given, in one write.
TEST_F(WriteTest, BinaryDataPassesUnchanged) {
    Bytes data;
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<std::uint8_t>(b));
    for (int b = 255; b >= 0; --b) data.push_back(static_cast<std::uint8_t>(b));
    openPort(PortKind::Com);
    fake::Device& printer = os.device("COM3");
    printer.setScript({{kStatusRequest, bytes({0x16, 0x12, 0x12, 0x12})}, {data, {}}});

    EXPECT_EQ(writeComData(data.data(), data.size()), 1);
    EXPECT_TRUE(printer.script.empty());
    EXPECT_EQ(os.logOf({"write"}), (Log{"write h1 12", "write h1 512"}));
}

// The recovery ladder of USB and serial writes, step by step: reopening
// shared-read (with portTimeouts before the status reply is read) when the
// slot is not open or the status request cannot be sent, the exclusive last
// resort with portTimeouts when the data cannot be written, and a 50 ms wait
// only after a status request that went out.
TEST_F(WriteTest, RecoveryLadder) {
    enum Start { Open, Closed, NeverOpened };
    struct Case {
        const char* what;
        Start start;
        bool gone;
        std::vector<std::pair<fake::Op, int>> faults;
        Log log;
        int result;
        bool openAfter;
    };
    const Case cases[] = {
        {"slot closed, printer there",
         Closed, false, {},
         {"open {dev} shared -> h2", "timeouts h2 50/10/50/10/50", "write h2 12", "sleep 50", "read h2 4 -> 4",
          "write h2 5"},
         1, true},
        {"status request fails once",
         Open, false, {{fake::Op::Write, 1}},
         {"write h1 12 -> fail", "queued h1 -> 0", "close h1 -> ok", "open {dev} shared -> h2", "timeouts h2 50/10/50/10/50",
          "write h2 12", "sleep 50", "read h2 4 -> 4", "write h2 5"},
         1, true},
        {"both status requests fail, the data goes",
         Open, false, {{fake::Op::Write, 1}, {fake::Op::Write, 2}},
         {"write h1 12 -> fail", "queued h1 -> 0", "close h1 -> ok", "open {dev} shared -> h2", "timeouts h2 50/10/50/10/50",
          "write h2 12 -> fail", "write h2 5"},
         1, true},
        {"data write fails once",
         Open, false, {{fake::Op::Write, 2}},
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 5 -> fail",
          "queued h1 -> 0", "close h1 -> ok", "open {dev} exclusive -> h2", "timeouts h2 50/10/50/10/50",
          "write h2 12", "sleep 50", "read h2 4 -> 4", "write h2 5"},
         1, true},
        {"shared reopen fails, last resort opens",
         Open, false, {{fake::Op::Write, 1}, {fake::Op::Open, 1}},
         {"write h1 12 -> fail", "queued h1 -> 0", "close h1 -> ok", "open {dev} shared -> fail",
          "write invalid 12 -> fail", "write invalid 5 -> fail",
          "open {dev} exclusive -> h2", "timeouts h2 50/10/50/10/50",
          "write h2 12", "sleep 50", "read h2 4 -> 4", "write h2 5"},
         1, true},
        {"printer gone: two opens",
         Open, true, {},
         {"write h1 12 -> fail", "queued h1 -> fail", "close h1 -> ok", "open {dev} shared -> fail",
          "write invalid 12 -> fail", "write invalid 5 -> fail",
          "open {dev} exclusive -> fail", "timeouts invalid 50/10/50/10/50 -> fail",
          "write invalid 12 -> fail", "write invalid 5 -> fail"},
         -1, false},
        {"printer gone, slot closed: three opens",
         Closed, true, {},
         {"open {dev} shared -> fail", "write invalid 12 -> fail", "open {dev} shared -> fail",
          "write invalid 12 -> fail", "write invalid 5 -> fail",
          "open {dev} exclusive -> fail", "timeouts invalid 50/10/50/10/50 -> fail",
          "write invalid 12 -> fail", "write invalid 5 -> fail"},
         -1, false},
        {"no name remembered yet",
         NeverOpened, false, {},
         {"open \"\" shared -> fail", "write invalid 12 -> fail", "open \"\" shared -> fail",
          "write invalid 12 -> fail", "write invalid 5 -> fail",
          "open \"\" exclusive -> fail", "timeouts invalid 50/10/50/10/50 -> fail",
          "write invalid 12 -> fail", "write invalid 5 -> fail"},
         -1, false},
    };
    const Bytes data = text("hello");
    for (PortKind kind : {PortKind::Usb, PortKind::Com}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kindName(kind)) + ": " + c.what);
            SetUp();
            std::string name;
            if (c.start != NeverOpened) name = openPort(kind);
            if (c.start == Closed) close(kind);
            if (c.gone) os.device(name).present = false;
            for (const auto& [op, n] : c.faults) os.failCall(op, n);
            os.clearLog();

            EXPECT_EQ(write(kind, data), c.result);

            EXPECT_EQ(os.log(), withDevice(c.log, name));
            EXPECT_TRUE(allLocked());
            EXPECT_EQ(isOpen(kind), c.openAfter);
            if (c.result == 1) {
                EXPECT_EQ(os.device(name).printed(), data);
            }
            if (c.start != NeverOpened) {
                EXPECT_EQ(remembered(kind), kind == PortKind::Com ? "COM3" : name);
            }
            TearDown();
        }
    }
}

// A write the device accepts only in part goes on from the first byte not
// accepted, within one write limit for the attempt; a write accepting
// nothing, or one that ended short at its timeout, ends the attempt. The last resort
// resumes where the first attempt stopped and skips its status request when
// part of the job already went out. No byte is ever sent twice.
TEST_F(WriteTest, ShortWritesResumeWithoutResending) {
    constexpr std::size_t kAll = fake::kAll;
    const Bytes data = text("0123456789");
    struct Case {
        const char* what;
        std::deque<std::size_t> caps;  // per write call, the status request included
        std::deque<std::int64_t> takesMs;  // how long each of those calls takes
        std::vector<int> failingWrites;
        Log log;
        int result;
        std::size_t printed;  // leading bytes of data the printer has
    };
    const Case cases[] = {
        {"short, then the rest", {kAll, 4}, {}, {},
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 10 -> 4", "write h1 6"}, 1, 10},
        {"several short writes", {kAll, 1, 2, 3}, {}, {},
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 10 -> 1", "write h1 9 -> 2", "write h1 7 -> 3",
          "write h1 4"},
         1, 10},
        {"short status request", {5, kAll}, {}, {},
         {"write h1 12 -> 5", "write h1 7", "sleep 50", "read h1 4 -> 4", "write h1 10"}, 1, 10},
        {"stalls after part: last resort resumes, no status request", {kAll, 4, 0}, {}, {},
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 10 -> 4", "write h1 6 -> 0",
          "queued h1 -> 0", "close h1 -> ok", "open COM3 exclusive -> h2", "timeouts h2 50/10/50/10/50", "write h2 6"},
         1, 10},
        {"fails after part: last resort resumes", {kAll, 4}, {}, {3},
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 10 -> 4", "write h1 6 -> fail",
          "queued h1 -> 0", "close h1 -> ok", "open COM3 exclusive -> h2", "timeouts h2 50/10/50/10/50", "write h2 6"},
         1, 10},
        {"nothing accepted: last resort asks status again", {kAll, 0}, {}, {},
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 10 -> 0",
          "queued h1 -> 0", "close h1 -> ok", "open COM3 exclusive -> h2", "timeouts h2 50/10/50/10/50",
          "write h2 12", "sleep 50", "read h2 4 -> 4", "write h2 10"},
         1, 10},
        {"stalls in both attempts", {kAll, 3, 0, 2, 0}, {}, {},
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 10 -> 3", "write h1 7 -> 0",
          "queued h1 -> 0", "close h1 -> ok", "open COM3 exclusive -> h2", "timeouts h2 50/10/50/10/50",
          "write h2 7 -> 2", "write h2 5 -> 0"},
         -1, 5},
        {"nothing accepted in either attempt", {kAll, 0, kAll, 0}, {}, {},
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 10 -> 0",
          "queued h1 -> 0", "close h1 -> ok", "open COM3 exclusive -> h2", "timeouts h2 50/10/50/10/50",
          "write h2 12", "sleep 50", "read h2 4 -> 4", "write h2 10 -> 0"},
         -1, 0},
        // A serial port ends a short write at its timeout (10 ms a byte + 50):
        // the attempt has had its time then, and the rest is the last resort's.
        {"short at its timeout: the attempt ends there", {kAll, 4}, {0, 150}, {},
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 10 -> 4",
          "queued h1 -> 0", "close h1 -> ok", "open COM3 exclusive -> h2", "timeouts h2 50/10/50/10/50", "write h2 6"},
         1, 10},
        {"short at their timeouts in both attempts", {kAll, 3, 2}, {0, 150, 120}, {},
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 10 -> 3",
          "queued h1 -> 0", "close h1 -> ok", "open COM3 exclusive -> h2", "timeouts h2 50/10/50/10/50",
          "write h2 7 -> 2"},
         -1, 5},
        // A command is never left half written: the printer would take the
        // job's first bytes for its parameters.
        {"status request short at its timeout: finished before the job", {kAll, 0, 5}, {0, 150, 170}, {},
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 10 -> 0",
          "queued h1 -> 0", "close h1 -> ok", "open COM3 exclusive -> h2", "timeouts h2 50/10/50/10/50",
          "write h2 12 -> 5", "write h2 7", "sleep 50", "read h2 4 -> 4", "write h2 10"},
         1, 10},
        // Ended short early: it goes on while the device keeps 10 ms a byte.
        {"short early, keeping pace", {kAll, 4, 3}, {0, 40, 30}, {},
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 10 -> 4", "write h1 6 -> 3", "write h1 3"},
         1, 10},
        {"short early, falling behind", {kAll, 4}, {0, 41}, {},
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 10 -> 4",
          "queued h1 -> 0", "close h1 -> ok", "open COM3 exclusive -> h2", "timeouts h2 50/10/50/10/50", "write h2 6"},
         1, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        openPort(PortKind::Com);
        fake::Device& printer = os.device("COM3");
        const int statusBefore = printer.requestCount("status");
        printer.writeCaps = c.caps;
        printer.writeTakesMs = c.takesMs;
        for (int n : c.failingWrites) os.failCall(fake::Op::Write, n);

        EXPECT_EQ(writeComData(data.data(), data.size()), c.result);

        EXPECT_EQ(os.log(), c.log);
        EXPECT_EQ(printer.printed(), Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.printed)));
        const auto statusRequests = std::count(c.log.begin(), c.log.end(), "sleep 50");
        EXPECT_EQ(printer.requestCount("status") - statusBefore, statusRequests);
        TearDown();
    }
}

// A serial device counts as taken what its driver queued. The last resort's
// reopen lets the queue drain and throws the rest away (the close would wait
// for it): the job goes on from the first byte thrown away, so none is
// missing from what the printer gets.
TEST_F(WriteTest, BytesThrownAwayAtTheReopenGoAgain) {
    struct Case {
        const char* what;
        std::size_t queued;     // the job's last bytes taken, still queued
        std::size_t perSecond;  // how fast the printer takes them meanwhile
    };
    const Case cases[] = {
        {"printer stopped: all of them", 600, 0},
        {"printer slower than 10 ms a byte: the rest of them", 600, 50},
        {"printer took them all", 600, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        openPort(PortKind::Com);
        fake::Device& printer = os.device("COM3");
        const Bytes data(1000, 'x');
        printer.writeCaps = {fake::kAll, 600};  // the status request; the job's first 600 bytes ...
        printer.writeTakesMs = {0, 10050};      // ... at the write's timeout
        os.queueOutput("COM3", c.queued, c.perSecond);

        EXPECT_EQ(writeComData(data.data(), data.size()), 1);

        const std::size_t discarded = printer.discardedBytes;
        const std::size_t resumeAt = 600 - std::min<std::size_t>(600, discarded);
        const Log log = os.log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "write h2 " + std::to_string(1000 - resumeAt));
        // Nothing of the job went out yet: the status request comes first.
        if (resumeAt == 0) {
            EXPECT_EQ(log[log.size() - 4], "write h2 12");
        }
        if (c.perSecond == 0) {
            EXPECT_EQ(discarded, c.queued);
        }
        if (c.perSecond >= 1000) {
            EXPECT_EQ(discarded, 0u);
        }
        TearDown();
    }
}

// A record is sound when every status request in it is whole before
// anything else follows: whole requests, then the start of one and nothing
// after it, or the job's start (the job goes once, after a request).
bool soundRecord(const Bytes& record, const Bytes& job) {
    Bytes rest = record;
    bool requested = false;
    while (rest.size() >= kStatusRequest.size() && std::equal(kStatusRequest.begin(), kStatusRequest.end(), rest.begin())) {
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(kStatusRequest.size()));
        requested = true;
    }
    const auto startOf = [&](const Bytes& whole) {
        return rest.size() <= whole.size() && std::equal(rest.begin(), rest.end(), whole.begin());
    };
    return (rest.size() < kStatusRequest.size() && startOf(kStatusRequest)) || (requested && startOf(job));
}

// A printer that frees room in blocks (a pty frees 256 bytes at a time as
// the printer reads) takes part of the status request before a job, then
// nothing for a while. The request is finished before any byte of the job
// goes, at every split: the printer would take the job's first bytes for
// the request's parameters. Its rest gets 600 ms in all within a write, on a
// parallel port 360 ms, and the write still returns within its bound:
// 2 x (10 ms x bytes + 50 ms) + 2 s, on a parallel port 10 ms x bytes +
// 50 ms + 0.5 s. A printer that never takes the rest gets no job (-1), and
// the rest goes first on the next write, by the same rule.
TEST_F(WriteTest, StatusRequestIsNeverLeftHalfSent) {
    // A write that ends at its timeout lasts 10 ms a byte plus 50 ms.
    const auto timeoutOf = [](std::size_t size) { return 10 * static_cast<std::int64_t>(size) + 50; };
    enum class After { RoomWhileAWriteWaits, NeverAgain, AByteAWrite };
    const struct {
        const char* what;
        After after;
    } behaviours[] = {
        {"room again while a write waits, late in the rest's time", After::RoomWhileAWriteWaits},
        {"never takes the rest", After::NeverAgain},
        {"a byte a write, each at its timeout", After::AByteAWrite},
    };
    const Bytes receipt = text("\x1b@TOTAL 12.50\n");
    const Bytes oneByte = text("\x1b");
    for (PortKind kind : {PortKind::Usb, PortKind::Com, PortKind::Lpt}) {
        const bool parallel = kind == PortKind::Lpt;
        const std::int64_t restMs = parallel ? 360 : 600;
        std::int64_t worstMs = 0;
        std::int64_t leastSlackMs = 1 << 30;
        for (const auto& behaviour : behaviours) {
            for (const Bytes& job : {receipt, oneByte}) {
                const std::int64_t boundMs = parallel ? timeoutOf(job.size()) + 500 : 2 * timeoutOf(job.size()) + 2000;
                for (std::size_t split = 1; split < kStatusRequest.size(); ++split) {
                    SCOPED_TRACE(std::string(kindName(kind)) + ", " + behaviour.what + ", " +
                                 std::to_string(job.size()) + "-byte job, " + std::to_string(split) + " bytes taken");
                    SetUp();
                    const std::string name = openPort(kind);
                    fake::Device& printer = os.device(name);
                    const std::size_t before = printer.received.size();
                    // A printer that stopped leaves the end of the job before in
                    // the driver's queue: a reopen's close waits for it to drain.
                    if (behaviour.after == After::NeverAgain) os.queueOutput(name, 256, 0);
                    const std::int64_t start = os.now();
                    // Room comes back in time for a write of the whole request
                    // that began before it to end within the rest's time.
                    const std::int64_t roomAt = start + restMs - timeoutOf(kStatusRequest.size());
                    bool first = true;
                    printer.writeRule = [&, first](std::size_t size, std::int64_t now) mutable -> fake::Device::WriteEnd {
                        if (first) {
                            first = false;
                            return {split, 0};
                        }
                        switch (behaviour.after) {
                            case After::RoomWhileAWriteWaits:
                                if (now >= roomAt) return {size, 0};
                                if (now + timeoutOf(size) >= roomAt) return {size, roomAt - now};
                                return {0, timeoutOf(size)};
                            case After::NeverAgain: return {0, timeoutOf(size)};
                            case After::AByteAWrite: return {std::min<std::size_t>(size, 1), timeoutOf(size)};
                        }
                        return {0, 0};
                    };

                    const int result = write(kind, job);

                    const std::int64_t tookMs = os.now() - start;
                    worstMs = std::max(worstMs, tookMs);
                    leastSlackMs = std::min(leastSlackMs, boundMs - tookMs);
                    EXPECT_LE(tookMs, boundMs);
                    const Bytes received(printer.received.begin() + static_cast<std::ptrdiff_t>(before),
                                         printer.received.end());
                    EXPECT_TRUE(soundRecord(received, job)) << ::testing::PrintToString(received);
                    if (behaviour.after == After::RoomWhileAWriteWaits) {
                        EXPECT_EQ(result, 1);
                        EXPECT_EQ(received, kStatusRequest + job);
                    }
                    if (behaviour.after == After::NeverAgain) {
                        EXPECT_EQ(result, -1);
                        EXPECT_EQ(received, Bytes(kStatusRequest.begin(),
                                                  kStatusRequest.begin() + static_cast<std::ptrdiff_t>(split)));
                        // The next write: its first write of the rest takes
                        // nothing, the next all of it; then the job.
                        bool next = true;
                        printer.writeRule = [&, next](std::size_t size, std::int64_t) mutable -> fake::Device::WriteEnd {
                            if (next) {
                                next = false;
                                return {0, timeoutOf(size)};
                            }
                            return {size, 0};
                        };
                        EXPECT_EQ(write(kind, job), 1);
                        const Bytes after(printer.received.begin() + static_cast<std::ptrdiff_t>(before),
                                          printer.received.end());
                        EXPECT_EQ(after, kStatusRequest + job);
                    }
                    if (result == 1) {
                        EXPECT_EQ(printer.printed(), job);
                    }
                    TearDown();
                }
            }
        }
        std::printf("[ worst    ] %s: a write after a part-taken request took %lld ms, %lld ms inside its bound\n",
                    kindName(kind), static_cast<long long>(worstMs), static_cast<long long>(leastSlackMs));
    }
}

// The rest of a request one serial printer was left holding the start of
// goes to that printer only: the host opening another port gets a whole
// request first; opening the same port again, its printer still gets the
// rest.
TEST_F(WriteTest, RequestRestStaysWithItsPrinter) {
    for (const bool samePort : {false, true}) {
        SCOPED_TRACE(samePort ? "the same port again" : "another port");
        SetUp();
        openPort(PortKind::Com);
        fake::Device& first = os.device("COM3");
        first.writeCaps = {2};  // the request's start, then nothing at its timeout
        first.writeRule = [](std::size_t size, std::int64_t) -> fake::Device::WriteEnd {
            return {0, 10 * static_cast<std::int64_t>(size) + 50};
        };
        ASSERT_EQ(write(PortKind::Com, text("x")), -1);
        first.writeRule = nullptr;
        closeComDevice();
        const std::string next = samePort ? "COM3" : "COM4";
        fake::Device& printer = os.device(next);
        const std::size_t before = printer.received.size();

        ASSERT_EQ(openComDevice(next.c_str()), 1);

        const Bytes received(printer.received.begin() + static_cast<std::ptrdiff_t>(before), printer.received.end());
        const Bytes rest(kStatusRequest.begin() + 2, kStatusRequest.end());
        const Bytes& expected = samePort ? rest : kStatusRequest;
        ASSERT_GE(received.size(), expected.size());
        EXPECT_EQ(Bytes(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
        TearDown();
    }
}

// The parallel write never reopens: a port that is not open fails at once,
// with no wait.
TEST_F(WriteTest, ParallelWriteNeverReopens) {
    struct Case {
        const char* what;
        bool open;
        bool gone;
        int failingWrite;
        Log log;
        int result;
    };
    const Case cases[] = {
        {"not open", false, false, 0, {"write invalid 12 -> fail", "write invalid 5 -> fail"}, -1},
        {"printer gone", true, true, 0, {"write h1 12 -> fail", "write h1 5 -> fail"}, -1},
        {"status request fails", true, false, 1, {"write h1 12 -> fail", "write h1 5"}, 1},
        {"data write fails", true, false, 2,
         {"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 5 -> fail"}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.open) openPort(PortKind::Lpt);
        if (c.gone) os.device("LPT1").present = false;
        if (c.failingWrite) os.failCall(fake::Op::Write, c.failingWrite);
        const auto before = os.now();

        EXPECT_EQ(writeLptData(text("hello").data(), 5), c.result);

        EXPECT_EQ(os.log(), c.log);
        EXPECT_TRUE(allLocked());
        EXPECT_EQ(os.now() - before, 50 * std::count(c.log.begin(), c.log.end(), "sleep 50"));
        EXPECT_EQ(isOpen(PortKind::Lpt), c.open);
        TearDown();
    }
}

}  // namespace
}  // namespace porttest
