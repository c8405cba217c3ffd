// Network printers through the serial slot: the "tcp:HOST:PORT" name, its
// resolve and connect attempts, the connection behind the slot's handle and
// its timeouts, the delivery of a job and the write ladder when the printer
// goes away at each point of a write.
#include <functional>
#include <string>
#include <vector>

#include "network_connect.h"
#include "network_name.h"
#include "network_stream.h"
#include "port_io.h"
#include "printer_commands.h"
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

    fake::Device& printer() { return os.device(kPrinter); }

    // An identity reply as printers send it: '_', the text, NUL.
    static Bytes framed(const std::string& s) { return Bytes{0x5F} + text(s) + Bytes{0}; }

    void openNetworkPrinter() {
        printer().serialNumber = fake::Answers::always(framed("SN-NET"));
        printer().firmware = fake::Answers::always(framed("FW-NET"));
        ASSERT_EQ(openComDevice(kName), 1);
        os.clearLog();
    }

    // The log without the waits and the peeks of the pre-write check.
    Log traffic() {
        Log out;
        for (const std::string& line : os.log())
            if (line.rfind("wait ", 0) != 0 && line.rfind("peek ", 0) != 0) out.push_back(line);
        return out;
    }
};

// The open resolves the name before it takes portLock, then connects under
// it, applies the slot's timeouts and runs the identity query over the
// connection, as on a port; the prefix may be in any case.
TEST_F(NetworkTest, OpenResolvesOutsideTheLockThenConnects) {
    for (const char* name : {"tcp:printer.lan:9100", "TCP:printer.lan:9100"}) {
        SCOPED_TRACE(name);
        SetUp();
        printer().serialNumber = fake::Answers::always(framed("SN-NET"));
        printer().firmware = fake::Answers::always(framed("FW-NET"));

        EXPECT_EQ(openComDevice(name), 1);

        const Log log = os.logWithLock();
        ASSERT_GE(log.size(), 5u);
        EXPECT_EQ(log[0], "resolve printer.lan 9100 -> printer.lan") << "resolved without portLock";
        EXPECT_EQ(log[1], "connect printer.lan:9100 -> h1 [L]");
        EXPECT_EQ(log[2], "wait h1 3000 -> h1 [L]");
        EXPECT_EQ(log[3], "connected h1 -> yes [L]");
        EXPECT_EQ(os.logOf({"open"}), Log{}) << "a network name is never opened as a device";
        EXPECT_EQ(serialText(), "_SN-NET");
        EXPECT_EQ(firmwareText(), "_FW-NET");
        EXPECT_EQ(remembered(PortKind::Com), name);
        EXPECT_EQ(printer().requestCount("status"), 2);
        EXPECT_EQ(lastConnectOutcome().failure, ConnectFailure::None);
        TearDown();
    }
}

// A name that is no valid network name opens nothing and still becomes the
// remembered name, as a serial name that does not exist does; a name that
// does not resolve is never connected to; a refused connection is a failed
// open; an over-long name is refused before anything. Each says why.
TEST_F(NetworkTest, FailedOpens) {
    struct Case {
        const char* name;
        Log calls;
        std::string remembered;
        std::optional<ConnectFailure> failure;  // none: not asked
    };
    const Case cases[] = {
        {"tcp:printer.lan:0", {}, "tcp:printer.lan:0", ConnectFailure::BadName},
        {"tcp:[printer.lan]:9100", {}, "tcp:[printer.lan]:9100", ConnectFailure::BadName},
        {"tcp:nowhere.lan:9100", {"resolve nowhere.lan 9100 -> fail"}, "tcp:nowhere.lan:9100",
         ConnectFailure::NameNotFound},
        {"tcp:printer.lan:9101", {"resolve printer.lan 9101 -> printer.lan", "connect printer.lan:9101 -> refused"},
         "tcp:printer.lan:9101", ConnectFailure::Refused},
        {"tcp:abcdefghijklmnopqrstuvw:9100", {}, "", std::nullopt},  // 32 characters: too long
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        printer();
        EXPECT_EQ(openComDevice(c.name), 0);
        EXPECT_EQ(os.logOf({"resolve", "connect", "open"}), c.calls);
        EXPECT_EQ(remembered(PortKind::Com), c.remembered);
        EXPECT_FALSE(isOpen(PortKind::Com));
        if (c.failure) {
            EXPECT_EQ(lastConnectOutcome().failure, *c.failure);
        }
        TearDown();
    }
    // 31 characters is still taken.
    SetUp();
    os.device("abcdefghijklmnopqrstuv:9100");
    EXPECT_EQ(openComDevice("tcp:abcdefghijklmnopqrstuv:9100"), 1);
}

