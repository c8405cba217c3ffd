// The registry of the host backend, answered from udev.
//
// The USB lookup walks HKLM\SYSTEM\CurrentControlSet\Enum\USB\Vid_0471&Pid_<id>
// as Windows has it. On Linux the same questions are answered from the USB
// printers udev knows (sysfs underneath): a USB device of that vendor and
// product whose printer interface is bound to usblp and has a usbmisc node
// (/dev/usb/lpN) is one instance. Its name is the kernel's port path of the
// device (1-1.2: bus 1, port 1, then port 2 of the hub there), its
// LocationInformation the same text, and it has no "Device Parameters", so the
// lookup builds the device path "\\.\USB#Vid_0471&Pid_<id>#1-1.2#{...}".
// openDevice turns that path into the node at each open (usbPrinterNode), so
// the remembered name names the port, not the lpN the kernel gave this time.
//
// Instances come in port order (bus, then port numbers). The list is read
// again whenever the printer nodes have changed since it was last read, which
// a look at /sys/class/usbmisc tells cheaply: one lookup reads it once.
//
// Every other key and value does not exist. All libudev use is serialised by
// one mutex: a libudev context is not safe for use from several threads.

#include <dirent.h>
#include <libudev.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform.h"
#include "posix_errors.h"
#include "udev_registry.h"

namespace tessvik::platform {

namespace {

constexpr const char* kDevicePathPrefix = "\\\\.\\USB#";
constexpr const char* kInterfaceClassSuffix = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr const char* kClassDir = "/sys/class/usbmisc";

struct UsbPrinter {
    std::string port;     // 1-1.2
    std::string vendor;   // idVendor as sysfs has it (lower-case hex)
    std::string product;  // idProduct
    std::string node;     // /dev/usb/lp0
};

bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "1-1.2" as numbers (1, 1, 2), so that 1-10 comes after 1-9.
std::vector<long> portNumbers(const std::string& port) {
    std::vector<long> numbers;
    long value = -1;
    for (char c : port) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
            if (value > 1000000) value = 1000000;
        } else {
            numbers.push_back(value);
            value = -1;
        }
    }
    numbers.push_back(value);
    return numbers;
}

// The USB printers udev knows. Read again only when the usbmisc class (the
// printers' nodes) has changed since: an entry came, went, or was made anew.
class PrinterTable {
public:
    ~PrinterTable() {
        if (udev_) udev_unref(udev_);
    }

    // The printers present; the caller holds mutex().
    const std::vector<UsbPrinter>& current() {
        if (!udev_) udev_ = udev_new();
        if (!udev_) {
            printers_.clear();
            return printers_;
        }
        std::string now = classFingerprint();
        if (!valid_ || now != fingerprint_) {
            read();
            fingerprint_ = std::move(now);
        }
        return printers_;
    }

