// The USB lookup: the registry walk, the device paths it makes, its limits,
// the listing and the open by location.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "port_open_close.h"
#include "port_test.h"
#include "usb_lookup.h"

namespace porttest {
namespace {

using namespace tessvik;

const std::string kHardwareKey = "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_0471&Pid_0055";
const std::string kClass = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

class UsbLookupTest : public PortTest {
protected:
    // An instance key with its location (none when null) and no Device
    // Parameters; the device at its built path exists.
    std::string addBuiltPathPrinter(const std::string& instance, const char* location) {
        const std::string key = kHardwareKey + "\\" + instance;
        os.key(key);
        if (location) os.setText(key, "LocationInformation", location);
        const std::string path = "\\\\.\\USB#Vid_0471&Pid_0055#" + instance + kClass;
        os.device(path);
        return path;
    }

    // Registry keys are opened and closed like a stack within each attempt
    // (innermost closed first), and all are closed before a device is opened.
    void expectKeysClosedInnermostFirst() {
        std::vector<std::string> stack;
        for (const std::string& line : os.log()) {
            if (line.rfind("regopen ", 0) == 0) {
                const auto arrow = line.find(" -> ");
                const std::string key = line.substr(arrow + 4);
                if (key != "fail") stack.push_back(key);
            } else if (line.rfind("regclose ", 0) == 0) {
                const std::string key = line.substr(9);
                ASSERT_FALSE(stack.empty()) << line;
                EXPECT_EQ(stack.back(), key) << "closed out of order";
                stack.pop_back();
            } else if (line.rfind("open ", 0) == 0) {
                EXPECT_TRUE(stack.empty()) << "device opened with keys still open: " << line;
            }
        }
        EXPECT_TRUE(stack.empty());
    }