// Each address a name resolves to gets its own attempt; the next starts
// 250 ms after the previous while that one still waits, or at once when it
// failed; the first to connect wins and the others are closed; all of it
// ends within 3 s.
TEST_F(NetworkTest, ConnectAttemptsPerAddress) {
    using K = fake::Route::Kind;
    struct Address {
        const char* address;
        K kind;
        std::int64_t connectMs;
    };
    struct Case {
        const char* what;
        std::vector<Address> addresses;
        const char* winner;  // nullptr: the connect fails
        std::int64_t tookMs;
        Log connects;
        ConnectFailure failure;
    };
    const Case cases[] = {
        {"one address", {{"10.0.0.1", K::Accept, 0}}, "10.0.0.1", 0,
         {"connect 10.0.0.1:9100 -> h1"}, ConnectFailure::None},
        {"the first never answers", {{"10.0.0.1", K::NoAnswer, 0}, {"10.0.0.2", K::Accept, 0}}, "10.0.0.2", 250,
         {"connect 10.0.0.1:9100 -> h1", "connect 10.0.0.2:9100 -> h2", "close h1 discard -> ok"},
         ConnectFailure::None},
        {"the first refuses", {{"10.0.0.1", K::Refuse, 0}, {"10.0.0.2", K::Accept, 0}}, "10.0.0.2", 0,
         {"connect 10.0.0.1:9100 -> refused", "connect 10.0.0.2:9100 -> h1"}, ConnectFailure::None},
        {"the first answers within the delay", {{"10.0.0.1", K::Accept, 100}, {"10.0.0.2", K::Accept, 0}},
         "10.0.0.1", 100, {"connect 10.0.0.1:9100 -> h1"}, ConnectFailure::None},
        {"the second overtakes the first", {{"10.0.0.1", K::Accept, 400}, {"10.0.0.2", K::Accept, 50}},
         "10.0.0.2", 300, {"connect 10.0.0.1:9100 -> h1", "connect 10.0.0.2:9100 -> h2", "close h1 discard -> ok"},
         ConnectFailure::None},
        {"none answers",
         {{"10.0.0.1", K::NoAnswer, 0}, {"10.0.0.2", K::NoAnswer, 0}, {"10.0.0.3", K::Accept, 5000}},
         nullptr, 3000,
         {"connect 10.0.0.1:9100 -> h1", "connect 10.0.0.2:9100 -> h2", "connect 10.0.0.3:9100 -> h3",
          "close h1 discard -> ok", "close h2 discard -> ok", "close h3 discard -> ok"},
         ConnectFailure::TimedOut},
        {"all refuse", {{"10.0.0.1", K::Refuse, 0}, {"10.0.0.2", K::Refuse, 0}}, nullptr, 0,
         {"connect 10.0.0.1:9100 -> refused", "connect 10.0.0.2:9100 -> refused"}, ConnectFailure::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::vector<std::string> names;
        for (const Address& a : c.addresses) {
            names.push_back(a.address);
            fake::Route& r = os.route(std::string(a.address) + ":9100");
            r.kind = a.kind;
            r.connectMs = a.connectMs;
            r.device = std::string(a.address) + ":9100";
            os.device(r.device);
        }
        os.resolves("printer.lan", names);
        const std::vector<platform::SocketAddress> addresses = resolveNetworkName(kName);
        ASSERT_EQ(addresses.size(), c.addresses.size());
        os.clearLog();

        const platform::Handle h = connectToAddresses(addresses);

        EXPECT_EQ(os.now(), c.tookMs);
        EXPECT_EQ(os.logOf({"connect", "close"}), c.connects);
        EXPECT_EQ(lastConnectOutcome().failure, c.failure);
        if (c.winner) {
            ASSERT_NE(h, kNotOpen);
            EXPECT_TRUE(os.isOpenHandle(h));
            EXPECT_EQ(os.device(std::string(c.winner) + ":9100").connections, 1);
            EXPECT_EQ(os.socketsOpen(), 1);
            EXPECT_TRUE(closeConnection(h, ConnectionState{}));
        } else {
            EXPECT_EQ(h, kNotOpen);
        }
        EXPECT_EQ(os.socketsOpen(), 0);
        TearDown();
    }
}

// Reconnects go to the addresses kept from the open: no resolve under
// portLock. A printer that moved is found when the host opens again.
TEST_F(NetworkTest, ReconnectsUseTheAddressesOfTheOpen) {
    os.device("10.0.0.1:9100");
    os.device("10.0.0.2:9100");
    os.resolves("printer.lan", {"10.0.0.1"});
    ASSERT_EQ(openComDevice(kName), 1);
    os.resolves("printer.lan", {"10.0.0.2"});
    os.dropConnections("10.0.0.1:9100");
    os.clearLog();

    EXPECT_EQ(write(PortKind::Com, text("job")), 1);
    EXPECT_EQ(os.logOf({"resolve", "connect"}), (Log{"connect 10.0.0.1:9100 -> h2"}));
    EXPECT_EQ(os.device("10.0.0.1:9100").printed(), text("job"));

    os.clearLog();
    ASSERT_EQ(openComDevice(kName), 1);
    EXPECT_EQ(os.logOf({"resolve", "connect"}),
              (Log{"resolve printer.lan 9100 -> 10.0.0.2", "connect 10.0.0.2:9100 -> h3"}));

    // A name that did not resolve when opened is not resolved by a write.
    ASSERT_EQ(openComDevice("tcp:nowhere.lan:9100"), 0);
    os.clearLog();
    EXPECT_EQ(write(PortKind::Com, text("lost")), -1);
    EXPECT_EQ(os.logOf({"resolve", "connect"}), Log{});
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
    EXPECT_EQ(os.logOf({"setstate", "getstate"}), Log{});
    EXPECT_TRUE(printer().settingsWritten.empty());
}

// A job on a working connection: status exchange, the job, then at once a
// status request whose answer confirms delivery; on Linux the count of
// unacknowledged bytes is looked at while the answer is awaited (it
// confirms a printer that never answers), not before the request: a
// printer's stack that delays its acknowledgements would hold every job up.
TEST_F(NetworkTest, DeliveryIsConfirmed) {
    for (const bool counts : {true, false}) {
        SCOPED_TRACE(counts ? "acknowledgements counted" : "status answer");
        SetUp();
        os.countsUnacknowledged(counts);
        openNetworkPrinter();

        EXPECT_EQ(write(PortKind::Com, text("job")), 1);

        // What arrived is read before each request, and each read is
        // followed by a look at the count, so that a byte read before the
        // printer's stack acknowledged a request is no answer to it. The
        // first read is the write's look at whether the connection is out
        // of step (an earlier request given up on while it was idle).
        const Log expected =
            counts ? Log{"recv h1 512 -> blocked", "outq h1 -> 0", "recv h1 512 -> blocked", "outq h1 -> 0", "send h1 12", "outq h1 -> 0", "recv h1 512 -> 4",
                         "outq h1 -> 0", "recv h1 512 -> blocked", "outq h1 -> 0", "recv h1 512 -> blocked",
                         "outq h1 -> 0", "send h1 3", "recv h1 512 -> blocked", "outq h1 -> 0", "send h1 12",
                         "recv h1 512 -> 4", "outq h1 -> 0", "recv h1 512 -> blocked", "outq h1 -> 0"}
                   : Log{"recv h1 512 -> blocked", "recv h1 512 -> blocked", "send h1 12", "recv h1 512 -> 4", "recv h1 512 -> blocked",
                         "recv h1 512 -> blocked", "send h1 3", "recv h1 512 -> blocked", "send h1 12",
                         "recv h1 512 -> 4", "recv h1 512 -> blocked"};
        EXPECT_EQ(os.logOf({"send", "recv", "outq"}), expected);
        EXPECT_EQ(printer().printed(), text("job"));
        EXPECT_EQ(printer().requestCount("status"), 4);
        TearDown();
    }
}

// The printer goes away at each point of a write. The write connects (the
// port was closed after its open); byte counts are per connection, so 12 is
// the status request before the job. Each row: the result, what the printer
// holds, and the connections the write made.
TEST_F(NetworkTest, PrinterGoesAwayAtEachPointOfAWrite) {
    Bytes job;
    for (int i = 0; i < 3000; ++i) job.push_back(static_cast<std::uint8_t>('a' + i % 26));
    const Bytes cut(job.begin(), job.begin() + 1000);
    struct Case {
        const char* what;
        bool counts;  // the system counts unacknowledged bytes
        std::function<void(fake::Device&)> arrange;
        int result;
        Bytes holds;
        int connections;
    };
    const auto drop = [](std::size_t n) { return [n](fake::Device& d) { d.dropAfterBytes = n; }; };
    const auto stop = [](std::size_t n, bool every, std::optional<std::int64_t> resetMs, std::size_t window = 1152) {
        return [=](fake::Device& d) {
            d.stopReadingAfterBytes = n;
            d.everyConnection = every;
            d.resetAfterStopMs = resetMs;
            d.windowBytes = window;
        };
    };
    const Case cases[] = {
        {"well", true, [](fake::Device&) {}, 1, job, 1},
        {"reset before the status request", true, drop(0), 1, job, 2},
        {"reset after the status request", true, drop(12), 1, job, 2},
        {"reset mid-job", true, drop(12 + 1000), 1, cut + job, 2},
        // No answer to the request after the job: sent again, printed twice.
        {"reset after the last byte, all read", true, drop(12 + 3000), 1, job + job, 2},
        {"stops reading after the status exchange, resets; once", true, stop(12, false, 100), 1, job, 2},
        {"the same every time", true, stop(12, true, 100), -1, {}, 2},
        {"accepts and never reads", true, stop(0, true, std::nullopt), -1, {}, 2},
        // The stack acknowledged the whole job; the reset that follows shows
        // it was not read.
        {"acknowledges all, reads nothing, resets", true, stop(12, false, 100, 1 << 20), 1, job, 2},
        // Acknowledged, never read, never answered, never reset: the window's
        // silence counts as delivery (a gap of this way, documented).
        {"acknowledges all, reads nothing, stays silent", true, stop(12, false, std::nullopt, 1 << 20), 1, {}, 1},

        {"well", false, [](fake::Device&) {}, 1, job, 1},
        {"reset after the status request", false, drop(12), 1, job, 2},
        {"reset mid-job", false, drop(12 + 1000), 1, cut + job, 2},
        // No answer to the request after the job: sent again, printed twice.
        {"reset after the last byte, all read", false, drop(12 + 3000), 1, job + job, 2},
        {"stops reading after the status exchange, resets; once", false, stop(12, false, 100), 1, job, 2},
        {"the same every time", false, stop(12, true, 100), -1, {}, 2},
        {"accepts and never reads", false, stop(0, true, std::nullopt), -1, {}, 2},
        {"acknowledges all, reads nothing, resets", false, stop(12, false, 100, 1 << 20), 1, job, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.counts ? " (acknowledgements counted)" : " (status answer)"));
        SetUp();
        os.countsUnacknowledged(c.counts);
        openNetworkPrinter();
        closeComDevice();
        const int before = printer().connections;
        c.arrange(printer());
        const Bytes printedBefore = printer().printed();
        const std::int64_t start = os.now();

        EXPECT_EQ(write(PortKind::Com, job), c.result);

        const Bytes all = printer().printed();
        EXPECT_EQ(Bytes(all.begin() + static_cast<std::ptrdiff_t>(printedBefore.size()), all.end()), c.holds);
        EXPECT_EQ(printer().connections - before, c.connections);
        if (std::string(c.what) == "accepts and never reads") {
            // README: a write "gives up once the printer has taken no byte for
            // 5 seconds"; where the count is not known, "one to a printer that
            // answered before and stopped answering after about 4 s (2 x 2 s)".
            const std::int64_t attempt = c.counts ? 5000 : 2000;
            EXPECT_GE(os.now() - start, 2 * attempt);
            EXPECT_LE(os.now() - start, 2 * attempt + 500);
        } else if (std::string(c.what) == "acknowledges all, reads nothing, stays silent") {
            // README: "its stack's acknowledgement of every byte and then
            // 250 ms with the connection up".
            EXPECT_EQ(os.now() - start, 50 + 250) << "the status exchange, then the answer window";
        } else if (c.result == 1) {
            EXPECT_LE(os.now() - start, 200) << "no wait beyond the status exchanges";
        }
        TearDown();
    }
}

