#include "usb_lookup.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "java_text.h"
#include "platform/stream_timeouts.h"
#include "port_slots.h"
#include "printer_commands.h"

namespace tessvik {

namespace {

constexpr std::array<const char*, 4> kEnumUsbPath{"SYSTEM", "CurrentControlSet", "Enum", "USB"};
constexpr const char* kUsbInterfaceClass = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr const char* kDevicePrefix = "\\\\.\\";  // the four characters \\.\ .
constexpr std::size_t kDevicePrefixLength = 4;
constexpr std::size_t kValueCapacity = 256;

// The keys one attempt opened, closed innermost first when it ends.
class OpenKeys {
public:
    OpenKeys() = default;
    OpenKeys(const OpenKeys&) = delete;
    OpenKeys& operator=(const OpenKeys&) = delete;
    ~OpenKeys() {
        while (count_ > 0) platform::closeKey(keys_[--count_]);
    }

    platform::RegKey innermost() const { return count_ == 0 ? platform::kLocalMachine : keys_[count_ - 1]; }

    // Opens `subKey` under the innermost key; false when it cannot.
    bool open(const char* subKey) {
        platform::RegKey key;
        if (count_ == keys_.size() || !platform::openKey(innermost(), subKey, &key)) return false;
        keys_[count_++] = key;
        return true;
    }

private:
    std::array<platform::RegKey, 8> keys_{};
    std::size_t count_ = 0;
};

// A registry value read into a 256-byte buffer that starts out holding "$",
// as text up to its first zero byte and never past the buffer. A value that
// cannot be read, or has no bytes, leaves the "$".
std::string readTextValue(platform::RegKey key, const char* name) {
    std::array<std::uint8_t, kValueCapacity> buffer{'$'};
    std::size_t size = 0;
    // A failed read (a value too long, say) may leave anything in the buffer.
    if (!platform::queryValue(key, name, buffer.data(), buffer.size(), &size)) return "$";
    const auto end = std::find(buffer.begin(), buffer.end(), std::uint8_t{0});
    return std::string(buffer.begin(), end);
}

// A lookup's stopping rules: the instance count read by the walk, the
// attempt limit and the time limit.
class LookupLimits {
public:
    LookupLimits() : deadline_(platform::untilAfter(kLookupLimitMs)) {}
    std::optional<std::uint32_t>* instanceCount() { return &instanceCount_; }
    bool lastInstance(std::uint32_t k) const { return instanceCount_ && k + 1 == *instanceCount_; }
    bool exhausted(std::uint32_t k) const { return k + 1 == kLookupAttemptLimit || platform::reached(deadline_); }

private:
    platform::Until deadline_;
    std::optional<std::uint32_t> instanceCount_;
};

}  // namespace

UsbLookupAttempt runUsbLookupAttempt(std::uint32_t k, const std::string& hardwareIdKey,
                                     std::optional<std::uint32_t>* instanceCount) {
    UsbLookupAttempt attempt;
    {
        OpenKeys keys;
        for (const char* level : kEnumUsbPath)
            if (!keys.open(level)) return attempt;
        if (!keys.open(hardwareIdKey.c_str())) return attempt;

        std::uint32_t count = 0;
        if (platform::subkeyCount(keys.innermost(), &count)) *instanceCount = count;

        std::array<char, kValueCapacity> instance{};
        if (!platform::enumSubkey(keys.innermost(), k, instance.data(), instance.size())) return attempt;
        instance.back() = '\0';
        if (!keys.open(instance.data())) return attempt;
        attempt.locationText = readTextValue(keys.innermost(), "LocationInformation");

        // The symbolic name starts with a four-character prefix (\??\) that
        // the device path replaces; a shorter one (the "$" left when it is
        // missing, too) cannot name a device.
        std::string symbolicName;
        if (keys.open("Device Parameters")) symbolicName = readTextValue(keys.innermost(), "SymbolicName");
        if (symbolicName.size() >= kDevicePrefixLength) {
            attempt.devicePath = kDevicePrefix + symbolicName.substr(kDevicePrefixLength);
        } else {
            attempt.devicePath = std::string(kDevicePrefix) + "USB#" + hardwareIdKey + "#" + instance.data() +
                                 "#" + kUsbInterfaceClass;
        }
    }
    if (attempt.devicePath.size() > kUsbNameLimit) {
        attempt.devicePath.clear();
        return attempt;
    }
    attempt.handle = platform::openDevice(attempt.devicePath.c_str(), platform::OpenMode::Exclusive);
    return attempt;
}

std::string hardwareIdKeyFor(const char* productId) {
    return std::string("Vid_") + kUsbVendorId + "&Pid_" + productId;
}

UsbWalkResult walkUsbInstances(const char* productId, const std::function<bool(UsbLookupAttempt&)>& visit) {
    UsbWalkResult result;
    if (std::strlen(productId) > kProductIdLimit) return result;
    const std::string hardwareIdKey = hardwareIdKeyFor(productId);
    LookupLimits limits;
    for (std::uint32_t k = 0;; ++k) {
        UsbLookupAttempt attempt = runUsbLookupAttempt(k, hardwareIdKey, limits.instanceCount());
        const bool stop = visit(attempt);
        result.instanceCount = *limits.instanceCount();
        if (!stop && limits.lastInstance(k)) result.end = UsbWalkEnd::LastInstance;
        else if (limits.exhausted(k)) result.end = UsbWalkEnd::Limits;
        else if (stop) result.end = UsbWalkEnd::Visitor;
        else continue;
        return result;
    }
}

int findUsbPrinter(const char* productId, const char* location) {
    {
        PortLockGuard lock;
        closeSlot(PortKind::Usb);
    }
    const UsbWalkResult walk = walkUsbInstances(productId, [&](UsbLookupAttempt& attempt) {
        if (attempt.handle == platform::kNotOpen) return false;
        if (toModifiedUtf8(attempt.locationText) != location) {
            platform::closeDevice(attempt.handle);
            return false;
        }
        PortLockGuard lock;
        // A poll or write on another thread may have opened the remembered
        // device into the slot while the walk ran without the lock: close
        // that handle, never lose it.
        closeSlot(PortKind::Usb);
        PortSlot& slot = portSlot(PortKind::Usb);
        holdDevice(slot, attempt.handle);
        slot.rememberedName = attempt.devicePath;
        platform::applyTimeouts(slot.handle, portTimeouts);
        return true;
    });
    // A match in the last allowed attempt stays in the slot, unreported.
    if (walk.end != UsbWalkEnd::Visitor) return 0;
    PortLockGuard lock;
    queryIdentity(portSlot(PortKind::Usb));
    return 1;
}

std::vector<std::string> listUsbPrinters(const char* productId) {
    std::vector<std::string> locations;
    walkUsbInstances(productId, [&](UsbLookupAttempt& attempt) {
        if (attempt.handle != platform::kNotOpen) {
            if (locations.size() < kListedLimit) locations.push_back(toModifiedUtf8(attempt.locationText));
            platform::closeDevice(attempt.handle);
        }
        return false;
    });
    return locations;
}

std::optional<std::vector<std::string>> installedUsbProducts() {
    OpenKeys keys;
    for (const char* level : kEnumUsbPath)
        if (!keys.open(level)) return std::nullopt;
    std::uint32_t count = 0;
    if (!platform::subkeyCount(keys.innermost(), &count)) return std::nullopt;
    const std::string prefix = hardwareIdKeyFor("");
    std::vector<std::string> products;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::array<char, kValueCapacity> name{};
        if (!platform::enumSubkey(keys.innermost(), i, name.data(), name.size())) continue;
        name.back() = '\0';
        const std::string key = name.data();
        // Windows writes the key in either case (VID_0471&PID_0055).
        if (key.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin(), [](char a, char b) {
                return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
            }))
            products.push_back(key.substr(prefix.size()));
    }
    return products;
}

}  // namespace tessvik
