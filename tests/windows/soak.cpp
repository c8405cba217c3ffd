// The shift soak under Wine: the shape of tests/stress's ShiftSoakTest, for
// a shorter time, with the real Tessvik.dll. Four phases: the serial port
// holds the printer on a pty, then the network printer, then the pty again,
// then the network printer (the host closes and opens it at each phase's
// start); the USB and parallel printers stay. Each port has a writer and a
// poller of its own. In each phase the printers are pulled and plugged back,
// the network printer closes every connection after 7 s and stops reading
// 6 s of every 15 s, and from the second phase on one printer in turn stops
// taking data for most of its phase (network, serial, USB).
//
// Every export call is timed against its bound; the table is
// tests/stress/src/tessvik/jvmtests/SoakBounds.java's, where each row is
// derived. The time a call held the DLL's lock is bounded from above as
// there: from the later of its start (after the poll's pause) and the last
// return of another locking call before its own, to its own return.
// The process's handles (GetProcessHandleCount, which Wine answers with 0,
// and the values GetHandleInformation knows) and its committed memory are
// taken in the second and the last phase, with every thread between calls.
#include "soak.h"

#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace soak {

namespace {

using minijni::Bytes;

// ---------------------------------------------------------------------------
// The bounds (ms): what a call waits before the DLL's lock, what it may hold
// it for (a function of the job's size n), what it waits after.

constexpr long long kSlack = 500;  // opens, closes, flushes; scheduling on a busy machine
long long writeLimit(long long n) { return 10 * n + 50; }
long long readLimit(long long n) { return 10 * n + 50; }
const long long kExchange = writeLimit(12) + 50 + readLimit(4);
const long long kIdRequest = writeLimit(3) + 50 + readLimit(50);
const long long kIdentity = kExchange + 10 * kIdRequest + kExchange + kIdRequest;
constexpr long long kConnect = 3000, kCloseDrain = 1000, kReconnect = kCloseDrain + kConnect;
long long delivery(long long n) { return writeLimit(n) + 2000 + 250; }

struct Bound {
    long long before;
    std::function<long long(long long)> held;
    long long after;
    bool locks = true;
    long long heldMs(long long n) const { return held(n) + kSlack; }
    long long alone(long long n) const { return before + heldMs(n) + after; }
};

const std::map<std::string, Bound>& bounds() {
    static const std::map<std::string, Bound> table = {
        {"readUSBData", {200, [](long long) { return kExchange; }, 0}},
        {"readCOMData serial", {200, [](long long) { return kExchange; }, 0}},
        {"readCOMData network", {200, [](long long) { return 2 * kReconnect + kExchange; }, 0}},
        {"readLPTData", {200, [](long long) { return kExchange; }, 0}},
        {"writeUSBData", {0, [](long long n) { return 3 * kExchange + 2 * writeLimit(n); }, 0}},
        {"writeCOMData serial", {0, [](long long n) { return 3 * kExchange + 2 * writeLimit(n); }, 0}},
        {"writeCOMData network",
         {0, [](long long n) { return 3 * kReconnect + 3 * kExchange + 2 * delivery(n); }, 0}},
        {"writeLPTData", {0, [](long long n) { return kExchange + writeLimit(n); }, 0}},
        {"openCOMDevice serial", {0, [](long long) { return kCloseDrain + kIdentity; }, 0}},
        {"openCOMDevice network", {0, [](long long) { return kCloseDrain + kConnect + kIdentity; }, 0}},
        {"closeCOMDevice", {1000, [](long long) { return kCloseDrain; }, 1000}},
        {"openLPTDevice", {0, [](long long) { return kIdentity; }, 0}},
        {"closeLPTDevice", {0, [](long long) { return 0LL; }, 0}},
        {"getUSBDevices", {0, [](long long) { return 20000LL; }, 0}},
        {"setBaudRate", {0, [](long long) { return 0LL; }, 0}},
    };
    return table;
}

double nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Worst times per export, checked as the calls come.

class Times {
public:
    void lockWaitAllowance(long long ms) { lockWait_ = ms; }

