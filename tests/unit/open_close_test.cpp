// Opening a serial or parallel port by name (with the identity query that
// follows every open) and closing the ports.
#include <string>

#include "port_open_close.h"
#include "port_test.h"
#include "print_writing.h"
#include "usb_lookup.h"

namespace porttest {
namespace {

using namespace tessvik;

using OpenCloseTest = PortTest;

const Bytes kStatusAnswer = bytes({0x16, 0x12, 0x12, 0x0F});

TEST_F(OpenCloseTest, StateRightAfterLoad) {
    for (PortKind kind : {PortKind::Usb, PortKind::Com, PortKind::Lpt}) {
        SCOPED_TRACE(kindName(kind));
        EXPECT_FALSE(isOpen(kind));
        EXPECT_EQ(remembered(kind), "");
    }
    EXPECT_EQ(serialText(), "");
    EXPECT_EQ(firmwareText(), "");
}

// The whole exchange of an open, byte for byte, with every wait; the status
// answer is two bytes longer than asked, and the purge keeps that rest out of
// the serial-number reply.
TEST_F(OpenCloseTest, OpenRunsTimeoutsAndIdentityQueryInOrder) {
    struct Case {
        PortKind kind;
        const char* name;
        int (*open)(const char*);
        Log head;
    };
    const Case cases[] = {
        {PortKind::Com, "COM3", openComDevice, {"open COM3 exclusive -> h1 [L]", "timeouts h1 50/10/50/10/50 [L]"}},
        {PortKind::Lpt, "LPT2", openLptDevice, {"open LPT2 exclusive -> h1 [L]", "timeouts h1 50/10/50/10/50 [L]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake::Device& printer = os.device(c.name);
        printer.setScript({
            {kStatusRequest, kStatusAnswer + bytes({0x55, 0x66})},
            {kSerialRequest, text("SN-0042") + Bytes{0}},
            {kStatusRequest, kStatusAnswer},
            {kFirmwareRequest, text("FW 1.07")},
        });

        EXPECT_EQ(c.open(c.name), 1);

        Log expected = c.head;
        for (const char* line : {
                 "write h1 12 [L]", "sleep 50 [L]", "read h1 4 -> 4 [L]", "purge h1 [L]",      //
                 "write h1 3 [L]", "sleep 50 [L]", "read h1 50 -> 8 [L]",                      //
                 "write h1 12 [L]", "sleep 50 [L]", "read h1 4 -> 4 [L]", "purge h1 [L]",      //
                 "write h1 3 [L]", "sleep 50 [L]", "read h1 50 -> 7 [L]"})
            expected.push_back(line);
        EXPECT_EQ(os.logWithLock(), expected);
        EXPECT_TRUE(printer.script.empty());
        EXPECT_EQ(serialText(), "SN-0042");
        EXPECT_EQ(firmwareText(), "FW 1.07");
        EXPECT_EQ(os.now(), 200);
        EXPECT_EQ(slotHandle(c.kind), 1);
        EXPECT_EQ(os.modeOf(1), fake::OpenMode::Exclusive);
        // Only the serial port is remembered for reopening.
        EXPECT_EQ(remembered(c.kind), c.kind == PortKind::Com ? "COM3" : "");
        TearDown();
    }
}

// A printer answering the serial-number request with exactly 4 bytes is asked
// again, at most ten times; the reply is zero-filled before every read and
// kept as received, never beyond 50 bytes.
TEST_F(OpenCloseTest, SerialNumberRequestRepeatsOnFourByteAnswers) {
    const std::string fifty(50, 'S');
    const std::string sixty = fifty + std::string(10, 'x');
    struct Case {
        const char* what;
        fake::Answers answers;
        int requests;
        std::string serial;
    };
    const Case cases[] = {
        {"silent", fake::Answers::silence(), 1, ""},
        {"two bytes", fake::Answers::always(text("AB")), 1, "AB"},
        {"five bytes", fake::Answers::always(text("ABCDE")), 1, "ABCDE"},
        {"four then two", fake::Answers::sequence({text("ABCD"), text("XY")}), 2, "XY"},
        {"four then silence", fake::Answers::sequence({text("ABCD")}), 2, ""},
        {"four three times then six", fake::Answers::sequence({text("ABCD"), text("EFGH"), text("IJKL"), text("MNOPQR")}),
         4, "MNOPQR"},
        {"always four", fake::Answers::always(text("ABCD")), 10, "ABCD"},
        {"framed with a trailing zero", fake::Answers::always(text("SN") + Bytes{0} + text("xy")), 1, "SN"},
        {"fifty bytes, no zero", fake::Answers::always(text(fifty)), 1, fifty},
        {"sixty bytes", fake::Answers::always(text(sixty)), 1, fifty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fake::Device& printer = os.device("COM3");
        printer.serialNumber = c.answers;
        printer.firmware = fake::Answers::always(text("FW"));

        EXPECT_EQ(openComDevice("COM3"), 1);

        EXPECT_EQ(printer.requestCount("serial"), c.requests);
        EXPECT_EQ(serialText(), c.serial);
        // The firmware request still follows, after its own status exchange.
        EXPECT_EQ(printer.requests.back(), "firmware");
        EXPECT_EQ(printer.requestCount("status"), 2);
        EXPECT_EQ(firmwareText(), "FW");
        EXPECT_EQ(os.now(), 50 * (3 + c.requests));
        TearDown();
    }
}

// A slow printer answers each request some time after the one before
// (slow firmware, a low rate): the status answers the open's exchanges did
// not read come before the identity replies. On every port they are taken
// for those answers, never for the replies; a printer that answers in time
// keeps its replies exactly as sent, framing and all, also when they begin
// with bytes of an answer's shape ('2' is 0x32).
TEST_F(OpenCloseTest, LateStatusAnswersAreNeverIdentityReplies) {
    struct Case {
        const char* what;
        std::int64_t gapMs;
        Bytes serial, firmware;
        std::string serialShown, firmwareShown;
    };
    const Bytes framedSerial = Bytes{0x5F} + text("SN-0042") + Bytes{0};
    const Bytes framedFirmware = Bytes{0x5F} + text("FW 2.1") + Bytes{0};
    const Case cases[] = {
        {"in time, framed", 0, framedSerial, framedFirmware, "_SN-0042", "_FW 2.1"},
        {"in time, unframed, answer-shaped head", 0, text("2R-0042"), text("2.1"), "2R-0042", "2.1"},
        {"answers 30 ms apart", 30, framedSerial, framedFirmware, "_SN-0042", "_FW 2.1"},
        {"answers 60 ms apart", 60, framedSerial, framedFirmware, "_SN-0042", "_FW 2.1"},
        {"answers 150 ms apart", 150, framedSerial, framedFirmware, "_SN-0042", "_FW 2.1"},
    };
    for (PortKind kind : {PortKind::Usb, PortKind::Com, PortKind::Lpt}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kindName(kind)) + ", " + c.what);
            SetUp();
            const std::string name = kind == PortKind::Usb ? addUsbPrinter(os, "0055", "5&abc&0&1", "Port_#0001.Hub_#0002")
                                     : kind == PortKind::Com ? "COM3" : "LPT1";
            fake::Device& printer = os.device(name);
            printer.answerGapMs = c.gapMs;
            printer.serialNumber = fake::Answers::always(c.serial);
            printer.firmware = fake::Answers::always(c.firmware);
            switch (kind) {
            case PortKind::Usb: ASSERT_EQ(findUsbPrinter("0055", "Port_#0001.Hub_#0002"), 1); break;
            case PortKind::Com: ASSERT_EQ(openComDevice("COM3"), 1); break;
            case PortKind::Lpt: ASSERT_EQ(openLptDevice("LPT1"), 1); break;
            }
            EXPECT_EQ(serialText(), c.serialShown);
            EXPECT_EQ(firmwareText(), c.firmwareShown);
            TearDown();
        }
    }
}

// The replies are shared by all ports: each open replaces them, except the
// firmware reply when its request cannot be sent (and then no wait follows).
TEST_F(OpenCloseTest, FailedFirmwareSendKeepsPreviousReply) {
    fake::Device& first = os.device("COM3");
    first.serialNumber = fake::Answers::always(text("SN-A01"));
    first.firmware = fake::Answers::always(text("FW-A"));
    fake::Device& second = os.device("LPT1");
    second.serialNumber = fake::Answers::always(text("SN-B02"));
    second.firmware = fake::Answers::always(text("FW-B"));

    ASSERT_EQ(openComDevice("COM3"), 1);
    ASSERT_EQ(firmwareText(), "FW-A");
    os.clearLog();
    os.failCall(fake::Op::Write, 4);  // status, serial, status, firmware
    const auto before = os.now();

    EXPECT_EQ(openLptDevice("LPT1"), 1);

    EXPECT_EQ(serialText(), "SN-B02");
    EXPECT_EQ(firmwareText(), "FW-A");
    EXPECT_EQ(os.log().back(), "write h2 3 -> fail");
    EXPECT_EQ(os.now() - before, 150);
}

// Whatever the printer does during the identity query, the open stands.
TEST_F(OpenCloseTest, IdentityQueryNeverFailsAnOpen) {
    struct Case {
        const char* what;
        fake::Op op;
    };
    for (const Case& c : {Case{"every write fails", fake::Op::Write}, Case{"every read fails", fake::Op::Read},
                          Case{"every purge fails", fake::Op::Purge}, Case{"timeouts refused", fake::Op::Timeouts}}) {
        SCOPED_TRACE(c.what);
        SetUp();
        os.device("COM3").serialNumber = fake::Answers::always(text("ABCD"));
        os.failCall(c.op, 1, true);
        EXPECT_EQ(openComDevice("COM3"), 1);
        EXPECT_TRUE(isOpen(PortKind::Com));
        TearDown();
    }
}

// The held handle is closed before the port is opened again, so the new open
// does not collide with it (the fake refuses a second handle to a port).
TEST_F(OpenCloseTest, OpeningAnOpenPortClosesTheOldHandleFirst) {
    struct Case {
        PortKind kind;
        const char* name;
        int (*open)(const char*);
    };
    for (const Case& c : {Case{PortKind::Com, "COM3", openComDevice}, Case{PortKind::Lpt, "LPT1", openLptDevice}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        os.device(c.name);
        ASSERT_EQ(c.open(c.name), 1);
        os.clearLog();

        EXPECT_EQ(c.open(c.name), 1);

        const Log opens = os.logOf({"open", "close"});
        EXPECT_EQ(opens, (Log{"close h1 -> ok", std::string("open ") + c.name + " exclusive -> h2"}));
        EXPECT_EQ(slotHandle(c.kind), 2);

        // A failed open leaves the port not open, the old handle closed.
        os.device(c.name).present = false;
        EXPECT_EQ(c.open(c.name), 0);
        EXPECT_FALSE(isOpen(c.kind));
        TearDown();
    }
}

TEST_F(OpenCloseTest, FailedSerialOpenStillReplacesRememberedName) {
    os.device("COM3");
    ASSERT_EQ(openComDevice("COM3"), 1);
    os.clearLog();

    EXPECT_EQ(openComDevice("COM7"), 0);
    EXPECT_EQ(os.log(), (Log{"queued h1 -> 0", "close h1 -> ok", "open COM7 exclusive -> fail"}));
    EXPECT_FALSE(isOpen(PortKind::Com));
    EXPECT_EQ(remembered(PortKind::Com), "COM7");

    // The next write tries the name that failed, not the port before it.
    os.clearLog();
    const Bytes data = text("x");
    EXPECT_EQ(writeComData(data.data(), data.size()), -1);
    EXPECT_EQ(os.logOf({"open"}),
              (Log{"open COM7 shared -> fail", "open COM7 shared -> fail", "open COM7 exclusive -> fail"}));
}

// A serial name fits 31 characters; a longer one is refused without touching
// any device, and nothing is remembered that a later write could reach.
TEST_F(OpenCloseTest, SerialNameLongerThan31CharactersIsRefused) {
    const std::string name31 = "\\\\.\\COM" + std::string(24, '1');
    const std::string name32 = name31 + "2";
    ASSERT_EQ(name31.size(), 31u);
    struct Case {
        std::string name;
        bool openBefore;
        int result;
        Log log;
        std::string remembered;
    };
    const Case cases[] = {
        {name31, false, 1, {"open " + name31 + " exclusive -> h1"}, name31},
        {name32, false, 0, {}, ""},
        {name32, true, 0, {"queued h1 -> 0", "close h1 -> ok"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.openBefore ? " after COM3" : ""));
        SetUp();
        os.device(name31);
        os.device(name32);
        os.device("COM3");
        if (c.openBefore) {
            ASSERT_EQ(openComDevice("COM3"), 1);
        }
        os.clearLog();

        EXPECT_EQ(openComDevice(c.name.c_str()), c.result);

        EXPECT_EQ(os.logOf({"open", "queued", "close"}), c.log);
        EXPECT_EQ(isOpen(PortKind::Com), c.result == 1);
        EXPECT_EQ(remembered(PortKind::Com), c.remembered);
        if (c.result == 0) {
            EXPECT_EQ(os.log(), c.log);  // nothing else either
        }
        TearDown();
    }
}

// A failed close leaves the handle to the next close where the system keeps
// it (Win32); where the system released it all the same (POSIX close) the
// slot lets it go, or the next close would close a descriptor the JVM may
// have opened since under that number.
TEST_F(OpenCloseTest, SerialCloseWaitsASecondBeforeAndAfter) {
    struct Case {
        const char* what;
        bool open;
        bool closeFails;
        bool posix;
        Log log;
        std::int64_t waited;
        bool openAfter;
    };
    const Case cases[] = {
        {"open", true, false, false, {"sleep 1000", "queued h1 -> 0 [L]", "close h1 -> ok [L]", "sleep 1000"}, 2000,
         false},
        {"close fails", true, true, false, {"sleep 1000", "queued h1 -> 0 [L]", "close h1 -> fail [L]"}, 1000, true},
        {"close fails, POSIX", true, true, true, {"sleep 1000", "queued h1 -> 0 [L]", "close h1 -> fail [L]"}, 1000,
         false},
        {"not open", false, false, false, {"sleep 1000"}, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        os.setCloseReleasesOnFailure(c.posix);
        os.device("COM3");
        if (c.open) {
            ASSERT_EQ(openComDevice("COM3"), 1);
        }
        if (c.closeFails) os.failCall(fake::Op::Close, 1);
        os.clearLog();
        const auto before = os.now();

        closeComDevice();

        EXPECT_EQ(os.logWithLock(), c.log);
        EXPECT_EQ(os.now() - before, c.waited);
        EXPECT_EQ(isOpen(PortKind::Com), c.openAfter);
        if (c.openAfter) {
            EXPECT_EQ(slotHandle(PortKind::Com), 1);
        }
        // The next close closes what is left, and only that.
        os.clearLog();
        closeComDevice();
        EXPECT_EQ(os.logOf({"close"}), c.openAfter ? Log{"close h1 -> ok"} : Log{});
        TearDown();
    }
    // The name stays for reopening, and so do the identity replies.
    SetUp();
    os.device("COM3").serialNumber = fake::Answers::always(text("SN"));
    ASSERT_EQ(openComDevice("COM3"), 1);
    closeComDevice();
    EXPECT_EQ(remembered(PortKind::Com), "COM3");
    EXPECT_EQ(serialText(), "SN");
}

// USB and parallel closes report the close's success flag; a second close
// finds nothing to close and calls nothing.
TEST_F(OpenCloseTest, UsbAndParallelCloseReportTheCloseResult) {
    struct Case {
        PortKind kind;
        int (*close)();
    };
    for (const Case& c : {Case{PortKind::Usb, closeUsbDevice}, Case{PortKind::Lpt, closeLptDevice}}) {
        for (const bool closeFails : {false, true}) {
            SCOPED_TRACE(std::string(kindName(c.kind)) + (closeFails ? ", close fails" : ""));
            SetUp();
            const std::string path = addUsbPrinter(os, "0055", "5&abc&0&1", "Port_#0001.Hub_#0002");
            os.device("LPT1");
            if (c.kind == PortKind::Usb)
                ASSERT_EQ(findUsbPrinter("0055", "Port_#0001.Hub_#0002"), 1);
            else
                ASSERT_EQ(openLptDevice("LPT1"), 1);
            if (closeFails) os.failCall(fake::Op::Close, 1);
            os.clearLog();

            EXPECT_EQ(c.close(), closeFails ? 0 : 1);
            EXPECT_EQ(os.logWithLock(), (Log{"queued h1 -> 0 [L]", closeFails ? "close h1 -> fail [L]" : "close h1 -> ok [L]"}));
            EXPECT_FALSE(isOpen(c.kind));
            EXPECT_EQ(os.now(), 200) << "nothing waits beyond the open's identity query";

            os.clearLog();
            EXPECT_EQ(c.close(), 0);
            EXPECT_EQ(os.log(), Log{});
            if (c.kind == PortKind::Usb) {
                EXPECT_EQ(remembered(PortKind::Usb), path);
            }
            TearDown();
        }
    }
}

// A serial driver closes a port only once it has sent what it still has
// queued (Linux waits up to 30 s), and the close holds portLock. So the
// queue gets its time first, under the lock: while the printer takes it,
// within what a write of that many bytes may take (10 ms a byte plus 50 ms);
// once the printer took nothing for a second the rest is thrown away, and the
// close has nothing left to wait for.
TEST_F(OpenCloseTest, CloseLetsQueuedOutputDrainWithinItsBound) {
    struct Case {
        const char* what;
        PortKind kind;
        std::size_t queued, perSecond, atMost;
        bool queueUnknown;       // no serial port: the system cannot tell
        std::int64_t drainedMs;  // under portLock before the close
        std::size_t discarded;
    };
    const Case cases[] = {
        {"nothing queued", PortKind::Lpt, 0, 0, fake::kAll, false, 0, 0},
        {"taken at 9600 baud", PortKind::Lpt, 300, 960, fake::kAll, false, 350, 0},
        {"printer stopped (paper out)", PortKind::Lpt, 300, 0, fake::kAll, false, 1000, 300},
        {"takes 100, then stops", PortKind::Usb, 300, 960, 100, false, 150 + 1000, 200},
        {"trickles: slower than 10 ms a byte", PortKind::Usb, 300, 50, fake::kAll, false, 10 * 300 + 50, 300 - 152},
        {"queue unknown (no serial port)", PortKind::Usb, 300, 0, fake::kAll, true, 0, 0},
        // The serial close's first second (outside the lock) counts too.
        {"serial, taken at 9600 baud", PortKind::Com, 2000, 960, fake::kAll, false, 1100, 0},
        {"serial, printer stopped", PortKind::Com, 2000, 0, fake::kAll, false, 1000, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kindName(c.kind)) + ": " + c.what);
        SetUp();
        const std::string name = openPort(c.kind);
        os.queueOutput(name, c.queued, c.perSecond, c.atMost);
        if (c.queueUnknown) os.failCall(fake::Op::OutputQueued, 1, true);
        const std::int64_t before = os.now();

        close(c.kind);

        const std::int64_t settle = c.kind == PortKind::Com ? 1000 : 0;
        EXPECT_EQ(os.now() - before, settle + c.drainedMs + settle);
        EXPECT_EQ(os.device(name).discardedBytes, c.discarded);
        EXPECT_FALSE(isOpen(c.kind));
        // The drain and the close under the lock, the settle waits outside it.
        Log log = os.logWithLock();
        if (c.kind == PortKind::Com) {
            ASSERT_GE(log.size(), 2u);
            EXPECT_EQ(log.front(), "sleep 1000");
            EXPECT_EQ(log.back(), "sleep 1000");
            log = Log(log.begin() + 1, log.end() - 1);
        }
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "close h1 -> ok [L]");
        if (c.discarded) {
            ASSERT_GE(log.size(), 2u);
            EXPECT_EQ(log[log.size() - 2], "discard h1 [L]");
        }
        for (const std::string& entry : log) {
            EXPECT_TRUE(entry.rfind("queued h1 -> ", 0) == 0 || entry == "sleep 50 [L]" ||
                        entry == "discard h1 [L]" || entry == "close h1 -> ok [L]")
                << entry;
        }
        TearDown();
    }
}

}  // namespace
}  // namespace porttest