// Printers whose bytes are no answer to the job's own request. Each row, on
// both kinds of system: the result, what the printer holds, the connections
// the write made. The printer answered the open at once (unless it never
// answers); what it does on the write's connection is the row's.
TEST_F(NetworkTest, OnlyTheAnswerToTheJobsOwnRequestConfirms) {
    Bytes job;
    for (int i = 0; i < 2000; ++i) job.push_back(static_cast<std::uint8_t>('a' + i % 26));
    const Bytes closed{0x12, 0x12, 0x12, 0x12};
    struct Case {
        const char* what;
        bool counts;
        std::function<void(fake::Device&, std::int64_t now)> arrange;
        int result;
        int copies;
        int connections;
    };
    // Answers `ms` late; reads the request before the job only, then resets
    // 200 ms later without reading the job (on the first connection or all).
    const auto lateThenReset = [](std::int64_t ms, bool every) {
        return [=](fake::Device& d, std::int64_t) {
            d.answerDelayMs = ms;
            d.stopReadingAfterBytes = 12;
            d.resetAfterStopMs = 200;
            d.everyConnection = every;
        };
    };
    // Stops reading after the request before the job (its window stays
    // shut) and sends an answer-shaped byte on its own every 100 ms.
    const auto chatty = [closed](fake::Device& d, std::int64_t now) {
        d.stopReadingAfterBytes = 12;
        d.windowBytes = 0;
        d.everyConnection = true;
        for (std::int64_t t = 100; t < 30000; t += 100) d.sendsAt(now + t, Bytes{0x12});
    };
    const auto silent = [](fake::Device& d, std::int64_t) { d.status = fake::Answers::silence(); };
    const auto oddShape = [](fake::Device& d, std::int64_t) {
        d.status = fake::Answers::always(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
    };
    const auto late = [](std::int64_t ms) { return [=](fake::Device& d, std::int64_t) { d.answerDelayMs = ms; }; };
    const Case cases[] = {
        // The late answer to the request before the job is that request's:
        // the reset shows the job was not read, and it goes again.
        {"answers 150 ms late, resets unread, once", true, lateThenReset(150, false), 1, 1, 2},
        {"answers 150 ms late, resets unread, once", false, lateThenReset(150, false), 1, 1, 2},
        {"answers 150 ms late, resets unread, always", true, lateThenReset(150, true), -1, 0, 2},
        {"answers 150 ms late, resets unread, always", false, lateThenReset(150, true), -1, 0, 2},
        // A byte read before the printer's stack acknowledged the request
        // cannot answer it (Linux).
        {"window shut, sends status bytes on its own", true, chatty, -1, 0, 2},
        // Reads everything, answers late but within the limit: its answers
        // are its own; nothing goes twice.
        {"answers 300 ms late", true, late(300), 1, 1, 1},
        {"answers 300 ms late", false, late(300), 1, 1, 1},
        // Never answers any request (a print server that passes data one way):
        // printed once, counted written after the window.
        {"never answers", true, silent, 1, 1, 1},
        {"never answers", false, silent, 1, 1, 1},
        // 0xFF is no answer: such a printer is served as one that never
        // answers.
        {"answers 0xFF", true, oddShape, 1, 1, 1},
        {"answers 0xFF", false, oddShape, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.counts ? " (acknowledgements counted)" : " (status answer)"));
        SetUp();
        os.countsUnacknowledged(c.counts);
        if (std::string(c.what).rfind("never answers", 0) == 0 || std::string(c.what) == "answers 0xFF") {
            // From the open on: this printer has never answered.
            c.arrange(printer(), os.now());
            printer().serialNumber = fake::Answers::always(framed("SN-NET"));
            ASSERT_EQ(openComDevice(kName), 1);
            closeComDevice();
        } else {
            openNetworkPrinter();
            closeComDevice();  // the write connects: the printer's marks count from there
            c.arrange(printer(), os.now());
        }
        const int before = printer().connections;
        const std::int64_t start = os.now();

        EXPECT_EQ(write(PortKind::Com, job), c.result);

        const Bytes printed = printer().printed();
        int copies = 0;
        for (std::size_t at = 0; at + job.size() <= printed.size(); ++at)
            if (std::equal(job.begin(), job.end(), printed.begin() + static_cast<std::ptrdiff_t>(at))) ++copies;
        EXPECT_EQ(copies, c.copies);
        EXPECT_EQ(printer().connections - before, c.connections);
        // Every row ends within its bound. README: "A write makes at most two
        // attempts", each with "a connect (at most 3 s)", and "gives up once
        // the printer has taken no byte for 5 seconds".
        EXPECT_LE(os.now() - start, 2 * (5000 + 3000));
        TearDown();
    }
}