    // The returns are taken by their times, not by the order the threads
    // record them in: a thread that returned just before another took the
    // lock may record its call after that one. So a call that looks beyond
    // its held bound is judged again once every return before its own has
    // surely been recorded (kSettleMs later).
    void record(const std::string& thread, const std::string& name, long long n, double start, double end, int result) {
        const Bound& b = bounds().at(name);
        const double release = end - static_cast<double>(b.after);
        const double acquiredFrom = start + static_cast<double>(b.before);
        const long long whole = static_cast<long long>(end - start);
        const long long heldBound = b.heldMs(n), wholeBound = b.alone(n) + (b.locks ? lockWait_.load() : 0);
        char at[160];
        std::snprintf(at, sizeof at, "%s %s n=%lld at %.1f s -> %d", thread.c_str(), name.c_str(), n,
                      (start - origin_) / 1000, result);
        std::lock_guard<std::mutex> lock(mu_);
        Worst& w = worst_[name];
        ++w.calls;
        ++w.results[result];
        if (whole > w.whole) w.whole = whole, w.wholeBound = wholeBound;
        if (b.locks) {
            releases_[releaseCount_++ % releases_.size()] = release;
            const long long held = heldMs(acquiredFrom, release);
            if (held > heldBound)
                suspects_.push_back(Suspect{name, at, acquiredFrom, release, heldBound, whole});
            else
                noteHeld(w, held, heldBound, at);
        } else {
            noteShare(w, static_cast<double>(whole) / static_cast<double>(wholeBound), at);
        }
        if (whole > wholeBound)
            violate(std::string(at) + ": took " + std::to_string(whole) + " ms, bound " + std::to_string(wholeBound) + " ms");
        judgeSuspects(end);
    }

    std::vector<std::string> violations() {
        std::lock_guard<std::mutex> lock(mu_);
        judgeSuspects(kAll);
        std::vector<std::string> all = violations_;
        if (count_ > 20) all.push_back("... " + std::to_string(count_ - 20) + " more");
        return all;
    }

    int results(const std::string& name, int result) {
        std::lock_guard<std::mutex> lock(mu_);
        return worst_.count(name) && worst_[name].results.count(result) ? worst_[name].results[result] : 0;
    }

    int calls(const std::string& name) {
        std::lock_guard<std::mutex> lock(mu_);
        return worst_.count(name) ? worst_[name].calls : 0;
    }

    void print(void (*say)(const char*, ...)) {
        std::lock_guard<std::mutex> lock(mu_);
        judgeSuspects(kAll);
        say("    %-24s %6s %-22s %13s %15s  %s\n", "export", "calls", "results", "held ms/bound", "whole ms/bound",
            "closest to its bound");
        for (const auto& [name, w] : worst_) {
            std::string results = "{";
            for (const auto& [r, n] : w.results) results += (results.size() > 1 ? ", " : "") + std::to_string(r) + "=" + std::to_string(n);
            results += "}";
            const std::string held = w.held < 0 ? "-" : std::to_string(w.held) + "/" + std::to_string(w.heldBound);
            const std::string whole = std::to_string(w.whole) + "/" + std::to_string(w.wholeBound);
            say("    %-24s %6d %-22s %13s %15s  %3.0f%% %s\n", name.c_str(), w.calls, results.c_str(), held.c_str(),
                whole.c_str(), 100 * w.share, w.shareCall.c_str());
        }
    }

private:
    struct Worst {
        int calls = 0;
        std::map<int, int> results;
        long long held = -1, heldBound = 0, whole = -1, wholeBound = 0;
        double share = 0;
        std::string shareCall;
    };

    struct Suspect {
        std::string name, at;
        double acquiredFrom, release;
        long long heldBound, whole;
    };
    static constexpr double kSettleMs = 5000;
    static constexpr double kAll = 1e300;

    void violate(const std::string& what) {
        if (++count_ <= 20) violations_.push_back(what);
    }

    // The most a call can have held the lock: from the latest other release before its own.
    long long heldMs(double acquiredFrom, double release) const {
        double acquired = acquiredFrom;
        const std::size_t first = releaseCount_ > releases_.size() ? releaseCount_ - releases_.size() : 0;
        for (std::size_t i = first; i < releaseCount_; ++i) {
            const double other = releases_[i % releases_.size()];
            if (other > acquired && other < release) acquired = other;
        }
        return static_cast<long long>(std::max(0.0, release - acquired));
    }

    static void noteShare(Worst& w, double share, const char* at) {
        if (share > w.share) w.share = share, w.shareCall = at;
    }

