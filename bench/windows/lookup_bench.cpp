// Times getUSBDevices of Tessvik.dll under Wine, driven through its export
// with the small JNI environment of tests/windows (mini_jni) standing in for
// the JVM. Two cases, each over `reps` lookups after three warm-up ones:
//   - a product ID that was never installed: no hardware-ID key, so the
//     lookup runs all of its 100 attempts, each opening the key chain from
//     HKEY_LOCAL_MACHINE down to USB and failing on the next level;
//   - ten installed instances of one product ID, none plugged in: ten
//     attempts, each reading the instance's values and failing to open its
//     device path.
//
//   lookup_bench.exe <path of Tessvik.dll> [reps]
//
// Each library lookup is paired with a floor: the same registry calls and
// device opens made directly by this program (the shortest sequence that
// does what one lookup must do), the two alternating, so the figure can be
// read as Wine's own cost plus the library's excess over it.
//
// Prints a readable line per figure and, for bench/run.sh, the same figures
// as tab-separated lines starting with "4w".
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mini_jni.h"

namespace {

using GetUsbDevices = jobjectArray(JNICALL*)(JNIEnv*, jobject, jstring);

constexpr const char* kUsbKey = "SYSTEM\\CurrentControlSet\\Enum\\USB";
constexpr const char* kInstalled = "0B10";
constexpr const char* kNeverInstalled = "0B99";
constexpr const char* kInterfaceClass = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

bool setText(HKEY key, const char* name, const std::string& text) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

// Ten instances of Vid_0471&Pid_<kInstalled> as Windows leaves them for
// printers that were plugged in once: location, symbolic name, no device.
bool installInstances() {
    const std::string hardwareId = std::string("Vid_0471&Pid_") + kInstalled;
    for (int i = 1; i <= 10; ++i) {
        const std::string instance = "5&bench&0&" + std::to_string(i);
        const std::string path = std::string(kUsbKey) + "\\" + hardwareId + "\\" + instance;
        HKEY key, parameters;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return false;
        bool ok = setText(key, "LocationInformation", "Port_#000" + std::to_string(i % 10) + ".Hub_#0001");
        if (RegCreateKeyExA(key, "Device Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parameters, nullptr) ==
            ERROR_SUCCESS) {
            ok = ok && setText(parameters, "SymbolicName", "\\??\\USB#" + hardwareId + "#" + instance + "#" + kInterfaceClass);
            RegCloseKey(parameters);
        } else {
            ok = false;
        }
        RegCloseKey(key);
        if (!ok) return false;
    }
    return true;
}

void removeInstances() {
    HKEY usb;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUsbKey, 0, KEY_ALL_ACCESS, &usb) != ERROR_SUCCESS) return;
    RegDeleteTreeA(usb, (std::string("Vid_0471&Pid_") + kInstalled).c_str());
    RegCloseKey(usb);
}