// What a reviewer found, each a way a job could be reported written that the
// printer never read, or a poll could hold the lock too long. Each row: on
// both kinds of system, a job reported written was read whole.
TEST_F(NetworkTest, NoMisplacedAnswerConfirmsAJob) {
    Bytes job;
    for (int i = 0; i < 500; ++i) job.push_back(static_cast<std::uint8_t>('a' + i % 26));
    const Bytes head(job.begin(), job.begin() + 100);
    struct Case {
        const char* what;
        Bytes data;
        std::function<void(fake::Device&, std::int64_t now)> arrange;
        Bytes asPrinted;  // the job as the printer prints it (its requests answered, not printed)
    };
    const Case cases[] = {
        // The first answer of the request before the job at once, the other
        // three 150 ms later; the printer read that request only, resets.
        {"the rest of the request before the job answers late", job,
         [](fake::Device& d, std::int64_t now) {
             d.status = fake::Answers::always(Bytes{0x16});
             d.sendsAt(now + 150, Bytes{0x12, 0x12, 0x12});
         },
         job},
        // The job holds DLE EOT n: the printer answers it, reads no further.
        {"a status request inside the job", head + kStatusRequest + job,
         [&](fake::Device& d, std::int64_t) {
             d.answerDelayMs = 100;
             d.stopReadingAfterBytes = 12 + head.size() + kStatusRequest.size();
         },
         head + job},
        // 200 KiB of answer-shaped bytes sent before the write began.
        {"a backlog from before the request", job,
         [](fake::Device& d, std::int64_t) { d.pending = Bytes(200 * 1024, 0x12); }, job},
    };
    for (const Case& c : cases) {
        for (const bool counts : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (counts ? " (acknowledgements counted)" : " (status answer)"));
            SetUp();
            os.countsUnacknowledged(counts);
            openNetworkPrinter();
            closeComDevice();
            fake::Device& d = printer();
            d.stopReadingAfterBytes = 12;
            d.resetAfterStopMs = 200;
            d.windowBytes = 1 << 20;
            c.arrange(d, os.now());
            const Bytes before = d.printed();
            const int result = write(PortKind::Com, c.data);
            const Bytes all = d.printed();
            const Bytes printed(all.begin() + static_cast<std::ptrdiff_t>(before.size()), all.end());
            if (result == 1) {
                EXPECT_NE(std::search(printed.begin(), printed.end(), c.asPrinted.begin(), c.asPrinted.end()),
                          printed.end())
                    << "reported written; the printer read " << printed.size() << " bytes";
            }
            TearDown();
        }
    }
}