    static void noteHeld(Worst& w, long long held, long long heldBound, const std::string& at) {
        if (held > w.held) w.held = held, w.heldBound = heldBound;
        noteShare(w, static_cast<double>(held) / static_cast<double>(heldBound), at.c_str());
    }

    // Judges the suspects whose release lies kSettleMs before `now` (all with kAll).
    void judgeSuspects(double now) {
        for (auto it = suspects_.begin(); it != suspects_.end();) {
            if (now != kAll && now - it->release < kSettleMs) {
                ++it;
                continue;
            }
            const long long held = heldMs(it->acquiredFrom, it->release);
            noteHeld(worst_[it->name], held, it->heldBound, it->at);
            if (held > it->heldBound)
                violate(it->at + ": held the lock up to " + std::to_string(held) + " ms, bound " +
                        std::to_string(it->heldBound) + " ms (whole call " + std::to_string(it->whole) + " ms)");
            it = suspects_.erase(it);
        }
    }

    const double origin_ = nowMs();
    std::vector<double> releases_ = std::vector<double>(8192);
    std::size_t releaseCount_ = 0;
    std::vector<Suspect> suspects_;
    std::atomic<long long> lockWait_{0};
    std::mutex mu_;
    std::map<std::string, Worst> worst_;
    std::vector<std::string> violations_;
    int count_ = 0;
};

// ---------------------------------------------------------------------------
// The process's handles and memory, through the Windows API.

struct Resources {
    DWORD handleCount = 0;  // GetProcessHandleCount (Wine answers 0)
    int handles = 0;        // values GetHandleInformation knows
    int filesAndKeys = 0;   // of those, files (devices, sockets) and registry keys
    std::size_t workingSetKiB = 0, pagefileKiB = 0;

    std::string describe() const {
        char out[200];
        std::snprintf(out, sizeof out,
                      "GetProcessHandleCount %lu, %d handles (%d files and keys), working set %zu KiB, committed %zu KiB",
                      static_cast<unsigned long>(handleCount), handles, filesAndKeys, workingSetKiB, pagefileKiB);
        return out;
    }
};

// The type name of a handle's object (NtQueryObject, class 2), or "".
std::string objectType(HANDLE h) {
    using QueryObject = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    alignas(8) unsigned char buffer[512] = {};
    if (!query || query(h, 2, buffer, sizeof buffer - 2, nullptr) < 0) return "";
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer);
    std::string out;
    for (USHORT i = 0; text->Buffer && i < text->Length / 2; ++i) out.push_back(static_cast<char>(text->Buffer[i]));
    return out;
}

Resources sampleResources() {
    Resources r;
    GetProcessHandleCount(GetCurrentProcess(), &r.handleCount);
    // Handle values are multiples of 4, the lowest free one given out first:
    // a long run of unknown values ends the scan.
    for (ULONG_PTR value = 4, misses = 0; misses < 4096; value += 4) {
        DWORD flags = 0;
        if (!GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++misses;
            continue;
        }
        misses = 0;
        ++r.handles;
        const std::string type = objectType(reinterpret_cast<HANDLE>(value));
        r.filesAndKeys += type == "File" || type == "Key";
    }
    PROCESS_MEMORY_COUNTERS memory{};
    if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) {
        r.workingSetKiB = memory.WorkingSetSize / 1024;
        r.pagefileKiB = memory.PagefileUsage / 1024;
    }
    return r;
}

// ---------------------------------------------------------------------------
// The exports the soak calls.

struct Exports {
    jobjectArray(JNICALL* getUSBDevices)(JNIEnv*, jobject, jstring);
    jint(JNICALL* openCOMDevice)(JNIEnv*, jobject, jstring);
    jint(JNICALL* openLPTDevice)(JNIEnv*, jobject, jstring);
    jint(JNICALL* openUSBDevice)(JNIEnv*, jobject, jstring, jstring);
    void(JNICALL* closeCOMDevice)(JNIEnv*, jobject);
    jint(JNICALL* closeLPTDevice)(JNIEnv*, jobject);
    jint(JNICALL* closeUSBDevice)(JNIEnv*, jobject);
    jint(JNICALL* setBaudRate)(JNIEnv*, jobject, jint);
    jint(JNICALL* writeUSBData)(JNIEnv*, jobject, jbyteArray);
    jint(JNICALL* writeCOMData)(JNIEnv*, jobject, jbyteArray);
    jint(JNICALL* writeLPTData)(JNIEnv*, jobject, jbyteArray);
    jint(JNICALL* readUSBData)(JNIEnv*, jobject, jbyteArray, jobject);
    jint(JNICALL* readCOMData)(JNIEnv*, jobject, jbyteArray, jobject);
    jint(JNICALL* readLPTData)(JNIEnv*, jobject, jbyteArray, jobject);

