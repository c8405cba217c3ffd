#include "serial_settings.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "port_io.h"
#include "port_slots.h"

namespace tessvik {

namespace {

using platform::LineSettings;

constexpr std::array<int, 13> kAcceptedRates{110,   300,   600,   1200,  2400,   4800,  9600,
                                             14400, 19200, 38400, 57600, 115200, 128000};
constexpr int kReplacementRate = 19200;

constexpr std::uint8_t kNoParity = 0, kOneStopBit = 0;
constexpr std::uint8_t kDtrDisable = 0, kDtrHandshake = 2;
constexpr std::uint8_t kRtsDisable = 0, kRtsHandshake = 2;

// Read, change, write back. Returns whether the record was written.
template <typename Change>
bool changeSettings(Change change) {
    PortLockGuard lock;
    const PortSlot& slot = portSlot(PortKind::Com);
    if (slot.handle == platform::kNotOpen) return false;
    LineSettings settings;
    if (!io::getLineSettings(slot, &settings)) return false;
    change(settings);
    return io::setLineSettings(slot, settings);
}

}  // namespace

int setBaudRate(int rate) {
    // Only exact matches count: 9601 is not rounded to 9600 but becomes 19200, and the caller sees
    // that in the result.
    if (std::find(kAcceptedRates.begin(), kAcceptedRates.end(), rate) == kAcceptedRates.end())
        rate = kReplacementRate;
    const bool written = changeSettings([rate](LineSettings& s) {
        s.baudRate = static_cast<std::uint32_t>(rate);
        s.byteSize = 8;
        s.parity = kNoParity;
        s.stopBits = kOneStopBit;
    });
    return written ? rate : 0;
}

int setParity(int parity) {
    return changeSettings([parity](LineSettings& s) {
        // Checked as an int before narrowing: 256 would otherwise be cut to 0 and set no parity.
        if (parity >= 0 && parity <= 4) s.parity = static_cast<std::uint8_t>(parity);
    });
}

int setStopBit(int stopBits) {
    return changeSettings([stopBits](LineSettings& s) {
        if (stopBits >= 0 && stopBits <= 2) s.stopBits = static_cast<std::uint8_t>(stopBits);
    });
}

int setDataBit(int dataBits) {
    return changeSettings([dataBits](LineSettings& s) {
        // The mask wraps large values: 264 gives 8, and -1 gives 255.
        s.byteSize = static_cast<std::uint8_t>(dataBits & 0xFF);
    });
}

int setFlowControl(std::string_view mode) {
    return changeSettings([mode](LineSettings& s) {
        // Both modes set the same seven fields, so switching leaves nothing of the previous
        // handshake behind.
        if (mode == "hardware") {
            s.outxCtsFlow = true;
            s.outxDsrFlow = true;
            s.dtrControl = kDtrHandshake;
            s.dsrSensitivity = true;
            s.outX = false;
            s.inX = false;
            s.rtsControl = kRtsHandshake;
        } else if (mode == "xon/xoff") {
            s.outxCtsFlow = false;
            s.outxDsrFlow = false;
            s.dtrControl = kDtrDisable;
            s.dsrSensitivity = false;
            s.outX = true;
            s.inX = true;
            s.rtsControl = kRtsDisable;
        }
    });
}

}  // namespace tessvik