// Opening another printer without closing the first: what the first showed
// (it answers) is not kept for the second (a print server that never
// answers): the second's jobs print once, as after a close.
TEST_F(NetworkTest, OpenWithoutCloseForgetsThePrinterBefore) {
    os.countsUnacknowledged(false);
    openNetworkPrinter();
    fake::Device& server = os.device("server.lan:9100");
    server.status = fake::Answers::silence();
    ASSERT_EQ(openComDevice("tcp:server.lan:9100"), 1);
    EXPECT_EQ(write(PortKind::Com, text("once")), 1);
    EXPECT_EQ(server.printed(), text("once"));
}

// A poll on a connection out of step to a printer that no longer answers
// the connect: one connect limit, not two.
TEST_F(NetworkTest, PollOutOfStepToAnUnreachablePrinter) {
    openNetworkPrinter();
    printer().answerDelayMs = 5000;
    std::uint8_t status[4] = {};
    const auto deliver = [](const std::uint8_t*, std::size_t) { return 0; };
    pollStatus(PortKind::Com, status, sizeof status, deliver);
    os.sleepMs(2500);
    io::purgeInput(portSlot(PortKind::Com));
    ASSERT_TRUE(io::connectionOutOfStep(portSlot(PortKind::Com)));
    os.route(kPrinter).kind = fake::Route::Kind::NoAnswer;
    const std::int64_t start = os.now();
    EXPECT_EQ(pollStatus(PortKind::Com, status, sizeof status, deliver), 0);
    // README: "A poll that has to connect again holds the library's lock for
    // up to the 3-second connect limit"; "With a silent printer a poll
    // returns after about 340 ms".
    EXPECT_GE(os.now() - start, 3000);
    EXPECT_LE(os.now() - start, 3000 + 340 + 50);
}

// A close shuts the sending side and reads until the printer ends its side,
// so the end of the last job is not reset away; a connection whose job was
// not delivered is reset.
TEST_F(NetworkTest, CloseDeliversTheEndOfAJob) {
    openNetworkPrinter();
    ASSERT_EQ(write(PortKind::Com, text("last job")), 1);
    printer().pending = text("late answer");
    os.clearLog();
    closeComDevice();
    EXPECT_EQ(traffic(), (Log{"sleep 1000", "shutdown h1", "recv h1 512 -> 11", "recv h1 512 -> closed",
                              "close h1 -> ok", "sleep 1000"}));

    // A printer that never ends its side: the close waits at most 1 s for it.
    SetUp();
    openNetworkPrinter();
    closeComDevice();
    printer().stopReadingAfterBytes = 12;
    ASSERT_EQ(write(PortKind::Com, text("x")), 1);  // acknowledged by its stack
    os.clearLog();
    const std::int64_t start = os.now();
    closeComDevice();
    // README: it "reads what the printer still sends until it closes its
    // side (at most 1 second)"; "closeCOMDevice adds its own second before
    // and second after".
    EXPECT_EQ(os.now() - start, 1000 + 1000 + 1000);
    EXPECT_EQ(os.logOf({"close"}), (Log{"close h2 -> ok"}));

    // Not delivered: reset.
    SetUp();
    openNetworkPrinter();
    closeComDevice();
    printer().stopReadingAfterBytes = 12;
    printer().everyConnection = true;
    printer().windowBytes = 0;
    os.clearLog();
    EXPECT_EQ(write(PortKind::Com, text("stuck")), -1);
    EXPECT_EQ(os.logOf({"close"}), (Log{"close h2 discard -> ok", "close h3 discard -> ok"}));
    EXPECT_FALSE(isOpen(PortKind::Com));
}

// Reopens by the remembered name connect again, and a connection reopened
// shared-read gets the slot's timeouts too (a serial port gets none there).
TEST_F(NetworkTest, ReopensConnectWithTimeouts) {
    openNetworkPrinter();
    closeComDevice();
    os.clearLog();

    EXPECT_EQ(write(PortKind::Com, text("job")), 1);
    EXPECT_EQ(os.logOf({"connect", "connected"}), (Log{"connect printer.lan:9100 -> h2", "connected h2 -> yes"}));
    EXPECT_EQ(printer().printed(), text("job"));

    // A status poll after a close does the same.
    closeComDevice();
    os.clearLog();
    std::uint8_t status[4] = {};
    int delivered = 0;
    pollStatus(PortKind::Com, status, sizeof status, [&](const std::uint8_t*, std::size_t) { return ++delivered, 0; });
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(os.logOf({"connect"}), (Log{"connect printer.lan:9100 -> h3"}));
}

