// The fixture every port test uses: a fresh fake platform and the library's
// state as right after load; afterwards, checks that the test left no
// handle leaked or closed twice, no registry key open, portLock free and no
// scripted device off its script.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "port_open_close.h"
#include "port_slots.h"
#include "print_writing.h"
#include "printer_commands.h"
#include "usb_lookup.h"

namespace fake {
// Test names and messages show the operation's name.
inline void PrintTo(Op op, std::ostream* out) { *out << opName(op); }
}  // namespace fake

namespace porttest {

using fake::Bytes;
using fake::bytes;
using fake::text;
using fake::operator+;
using Log = std::vector<std::string>;
using tessvik::PortKind;
using tessvik::platform::Handle;
using tessvik::platform::kNotOpen;

// The printer's side of the commands, spelled out independently.
inline const Bytes kStatusRequest = bytes({0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04});
inline const Bytes kSerialRequest = bytes({0x1D, 0x49, 0x44});
inline const Bytes kFirmwareRequest = bytes({0x1D, 0x49, 0x41});

inline const char* kindName(PortKind kind) {
    return kind == PortKind::Usb ? "Usb" : kind == PortKind::Com ? "Com" : "Lpt";
}

// Registers instance `instance` of product `productId` under the USB
// enumeration key, with "LocationInformation" = `location` and a symbolic
// name, and makes the device that name leads to. Returns the device path the
// library opens.
inline std::string addUsbPrinter(fake::FakePlatform& os, const std::string& productId, const std::string& instance,
                                 const std::string& location) {
    const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_0471&Pid_" + productId + "\\" + instance;
    const std::string tail = "USB#VID_0471&PID_" + productId + "#" + instance + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    os.setText(key, "LocationInformation", location);
    os.setText(key + "\\Device Parameters", "SymbolicName", "\\??\\" + tail);
    const std::string path = "\\\\.\\" + tail;
    os.device(path);
    return path;
}

class PortTest : public ::testing::Test {
protected:
    fake::FakePlatform& os = fake::platform();

    void SetUp() override {
        os.reset();
        tessvik::resetSlotsForTesting();
        tessvik::resetIdentityRepliesForTesting();
    }

    void TearDown() override {
        EXPECT_EQ(os.lockDepth(), 0) << "portLock still held";
        EXPECT_EQ(os.misuse(), Log{});
        EXPECT_EQ(os.keysOpen(), Log{}) << "registry keys left open";
        EXPECT_EQ(os.scriptErrors(), Log{});
        std::set<Handle> held;
        for (PortKind kind : {PortKind::Usb, PortKind::Com, PortKind::Lpt}) {
            const Handle h = tessvik::portSlot(kind).handle;
            if (h == kNotOpen) continue;
            held.insert(h);
            EXPECT_TRUE(os.isOpenHandle(h)) << kindName(kind) << " slot holds a closed handle h" << h;
        }
        EXPECT_EQ(os.leakedHandles(held), std::vector<Handle>{}) << "handles leaked";
    }

    static Handle slotHandle(PortKind kind) { return tessvik::portSlot(kind).handle; }
    static const std::string& remembered(PortKind kind) { return tessvik::portSlot(kind).rememberedName; }
    static std::string serialText() { return tessvik::replyBytes(tessvik::copyIdentityReplies().serialReply); }
    static std::string firmwareText() { return tessvik::replyBytes(tessvik::copyIdentityReplies().firmwareReply); }

    // Opens the port of `kind` on a printer that answers every request and
    // returns its device name; the log starts empty.
    std::string openPort(PortKind kind) {
        std::string name;
        switch (kind) {
        case PortKind::Usb:
            name = addUsbPrinter(os, "0055", "5&abc&0&1", "Port_#0001.Hub_#0002");
            EXPECT_EQ(tessvik::findUsbPrinter("0055", "Port_#0001.Hub_#0002"), 1);
            break;
        case PortKind::Com:
            name = "COM3";
            os.device(name);
            EXPECT_EQ(tessvik::openComDevice("COM3"), 1);
            break;
        case PortKind::Lpt:
            name = "LPT1";
            os.device(name);
            EXPECT_EQ(tessvik::openLptDevice("LPT1"), 1);
            break;
        }
        EXPECT_EQ(slotHandle(kind), 1);
        os.clearLog();
        return name;
    }

    static int write(PortKind kind, const Bytes& data) {
        static const std::uint8_t empty[1] = {};
        const std::uint8_t* p = data.empty() ? empty : data.data();
        switch (kind) {
        case PortKind::Usb: return tessvik::writeUsbData(p, data.size());
        case PortKind::Com: return tessvik::writeComData(p, data.size());
        case PortKind::Lpt: return tessvik::writeLptData(p, data.size());
        }
        return 0;
    }

    static void close(PortKind kind) {
        if (kind == PortKind::Usb) tessvik::closeUsbDevice();
        if (kind == PortKind::Com) tessvik::closeComDevice();
        if (kind == PortKind::Lpt) tessvik::closeLptDevice();
    }

    // Every entry of the log was made while portLock was held by this thread.
    bool allLocked() const {
        for (const fake::LogEntry& e : os.entries())
            if (!e.locked) return false;
        return true;
    }
};

}  // namespace porttest