    std::mutex& mutex() { return mutex_; }

private:
    // Each entry of /sys/class/usbmisc with its link's inode and change time:
    // a node that went and came back (a replug) has a new link. A few system
    // calls, where reading the printers through libudev takes a file or more
    // per device and per parent.
    static std::string classFingerprint() {
        std::string print;
        DIR* dir = ::opendir(kClassDir);
        if (!dir) return print;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            struct stat link {};
            const std::string path = std::string(kClassDir) + "/" + entry->d_name;
            if (::lstat(path.c_str(), &link) != 0) continue;
            print += entry->d_name;
            print += ' ' + std::to_string(link.st_ino) + ' ' + std::to_string(link.st_ctim.tv_sec) + '.' +
                     std::to_string(link.st_ctim.tv_nsec) + '\n';
        }
        ::closedir(dir);
        return print;
    }

    void read() {
        printers_.clear();
        valid_ = false;
        udev_enumerate* enumeration = udev_enumerate_new(udev_);
        if (!enumeration) return;
        if (udev_enumerate_add_match_subsystem(enumeration, "usbmisc") >= 0 &&
            udev_enumerate_scan_devices(enumeration) >= 0) {
            udev_list_entry* entry;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration)) {
                udev_device* misc = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
                if (!misc) continue;
                add(misc);
                udev_device_unref(misc);
            }
            valid_ = true;
        }
        udev_enumerate_unref(enumeration);
        std::stable_sort(printers_.begin(), printers_.end(), [](const UsbPrinter& a, const UsbPrinter& b) {
            return portNumbers(a.port) < portNumbers(b.port);
        });
    }

    // A usbmisc device is a printer when its interface is bound to usblp.
    // One per USB device: the first printer interface.
    void add(udev_device* misc) {
        const char* node = udev_device_get_devnode(misc);
        udev_device* interface = udev_device_get_parent_with_subsystem_devtype(misc, "usb", "usb_interface");
        udev_device* device = udev_device_get_parent_with_subsystem_devtype(misc, "usb", "usb_device");
        if (!node || !interface || !device) return;
        const char* driver = udev_device_get_driver(interface);
        if (!driver || std::strcmp(driver, "usblp") != 0) return;
        const char* vendor = udev_device_get_sysattr_value(device, "idVendor");
        const char* product = udev_device_get_sysattr_value(device, "idProduct");
        const char* port = udev_device_get_sysname(device);
        if (!vendor || !product || !port) return;
        for (const UsbPrinter& known : printers_)
            if (known.port == port) return;
        printers_.push_back(UsbPrinter{port, vendor, product, node});
    }

    std::mutex mutex_;
    ::udev* udev_ = nullptr;
    bool valid_ = false;
    std::string fingerprint_;
    std::vector<UsbPrinter> printers_;
};

PrinterTable& table() {
    static PrinterTable printers;
    return printers;
}

// "Vid_0471&Pid_0055" into vendor and product, the prefixes in any case.
bool splitHardwareId(const std::string& id, std::string* vendor, std::string* product) {
    if (id.size() < 13 || ::strncasecmp(id.c_str(), "Vid_", 4) != 0 || ::strncasecmp(id.c_str() + 8, "&Pid_", 5) != 0)
        return false;
    *vendor = id.substr(4, 4);
    *product = id.substr(13);
    return !product->empty();
}

// The levels of the tree: HKLM, SYSTEM, CurrentControlSet, Enum, USB, a
// hardware ID, an instance.
enum Level { Root, System, ControlSet, Enum, Usb, HardwareId, Instance };
constexpr const char* kChildName[] = {"SYSTEM", "CurrentControlSet", "Enum", "USB"};

// An open key: its level and what it saw when it was opened, so one
// attempt's count, names and values agree with each other.
struct Key {
    Level level = Root;
    std::vector<std::string> children;  // HardwareId: ports
    std::string port;                   // Instance
};

