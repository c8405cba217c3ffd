// Deadlines on the seam's clock: the read and write loops' rules
// (platform/stream_timeouts.h), and the waits of the port logic with the clock
// where a 32-bit count of milliseconds wraps.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "network_connect.h"
#include "platform/stream_timeouts.h"
#include "port_test.h"

namespace porttest {
namespace {

using namespace tessvik;
using platform::Until;

class DeadlineTest : public PortTest {
protected:
    void TearDown() override {
        PortTest::TearDown();
        os.setClockStart(startBefore_);
    }

    const std::int64_t startBefore_ = os.clockStart();
};

// A read ends at its total limit, or once bytes came, when the interval
// passes without more; a write at its total limit; none without timeouts.
// msLeft never hands a wait more than the systems take (poll(2) an int of
// milliseconds; WaitFor* reads 0xFFFFFFFF as INFINITE), nor less than 0.
TEST_F(DeadlineTest, ReadAndWriteLoopRules) {
    struct Case {
        const char* what;
        std::optional<platform::Timeouts> timeouts;
        std::size_t count;
        std::vector<std::int64_t> arrivals;  // ms after the start when bytes came
        Until readEnds;                      // ms after the start
        Until writeEnds;
    };
    const Case cases[] = {
        {"status answer, silent", portTimeouts, 4, {}, 90, 90},
        {"status answer, a byte at 10 ms", portTimeouts, 4, {10}, 60, 90},
        {"bytes keep coming: the total ends it", portTimeouts, 4, {10, 50, 80}, 90, 90},
        {"no timeouts applied", std::nullopt, 4, {10}, std::nullopt, std::nullopt},
        {"interval only", platform::Timeouts{25, 0, 0, 0, 0}, 4, {100}, 125, std::nullopt},
        {"4 MiB job", portTimeouts, 4u << 20, {}, 41943090, 41943090},
    };
    for (const std::int64_t start : {std::int64_t{0}, std::int64_t{0x7fffffff} - 60, std::int64_t{0xffffffff} - 60}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", clock at " + std::to_string(start));
            SetUp();
            os.setClockStart(start);
            const std::int64_t t0 = platform::clockMs();
            const Until write = platform::writeDeadline(c.timeouts, c.count);
            platform::ReadDeadline read(c.timeouts, c.count);
            for (const std::int64_t at : c.arrivals) {
                os.setNow(at);
                read.arrived();
            }
            const auto fromStart = [t0](Until u) { return u ? Until(*u - t0) : std::nullopt; };
            EXPECT_EQ(fromStart(read.until()), c.readEnds);
            EXPECT_EQ(fromStart(write), c.writeEnds);
            if (c.readEnds) {
                os.setNow(*c.readEnds - 1);
                EXPECT_FALSE(platform::reached(read.until()));
                EXPECT_EQ(platform::msLeft(read.until()), 1u);
                os.setNow(*c.readEnds);
                EXPECT_TRUE(platform::reached(read.until()));
                os.setNow(*c.readEnds + 5);
                EXPECT_EQ(platform::msLeft(read.until()), 0u);
            } else {
                EXPECT_FALSE(platform::reached(read.until()));
                EXPECT_EQ(platform::msLeft(read.until()), std::uint32_t{0x7fffffff});
            }
            TearDown();
        }
    }
}

// 2^31 ms (24.8 days) is where a signed 32-bit count of milliseconds wraps
// (msvcrt's clock), 2^32 ms (49.7 days) an unsigned one. Started just before
// either, every wait the port logic measures on the clock takes the same time
// and makes the same calls as started at 0.
TEST_F(DeadlineTest, WaitsSpanningWhereA32BitClockWrapsEndOnTime) {
    struct Scenario {
        const char* what;
        std::function<void(fake::FakePlatform&)> run;
    };
    const Scenario scenarios[] = {
        {"connect to a printer that never answers",
         [](fake::FakePlatform& os) {
             os.route("10.0.0.1:9100").kind = fake::Route::Kind::NoAnswer;
             EXPECT_EQ(openComDevice("tcp:10.0.0.1:9100"), 0);
         }},
        {"write to a network printer that stopped reading",
         [](fake::FakePlatform& os) {
             fake::Device& printer = os.device("10.0.0.2:9100");
             ASSERT_EQ(openComDevice("tcp:10.0.0.2:9100"), 1);
             closeComDevice();  // the write connects again, to a printer that reads nothing
             printer.stopReadingAfterBytes = 0;
             printer.everyConnection = true;
             os.countsUnacknowledged(false);  // only an answer confirms
             const Bytes job(3000, 'x');
             EXPECT_EQ(writeComData(job.data(), job.size()), -1);
         }},
        {"close of a serial port whose printer stopped with output queued",
         [](fake::FakePlatform& os) {
             os.device("COM3");
             ASSERT_EQ(openComDevice("COM3"), 1);
             os.queueOutput("COM3", 500, 0);
             closeComDevice();
         }},
        {"USB lookup that reaches its 20 s limit",
         [](fake::FakePlatform& os) {
             for (int i = 0; i < 30; ++i) {
                 const std::string instance = "5&i&" + std::to_string(100 + i);
                 os.device(addUsbPrinter(os, "0055", instance, "Loc" + std::to_string(i))).openDelayMs = 1000;
             }
             EXPECT_EQ(findUsbPrinter("0055", "Loc29"), 0);
         }},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        std::int64_t tookAtZero = 0;
        Log logAtZero;
        for (const std::int64_t start :
             {std::int64_t{0}, (std::int64_t{1} << 31) - 1000, (std::int64_t{1} << 32) - 1000, std::int64_t{1} << 40}) {
            SCOPED_TRACE("clock started at " + std::to_string(start));
            SetUp();
            os.setClockStart(start);
            s.run(os);
            if (start == 0) {
                tookAtZero = os.now();
                logAtZero = os.log();
                EXPECT_GE(tookAtZero, 1000);
            } else {
                EXPECT_EQ(os.now(), tookAtZero);
                EXPECT_EQ(os.log(), logAtZero);
            }
            TearDown();
        }
    }
}

}  // namespace
}  // namespace porttest