// The printer is gone for good: the write connects once (a printer that
// cannot be reached is not tried again within the write) and reports -1;
// the next write starts again and succeeds once it is back.
TEST_F(NetworkTest, PrinterGoneThenBack) {
    openNetworkPrinter();
    os.dropConnections(kPrinter);
    printer().present = false;
    os.clearLog();

    EXPECT_EQ(write(PortKind::Com, text("lost")), -1);
    EXPECT_EQ(os.logOf({"connect"}), (Log{"connect printer.lan:9100 -> refused"}));
    EXPECT_FALSE(isOpen(PortKind::Com));

    // An address that never answers the connect: one connect limit, not three.
    os.route(kPrinter).kind = fake::Route::Kind::NoAnswer;
    const std::int64_t start = os.now();
    EXPECT_EQ(write(PortKind::Com, text("lost")), -1);
    // README: "A printer that cannot be reached costs one connect per write,
    // 3 seconds".
    EXPECT_EQ(os.now() - start, 3000);
    os.route(kPrinter).kind = fake::Route::Kind::Accept;
    os.route(kPrinter).device = kPrinter;

    printer().present = true;
    os.clearLog();
    EXPECT_EQ(write(PortKind::Com, text("back")), 1);
    EXPECT_EQ(os.logOf({"connect"}), (Log{"connect printer.lan:9100 -> h3"}));  // h2: the unanswered connect
    EXPECT_EQ(printer().printed(), text("back"));
}

// A serial printer left holding the start of a status request (it stopped
// taking data in its middle) owes its rest on its own line: a network
// printer opened on the serial port afterwards gets its jobs, at every split.
TEST_F(NetworkTest, RequestRestOfASerialPrinterNeverHoldsNetworkJobs) {
    for (std::size_t split = 1; split < kStatusRequest.size(); ++split) {
        SCOPED_TRACE(std::to_string(split) + " bytes of the request taken");
        SetUp();
        fake::Device& serial = os.device("COM3");
        ASSERT_EQ(openComDevice("COM3"), 1);
        // Each write that takes nothing ends at its timeout.
        serial.writeCaps = {split};
        serial.writeCaps.insert(serial.writeCaps.end(), 200, 0);
        serial.writeTakesMs = {0};
        serial.writeTakesMs.insert(serial.writeTakesMs.end(), 200,
                                   10 * static_cast<std::int64_t>(kStatusRequest.size() - split) + 50);
        ASSERT_EQ(write(PortKind::Com, text("serial")), -1);

        openNetworkPrinter();
        EXPECT_EQ(write(PortKind::Com, text("first")), 1);
        EXPECT_EQ(write(PortKind::Com, text("second")), 1);
        EXPECT_EQ(printer().printed(), text("firstsecond"));
        // The serial printer got no byte of any job: it holds the start alone.
        EXPECT_EQ(serial.printed(), Bytes(kStatusRequest.begin(), kStatusRequest.begin() + static_cast<std::ptrdiff_t>(split)));
        TearDown();
    }
}

// A poll that finds the connection dropped (the printer closes connections
// idle for a while, or right after a job, or while the poll's own exchange
// is under way) connects again, asks on the new connection and hands the
// host its answers: one connect, and the status reaches the callback.
TEST_F(NetworkTest, PollAfterDroppedConnection) {
    struct Case {
        const char* what;
        std::function<void()> before;  // after the open, before the poll
        std::size_t dropAfterBytes;    // the open's connection is reset after these (0: none)
    };
    // The open sends two status requests (12 bytes each) and two identity
    // queries (3 bytes each): 30 bytes, then the poll's 12.
    const Case cases[] = {
        {"dropped while idle", [this] { os.dropConnections(kPrinter); }, 0},
        {"dropped right after a job",
         [this] {
             ASSERT_EQ(write(PortKind::Com, text("job")), 1);
             os.dropConnections(kPrinter);
         },
         0},
        {"reset once the poll's request was read", [] {}, 30 + 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.dropAfterBytes) printer().dropAfterBytes = c.dropAfterBytes;
        openNetworkPrinter();
        c.before();
        os.clearLog();
        const int asked = printer().requestCount("status");
        std::uint8_t status[4] = {};
        std::vector<Bytes> handed;
        const auto deliver = [&](const std::uint8_t* b, std::size_t n) {
            handed.emplace_back(b, b + n);
            return 7;
        };
        EXPECT_EQ(pollStatus(PortKind::Com, status, sizeof status, deliver), 7);
        EXPECT_EQ(handed, (std::vector<Bytes>{Bytes{0x16, 0x12, 0x12, 0x12}}));
        EXPECT_EQ(os.logOf({"connect"}), (Log{"connect printer.lan:9100 -> h2"}));
        // Asked on the new connection (and, in the last case, on the old one).
        EXPECT_EQ(printer().requestCount("status"), asked + (c.dropAfterBytes ? 2 : 1));
        // The next poll stays on the new connection.
        handed.clear();
        os.clearLog();
        EXPECT_EQ(pollStatus(PortKind::Com, status, sizeof status, deliver), 7);
        EXPECT_EQ(handed.size(), 1u);
        EXPECT_EQ(os.logOf({"connect"}), Log{});
        TearDown();
    }
}

