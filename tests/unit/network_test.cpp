// Network printers through the serial slot: the "tcp:HOST:PORT" name, the
// connection behind the slot's handle, its timeouts, and the write ladder
// after the printer dropped the connection.
#include <string>
#include <vector>

#include "network_name.h"
#include "platform/stream_timeouts.h"
#include "port_test.h"
#include "serial_settings.h"
#include "status_polling.h"

namespace porttest {
namespace {

using namespace tessvik;

TEST(NetworkName, Parse) {
    struct Case {
        const char* name;
        bool valid;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"tcp:127.0.0.1:9100", true, "127.0.0.1", 9100},
        {"TCP:printer.lan:9100", true, "printer.lan", 9100},
        {"Tcp:till-printer_2:1", true, "till-printer_2", 1},
        {"tcp:[::1]:65535", true, "::1", 65535},
        {"tcp:[fe80::1:2]:9100", true, "fe80::1:2", 9100},
        {"tcp:[::ffff:10.0.0.1]:9100", true, "::ffff:10.0.0.1", 9100},
        {"tcp:host:09100", true, "host", 9100},
        // the port
        {"tcp:host:0", false, "", 0},
        {"tcp:host:65536", false, "", 0},
        {"tcp:host:99999", false, "", 0},
        {"tcp:host:000009100", false, "", 0},
        {"tcp:host:", false, "", 0},
        {"tcp:host", false, "", 0},
        {"tcp:host:-1", false, "", 0},
        {"tcp:host:+80", false, "", 0},
        {"tcp:host:9100 ", false, "", 0},
        {"tcp:host:91a0", false, "", 0},
        {"tcp:host:9100:1", false, "", 0},
        // the host
        {"tcp::9100", false, "", 0},
        {"tcp:", false, "", 0},
        {"tcp:[]:9100", false, "", 0},
        {"tcp:[::1]9100", false, "", 0},
        {"tcp:[::1:9100", false, "", 0},
        {"tcp:::1:9100", false, "", 0},
        {"tcp:[printer.lan]:9100", false, "", 0},
        {"tcp:[::1]]:9100", false, "", 0},
        {"tcp:print er:9100", false, "", 0},
        {"tcp:user@host:9100", false, "", 0},
        {"tcp:host/x:9100", false, "", 0},
        {"tcp:[::1%eth0]:9100", false, "", 0},
        // not a network name at all
        {"COM3", false, "", 0},
        {"tcp", false, "", 0},
        {"udp:host:9100", false, "", 0},
        {" tcp:host:9100", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<NetworkName> parsed = parseNetworkName(c.name);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
    }
    EXPECT_TRUE(isNetworkName("tCp:x"));
    EXPECT_FALSE(isNetworkName("tc"));
    EXPECT_FALSE(isNetworkName("\\\\.\\COM3"));
}

// What the backends make of the slot's timeouts on a stream: the Win32 rules.
TEST(NetworkTimeouts, SerialTimeoutsMapOntoReadsAndWrites) {
    struct Case {
        const char* what;
        std::optional<platform::Timeouts> timeouts;
        std::size_t count;
        std::optional<std::int64_t> readTotal;
        std::uint32_t interval;
        std::optional<std::int64_t> writeTotal;
    };
    const Case cases[] = {
        {"status answer", portTimeouts, 4, 90, 50, 90},
        {"identity answer", portTimeouts, 50, 550, 50, 550},
        {"1 KiB job", portTimeouts, 1024, 10290, 50, 10290},
        {"4 MiB job", portTimeouts, 4u << 20, 41943090, 50, 41943090},
        {"nothing", portTimeouts, 0, 50, 50, 50},
        {"no timeouts applied", std::nullopt, 4, std::nullopt, 0, std::nullopt},
        {"all zero", platform::Timeouts{0, 0, 0, 0, 0}, 4, std::nullopt, 0, std::nullopt},
        {"constant only", platform::Timeouts{0, 0, 70, 0, 30}, 100, 70, 0, 30},
        {"interval only", platform::Timeouts{25, 0, 0, 0, 0}, 4, std::nullopt, 25, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const platform::ReadLimit read = platform::readLimit(c.timeouts, c.count);
        EXPECT_EQ(read.totalMs, c.readTotal);
        EXPECT_EQ(read.intervalMs, c.interval);
        EXPECT_EQ(platform::writeLimitMs(c.timeouts, c.count), c.writeTotal);
    }
}

class NetworkTest : public PortTest {
protected:
    static constexpr const char* kName = "tcp:printer.lan:9100";
    static constexpr const char* kPrinter = "printer.lan:9100";
    static constexpr const char* kTimeouts = "50/10/50/10/50";

    fake::Device& printer() { return os.device(kPrinter); }

    void openNetworkPrinter() {
        printer().serialNumber = fake::Answers::always(text("SN-NET"));
        printer().firmware = fake::Answers::always(text("FW-NET"));
        ASSERT_EQ(openComDevice(kName), 1);
        os.clearLog();
    }
};

// The open connects (in either case of the prefix), applies the slot's
// timeouts and runs the identity query over the connection, as on a port.
TEST_F(NetworkTest, OpenConnectsAndQueriesIdentity) {
    for (const char* name : {"tcp:printer.lan:9100", "TCP:printer.lan:9100"}) {
        SCOPED_TRACE(name);
        SetUp();
        printer().serialNumber = fake::Answers::always(text("SN-NET"));
        printer().firmware = fake::Answers::always(text("FW-NET"));

        EXPECT_EQ(openComDevice(name), 1);

        const Log log = os.log();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0], "connect printer.lan 9100 -> h1");
        EXPECT_EQ(log[1], std::string("timeouts h1 ") + kTimeouts);
        EXPECT_EQ(os.logOf({"open"}), Log{}) << "a network name is never opened as a device";
        EXPECT_EQ(serialText(), "SN-NET");
        EXPECT_EQ(firmwareText(), "FW-NET");
        EXPECT_EQ(remembered(PortKind::Com), name);
        EXPECT_EQ(printer().requestCount("status"), 2);
        TearDown();
    }
}

// A name that is no valid network name opens nothing and still becomes the
// remembered name, as a serial name that does not exist does; a refused
// connection is a failed open; an over-long name is refused before anything.
TEST_F(NetworkTest, FailedOpens) {
    struct Case {
        const char* name;
        Log connects;
        std::string remembered;
    };
    const Case cases[] = {
        {"tcp:printer.lan:0", {}, "tcp:printer.lan:0"},
        {"tcp:[printer.lan]:9100", {}, "tcp:[printer.lan]:9100"},
        {"tcp:printer.lan:9101", {"connect printer.lan 9101 -> fail"}, "tcp:printer.lan:9101"},
        {"tcp:abcdefghijklmnopqrstuvw:9100", {}, ""},  // 32 characters: too long
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        printer();
        EXPECT_EQ(openComDevice(c.name), 0);
        EXPECT_EQ(os.logOf({"connect", "open"}), c.connects);
        EXPECT_EQ(remembered(PortKind::Com), c.remembered);
        EXPECT_FALSE(isOpen(PortKind::Com));
        TearDown();
    }
    // 31 characters is still taken.
    SetUp();
    os.device("abcdefghijklmnopqrstuv:9100");
    EXPECT_EQ(openComDevice("tcp:abcdefghijklmnopqrstuv:9100"), 1);
}

// Only the serial slot takes network names: a parallel port of that name is
// opened as a device, as before.
TEST_F(NetworkTest, ParallelSlotOpensTheNameAsADevice) {
    printer();
    EXPECT_EQ(openLptDevice(kName), 0);
    EXPECT_EQ(os.log(), (Log{std::string("open ") + kName + " exclusive -> fail"}));
}

// The settings natives return 0 on a connection and touch nothing.
TEST_F(NetworkTest, SettingsReturnZero) {
    openNetworkPrinter();
    EXPECT_EQ(setBaudRate(9600), 0);
    EXPECT_EQ(setParity(0), 0);
    EXPECT_EQ(setStopBit(0), 0);
    EXPECT_EQ(setDataBit(8), 0);
    EXPECT_EQ(setFlowControl("hardware"), 0);
    EXPECT_EQ(os.logOf({"setstate"}), Log{});
    EXPECT_TRUE(printer().settingsWritten.empty());
}

// Reopens by the remembered name connect again, and a connection reopened
// shared-read gets the slot's timeouts too (a serial port gets none there).
TEST_F(NetworkTest, ReopensConnectWithTimeouts) {
    openNetworkPrinter();
    closeComDevice();
    os.clearLog();

    EXPECT_EQ(writeComData(reinterpret_cast<const std::uint8_t*>("job"), 3), 1);

    const Log log = os.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "connect printer.lan 9100 -> h2");
    EXPECT_EQ(log[1], std::string("timeouts h2 ") + kTimeouts);
    EXPECT_EQ(printer().printed(), text("job"));

