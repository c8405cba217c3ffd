// Serial line settings: each setter reads the record, changes its fields and
// writes the whole record back, every other field as it was.
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "port_open_close.h"
#include "port_test.h"
#include "serial_settings.h"
#include "usb_lookup.h"

namespace porttest {
namespace {

using namespace tessvik;
using tessvik::platform::LineSettings;

// Every field of the record, the native blob included, as text: a mismatch
// shows which field differs.
std::string describe(const LineSettings& s) {
    // The `int()` casts make the narrow fields print as numbers. A byte-wide value is otherwise
    // streamed as a character, so a stop-bit code of 0 would put an invisible zero byte in the
    // text.
    std::ostringstream out;
    out << "baud " << s.baudRate << ", bytes " << int(s.byteSize) << ", parity " << int(s.parity) << ", stop "
        << int(s.stopBits) << ", cts " << s.outxCtsFlow << ", dsr " << s.outxDsrFlow << ", dtr " << int(s.dtrControl)
        << ", dsrSens " << s.dsrSensitivity << ", outX " << s.outX << ", inX " << s.inX << ", rts "
        << int(s.rtsControl) << ", native";
    for (unsigned char b : s.native) out << ' ' << int(b);
    return out.str();
}

// A driver record with every flag set differently from both flow-control
// presets and a native blob full of other fields.
LineSettings driverRecord() {
    LineSettings s;
    // The framing 7/3/2 differs from the 8/0/0 that a rate change writes, so a reset that is left
    // out shows up.
    s.baudRate = 4800;
    s.byteSize = 7;
    s.parity = 3;
    s.stopBits = 2;
    // Each flag here is changed by at least one preset. "hardware" flips DSR and inX, "xon/xoff"
    // flips CTS, dsrSensitivity and outX, and both move dtrControl off 1 and rtsControl off 3.
    s.outxCtsFlow = true;
    s.outxDsrFlow = false;
    s.dtrControl = 1;
    s.dsrSensitivity = true;
    s.outX = false;
    s.inX = true;
    s.rtsControl = 3;
    // Neighbouring bytes differ (1, 8, 15, ...), and the cast wraps the values: index 37 gives
    // 260, stored as 4. A blob that was zeroed or shifted on its way through a setter therefore no
    // longer matches.
    for (std::size_t i = 0; i < sizeof s.native; ++i) s.native[i] = static_cast<unsigned char>(i * 7 + 1);
    return s;
}

class SettingsTest : public PortTest {
protected:
    // Points at the fake device held by `os`; the fixture does not own it. Only the SetUp below
    // assigns it.
    fake::Device* port = nullptr;

    void SetUp() override {
        PortTest::SetUp();
        port = &os.device("COM3");
        ASSERT_EQ(openComDevice("COM3"), 1);
        // The record is replaced after the open, so nothing the open did to the settings reaches a
        // test. The log is cleared last, for the same reason.
        port->settings = driverRecord();
        os.clearLog();
    }