// The subkeys of USB: one hardware ID (VID_0471&PID_0055) per product present.
std::vector<std::string> hardwareIds() {
    std::vector<std::string> ids;
    std::lock_guard<std::mutex> lock(table().mutex());
    for (const UsbPrinter& p : table().current()) {
        const std::string id = "VID_" + upper(p.vendor) + "&PID_" + upper(p.product);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::mutex keyMutex;
std::map<RegKey, Key> openKeys;
RegKey nextKey = 1;

bool keyOf(RegKey handle, Key* key) {
    if (handle == kLocalMachine) {
        *key = Key{};
        return true;
    }
    std::lock_guard<std::mutex> lock(keyMutex);
    const auto it = openKeys.find(handle);
    if (it == openKeys.end()) return false;
    *key = it->second;
    return true;
}

// The child `name` of `parent`; false when it does not exist.
bool child(const Key& parent, const char* name, Key* found) {
    switch (parent.level) {
        case Root:
        case System:
        case ControlSet:
        case Enum:
            if (::strcasecmp(name, kChildName[parent.level]) != 0) return false;
            found->level = static_cast<Level>(parent.level + 1);
            return true;
        case Usb: {
            std::string vendor, product;
            if (!splitHardwareId(name, &vendor, &product)) return false;
            found->level = HardwareId;
            std::lock_guard<std::mutex> lock(table().mutex());
            for (const UsbPrinter& p : table().current())
                if (sameText(p.vendor, vendor) && sameText(p.product, product)) found->children.push_back(p.port);
            // A product none of whose printers is plugged in has no key: the
            // kernel keeps nothing of a device once it is gone.
            return !found->children.empty();
        }
        case HardwareId:
            if (std::find(parent.children.begin(), parent.children.end(), name) == parent.children.end()) return false;
            found->level = Instance;
            found->port = name;
            return true;
        case Instance:
            return false;  // no "Device Parameters": the lookup builds the device path
    }
    return false;
}

}  // namespace

bool openKey(RegKey parent, const char* subKey, RegKey* key) {
    Key base, found;
    if (!keyOf(parent, &base)) return failed(EBADF);
    if (!child(base, subKey, &found)) return failed(ENOENT);
    std::lock_guard<std::mutex> lock(keyMutex);
    *key = nextKey++;
    openKeys[*key] = found;
    return true;
}

bool subkeyCount(RegKey key, std::uint32_t* count) {
    Key k;
    if (!keyOf(key, &k)) return failed(EBADF);
    if (k.level < Usb) *count = 1;
    else if (k.level == Usb) *count = static_cast<std::uint32_t>(hardwareIds().size());
    else if (k.level == Instance) *count = 0;
    else *count = static_cast<std::uint32_t>(k.children.size());
    return true;
}

bool enumSubkey(RegKey key, std::uint32_t index, char* name, std::size_t capacity) {
    Key k;
    if (!keyOf(key, &k)) return failed(EBADF);
    std::string found;
    const std::vector<std::string> children = k.level == Usb ? hardwareIds() : k.children;
    if (k.level < Usb && index == 0) found = kChildName[k.level];
    else if ((k.level == Usb || k.level == HardwareId) && index < children.size()) found = children[index];
    else return failed(ENOENT);
    if (found.size() + 1 > capacity) return failed(EOVERFLOW);
    std::memcpy(name, found.c_str(), found.size() + 1);
    return true;
}

bool queryValue(RegKey key, const char* valueName, std::uint8_t* buffer, std::size_t capacity, std::size_t* size) {
    Key k;
    if (!keyOf(key, &k)) return failed(EBADF);
    if (k.level != Instance || ::strcasecmp(valueName, "LocationInformation") != 0) return failed(ENOENT);
    // REG_SZ: the text and its terminating zero.
    if (k.port.size() + 1 > capacity) return failed(EOVERFLOW);
    std::memcpy(buffer, k.port.c_str(), k.port.size() + 1);
    *size = k.port.size() + 1;
    return true;
}

void closeKey(RegKey key) {
    std::lock_guard<std::mutex> lock(keyMutex);
    openKeys.erase(key);
}

namespace udev {

std::optional<std::string> usbPrinterNode(const char* name) {
    const std::size_t prefix = std::strlen(kDevicePathPrefix), suffix = std::strlen(kInterfaceClassSuffix);
    const std::string path = name;
    if (path.size() <= prefix + suffix || ::strncasecmp(path.c_str(), kDevicePathPrefix, prefix) != 0 ||
        ::strcasecmp(path.c_str() + path.size() - suffix, kInterfaceClassSuffix) != 0)
        return std::nullopt;
    const std::string middle = path.substr(prefix, path.size() - prefix - suffix);  // Vid_0471&Pid_0055#1-1.2
    const std::size_t hash = middle.rfind('#');
    std::string vendor, product;
    if (hash == std::string::npos || !splitHardwareId(middle.substr(0, hash), &vendor, &product)) return std::nullopt;
    const std::string port = middle.substr(hash + 1);
    std::lock_guard<std::mutex> lock(table().mutex());
    for (const UsbPrinter& p : table().current())
        if (p.port == port && sameText(p.vendor, vendor) && sameText(p.product, product)) return p.node;
    return std::string();
}

}  // namespace udev

}  // namespace tessvik::platform
