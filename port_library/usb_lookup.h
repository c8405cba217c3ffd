// Finding USB printers of vendor 0471 through the USB enumeration tree of the
// registry (HKLM\SYSTEM\CurrentControlSet\Enum\USB\Vid_0471&Pid_<id>\<instance>).
// Each attempt reads one instance, turns it into a device path and opens the
// device exclusively to prove the printer is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "time_limits.h"

namespace tessvik {

// The USB vendor ID of every printer this library looks for.
inline constexpr const char* kUsbVendorId = "0471";

inline constexpr std::size_t kListedLimit = 10;
// "Vid_0471&Pid_" plus the product ID must fit 39 characters.
inline constexpr std::size_t kProductIdLimit = 26;

struct UsbLookupAttempt {
    platform::Handle handle = platform::kNotOpen;  // the opened device, or not open
    std::string locationText = "$";                // "LocationInformation", "$" when missing
    std::string devicePath;                        // empty when none could be made
};

// Runs attempt number `k` for the instances under `hardwareIdKey`. When the
// attempt reads the number of instances, it is stored in `*instanceCount`.
// Every key the attempt opens is closed before it returns, innermost first.
// A device path longer than kUsbNameLimit characters is not made (the device
// is not opened): a shortened path would name another device.
UsbLookupAttempt runUsbLookupAttempt(std::uint32_t k, const std::string& hardwareIdKey,
                                     std::optional<std::uint32_t>* instanceCount);

// Opens the printer of `productId` whose location text equals `location`
// (the text as listUsbPrinters gave it to the host) and makes it the USB
// slot's device, with portTimeouts and the identity query. Returns 1 when
// found within kLookupAttemptLimit attempts and kLookupLimitMs, else 0. A
// match found in the last allowed attempt stays open in the USB slot but is
// reported as 0. A product ID longer than kProductIdLimit characters matches
// nothing. The walk runs
// without portLock; the match is stored under it, and a handle a poll or
// write on another thread opened into the USB slot meanwhile is closed then.
int findUsbPrinter(const char* productId, const char* location);

// "Vid_0471&Pid_" + productId: the key of the product's instances.
std::string hardwareIdKeyFor(const char* productId);

// How a walk ended.
enum class UsbWalkEnd {
    LastInstance,  // attempt k + 1 reached the instance count (no match wanted more)
    Limits,        // kLookupAttemptLimit or kLookupLimitMs: even an attempt the visitor ended with
    Visitor,       // the visitor ended it
    TooLong,       // the product ID has more than kProductIdLimit characters: no attempt was made
};

struct UsbWalkResult {
    UsbWalkEnd end = UsbWalkEnd::TooLong;
    std::optional<std::uint32_t> instanceCount;  // as the last attempt read it; nullopt: no key
};

// The lookup's walk, the one getUSBDevices, openUSBDevice and the probe
// share: attempt 0, 1, 2, ... of `productId` (runUsbLookupAttempt) under the
// lookup's rules. After each attempt `visit` gets it (the handle is the
// visitor's: it closes it or keeps it) and returns true to end the walk.
// The walk then ends, in this order: at the last instance unless the visitor
// ended it, at the attempt and time limits (also when the visitor ended it:
// the result says Limits), or because the visitor ended it.
UsbWalkResult walkUsbInstances(const char* productId, const std::function<bool(UsbLookupAttempt&)>& visit);

// The product IDs of vendor 0471 under the USB enumeration key (the text
// after "Vid_0471&Pid_", as the key names it), in key order. Nullopt when
// the key cannot be read.
std::optional<std::vector<std::string>> installedUsbProducts();

// The location texts (at most 10, in the order found) of the printers of
// `productId` that could be opened. Every device found is opened and closed
// again; no slot changes. Texts are ready for NewStringUTF.
std::vector<std::string> listUsbPrinters(const char* productId);

}  // namespace tessvik