    // A status poll after a close does the same.
    closeComDevice();
    os.clearLog();
    std::uint8_t status[4] = {};
    int delivered = 0;
    pollStatus(PortKind::Com, status, sizeof status, [&](const std::uint8_t*, std::size_t) { return ++delivered, 0; });
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(os.logOf({"connect", "timeouts"}),
              (Log{"connect printer.lan 9100 -> h3", std::string("timeouts h3 ") + kTimeouts}));
}

// The printer dropped the connection between two jobs (switched off and on,
// or closed an idle client): the next write connects again and the job
// arrives once, whole.
TEST_F(NetworkTest, WriteAfterDroppedConnectionReconnects) {
    openNetworkPrinter();
    ASSERT_EQ(write(PortKind::Com, text("first;")), 1);
    os.dropConnections(kPrinter);
    os.clearLog();

    EXPECT_EQ(write(PortKind::Com, text("second;")), 1);

    EXPECT_EQ(os.log(), (Log{"write h1 12 -> fail", "close h1 -> ok", "connect printer.lan 9100 -> h2",
                             std::string("timeouts h2 ") + kTimeouts, "write h2 12", "sleep 50",
                             "read h2 4 -> 4", "write h2 7"}));
    EXPECT_EQ(printer().printed(), text("first;second;"));
}

