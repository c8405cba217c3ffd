// Status polling: the 200 ms pause outside portLock, the exchange under it,
// reopening, and when the answer is handed to the host.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "port_test.h"
#include "status_polling.h"

namespace porttest {
namespace {

using namespace tessvik;

class StatusPollTest : public PortTest {
protected:
    struct Delivery {
        Bytes bytes;
        bool lockHeld = false;
    };
    std::vector<Delivery> delivered;
    int deliveryResult = 0;

    StatusDelivery recorder() {
        return [this](const std::uint8_t* data, std::size_t count) {
            delivered.push_back({Bytes(data, data + count), os.lockHeldByThisThread()});
            return deliveryResult;
        };
    }

    int poll(PortKind kind, std::uint8_t* status, std::size_t size) { return pollStatus(kind, status, size, recorder()); }

    int poll(PortKind kind) {
        std::uint8_t status[4] = {};
        return poll(kind, status, sizeof status);
    }
};

const Bytes kAnswer = bytes({0x16, 0x12, 0x12, 0x0F});

// Per port kind: the pause before portLock, the purge (USB and serial only),
// the request, 50 ms, a read of up to 4 bytes, and the delivery under the
// lock.
TEST_F(StatusPollTest, PollSequencePerPortKind) {
    struct Case {
        PortKind kind;
        Log log;
    };
    const Case cases[] = {
        {PortKind::Usb, {"sleep 200", "purge h1 [L]", "write h1 12 [L]", "sleep 50 [L]", "read h1 4 -> 4 [L]"}},
        {PortKind::Com, {"sleep 200", "purge h1 [L]", "write h1 12 [L]", "sleep 50 [L]", "read h1 4 -> 4 [L]"}},
        {PortKind::Lpt, {"sleep 200", "write h1 12 [L]", "sleep 50 [L]", "read h1 4 -> 4 [L]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kindName(c.kind));
        SetUp();
        delivered.clear();
        const std::string name = openPort(c.kind);
        fake::Device& printer = os.device(name);
        printer.status = fake::Answers::always(kAnswer);
        printer.pending = text("stale");  // purged on USB and serial; read first on parallel
        if (c.kind == PortKind::Lpt) printer.pending.clear();
        std::uint8_t status[4] = {};

        EXPECT_EQ(poll(c.kind, status, sizeof status), 0);

        EXPECT_EQ(os.logWithLock(), c.log);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].bytes, kAnswer);
        EXPECT_TRUE(delivered[0].lockHeld);
        EXPECT_EQ(Bytes(status, status + 4), kAnswer);
        EXPECT_EQ(os.now() - 200, 250);  // after the open's 200
        TearDown();
    }
}

// Making the port usable: USB and serial reopen shared-read by the remembered
// name when not open and after a failed request (for the next poll), and give
// the new handle portTimeouts before anything reads it; the parallel port is
// never reopened.
TEST_F(StatusPollTest, ReopeningRules) {
    enum Start { Open, Closed, NeverOpened };
    struct Case {
        const char* what;
        PortKind kind;
        Start start;
        bool gone;
        bool requestFails;
        Log log;
        bool delivers;
        bool openAfter;
    };
    const Case cases[] = {
        {"serial after close", PortKind::Com, Closed, false, false,
         {"sleep 200", "open COM3 shared -> h2", "timeouts h2 50/10/50/10/50", "purge h2", "write h2 12", "sleep 50",
          "read h2 4 -> 4"},
         true, true},
        {"USB after close", PortKind::Usb, Closed, false, false,
         {"sleep 200", "open {dev} shared -> h2", "timeouts h2 50/10/50/10/50", "purge h2", "write h2 12", "sleep 50",
          "read h2 4 -> 4"},
         true, true},
        {"serial after close, printer gone", PortKind::Com, Closed, true, false,
         {"sleep 200", "open COM3 shared -> fail"}, false, false},
        {"serial, request fails", PortKind::Com, Open, false, true,
         {"sleep 200", "purge h1", "write h1 12 -> fail", "queued h1 -> 0", "close h1 -> ok", "open COM3 shared -> h2",
          "timeouts h2 50/10/50/10/50"},
         false, true},
        {"USB, request fails", PortKind::Usb, Open, false, true,
         {"sleep 200", "purge h1", "write h1 12 -> fail", "queued h1 -> 0", "close h1 -> ok", "open {dev} shared -> h2",
          "timeouts h2 50/10/50/10/50"},
         false, true},
        {"USB, printer gone", PortKind::Usb, Open, true, false,
         {"sleep 200", "purge h1 -> fail", "write h1 12 -> fail", "queued h1 -> fail", "close h1 -> ok", "open {dev} shared -> fail"}, false,
         false},
        {"serial, no name yet", PortKind::Com, NeverOpened, false, false,
         {"sleep 200", "open \"\" shared -> fail"}, false, false},
        {"USB, no name yet", PortKind::Usb, NeverOpened, false, false,
         {"sleep 200", "open \"\" shared -> fail"}, false, false},
        {"parallel after close", PortKind::Lpt, Closed, false, false, {"sleep 200"}, false, false},
        {"parallel never opened", PortKind::Lpt, NeverOpened, false, false, {"sleep 200"}, false, false},
        {"parallel, request fails", PortKind::Lpt, Open, false, true, {"sleep 200", "write h1 12 -> fail"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        delivered.clear();
        std::string name;
        if (c.start != NeverOpened) name = openPort(c.kind);
        if (c.start == Closed) close(c.kind);
        if (c.gone) os.device(name).present = false;
        if (c.requestFails) os.failCall(fake::Op::Write, 1);
        os.clearLog();

        EXPECT_EQ(poll(c.kind), 0);

        Log expected;
        for (std::string line : c.log) {
            const auto at = line.find("{dev}");
            if (at != std::string::npos) line.replace(at, 5, name);
            expected.push_back(line == "sleep 200" ? line : line + " [L]");
        }
        EXPECT_EQ(os.logWithLock(), expected);
        EXPECT_EQ(delivered.size(), c.delivers ? 1u : 0u);
        EXPECT_EQ(isOpen(c.kind), c.openAfter);

        // After a failed request the next poll uses the reopened handle.
        if (c.requestFails && c.kind != PortKind::Lpt) {
            os.clearLog();
            EXPECT_EQ(poll(c.kind), 0);
            EXPECT_EQ(os.log(), (Log{"sleep 200", "purge h2", "write h2 12", "sleep 50", "read h2 4 -> 4"}));
            EXPECT_EQ(delivered.size(), 1u);
        }
        TearDown();
    }
}

// An adapter unplugged and plugged back is a new device with the driver's
// defaults, no read timeout among them: with a silent printer a read on it
// would wait for ever, holding portLock, and every write of the till behind
// it. The polls and writes that open it again give it portTimeouts before
// they read from it.
TEST_F(StatusPollTest, ReplugWithSilentPrinter) {
    for (PortKind kind : {PortKind::Usb, PortKind::Com}) {
        SCOPED_TRACE(kindName(kind));
        SetUp();
        delivered.clear();
        const std::string name = openPort(kind);
        fake::Device& printer = os.device(name);
        printer.present = false;
        EXPECT_EQ(poll(kind), 0);
        EXPECT_EQ(write(kind, text("lost")), -1);
        ASSERT_FALSE(isOpen(kind));
        printer.present = true;
        printer.status = fake::Answers::silence();
        os.clearLog();

        EXPECT_EQ(poll(kind), 0);
        EXPECT_EQ(write(kind, text("job")), 1);
        close(kind);
        EXPECT_EQ(write(kind, text("next")), 1);

        const std::string timeouts = " 50/10/50/10/50";
        EXPECT_EQ(os.logOf({"open", "timeouts", "read", "close"}),
                  (Log{"open " + name + " shared -> h2", "timeouts h2" + timeouts, "read h2 4 -> 0", "read h2 4 -> 0",
                       "close h2 -> ok", "open " + name + " shared -> h3", "timeouts h3" + timeouts,
                       "read h3 4 -> 0"}));
        EXPECT_TRUE(delivered.empty());
        EXPECT_EQ(printer.printed(), text("jobnext"));
        TearDown();
    }
}

// Only an answer whose first byte is not zero is handed over; whatever was
// read still lands in the status buffer. The buffer's size bounds the read.
TEST_F(StatusPollTest, WhatIsDelivered) {
    constexpr std::uint8_t kUntouched = 0xEE;
    struct Case {
        const char* what;
        fake::Answers answers;
        bool readFails;
        std::size_t size;
        std::string read;     // the read entry expected
        Bytes inBuffer;       // the buffer's bytes afterwards (size of them)
        bool delivers;
    };
    const Case cases[] = {
        {"four bytes", fake::Answers::always(kAnswer), false, 4, "read h1 4 -> 4", kAnswer, true},
        {"two bytes", fake::Answers::always(bytes({0x16, 0x12})), false, 4, "read h1 4 -> 2",
         bytes({0x16, 0x12, kUntouched, kUntouched}), true},
        {"six bytes", fake::Answers::always(kAnswer + bytes({1, 2})), false, 4, "read h1 4 -> 4", kAnswer, true},
        {"silence", fake::Answers::silence(), false, 4, "read h1 4 -> 0", Bytes(4, kUntouched), false},
        {"first byte zero", fake::Answers::always(bytes({0x00, 0x12, 0x34, 0x56})), false, 4, "read h1 4 -> 4",
         bytes({0x00, 0x12, 0x34, 0x56}), false},
        {"read fails", fake::Answers::always(kAnswer), true, 4, "read h1 4 -> fail", Bytes(4, kUntouched), false},
        {"buffer of 1", fake::Answers::always(kAnswer), false, 1, "read h1 1 -> 1", bytes({0x16}), true},
        {"buffer of 3", fake::Answers::always(kAnswer), false, 3, "read h1 3 -> 3", bytes({0x16, 0x12, 0x12}), true},
        {"buffer of 8", fake::Answers::always(kAnswer), false, 8, "read h1 4 -> 4",
         kAnswer + Bytes(4, kUntouched), true},
        {"buffer of 0", fake::Answers::always(kAnswer), false, 0, "read h1 0 -> 0", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        delivered.clear();
        openPort(PortKind::Com);
        os.device("COM3").status = c.answers;
        if (c.readFails) os.failCall(fake::Op::Read, 1);
        std::uint8_t buffer[12];
        std::fill(std::begin(buffer), std::end(buffer), kUntouched);

        EXPECT_EQ(poll(PortKind::Com, buffer, c.size), 0);

        EXPECT_EQ(os.log().back(), c.read);
        EXPECT_EQ(Bytes(buffer, buffer + c.size), c.inBuffer);
        EXPECT_EQ(Bytes(buffer + c.size, std::end(buffer)), Bytes(12 - c.size, kUntouched)) << "written past the buffer";
        ASSERT_EQ(delivered.size(), c.delivers ? 1u : 0u);
        if (c.delivers) {
            const std::size_t count = std::stoul(c.read.substr(c.read.rfind(' ') + 1));
            EXPECT_EQ(delivered[0].bytes, Bytes(buffer, buffer + count));
        }
        TearDown();
    }
}

// The delivery's result is the poll's result; the delivery may write on the
// same thread (portLock is re-entrant) and its write goes out whole.
TEST_F(StatusPollTest, DeliveryResultAndReentrantWrite) {
    for (const int result : {0, 1}) {
        SetUp();
        delivered.clear();
        deliveryResult = result;
        openPort(PortKind::Com);
        EXPECT_EQ(poll(PortKind::Com), result);
        TearDown();
    }

    SetUp();
    openPort(PortKind::Com);
    int written = 0, depth = 0;
    std::uint8_t status[4] = {};
    const int polled = pollStatus(PortKind::Com, status, sizeof status, [&](const std::uint8_t*, std::size_t) {
        const Bytes reply = text("paid");
        written = writeComData(reply.data(), reply.size());
        depth = os.lockDepth();
        return 0;
    });
    EXPECT_EQ(polled, 0);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(depth, 1) << "the write gave back its own hold of portLock";
    EXPECT_EQ(os.logWithLock(), (Log{"sleep 200", "purge h1 [L]", "write h1 12 [L]", "sleep 50 [L]", "read h1 4 -> 4 [L]",
                                     "write h1 12 [L]", "sleep 50 [L]", "read h1 4 -> 4 [L]", "write h1 4 [L]"}));
    EXPECT_EQ(os.device("COM3").printed(), text("paid"));
}

// With real threads: while one poll holds portLock inside its delivery, a
// poll on another thread (another port) makes its 200 ms pause but sends
// nothing until the lock is free, and a write waits likewise.
TEST_F(StatusPollTest, PortLockKeepsExchangesApart) {
    openPort(PortKind::Com);
    os.device("LPT1");
    ASSERT_EQ(openLptDevice("LPT1"), 1);
    os.clearLog();

    const auto waitFor = [&](const std::string& line, int pauses) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            const Log log = os.log();
            if (std::count(log.begin(), log.end(), line) >= pauses) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };

    std::thread other;
    std::atomic<int> otherPoll{-1}, otherWrite{0};
    bool pausedOutsideLock = false;
    std::size_t logWhileHeld = 0, logBeforeOthers = 0;
    std::uint8_t status[4] = {};
    const int polled = pollStatus(PortKind::Com, status, sizeof status, [&](const std::uint8_t*, std::size_t) {
        logBeforeOthers = os.log().size();
        other = std::thread([&] {
            std::uint8_t lptStatus[4] = {};
            otherPoll = pollStatus(PortKind::Lpt, lptStatus, sizeof lptStatus,
                                   [](const std::uint8_t*, std::size_t) { return 0; });
            const Bytes data = text("next");
            otherWrite = writeComData(data.data(), data.size());
        });
        pausedOutsideLock = waitFor("sleep 200", 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        logWhileHeld = os.log().size();
        return 0;
    });
    other.join();

    EXPECT_EQ(polled, 0);
    EXPECT_TRUE(pausedOutsideLock) << "the other poll's pause waited for portLock";
    EXPECT_EQ(logWhileHeld, logBeforeOthers + 1) << "only the other poll's pause ran while the lock was held";
    EXPECT_EQ(otherPoll, 0);
    EXPECT_EQ(otherWrite, 1);
    const Log log = os.log();
    EXPECT_EQ(Log(log.begin() + static_cast<std::ptrdiff_t>(logBeforeOthers), log.end()),
              (Log{"sleep 200", "write h2 12", "sleep 50", "read h2 4 -> 4",                      // parallel poll
                   "write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 4"}));                  // serial write
}

}  // namespace
}  // namespace porttest