    // Runs `set`, expecting one read and one write of the record under
    // portLock, and returns what was written.
    LineSettings written(const std::function<int()>& set, int expectedResult) {
        // Starting again from the same record keeps table cases independent: a field changed by
        // one case cannot hide a missing change in the next.
        port->settings = driverRecord();
        port->settingsWritten.clear();
        os.clearLog();
        EXPECT_EQ(set(), expectedResult);
        // The whole log is compared, so an extra call such as a reopen or a pause fails too. The
        // extra parentheses keep the macro from splitting the list at its comma.
        EXPECT_EQ(os.logWithLock(), (Log{"getstate h1 [L]", "setstate h1 [L]"}));
        EXPECT_EQ(port->settingsWritten.size(), 1u);
        // The size check above does not stop the test, and `back()` on an empty vector is
        // undefined, hence the default record.
        return port->settingsWritten.empty() ? LineSettings{} : port->settingsWritten.back();
    }
};

// 56000 and 256000 are no accepted rates; neither is anything off the list.
TEST_F(SettingsTest, RateTableAndFramingReset) {
    struct Case {
        int asked;
        int applied;
    };
    // An unlisted rate is no error: 9601 writes 19200 and also returns 19200, so the caller learns
    // the applied rate from the result.
    const Case cases[] = {
        {110, 110},       {300, 300},       {600, 600},       {1200, 1200},     {2400, 2400},
        {4800, 4800},     {9600, 9600},     {14400, 14400},   {19200, 19200},   {38400, 38400},
        {57600, 57600},   {115200, 115200}, {128000, 128000}, {56000, 19200},   {256000, 19200},
        {0, 19200},       {-1, 19200},      {9601, 19200},    {230400, 19200},  {-9600, 19200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        LineSettings expected = driverRecord();
        expected.baudRate = static_cast<std::uint32_t>(c.applied);
        expected.byteSize = 8;
        expected.parity = 0;
        expected.stopBits = 0;
        EXPECT_EQ(describe(written([&] { return setBaudRate(c.asked); }, c.applied)), describe(expected));
    }
}

TEST_F(SettingsTest, ParityStopBitsAndDataBits) {
    struct Case {
        const char* what;
        int (*set)(int);
        int value;
        std::function<void(LineSettings&)> change;
    };
    // Each helper returns a lambda holding its own copy of `v`, which stays valid after the
    // helper's parameter is gone.
    const auto parity = [](int v) { return [v](LineSettings& s) { s.parity = static_cast<std::uint8_t>(v); }; };
    const auto stop = [](int v) { return [v](LineSettings& s) { s.stopBits = static_cast<std::uint8_t>(v); }; };
    const auto data = [](int v) { return [v](LineSettings& s) { s.byteSize = static_cast<std::uint8_t>(v); }; };
    const auto same = [](LineSettings&) {};
    // Parity and stop bits are checked as whole ints: 258 is refused although its low byte is 2, a
    // valid parity. Data bits are not checked but cut to the low byte, so 0x107 becomes 7 and -1
    // becomes 255.
    const Case cases[] = {
        {"parity none", setParity, 0, parity(0)},
        {"parity odd", setParity, 1, parity(1)},
        {"parity even", setParity, 2, parity(2)},
        {"parity mark", setParity, 3, parity(3)},
        {"parity space", setParity, 4, parity(4)},
        {"parity 5", setParity, 5, same},
        {"parity -1", setParity, -1, same},
        {"parity 258", setParity, 258, same},
        {"stop one", setStopBit, 0, stop(0)},
        {"stop one and a half", setStopBit, 1, stop(1)},
        {"stop two", setStopBit, 2, stop(2)},
        {"stop 3", setStopBit, 3, same},
        {"stop 5", setStopBit, 5, same},
        {"stop -1", setStopBit, -1, same},
        {"data 8", setDataBit, 8, data(8)},
        {"data 5", setDataBit, 5, data(5)},
        {"data 0x107", setDataBit, 0x107, data(7)},
        {"data 0x1FF", setDataBit, 0x1FF, data(0xFF)},
        {"data 256", setDataBit, 256, data(0)},
        {"data -1", setDataBit, -1, data(0xFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LineSettings expected = driverRecord();
        c.change(expected);
        // The expected result is 1 for refused values as well. The unchanged record is still
        // written back, so the result does not tell a caller that the value was ignored.
        const LineSettings got = written([&] { return c.set(c.value); }, 1);
        EXPECT_EQ(describe(got), describe(expected));
    }
}

TEST_F(SettingsTest, FlowControlPresets) {
    struct Case {
        const char* mode;
        std::function<void(LineSettings&)> change;
    };
    const auto hardware = [](LineSettings& s) {
        s.outxCtsFlow = true;
        s.outxDsrFlow = true;
        s.dtrControl = 2;
        s.dsrSensitivity = true;
        s.outX = false;
        s.inX = false;
        s.rtsControl = 2;
    };
    const auto xonXoff = [](LineSettings& s) {
        s.outxCtsFlow = false;
        s.outxDsrFlow = false;
        s.dtrControl = 0;
        s.dsrSensitivity = false;
        s.outX = true;
        s.inX = true;
        s.rtsControl = 0;
    };
    const auto same = [](LineSettings&) {};
    // The mode must match exactly, including case and trailing spaces. "none" is not a mode that
    // switches flow control off; it leaves the flags as they are.
    const Case cases[] = {
        {"hardware", hardware}, {"xon/xoff", xonXoff}, {"Hardware", same}, {"XON/XOFF", same},
        {"hardware ", same},    {"", same},            {"none", same},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        LineSettings expected = driverRecord();
        c.change(expected);
        EXPECT_EQ(describe(written([&] { return setFlowControl(c.mode); }, 1)), describe(expected));
    }
}

// The rate resets the framing, so it has to come first.
TEST_F(SettingsTest, RateSetAfterParityClearsIt) {
    // These calls bypass `written`, which would restore the record each time; here the changes
    // have to build up.
    EXPECT_EQ(setParity(2), 1);
    EXPECT_EQ(setStopBit(2), 1);
    EXPECT_EQ(setDataBit(7), 1);
    EXPECT_EQ(setBaudRate(9600), 9600);
    EXPECT_EQ(port->settings.parity, 0);
    EXPECT_EQ(port->settings.stopBits, 0);
    EXPECT_EQ(port->settings.byteSize, 8);

    EXPECT_EQ(setParity(2), 1);
    EXPECT_EQ(port->settings.parity, 2);
    EXPECT_EQ(port->settings.baudRate, 9600u);
}

const std::vector<std::pair<const char*, std::function<int()>>>& allSetters() {
    // Every argument is one its setter accepts, so a 0 from any entry means that the port call
    // failed or the port was not open.
    static const std::vector<std::pair<const char*, std::function<int()>>> setters{
        {"setBaudRate", [] { return setBaudRate(9600); }},
        {"setParity", [] { return setParity(1); }},
        {"setStopBit", [] { return setStopBit(1); }},
        {"setDataBit", [] { return setDataBit(7); }},
        {"setFlowControl", [] { return setFlowControl("hardware"); }},
    };
    return setters;
}

// A record that cannot be read or written gives 0 and leaves the driver's
// settings as they were; a refused read writes nothing.
TEST_F(SettingsTest, ReadOrWriteBackFailureGivesZero) {
    for (const auto& [name, set] : allSetters()) {
        for (const fake::Op op : {fake::Op::GetSettings, fake::Op::SetSettings}) {
            SCOPED_TRACE(std::string(name) + ", failing " + fake::opName(op));
            port->settings = driverRecord();
            os.clearLog();
            // The failure is armed afresh for each setter and operation, after the record and log
            // are reset.
            os.failCall(op, 1);
            EXPECT_EQ(set(), 0);
            EXPECT_EQ(os.log(), op == fake::Op::GetSettings ? Log{"getstate h1 -> fail"}
                                                            : (Log{"getstate h1", "setstate h1 -> fail"}));
            EXPECT_EQ(describe(port->settings), describe(driverRecord()));
        }
    }
    // A data-bit count the port cannot do is refused by the port.
    port->acceptsSettings = [](const LineSettings& s) { return s.byteSize >= 5 && s.byteSize <= 8; };
    // The setter passes on 0x1FF as 255 and the port refuses it; 0x106 becomes 6, which lies
    // within 5 to 8.
    EXPECT_EQ(setDataBit(0x1FF), 0);
    EXPECT_EQ(setDataBit(0x106), 1);
    EXPECT_EQ(port->settings.byteSize, 6);
}

// Only the serial slot has settings: with it not open every setter gives 0
// and touches no device, even when the other ports are open.
TEST_F(SettingsTest, EverySetterGivesZeroWhileSerialPortIsNotOpen) {
    const char* states[] = {"never opened", "after closeComDevice", "only USB and parallel open"};
    for (const char* state : states) {
        // The base SetUp is called directly because this fixture's own version would open COM3.
        PortTest::SetUp();
        // Both devices exist in every state, so a 0 cannot come from a missing device.
        os.device("COM3");
        os.device("LPT1");
        if (std::string(state) == "after closeComDevice") {
            ASSERT_EQ(openComDevice("COM3"), 1);
            closeComDevice();
        } else if (std::string(state) == "only USB and parallel open") {
            addUsbPrinter(os, "0055", "5&abc&0&1", "Port_#0001.Hub_#0002");
            ASSERT_EQ(findUsbPrinter("0055", "Port_#0001.Hub_#0002"), 1);
            ASSERT_EQ(openLptDevice("LPT1"), 1);
        }
        os.clearLog();
        for (const auto& [name, set] : allSetters()) {
            SCOPED_TRACE(std::string(state) + ": " + name);
            EXPECT_EQ(set(), 0);
        }
        EXPECT_EQ(os.log(), Log{});
        // Each round needs its own TearDown to pair with its SetUp. The test framework calls it
        // once more after the body, so it has to tolerate a repeated call.
        TearDown();
    }
}

}  // namespace
}  // namespace porttest