    std::vector<std::string> list(const char* productId = "0055") { return listUsbPrinters(productId); }
};

TEST_F(UsbLookupTest, OneAttemptStepByStep) {
    const std::string path = addUsbPrinter(os, "0055", "5&abc&0&1", "Port_#0001.Hub_#0002");
    ASSERT_EQ(path, "\\\\.\\USB#VID_0471&PID_0055#5&abc&0&1" + kClass);
    const std::string symbolicSize = std::to_string(path.size() + 1);  // "\??\" in place of "\\.\", plus the zero

    EXPECT_EQ(list(), std::vector<std::string>{"Port_#0001.Hub_#0002"});

    EXPECT_EQ(os.log(), (Log{
                            "regopen HKLM SYSTEM -> k1",
                            "regopen k1 CurrentControlSet -> k2",
                            "regopen k2 Enum -> k3",
                            "regopen k3 USB -> k4",
                            "regopen k4 Vid_0471&Pid_0055 -> k5",
                            "regcount k5 -> 1",
                            "regenum k5 0 -> 5&abc&0&1",
                            "regopen k5 5&abc&0&1 -> k6",
                            "regquery k6 LocationInformation -> 21",
                            "regopen k6 Device Parameters -> k7",
                            "regquery k7 SymbolicName -> " + symbolicSize,
                            "regclose k7",
                            "regclose k6",
                            "regclose k5",
                            "regclose k4",
                            "regclose k3",
                            "regclose k2",
                            "regclose k1",
                            "open " + path + " exclusive -> h1",
                            "close h1 -> ok",
                        }));
    EXPECT_EQ(os.now(), 0) << "a lookup does not wait";
}

// The device path comes from "SymbolicName" without its first four
// characters, or is built from the key names when that value is missing or
// too short to be a device name. A path over 255 characters is not opened.
TEST_F(UsbLookupTest, DevicePathForms) {
    const std::string built = "\\\\.\\USB#Vid_0471&Pid_0055#5&abc&0&1" + kClass;
    const std::string params = kHardwareKey + "\\5&abc&0&1\\Device Parameters";
    const std::string long255(255 - 4, 'p');
    const std::string long256(256 - 4, 'q');
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::string opened;  // "" when nothing may be opened
    };
    const Case cases[] = {
        {"symbolic name", [&] { os.setText(params, "SymbolicName", "\\??\\USB#X"); }, "\\\\.\\USB#X"},
        {"any four first characters", [&] { os.setText(params, "SymbolicName", "ABCDdev"); }, "\\\\.\\dev"},
        {"no Device Parameters", [] {}, built},
        {"no SymbolicName", [&] { os.key(params); }, built},
        {"SymbolicName of three characters", [&] { os.setText(params, "SymbolicName", "\\??"); }, built},
        {"SymbolicName of four characters", [&] { os.setText(params, "SymbolicName", "\\??\\"); }, "\\\\.\\"},
        {"SymbolicName of no bytes", [&] { os.setValue(params, "SymbolicName", {}); }, built},
        {"SymbolicName too big for its buffer",
         [&] { os.setValue(params, "SymbolicName", text("\\??\\" + std::string(253, 'x'))); }, built},
        {"path of 255 characters", [&] { os.setText(params, "SymbolicName", "\\??\\" + long255); },
         "\\\\.\\" + long255},
        {"256 bytes with no zero: path of 256", [&] { os.setValue(params, "SymbolicName", text("\\??\\" + long256)); },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        os.setText(kHardwareKey + "\\5&abc&0&1", "LocationInformation", "Here");
        c.setup();
        if (!c.opened.empty()) os.device(c.opened);

        const auto found = list();

        EXPECT_EQ(os.logOf({"open"}), c.opened.empty() ? Log{} : Log{"open " + c.opened + " exclusive -> h1"});
        EXPECT_EQ(found, c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Here"});
        expectKeysClosedInnermostFirst();
        TearDown();
    }
}

// The built path fits 255 characters with an instance name of 190 (for a
// four-character product ID), not with 191.
TEST_F(UsbLookupTest, BuiltPathLengthLimit) {
    for (const std::size_t length : {190u, 191u}) {
        SCOPED_TRACE(length);
        SetUp();
        const std::string path = addBuiltPathPrinter("5&" + std::string(length - 2, 'i'), "Here");
        const bool fits = length == 190;
        ASSERT_EQ(path.size(), fits ? 255u : 256u);

        EXPECT_EQ(list(), fits ? std::vector<std::string>{"Here"} : std::vector<std::string>{});
        EXPECT_EQ(findUsbPrinter("0055", "Here"), fits ? 1 : 0);
        EXPECT_EQ(os.logOf({"open"}).size(), fits ? 2u : 0u);
        if (fits) {
            EXPECT_EQ(remembered(PortKind::Usb), path);
        }
        TearDown();
    }
}

// The location is text up to its first zero byte and never past its 256-byte
// buffer; the listing hands it over in its Java form (bytes above 0x7F as
// Latin-1 characters), and the open compares with that same form.
TEST_F(UsbLookupTest, LocationValues) {
    const std::string full(256, 'L');
    struct Case {
        const char* what;
        std::function<void(const std::string& key)> setup;
        std::string listed;
    };
    const Case cases[] = {
        {"text", [&](const std::string& k) { os.setText(k, "LocationInformation", "Port_#0001.Hub_#0002"); },
         "Port_#0001.Hub_#0002"},
        {"missing", [](const std::string&) {}, "$"},
        {"stops at the first zero", [&](const std::string& k) { os.setValue(k, "LocationInformation", text("AB") + Bytes{0} + text("CD")); },
         "AB"},
        {"256 bytes, no zero", [&](const std::string& k) { os.setValue(k, "LocationInformation", text(full)); }, full},
        {"too big for the buffer", [&](const std::string& k) { os.setValue(k, "LocationInformation", text(full + "L")); },
         "$"},
        {"Latin-1 byte", [&](const std::string& k) { os.setText(k, "LocationInformation", "Caf\xE9"); },
         "Caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const std::string path = addBuiltPathPrinter("5&abc&0&1", nullptr);
        c.setup(kHardwareKey + "\\5&abc&0&1");

        EXPECT_EQ(list(), std::vector<std::string>{c.listed});
        EXPECT_EQ(findUsbPrinter("0055", c.listed.c_str()), 1);
        EXPECT_EQ(remembered(PortKind::Usb), path);
        expectKeysClosedInnermostFirst();
        TearDown();
    }
    // The raw registry bytes are not the Java form, and do not match.
    os.setText(kHardwareKey + "\\5&abc&0&1", "LocationInformation", "Caf\xE9");
    EXPECT_EQ(findUsbPrinter("0055", "Caf\xE9"), 0);
    EXPECT_FALSE(isOpen(PortKind::Usb));
}

// A "LocationInformation" value of no bytes is read successfully but stores
// nothing, so the location buffer keeps the "$" it was reset to.
TEST_F(UsbLookupTest, LocationValueOfNoBytesLeavesDollar) {
    const std::string path = addBuiltPathPrinter("5&abc&0&1", nullptr);
    os.setValue(kHardwareKey + "\\5&abc&0&1", "LocationInformation", {});

    EXPECT_EQ(list(), std::vector<std::string>{"$"});
    EXPECT_EQ(findUsbPrinter("0055", "$"), 1);
    EXPECT_EQ(remembered(PortKind::Usb), path);
}

// Two printers of one product: listed in enumeration order, each opened by
// its own location (the other one opened and closed on the way); an unplugged
// instance is neither listed nor matched; the walk ends at the instance count.
TEST_F(UsbLookupTest, SeveralPrintersInEnumerationOrder) {
    const std::string a = addBuiltPathPrinter("5&a&0&1", "Port_A");
    const std::string b = addBuiltPathPrinter("5&b&0&2", "Port_B");
    const std::string c = addBuiltPathPrinter("5&c&0&3", "Port_C");
    os.device(b).present = false;

    EXPECT_EQ(list(), (std::vector<std::string>{"Port_A", "Port_C"}));
    EXPECT_EQ(os.logOf({"regcount"}).size(), 3u);
    EXPECT_EQ(os.logOf({"open", "close"}), (Log{"open " + a + " exclusive -> h1", "close h1 -> ok",
                                                "open " + b + " exclusive -> fail", "open " + c + " exclusive -> h2",
                                                "close h2 -> ok"}));

    for (const auto& [location, path] : {std::pair{"Port_C", c}, std::pair{"Port_A", a}}) {
        SCOPED_TRACE(location);
        os.clearLog();
        EXPECT_EQ(findUsbPrinter("0055", location), 1);
        EXPECT_EQ(remembered(PortKind::Usb), path);
        EXPECT_EQ(os.deviceOf(slotHandle(PortKind::Usb)), path);
    }
    EXPECT_EQ(findUsbPrinter("0055", "Port_B"), 0);
    EXPECT_FALSE(isOpen(PortKind::Usb));
}

// The open by location: the match gets portTimeouts and the identity query
// (the slot updated under portLock); the earlier instances were opened and
// closed. A USB port already open is closed first.
TEST_F(UsbLookupTest, OpenByLocationSequence) {
    const std::string a = addBuiltPathPrinter("5&a&0&1", "Port_A");
    const std::string b = addBuiltPathPrinter("5&b&0&2", "Port_B");
    os.device(b).serialNumber = fake::Answers::always(text("SN-0B77"));

    EXPECT_EQ(findUsbPrinter("0055", "Port_B"), 1);

    const Log devices = os.logOf({"open", "close", "timeouts", "write", "sleep", "read", "purge"});
    EXPECT_EQ(devices, (Log{"open " + a + " exclusive -> h1", "close h1 -> ok", "open " + b + " exclusive -> h2",
                            "timeouts h2 50/10/50/10/50", "write h2 12", "sleep 50", "read h2 4 -> 4", "purge h2",
                            "write h2 3", "sleep 50", "read h2 50 -> 7", "write h2 12", "sleep 50", "read h2 4 -> 4",
                            "purge h2", "write h2 3", "sleep 50", "read h2 50 -> 0"}));
    for (const fake::LogEntry& e : os.entries())
        if (e.text.rfind("timeouts", 0) == 0 || e.text.rfind("write", 0) == 0) {
            EXPECT_TRUE(e.locked) << e.text;
        }
    EXPECT_EQ(serialText(), "SN-0B77");
    EXPECT_EQ(remembered(PortKind::Usb), b);

    // Opening again closes the held port first; a location found nowhere
    // leaves the port not open and the remembered path as it was.
    os.clearLog();
    EXPECT_EQ(findUsbPrinter("0055", "nowhere"), 0);
    EXPECT_EQ(os.logOf({"open", "close"}), (Log{"close h2 -> ok", "open " + a + " exclusive -> h3", "close h3 -> ok",
                                                "open " + b + " exclusive -> h4", "close h4 -> ok"}));
    EXPECT_FALSE(isOpen(PortKind::Usb));
    EXPECT_EQ(remembered(PortKind::Usb), b);
}

TEST_F(UsbLookupTest, MoreThanTenPrintersListsTheFirstTen) {
    std::vector<std::string> paths, locations;
    for (int i = 0; i < 12; ++i) {
        locations.push_back("Port_#00" + std::to_string(10 + i));
        paths.push_back(addBuiltPathPrinter("5&p&0&" + std::to_string(10 + i), locations.back().c_str()));
    }

    EXPECT_EQ(list(), std::vector<std::string>(locations.begin(), locations.begin() + 10));
    for (const std::string& path : paths) {
        EXPECT_EQ(os.device(path).opens, 1) << path;
        EXPECT_EQ(os.device(path).closes, 1) << path;
    }
    EXPECT_FALSE(isOpen(PortKind::Usb)) << "the listing changes no slot";
}

// Without the hardware-ID key (or with no instances under it) no attempt
// reads an instance count: the walk runs its 100 attempts, opens nothing and
// takes no time.
TEST_F(UsbLookupTest, HundredAttemptsWhenNothingIsInstalled) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::size_t counts;  // attempts that read an instance count
    };
    const Case cases[] = {
        {"no key for the product", [&] { addBuiltPathPrinter("5&other", "Elsewhere"); os.removeKey(kHardwareKey); }, 0},
        {"another product only", [&] { addUsbPrinter(os, "0099", "5&x", "There"); }, 0},
        {"empty hardware-ID key", [&] { os.key(kHardwareKey); }, 100},
        {"no registry at all", [] {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.setup();

        EXPECT_EQ(list(), std::vector<std::string>{});
        EXPECT_EQ(os.logOf({"regopen HKLM"}).size(), 100u);
        EXPECT_EQ(os.logOf({"regcount"}).size(), c.counts);
        os.clearLog();
        EXPECT_EQ(findUsbPrinter("0055", "Elsewhere"), 0);
        EXPECT_EQ(os.logOf({"regopen HKLM"}).size(), 100u);

        EXPECT_EQ(os.logOf({"open"}), Log{});
        EXPECT_EQ(os.now(), 0);
        TearDown();
    }
}

// The lookup ends after 100 attempts or once 20 seconds (on the seam's clock,
// from the lookup's start) have passed after an attempt. A match in that last
// attempt stays open as the USB port, with its path remembered and
// portTimeouts applied, but the result is 0 and no identity query runs.
TEST_F(UsbLookupTest, AttemptAndTimeLimits) {
    struct Case {
        const char* what;
        int instances;
        std::vector<std::int64_t> openDelays;  // per instance; the last repeats
        int lastAttempt;                       // index of the attempt that ends the walk
    };
    const Case cases[] = {
        {"a second per open: 20 attempts", 30, {1000}, 19},
        {"just under 20 s after one attempt", 5, {19999, 1}, 1},
        {"exactly 20 s after the first", 5, {20000}, 0},
        {"100 attempts", 120, {0}, 99},
        {"time runs out in attempt 99 too", 120, {200}, 99},
    };
    for (const Case& c : cases) {
        for (const bool openIt : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (openIt ? ", open" : ", list"));
            SetUp();
            os.setNow(123456);  // measured from the lookup's start, not from 0
            std::vector<std::string> paths;
            for (int i = 0; i < c.instances; ++i) {
                char instance[16];
                std::snprintf(instance, sizeof instance, "5&i&%03d", i);
                paths.push_back(addBuiltPathPrinter(instance, ("Loc" + std::to_string(i)).c_str()));
                os.device(paths.back()).openDelayMs = c.openDelays[std::min<std::size_t>(i, c.openDelays.size() - 1)];
            }
            const std::size_t attempts = static_cast<std::size_t>(c.lastAttempt) + 1;

            if (!openIt) {
                const auto found = list();
                EXPECT_EQ(found.size(), std::min<std::size_t>(attempts, 10));
            } else {
                // The location of the instance in the last attempt.
                EXPECT_EQ(findUsbPrinter("0055", ("Loc" + std::to_string(c.lastAttempt)).c_str()), 0);
                EXPECT_TRUE(isOpen(PortKind::Usb));
                EXPECT_EQ(os.deviceOf(slotHandle(PortKind::Usb)), paths[c.lastAttempt]);
                EXPECT_EQ(remembered(PortKind::Usb), paths[c.lastAttempt]);
                EXPECT_EQ(os.logOf({"timeouts"}).size(), 1u);
                EXPECT_EQ(os.logOf({"write", "read", "purge"}), Log{}) << "no identity query";
            }
            EXPECT_EQ(os.logOf({"open"}).size(), attempts);
            EXPECT_EQ(os.logOf({"regopen HKLM"}).size(), attempts);
            TearDown();
        }
    }
    // One attempt earlier the same match is an ordinary open.
    SetUp();
    for (int i = 0; i < 30; ++i) {
        const std::string path = addBuiltPathPrinter("5&i&" + std::to_string(100 + i), ("Loc" + std::to_string(i)).c_str());
        os.device(path).openDelayMs = 1000;
    }
    EXPECT_EQ(findUsbPrinter("0055", "Loc18"), 1);
    EXPECT_EQ(os.logOf({"write"}).size(), 4u);
}

// A product ID over 26 characters cannot make a hardware-ID key of 39: the
// lookup finds nothing and reads no registry key.
TEST_F(UsbLookupTest, ProductIdLongerThan26Characters) {
    const std::string id26(26, '6');
    const std::string id27(27, '7');
    addUsbPrinter(os, id26, "5&a", "Port_26");
    addUsbPrinter(os, id27, "5&b", "Port_27");

    EXPECT_EQ(listUsbPrinters(id26.c_str()), std::vector<std::string>{"Port_26"});
    ASSERT_EQ(findUsbPrinter(id26.c_str(), "Port_26"), 1);
    os.clearLog();

    EXPECT_EQ(listUsbPrinters(id27.c_str()), std::vector<std::string>{});
    EXPECT_EQ(findUsbPrinter(id27.c_str(), "Port_27"), 0);
    EXPECT_EQ(os.log(), (Log{"queued h2 -> 0", "close h2 -> ok"})) << "only the USB port held before is closed";
    EXPECT_FALSE(isOpen(PortKind::Usb));
}

}  // namespace
}  // namespace porttest