    bool bind() {
        HMODULE dll = GetModuleHandleA("Tessvik.dll");
        bool all = dll != nullptr;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(
                GetProcAddress(dll, (std::string("Java_jpos_PortComm_USBWinComm_") + name).c_str())));
            all = all && fn;
        };
        if (!dll) return false;
        get(getUSBDevices, "getUSBDevices");
        get(openCOMDevice, "openCOMDevice");
        get(openLPTDevice, "openLPTDevice");
        get(openUSBDevice, "openUSBDevice");
        get(closeCOMDevice, "closeCOMDevice");
        get(closeLPTDevice, "closeLPTDevice");
        get(closeUSBDevice, "closeUSBDevice");
        get(setBaudRate, "setBaudRate");
        get(writeUSBData, "writeUSBData");
        get(writeCOMData, "writeCOMData");
        get(writeLPTData, "writeLPTData");
        get(readUSBData, "readUSBData");
        get(readCOMData, "readCOMData");
        get(readLPTData, "readLPTData");
        return all;
    }
};

constexpr const char* kUsbPrinter = "usb-b";
constexpr const char* kParallelPort = "LPT3";
// Always on: the serial printer pauses 2 s of every 10 s; the network
// printer closes each connection after 7 s and stops reading 6 s of every 15 s.
const std::string kSerialModes = "pause-every-ms=10000\npause-ms=2000\n";
const std::string kNetworkModes = "drop-every-ms=7000\npause-every-ms=15000\npause-ms=6000\n";

// Each status callback counts for the thread that polls.
thread_local int callbacks = 0;

// A receipt of `size` bytes: ESC @, text lines, a cut. No DLE EOT, no GS I.
Bytes receipt(std::mt19937& random, std::size_t size) {
    std::string text = "\x1b@";
    char line[48];
    while (text.size() < size - 4) {
        std::snprintf(line, sizeof line, "Item %-19u %6u.%02u\n", static_cast<unsigned>(random() % 10000),
                      static_cast<unsigned>(random() % 1000), static_cast<unsigned>(random() % 100));
        text += line;
    }
    text.resize(size - 4);
    text += std::string("\x1d\x56\x42\x00", 4);
    return Bytes(text.begin(), text.end());
}

class Shift {
public:
    Shift(const Setup& setup, void (*say)(const char*, ...)) : s_(setup), say_(say) {}

    std::vector<std::string> run();

private:
    template <typename Fn, typename... Args>
    auto call(const std::string& name, long long n, Fn fn, Args... args) {
        JNIEnv* env = s_.vm.env();
        const double start = nowMs();
        auto outcome = s_.vm.callNative(name.c_str(), [&] { return fn(env, receiver_, args...); });
        const double end = nowMs();
        using Result = decltype(fn(env, receiver_, args...));
        if constexpr (std::is_void_v<Result>) {
            times_.record(thread_, name, n, start, end, 0);
            if (outcome.pending) fault(name + " left a " + outcome.pending->className + " pending");
        } else {
            // An array result is recorded as 1, null as 0.
            int result;
            if constexpr (std::is_pointer_v<Result>) result = outcome.first != nullptr;
            else result = static_cast<int>(outcome.first);
            times_.record(thread_, name, n, start, end, result);
            if (outcome.second.pending) fault(name + " left a " + outcome.second.pending->className + " pending");
            return outcome.first;
        }
    }

    void fault(const std::string& what) {
        std::lock_guard<std::mutex> lock(mu_);
        if (++faultCount_ <= 20) faults_.push_back(thread_ + ": " + what);
    }

    void control(const std::string& printer, const std::string& lines) {
        const std::string error = s_.control(printer, lines);
        if (!error.empty()) fault(error);
    }

    std::string comModes() const { return comIsNetwork_ ? kNetworkModes : kSerialModes; }
    std::string comPrinter() const { return comIsNetwork_ ? kNetworkPrinter : kSerialPort; }

