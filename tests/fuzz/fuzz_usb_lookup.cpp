// Fuzzes the registry values the USB lookup reads: instance names,
// "LocationInformation" and "SymbolicName" of any length and content (up to
// and past the 256-byte buffers, with or without a zero byte) and the product
// ID. The lookup must never read past a buffer, never open a path longer than
// 255 characters, close every key it opened, and hand Java only valid
// modified UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "modified_utf8.h"
#include "port_open_close.h"
#include "port_slots.h"
#include "printer_commands.h"
#include "usb_lookup.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Splits the input at 0xFF bytes into fields.
std::vector<std::string> fields(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF) out.emplace_back();
        else out.back().push_back(static_cast<char>(data[i]));
    }
    return out;
}

std::string noZero(std::string text) {
    for (char& c : text)
        if (c == 0) c = '0';
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> f = fields(data, size);
    const std::string productId = noZero(f[0].substr(0, 40));

    fake::FakePlatform& os = fake::platform();
    os.reset();
    tessvik::resetSlotsForTesting();
    tessvik::resetIdentityRepliesForTesting();

    // Each further group of three fields is one instance: its name, its
    // location value bytes, its symbolic name value bytes (an empty field
    // leaves the value out).
    const std::string base = "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_0471&Pid_" + productId;
    for (std::size_t i = 1; i + 2 < f.size() && i < 40; i += 3) {
        std::string instance = noZero(f[i]).substr(0, 255);
        for (char& c : instance)
            if (c == '\\') c = '_';
        if (instance.empty()) continue;
        const std::string key = base + "\\" + instance;
        os.key(key);
        if (!f[i + 1].empty()) os.setValue(key, "LocationInformation", fake::Bytes(f[i + 1].begin(), f[i + 1].end()));
        if (!f[i + 2].empty())
            os.setValue(key + "\\Device Parameters", "SymbolicName", fake::Bytes(f[i + 2].begin(), f[i + 2].end()));
        // Both device paths the instance may lead to exist, long or not, so
        // the lookup gets as far as opening.
        const std::string symbolic = f[i + 2].substr(0, f[i + 2].find('\0'));
        if (symbolic.size() >= 4) os.device("\\\\.\\" + symbolic.substr(4));
        os.device("\\\\.\\USB#Vid_0471&Pid_" + productId + "#" + instance + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    }

    const std::vector<std::string> listed = tessvik::listUsbPrinters(productId.c_str());
    // README: "getUSBDevices gives the host at most ten locations".
    check(listed.size() <= 10);
    for (const std::string& location : listed) check(isModifiedUtf8(location));

    const std::string wanted = listed.empty() ? "$" : listed.back();
    tessvik::findUsbPrinter(productId.c_str(), wanted.c_str());
    check(tessvik::portSlot(tessvik::PortKind::Usb).rememberedName.size() <= tessvik::kUsbNameLimit);
    tessvik::closeUsbDevice();

    for (const std::string& entry : os.logOf({"open"})) {
        // "open NAME exclusive|shared -> ...": NAME is what the library opened.
        const std::size_t end = entry.rfind(entry.find(" exclusive") != std::string::npos ? " exclusive" : " shared");
        check(end - 5 <= tessvik::kUsbNameLimit);
    }
    check(os.keysOpen().empty());
    check(os.misuse().empty());
    return 0;
}