// A printer that cannot be reached again after the drop: one connect, no
// callback, and the poll ends within one connect limit.
TEST_F(NetworkTest, PollAfterDropToAnUnreachablePrinter) {
    openNetworkPrinter();
    os.dropConnections(kPrinter);
    os.route(kPrinter).kind = fake::Route::Kind::NoAnswer;
    std::uint8_t status[4] = {};
    int delivered = 0;
    const std::int64_t start = os.now();
    EXPECT_EQ(pollStatus(PortKind::Com, status, sizeof status, [&](const std::uint8_t*, std::size_t) { return ++delivered, 0; }),
              0);
    EXPECT_EQ(delivered, 0);
    EXPECT_LE(os.now() - start, 200 + 3000 + 50);  // README: the pause and one connect
    EXPECT_EQ(os.logOf({"connect"}).size(), 1u);
}

// A printer that answers two of the four requests (as some answer only
// DLE EOT 2 and 4): the two missing answers might still come, so no answer
// confirms on its connections. Where the acknowledged count is known its
// jobs print once and are confirmed by it; where not, nothing could confirm
// a job, so none is sent and the write reports -1 (never a job reported
// written that was not read, nor one printed twice). A poll hands Java the
// two answers to its own request, on a new connection.
TEST_F(NetworkTest, HalfAnsweringPrinter) {
    for (const bool counts : {true, false}) {
        SCOPED_TRACE(counts ? "acknowledgements counted" : "status answer");
        SetUp();
        os.countsUnacknowledged(counts);
        printer().status = fake::Answers::always(Bytes{0x12, 0x12});
        openNetworkPrinter();
        EXPECT_EQ(write(PortKind::Com, text("job")), counts ? 1 : -1);
        EXPECT_EQ(printer().printed(), counts ? text("job") : Bytes{});
        std::vector<Bytes> handed;
        std::uint8_t status[4] = {};
        pollStatus(PortKind::Com, status, sizeof status, [&](const std::uint8_t* b, std::size_t n) {
            handed.emplace_back(b, b + n);
            return 0;
        });
        EXPECT_EQ(handed, (std::vector<Bytes>{Bytes{0x12, 0x12}})) << ::testing::PrintToString(os.log());
        TearDown();
    }
}

}  // namespace
}  // namespace porttest