    void writer(const std::string& port);
    void poller(const std::string& port);
    void switchSerialPort(bool toNetwork);
    void replug(int phase);
    Resources quietSample();
    long long lockWaitAllowance() const;

    static thread_local std::string thread_;

    const Setup& s_;
    void (*say_)(const char*, ...);
    Exports x_{};
    jobject receiver_ = nullptr;
    Times times_;
    std::mutex mu_;
    std::vector<std::string> faults_;
    int faultCount_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> comIsNetwork_{false};
    // As in the JVM soak: `calls` (shared) around every call, taken whole to
    // sample; a port's gate taken whole to open, close or list it.
    std::shared_mutex calls_, usbGate_, comGate_, lptGate_;
    jstring serialName_ = nullptr, networkName_ = nullptr, parallelName_ = nullptr, product_ = nullptr,
            location_ = nullptr;
};

thread_local std::string Shift::thread_ = "main";

std::shared_mutex& gateOf(const std::string& port, std::shared_mutex& usb, std::shared_mutex& com,
                          std::shared_mutex& lpt) {
    return port == "USB" ? usb : port == "COM" ? com : lpt;
}

void Shift::writer(const std::string& port) {
    thread_ = port + "-write";
    std::mt19937 random(static_cast<unsigned>(std::hash<std::string>()(thread_)));
    // Made once: every array made stays in the mini JVM for the run.
    std::vector<std::pair<jbyteArray, long long>> jobs;
    for (int i = 0; i < 8; ++i) {
        const Bytes job = receipt(random, 300 + random() % 901);
        jobs.push_back({s_.vm.newByteArray(job), static_cast<long long>(job.size())});
    }
    std::shared_mutex& gate = gateOf(port, usbGate_, comGate_, lptGate_);
    while (!stop_) {
        const auto& [job, size] = jobs[random() % jobs.size()];
        jint result = 0;
        {
            std::shared_lock<std::shared_mutex> between(calls_), apart(gate);
            if (port == "USB") result = call("writeUSBData", size, x_.writeUSBData, job);
            else if (port == "LPT") result = call("writeLPTData", size, x_.writeLPTData, job);
            else result = call(comIsNetwork_ ? "writeCOMData network" : "writeCOMData serial", size, x_.writeCOMData, job);
        }
        if (result != 1 && result != -1) fault("write returned " + std::to_string(result));
        // A parallel port is never opened again by the DLL: the host does it.
        if (port == "LPT" && result != 1) {
            std::shared_lock<std::shared_mutex> between(calls_);
            std::unique_lock<std::shared_mutex> alone(lptGate_);
            call("closeLPTDevice", 0, x_.closeLPTDevice);
            call("openLPTDevice", 0, x_.openLPTDevice, parallelName_);
        }
        Sleep(200 + random() % 400);
    }
}

void Shift::poller(const std::string& port) {
    thread_ = port + "-poll";
    jbyteArray status = s_.vm.newByteArray(Bytes(4, 0));
    std::shared_mutex& gate = gateOf(port, usbGate_, comGate_, lptGate_);
    int answered = 0;
    while (!stop_) {
        std::shared_lock<std::shared_mutex> between(calls_), apart(gate);
        const int before = callbacks;
        const jint result = port == "USB"   ? call("readUSBData", 4, x_.readUSBData, status, s_.monitor)
                            : port == "LPT" ? call("readLPTData", 4, x_.readLPTData, status, s_.monitor)
                                            : call(comIsNetwork_ ? "readCOMData network" : "readCOMData serial", 4,
                                                   x_.readCOMData, status, s_.monitor);
        if (result != 0) fault("poll returned " + std::to_string(result));
        if (callbacks - before > 1) fault("one poll called back " + std::to_string(callbacks - before) + " times");
        answered += callbacks - before;
    }
    if (answered == 0) fault("no poll was answered");
}

void Shift::switchSerialPort(bool toNetwork) {
    std::unique_lock<std::shared_mutex> alone(comGate_);
    call("closeCOMDevice", 0, x_.closeCOMDevice);
    const jint opened = call(toNetwork ? "openCOMDevice network" : "openCOMDevice serial", 0, x_.openCOMDevice,
                             toNetwork ? networkName_ : serialName_);
    if (opened != 1) fault(std::string("openCOMDevice ") + (toNetwork ? s_.networkName : kSerialPort) + " returned " +
                           std::to_string(opened));
    if (!toNetwork && call("setBaudRate", 0, x_.setBaudRate, 9600) != 9600) fault("setBaudRate(9600) failed");
    comIsNetwork_ = toNetwork;
}