// The floor of one attempt k: open the chain level by level from
// HKEY_LOCAL_MACHINE, and below the hardware-ID key read the instance count,
// the name of instance k, its location and symbolic name, close every key,
// then try the device path.
void floorAttempt(const std::string& hardwareId, DWORD k, DWORD* instanceCount) {
    static const char* const levels[] = {"SYSTEM", "CurrentControlSet", "Enum", "USB"};
    HKEY keys[8];
    int open = 0;
    HKEY parent = HKEY_LOCAL_MACHINE;
    std::string devicePath;
    for (const char* level : levels) {
        if (RegOpenKeyExA(parent, level, 0, KEY_READ, &keys[open]) != ERROR_SUCCESS) goto close;
        parent = keys[open++];
    }
    if (RegOpenKeyExA(parent, hardwareId.c_str(), 0, KEY_READ, &keys[open]) != ERROR_SUCCESS) goto close;
    parent = keys[open++];
    {
        DWORD count = 0;
        if (RegQueryInfoKeyA(parent, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr) == ERROR_SUCCESS)
            *instanceCount = count;
        char instance[256];
        DWORD size = sizeof instance;
        if (RegEnumKeyExA(parent, k, instance, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) goto close;
        if (RegOpenKeyExA(parent, instance, 0, KEY_READ, &keys[open]) != ERROR_SUCCESS) goto close;
        parent = keys[open++];
        BYTE value[256];
        DWORD valueSize = sizeof value;
        RegQueryValueExA(parent, "LocationInformation", nullptr, nullptr, value, &valueSize);
        if (RegOpenKeyExA(parent, "Device Parameters", 0, KEY_READ, &keys[open]) == ERROR_SUCCESS) {
            parent = keys[open++];
            valueSize = sizeof value;
            if (RegQueryValueExA(parent, "SymbolicName", nullptr, nullptr, value, &valueSize) == ERROR_SUCCESS) {
                value[sizeof value - 1] = 0;
                devicePath = std::string("\\\\.\\") + (reinterpret_cast<const char*>(value) + 4);
            }
        }
    }
close:
    while (open > 0) RegCloseKey(keys[--open]);
    if (!devicePath.empty()) {
        HANDLE h = CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
}

// The floor of one lookup: attempts until the instance count or 100.
void floorLookup(const char* productId) {
    const std::string hardwareId = std::string("Vid_0471&Pid_") + productId;
    DWORD instanceCount = 0;
    bool counted = false;
    for (DWORD k = 0; k < 100; ++k) {
        DWORD count = 0xffffffff;
        floorAttempt(hardwareId, k, &count);
        if (count != 0xffffffff) {
            instanceCount = count;
            counted = true;
        }
        if (counted && k + 1 == instanceCount) return;
    }
}

// For comparison only (not what the library does): each attempt opening the
// hardware-ID key with one RegOpenKeyExA of the whole path.
void onePathLookup(const char* productId) {
    const std::string path = std::string(kUsbKey) + "\\Vid_0471&Pid_" + productId;
    for (int k = 0; k < 100; ++k) {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) RegCloseKey(key);
    }
}

double nowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

struct Summary {
    double median;
    double max;
};

Summary summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lookup_bench.exe <Tessvik.dll> [reps]\n");
        return 2;
    }
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;

    minijni::Vm vm;
    HMODULE module = LoadLibraryA(argv[1]);
    if (!module) {
        std::fprintf(stderr, "LoadLibraryA(%s) failed, error %lu\n", argv[1], GetLastError());
        return 1;
    }
    const auto getUsbDevices = reinterpret_cast<GetUsbDevices>(
        reinterpret_cast<void*>(GetProcAddress(module, "Java_jpos_PortComm_USBWinComm_getUSBDevices")));
    if (!getUsbDevices) {
        std::fprintf(stderr, "getUSBDevices is not exported\n");
        return 1;
    }
    if (!installInstances()) {
        std::fprintf(stderr, "cannot create the registry keys\n");
        return 1;
    }
    const jobject receiver = vm.newObject(vm.defineClass("jpos/PortComm/USBWinComm", std::nullopt));

    bool listedNothing = true;
    auto lookup = [&](const char* productId) {
        const jstring id = vm.newAsciiString(productId);
        const double t0 = nowMs();
        const auto result = vm.callNative("getUSBDevices", [&] { return getUsbDevices(vm.env(), receiver, id); });
        const double elapsed = nowMs() - t0;
        const std::vector<jobject> entries = vm.objectArray(result.first);
        listedNothing = listedNothing && entries.size() == 10;
        for (jobject entry : entries) listedNothing = listedNothing && vm.stringChars(entry).empty();
        return elapsed;
    };

    auto floor = [&](const char* productId) {
        const double t0 = nowMs();
        floorLookup(productId);
        return nowMs() - t0;
    };

    // Library and floor alternate, the order swapping each round.
    std::vector<double> missing, unplugged, missingFloor, unpluggedFloor, onePath;
    for (int i = -3; i < reps; ++i) {
        double m, mf, u, uf;
        if (i & 1) {
            mf = floor(kNeverInstalled);
            m = lookup(kNeverInstalled);
            uf = floor(kInstalled);
            u = lookup(kInstalled);
        } else {
            m = lookup(kNeverInstalled);
            mf = floor(kNeverInstalled);
            u = lookup(kInstalled);
            uf = floor(kInstalled);
        }
        if (i >= 0) {
            missing.push_back(m);
            unplugged.push_back(u);
            missingFloor.push_back(mf);
            unpluggedFloor.push_back(uf);
            const double t0 = nowMs();
            onePathLookup(kNeverInstalled);
            onePath.push_back(nowMs() - t0);
        }
    }
    removeInstances();

    std::vector<std::string> faults = vm.takeFaults();
    for (const std::string& fault : faults) std::fprintf(stderr, "JNI fault: %s\n", fault.c_str());
    if (!listedNothing || !faults.empty()) {
        std::printf("lookup bench: %s\n", listedNothing ? "JNI faults (see standard error)" : "a lookup listed a location");
        return 1;
    }

    const Summary m = summarise(missing), u = summarise(unplugged);
    const Summary mf = summarise(missingFloor), uf = summarise(unpluggedFloor);
    std::vector<double> missingExcess, unpluggedExcess;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        missingExcess.push_back(missing[i] - missingFloor[i]);
        unpluggedExcess.push_back(unplugged[i] - unpluggedFloor[i]);
    }
    const Summary one = summarise(onePath);
    const Summary me = summarise(missingExcess), ue = summarise(unpluggedExcess);
    auto row = [](const char* figure, double value, const char* target, const char* verdict) {
        std::printf("  %-58s %.3f ms %s\n", figure, value, verdict);
        std::printf("4w\t%s\t%.3f ms\t%s\t%s\n", figure, value, target, verdict);
    };
    std::printf("  (%d lookups per case)\n", reps);
    row("Wine: product ID never installed (100 attempts), median", m.median, "<= 50 ms",
        m.median <= 50 ? "met" : "MISSED");
    row("Wine: product ID never installed, max", m.max, "", "");
    row("Wine floor (same registry calls, direct): never installed, median", mf.median, "", "");
    row("Wine: never installed, excess over floor, median of pairs", me.median, "", "");
    row("Wine, for comparison: 100 one-call opens of the full key path, median", one.median, "", "");
    row("Wine: 10 installed instances, none plugged in, median", u.median, "", "");
    row("Wine: 10 installed instances, none plugged in, max", u.max, "", "");
    row("Wine floor: 10 installed instances, median", uf.median, "", "");
    row("Wine: 10 installed, excess over floor, median of pairs", ue.median, "", "");
    std::fflush(stdout);
    return 0;
}