// The printer dropped the connection in the middle of a job: nobody knows
// how much of it arrived, so the job goes out again whole, with its status
// request, on the new connection; the write reports success only then.
TEST_F(NetworkTest, JobCutOffMidStreamGoesOutWholeAgain) {
    openNetworkPrinter();
    const std::size_t identityBytes = printer().received.size();
    const Bytes job = text("0123456789abcdefghij");
    printer().dropAfterBytes = identityBytes + kStatusRequest.size() + 8;

    EXPECT_EQ(write(PortKind::Com, job), 1);

    EXPECT_EQ(os.log(), (Log{"write h1 12", "sleep 50", "read h1 4 -> 4", "write h1 20 -> fail", "close h1 -> ok",
                             "connect printer.lan 9100 -> h2", "timeouts h2 " + std::string(kTimeouts),
                             "write h2 12", "sleep 50", "read h2 4 -> 4", "write h2 20"}));
    // The cut-off start, then the whole job: nothing of it lost.
    EXPECT_EQ(printer().printed(), text("01234567") + job);
}

// The printer is gone for good: the write tries the ladder (two connects)
// and reports -1; the next write starts again and succeeds once it is back.
TEST_F(NetworkTest, PrinterGoneThenBack) {
    openNetworkPrinter();
    os.dropConnections(kPrinter);
    printer().present = false;
    os.clearLog();

    EXPECT_EQ(write(PortKind::Com, text("lost")), -1);
    EXPECT_EQ(os.logOf({"connect"}), (Log{"connect printer.lan 9100 -> fail", "connect printer.lan 9100 -> fail"}));
    EXPECT_FALSE(isOpen(PortKind::Com));

    printer().present = true;
    os.clearLog();
    EXPECT_EQ(write(PortKind::Com, text("back")), 1);
    EXPECT_EQ(os.logOf({"connect"}), (Log{"connect printer.lan 9100 -> h2"}));
    EXPECT_EQ(printer().printed(), text("back"));
}

// A poll on a dropped connection reports nothing and connects again for
// the next poll, which delivers.
TEST_F(NetworkTest, PollAfterDroppedConnection) {
    openNetworkPrinter();
    os.dropConnections(kPrinter);
    std::uint8_t status[4] = {};
    int delivered = 0;
    const auto deliver = [&](const std::uint8_t*, std::size_t) { return ++delivered, 0; };

    EXPECT_EQ(pollStatus(PortKind::Com, status, sizeof status, deliver), 0);
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(pollStatus(PortKind::Com, status, sizeof status, deliver), 0);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(os.logOf({"connect"}), (Log{"connect printer.lan 9100 -> h2"}));
}

}  // namespace
}  // namespace porttest