// The USB printer and the serial port's printer each phase, the parallel one every other.
void Shift::replug(int phase) {
    const bool parallel = phase % 2 == 0;
    control(kUsbPrinter, "plugged=0\n");
    control(comPrinter(), comModes() + "plugged=0\n");
    if (parallel) control(kParallelPort, "plugged=0\n");
    Sleep(1500);
    control(kUsbPrinter, "");
    control(comPrinter(), comModes());
    if (parallel) control(kParallelPort, "");
}

Resources Shift::quietSample() {
    std::unique_lock<std::shared_mutex> alone(calls_);
    return sampleResources();
}

long long Shift::lockWaitAllowance() const {
    const long long job = 1200;
    const auto& b = bounds();
    return b.at("writeUSBData").heldMs(job) + b.at("readUSBData").heldMs(4) + b.at("writeCOMData network").heldMs(job) +
           b.at("readCOMData network").heldMs(4) + b.at("writeLPTData").heldMs(job) + b.at("openLPTDevice").heldMs(0) +
           b.at("readLPTData").heldMs(4) + b.at("getUSBDevices").heldMs(0);
}

std::vector<std::string> Shift::run() {
    if (!x_.bind()) return {"the exports of Tessvik.dll could not be found"};
    receiver_ = s_.vm.newObject(s_.vm.defineClass("jpos/PortComm/USBWinComm",
                                                  [](JNIEnv*, jobject, const Bytes&) { ++callbacks; }));
    serialName_ = s_.vm.newAsciiString(kSerialPort);
    networkName_ = s_.vm.newAsciiString(s_.networkName);
    parallelName_ = s_.vm.newAsciiString(kParallelPort);
    product_ = s_.vm.newAsciiString(s_.usbProduct);
    location_ = s_.vm.newAsciiString(s_.usbLocation);
    control(kSerialPort, kSerialModes);
    control(kNetworkPrinter, kNetworkModes);
    control(kUsbPrinter, "");
    control(kParallelPort, "");
    if (call("openLPTDevice", 0, x_.openLPTDevice, parallelName_) != 1) fault("openLPTDevice LPT3 failed");
    if (s_.vm.callNative("openUSBDevice", [&] { return x_.openUSBDevice(s_.vm.env(), receiver_, product_, location_); })
            .first != 1)
        fault("openUSBDevice failed");
    if (call("openCOMDevice serial", 0, x_.openCOMDevice, serialName_) != 1) fault("openCOMDevice COM20 failed");
    times_.lockWaitAllowance(lockWaitAllowance());
    if (!faults_.empty()) return faults_;

    std::vector<std::thread> threads;
    for (const char* port : {"USB", "COM", "LPT"}) {
        threads.emplace_back([this, port] { writer(port); });
        threads.emplace_back([this, port] { poller(port); });
    }

    const double origin = nowMs();
    const double phaseMs = s_.seconds * 1000.0 / 4;
    auto until = [&](double at) {
        const double left = at - nowMs();
        if (left > 0) Sleep(static_cast<DWORD>(left));
    };
    auto scaled = [&](double ms) { return ms * phaseMs / 30000; };
    Resources first, last;
    for (int phase = 0; phase < 4; ++phase) {
        const double at = origin + phase * phaseMs;
        if (phase > 0) switchSerialPort(phase % 2 == 1);
        {
            std::unique_lock<std::shared_mutex> alone(usbGate_);
            const jobjectArray listed = call("getUSBDevices", 0, x_.getUSBDevices, product_);
            bool found = false;
            for (jobject entry : s_.vm.objectArray(listed))
                found = found || s_.vm.stringChars(entry) == std::u16string(s_.usbLocation, s_.usbLocation + std::strlen(s_.usbLocation));
            if (!found) fault(std::string("getUSBDevices does not list ") + s_.usbLocation);
        }
        until(at + scaled(2000));
        replug(phase);
        until(at + scaled(5000));
        if (phase == 1 || phase == 3) {
            const Resources r = quietSample();
            say_("    phase %d: %s\n", phase, r.describe().c_str());
            (phase == 1 ? first : last) = r;
        }
        // 20 s without reading: past the write bound of a job of up to
        // about 800 bytes once the line has filled.
        const char* stopping = phase == 1 ? kNetworkPrinter : phase == 2 ? kSerialPort : phase == 3 ? kUsbPrinter : nullptr;
        if (stopping) {
            const std::string modes = phase == 1 ? kNetworkModes : phase == 2 ? kSerialModes : "";
            until(at + scaled(7000));
            control(stopping, modes + "reading=0\n");
            until(at + scaled(27000));
            control(stopping, modes);
        }
        until(at + phaseMs);
    }
    stop_ = true;
    for (std::thread& t : threads) t.join();

    // Everything plugged and taking data: each port still works (the
    // parallel one after the host opened it again).
    control(kNetworkPrinter, "");
    control(kSerialPort, "");
    std::mt19937 random(1);
    const jbyteArray last1 = s_.vm.newByteArray(receipt(random, 300));
    const jint usbAfter = call("writeUSBData", 300, x_.writeUSBData, last1);
    const jint comAfter = call("writeCOMData network", 300, x_.writeCOMData, last1);
    call("closeLPTDevice", 0, x_.closeLPTDevice);
    const jint lptAfter = call("openLPTDevice", 0, x_.openLPTDevice, parallelName_) == 1
                              ? call("writeLPTData", 300, x_.writeLPTData, last1) : 0;
    call("closeCOMDevice", 0, x_.closeCOMDevice);
    call("closeLPTDevice", 0, x_.closeLPTDevice);
    s_.vm.callNative("closeUSBDevice", [&] { return x_.closeUSBDevice(s_.vm.env(), receiver_); });

    say_("    soak: %d s in 4 phases\n", s_.seconds);
    times_.print(say_);
    say_("    handles and memory: phase 1 %s; phase 3 %s\n", first.describe().c_str(), last.describe().c_str());

    std::vector<std::string> failures = times_.violations();
    for (const std::string& f : faults_) failures.push_back(f);
    if (faultCount_ > 20) failures.push_back(std::to_string(faultCount_ - 20) + " further faults");
    if (usbAfter != 1 || comAfter != 1 || lptAfter != 1)
        failures.push_back("a receipt after the shift: USB " + std::to_string(usbAfter) + ", serial " +
                           std::to_string(comAfter) + ", parallel " + std::to_string(lptAfter) + " (want 1 each)");
    // A slot may hold its handle or not at a given moment (reopened by the
    // next write or poll): one each for USB, serial, parallel.
    if (last.filesAndKeys > first.filesAndKeys + 3)
        failures.push_back("files and keys: " + std::to_string(first.filesAndKeys) + " in phase 1, " +
                           std::to_string(last.filesAndKeys) + " in phase 3");
    // Events and threads the thread library and Wine make and keep.
    if (last.handles > first.handles + 16)
        failures.push_back("handles: " + std::to_string(first.handles) + " in phase 1, " + std::to_string(last.handles) +
                           " in phase 3");
    if (last.handleCount > first.handleCount + 16)
        failures.push_back("GetProcessHandleCount: " + std::to_string(first.handleCount) + " in phase 1, " +
                           std::to_string(last.handleCount) + " in phase 3");
    // The mini JVM keeps what the soak made (all made before the first
    // sample); a leak of 1 KiB per call (some 2,000 calls) is more.
    if (last.pagefileKiB > first.pagefileKiB + 2048)
        failures.push_back("committed memory: " + std::to_string(first.pagefileKiB) + " KiB in phase 1, " +
                           std::to_string(last.pagefileKiB) + " KiB in phase 3");
    for (const char* name : {"writeUSBData", "writeCOMData serial", "writeCOMData network", "writeLPTData"})
        if (times_.results(name, 1) < s_.seconds / 10)
            failures.push_back(std::string(name) + ": " + std::to_string(times_.results(name, 1)) + " receipts written");
    for (const char* name : {"readUSBData", "readLPTData"})
        if (times_.calls(name) < s_.seconds) failures.push_back(std::string(name) + ": " + std::to_string(times_.calls(name)) + " calls");
    return failures;
}

}  // namespace

std::vector<std::string> run(const Setup& setup, void (*say)(const char* format, ...)) {
    Shift shift(setup, say);
    return shift.run();
}

}  // namespace soak