namespace porttest {
namespace {

using namespace tessvik;

class LatePrinterTest : public PortTest {
protected:
    static constexpr const char* kName = "tcp:printer.lan:9100";
    static constexpr const char* kPrinter = "printer.lan:9100";
    fake::Device& printer() { return os.device(kPrinter); }
    static Bytes framed(const std::string& s) { return Bytes{0x5F} + text(s) + Bytes{0}; }
};

// A printer that answers late (busy Wi-Fi, slow firmware) still gets its
// status to the host, in order, as long as its answers come within the
// poll's bound; the poll holds portLock no longer than that bound.
TEST_F(LatePrinterTest, PollWaitsForItsOwnAnswers) {
    struct Case {
        const char* what;
        std::int64_t delayMs;  // each request answered this long after it was read
        std::int64_t gapMs;    // each answer this long after the one before
        bool handed;
        // The identity reply comes within its read (50 ms and 10 ms a byte
        // of its 50, plus 50): else the open gets none, but never status bytes.
        bool identity;
    };
    const Case cases[] = {
        {"at once", 0, 0, true, true},
        {"300 ms late", 300, 0, true, true},
        {"900 ms late", 900, 0, true, false},
        {"answers 49 ms apart", 0, 49, true, true},
        {"answers 49 ms apart, 500 ms late", 500, 49, true, true},
        {"later than the poll waits (1 s)", 1300, 0, false, false},
        // Beyond the 50 ms between answers the rest of the four is given up
        // on: the poll hands what came, the identity replies stay replies.
        {"answers 60 ms apart", 0, 60, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        printer().serialNumber = fake::Answers::always(framed("SN-LATE"));
        printer().firmware = fake::Answers::always(framed("FW-LATE"));
        printer().status = fake::Answers::always(Bytes{0x16, 0x12, 0x12, 0x12});
        printer().answerDelayMs = c.delayMs;
        printer().answerGapMs = c.gapMs;
        ASSERT_EQ(openComDevice(kName), 1);
        // The late answers to the open's status exchanges are never the replies.
        EXPECT_EQ(serialText(), c.identity ? "_SN-LATE" : "");
        EXPECT_EQ(firmwareText(), c.identity ? "_FW-LATE" : "");
        for (int poll = 0; poll < 3; ++poll) {
            SCOPED_TRACE(poll);
            std::vector<Bytes> handed;
            std::uint8_t status[4] = {};
            const std::int64_t start = os.now();
            pollStatus(PortKind::Com, status, sizeof status, [&](const std::uint8_t* b, std::size_t n) {
                handed.emplace_back(b, b + n);
                return 0;
            });
            // README: the 200 ms pause, 1 s for the answers, one connect of 3 s.
            EXPECT_LE(os.now() - start, 200 + 1000 + 3000 + 50);
            const Bytes four{0x16, 0x12, 0x12, 0x12};
            if (c.handed && c.gapMs >= 50) {
                // The first of the four, in order; the rest as far as they
                // came within 50 ms of the one before (as read).
                ASSERT_EQ(handed.size(), 1u);
                ASSERT_FALSE(handed[0].empty());
                EXPECT_EQ(handed[0], Bytes(four.begin(), four.begin() + static_cast<std::ptrdiff_t>(handed[0].size())));
            } else if (c.handed) {
                EXPECT_EQ(handed, (std::vector<Bytes>{four}));
            } else {
                EXPECT_EQ(handed, std::vector<Bytes>{});
            }
        }
        TearDown();
    }
}

// The longest a poll to a late printer holds the lock (README: "about 5.2 s
// in all (200 ms, 1 s, 3 s, 1 s)"): the printer resets the connection late
// in the poll's wait, the connect to it again is slow, and it answers late
// on the new connection too. The host still gets the status.
TEST_F(LatePrinterTest, ResetLateInThePollsWaitThenASlowConnect) {
    printer().serialNumber = fake::Answers::always(framed("SN-LATE"));
    printer().firmware = fake::Answers::always(framed("FW-LATE"));
    // On the open's connection the poll's request (after the open's 30
    // bytes) is read, then nothing more; the reset comes 900 ms later,
    // before the late answers. The next connection reads everything.
    printer().stopReadingAfterBytes = 30 + 12;
    printer().resetAfterStopMs = 900;
    ASSERT_EQ(openComDevice(kName), 1);
    printer().answerDelayMs = 940;
    os.route(kPrinter).device = kPrinter;
    os.route(kPrinter).connectMs = 2900;
    std::vector<Bytes> handed;
    std::uint8_t status[4] = {};
    const std::int64_t start = os.now();
    pollStatus(PortKind::Com, status, sizeof status, [&](const std::uint8_t* b, std::size_t n) {
        handed.emplace_back(b, b + n);
        return 0;
    });
    EXPECT_EQ(handed, (std::vector<Bytes>{Bytes{0x16, 0x12, 0x12, 0x12}}));
    EXPECT_LE(os.now() - start, 200 + 1000 + 3000 + 1000);
    EXPECT_EQ(os.logOf({"connect"}).size(), 2u);  // the open's and the poll's
}

}  // namespace
}  // namespace porttest

namespace porttest {
namespace {

using namespace tessvik;

class NetworkPrinterTest : public PortTest {
protected:
    static constexpr const char* kName = "tcp:printer.lan:9100";
    static constexpr const char* kPrinter = "printer.lan:9100";
    fake::Device& printer() { return os.device(kPrinter); }
};

// Identity replies on a connection: a reply that stops for more than 50 ms
// before its NUL is cut there (what came is kept), one of 50 bytes without
// NUL ends at its 50 bytes, and neither takes the next poll's answers.
TEST_F(NetworkPrinterTest, RepliesEndWhereTheReadmeSays) {
    const std::string text49(49, 'S');
    struct Case {
        const char* what;
        Bytes first;           // the reply's first part, at once
        std::int64_t stallMs;  // then the rest after this pause, from when its first part came
        Bytes rest;
        std::string shown;     // what getSerialNo gets
    };
    const Case cases[] = {
        {"whole", Bytes{0x5F} + text("SN-1") + Bytes{0}, 0, {}, "_SN-1"},
        {"a 40 ms stall", Bytes{0x5F} + text("SN"), 40, text("-1") + Bytes{0}, "_SN-1"},
        {"a 55 ms stall: cut there", Bytes{0x5F} + text("SN"), 55, text("-1") + Bytes{0}, "_SN"},
        {"a 95 ms stall: cut there", Bytes{0x5F} + text("SN"), 95, text("-1") + Bytes{0}, "_SN"},
        // What the printer sends on its own after a stall is no text of the reply.
        {"a 60 ms stall, then automatic status", Bytes{0x5F} + text("SN"), 60, Bytes{0x10, 0, 0, 0}, "_SN"},
        {"a 60 ms stall, then a byte of its own", Bytes{0x5F} + text("SN"), 60, Bytes{0x12}, "_SN"},
        {"50 bytes without NUL", Bytes{0x5F} + text(text49), 0, {}, "_" + text49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        printer().firmware = fake::Answers::always(Bytes{0x5F} + text("FW") + Bytes{0});
        printer().status = fake::Answers::always(Bytes{0x16, 0x12, 0x12, 0x12});
        ASSERT_EQ(openComDevice(kName), 1);
        // Asked again with the reply under test: the status exchange (its
        // 50 ms), then GS I D, whose first part comes at once (and is read
        // 50 ms later: the stall counts from when it came, not from its read).
        printer().serialNumber = fake::Answers::always(c.first);
        const std::int64_t firstCame = os.now() + 50;
        if (c.stallMs) printer().sendsAt(firstCame + c.stallMs, c.rest);
        {
            PortLockGuard lock;
            queryIdentity(portSlot(PortKind::Com));
        }
        EXPECT_EQ(serialText(), c.shown);
        EXPECT_EQ(firmwareText(), "_FW");
        // The next poll gets its own four answers.
        std::vector<Bytes> handed;
        std::uint8_t status[4] = {};
        os.sleepMs(200);
        pollStatus(PortKind::Com, status, sizeof status, [&](const std::uint8_t* b, std::size_t n) {
            handed.emplace_back(b, b + n);
            return 0;
        });
        EXPECT_EQ(handed, (std::vector<Bytes>{Bytes{0x16, 0x12, 0x12, 0x12}}));
        TearDown();
    }
}

// What the README's table says can be lost: a printer that has read nothing
// of a job sends one answer-shaped byte on its own while the job and the
// request after it sit in its buffer, then resets. Nothing the system tells
// sets the byte apart from the answer, so it confirms the job, with and
// without an acknowledged count.
TEST_F(NetworkPrinterTest, AnUnsolicitedAnswerShapedByteConfirmsAJobNotRead) {
    for (const bool counts : {true, false}) {
        SCOPED_TRACE(counts ? "acknowledgements counted" : "status answer");
        SetUp();
        os.countsUnacknowledged(counts);
        // The open's 30 bytes and the pre-job status exchange are read; then
        // the printer reads no more, sends the byte, and resets 30 ms later.
        printer().stopReadingAfterBytes = 30 + 12;
        printer().windowBytes = 4096;
        ASSERT_EQ(openComDevice(kName), 1);
        const std::int64_t start = os.now();
        printer().resetAfterStopMs = 230;
        printer().sendsAt(start + 200, Bytes{0x12});
        EXPECT_EQ(write(PortKind::Com, text("never read")), 1);
        EXPECT_EQ(printer().printed(), Bytes{});
        TearDown();
    }
}

}  // namespace
}  // namespace porttest
