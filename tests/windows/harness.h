// The harness of dll_tests.exe: the ports and printers run_tests.sh sets
// up, the printer bytes, a virtual printer seen through its record and
// control files, the DLL's exports, the recorders put into the DLL's import
// table, and the context every case runs in. The cases live beside it, one
// file an area (cases.h lists them); dll_tests.cpp runs them.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "mini_jni.h"

namespace dlltests {

using minijni::Bytes;

// ---------------------------------------------------------------------------
// Ports. run_tests.sh maps the same names: a virtual printer behind each of
// the first three, nothing behind the last two.
constexpr const char* kSerialPort = "COM5";           // printer files printer-com5.*
constexpr const char* kHighSerialPort = "\\\\.\\COM12";  // printer files printer-com12.*
constexpr const char* kParallelPort = "LPT3";         // printer files printer-lpt3.*
constexpr const char* kMissingSerialPort = "COM7";
constexpr const char* kMissingParallelPort = "LPT9";

// USB printers: run_tests.sh starts a virtual printer for each and maps the
// device path its registry instance below leads to (the path in lower case,
// without \\.\, as a dosdevices name). The test writes the instances itself.
constexpr const char* kUsbPrinterA = "usb-a";  // printer files printer-usb-a.*
constexpr const char* kUsbPrinterB = "usb-b";
constexpr const char* kUsbPrinterC = "usb-c";

constexpr const char* kUsbProduct = "0055";      // two printers: A and B
constexpr const char* kUsbLoneProduct = "0056";  // one printer, C, without a location
constexpr const char* kUnknownProduct = "0099";  // no key in the registry
constexpr const char* kLocationA = "Port_#0001.Hub_#0002";
constexpr const char* kLocationB = "Port_#0002.Hub_#0002";
// Network printers: run_tests.sh starts each on a free port of 127.0.0.1;
// its ready line, in printer-<name>.out, gives the "tcp:127.0.0.1:PORT" name.
constexpr const char* kNetPrinter = "net";
// Winsock counts no acknowledged bytes the library can rely on: it confirms
// each network job by the answer to a status request sent after it, so a
// job's traffic is the status request, the job and that request.
// Drops the connection once it has taken the identity query, a status
// request, kFirstNetJob and the request after it (run_tests.sh passes
// 30 + 12 + 10 + 12 = 64), after answering.
constexpr const char* kNetDropPrinter = "net-drop";
const char kFirstNetJob[] = "first job\n";
// Drops the connection once it has taken the identity query, a status
// request and 1 MiB (run_tests.sh passes 30 + 12 + 1048576 = 1048618).
constexpr const char* kNetCutPrinter = "net-cut";
constexpr std::size_t kNetCutAfter = 1u << 20;
// The same after 2,000 bytes of a receipt (30 + 12 + 2000 = 2042).
constexpr const char* kNetSmallCutPrinter = "net-cut-small";
constexpr std::size_t kNetSmallCutAfter = 2000;
// Switched off just after the status exchange before a job (--tcp-vanish):
// on the first job's connection only, or on every connection.
constexpr const char* kNetGoneOncePrinter = "net-gone-once";
constexpr const char* kNetGoneAlwaysPrinter = "net-gone-always";
constexpr const char* kNetLateGonePrinter = "net-late-gone";  // --tcp-vanish once
constexpr const char* kNetSilentPrinter = "net-silent";         // answers no status request

// A case that runs longer than this is taken as hung.
constexpr int kCaseLimitSeconds = 60;
// So is a native call that has not returned after this long: of the waits
// the README bounds, the longest a call of these cases meets is a network
// write to a printer that stopped taking data, 2 x (5 s + a 3 s connect).
// Under load (the thread case, the soak) a call may also wait for the
// DLL's lock behind the others' bounds.
constexpr int kCallLimitSeconds = 30;
constexpr int kCallUnderLoadLimitSeconds = 120;

// ---------------------------------------------------------------------------
// Printer bytes.

inline const Bytes kStatusRequest{0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};
inline const Bytes kSerialRequest{0x1D, 0x49, 0x44};
inline const Bytes kFirmwareRequest{0x1D, 0x49, 0x41};

Bytes operator+(Bytes a, const Bytes& b);
Bytes ascii(const std::string& text);
Bytes repeated(const Bytes& bytes, int times);
std::string hex(const Bytes& bytes);
// "41 42 43", at most `limit` bytes shown.
std::string show(const Bytes& bytes, std::size_t limit = 80);
// A Java string for messages: printable ASCII as it is, the rest as \uXXXX.
std::string show(const std::u16string& text);
// Printed text for messages, line breaks shown as \n.
std::string quoted(const std::string& text);
// The Java string a printer reply becomes: each byte one character of the
// same value, up to the first zero byte and never beyond 50 bytes.
std::u16string replyText(const Bytes& reply);
// "5F" TEXT "00", the framing the virtual printer uses for --serial-text.
Bytes framed(const std::string& text);
// Padded with zeros to exactly 50 bytes: the parallel printer's identity
// reads then end on their count, not on the port's read timeout.
Bytes padded50(Bytes bytes);
// The identity query as the printer sees it: a status request, the serial
// request `serialRequests` times, a status request, the firmware request.
Bytes identityTraffic(int serialRequests);
// How many serial requests an identity query's traffic holds, or -1 when
// the traffic is not an identity query.
int serialRequestsIn(const Bytes& traffic);
// Milliseconds on a precise steady clock (GetTickCount64 moves in steps).
std::uint64_t nowMs();

// ---------------------------------------------------------------------------
// A virtual printer seen from the Windows side: its record file (every byte
// it received) and its control file.

class Printer {
public:
    Printer(std::string port, std::string stem) : port_(std::move(port)), stem_(std::move(stem)) {}

    const char* port() const { return port_.c_str(); }

    // Bytes recorded so far; pass it to traffic() to see what came after.
    std::size_t mark() const { return record().size(); }

    // What the printer received since `mark`. Waits until at least
    // `expected` bytes are there (up to 3 s), then a little longer so that a
    // byte too many shows as well.
    Bytes traffic(std::size_t mark, std::size_t expected) const {
        const std::uint64_t limit = nowMs() + 3000;
        Bytes all = record();
        while (all.size() < mark + expected && nowMs() < limit) {
            Sleep(20);
            all = record();
        }
        Sleep(150);
        all = record();
        return all.size() > mark ? Bytes(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()) : Bytes();
    }

    // Changes how the printer behaves: `lines` are control lines
    // ("status=12,12,-,-\n"); they state the whole difference from the
    // printer's defaults, so "" restores them (and plugs it in). Waits until
    // the printer confirms. Returns an error text, empty on success.
    std::string control(const std::string& lines) {
        const std::string text = "# change " + std::to_string(++changes_) + "\n" + lines;
        const std::string path = stem_ + ".ctl";
        const std::string temp = path + ".tmp";
        const std::string ack = path + ".ack";
        FILE* f = std::fopen(temp.c_str(), "wb");
        if (!f) return "cannot write " + temp;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        DeleteFileA(ack.c_str());
        if (!MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return "cannot rename " + temp;
        const std::uint64_t limit = nowMs() + 5000;
        while (nowMs() < limit) {
            const std::string got = readFile(ack);
            if (got == text) return "";
            if (got.rfind("error=", 0) == 0) return "printer refused the control file: " + got;
            Sleep(20);
        }
        return "printer " + port_ + " did not confirm the control change";
    }

private:
    static std::string readFile(const std::string& path) {
        std::string out;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return out;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
        return out;
    }

    Bytes record() const {
        const std::string text = readFile(stem_ + ".rec");
        return Bytes(text.begin(), text.end());
    }

    std::string port_;
    std::string stem_;
    int changes_ = 0;

public:
    // A network printer's "tcp:127.0.0.1:PORT", from its ready line.
    std::string networkName() const {
        const std::string out = readFile(stem_ + ".out");
        const std::size_t at = out.find("tcp:");
        if (at == std::string::npos) return "";
        return out.substr(at, out.find_first_of("\r\n", at) - at);
    }
};

// ---------------------------------------------------------------------------
// The DLL's exports.

#define TESSVIK_NATIVES(X)                                                      \
    X(getUSBDevices, jobjectArray, (JNIEnv*, jobject, jstring))                 \
    X(openUSBDevice, jint, (JNIEnv*, jobject, jstring, jstring))                \
    X(openCOMDevice, jint, (JNIEnv*, jobject, jstring))                         \
    X(openLPTDevice, jint, (JNIEnv*, jobject, jstring))                         \
    X(closeUSBDevice, jint, (JNIEnv*, jobject))                                 \
    X(closeCOMDevice, void, (JNIEnv*, jobject))                                 \
    X(closeLPTDevice, jint, (JNIEnv*, jobject))                                 \
    X(setBaudRate, jint, (JNIEnv*, jobject, jint))                              \
    X(setParity, jint, (JNIEnv*, jobject, jint))                                \
    X(setStopBit, jint, (JNIEnv*, jobject, jint))                               \
    X(setDataBit, jint, (JNIEnv*, jobject, jint))                               \
    X(setFlowControl, jint, (JNIEnv*, jobject, jstring))                        \
    X(writeUSBData, jint, (JNIEnv*, jobject, jbyteArray))                       \
    X(writeCOMData, jint, (JNIEnv*, jobject, jbyteArray))                       \
    X(writeLPTData, jint, (JNIEnv*, jobject, jbyteArray))                       \
    X(readUSBData, jint, (JNIEnv*, jobject, jbyteArray, jobject))               \
    X(readCOMData, jint, (JNIEnv*, jobject, jbyteArray, jobject))               \
    X(readLPTData, jint, (JNIEnv*, jobject, jbyteArray, jobject))               \
    X(getSerialNo, jstring, (JNIEnv*, jobject))                                 \
    X(getFirmwareVer, jstring, (JNIEnv*, jobject))

struct Dll {
#define TESSVIK_POINTER(name, result, params) result(JNICALL* name) params = nullptr;
    TESSVIK_NATIVES(TESSVIK_POINTER)
#undef TESSVIK_POINTER

    // Looks every export up; returns the names that are missing.
    std::vector<std::string> bind(HMODULE module) {
        std::vector<std::string> missing;
#define TESSVIK_BIND(name, result, params)                                                     \
    name = reinterpret_cast<decltype(name)>(                                                   \
        reinterpret_cast<void*>(GetProcAddress(module, "Java_jpos_PortComm_USBWinComm_" #name))); \
    if (!name) missing.push_back(#name);
        TESSVIK_NATIVES(TESSVIK_BIND)
#undef TESSVIK_BIND
        return missing;
    }
};

// ---------------------------------------------------------------------------
// The settings records the DLL hands to Windows. A pty shows only part of a
// record (always 8 data bits and no parity, no DSR flow control), so the
// DLL's imports of GetCommState and SetCommState are pointed at recorders
// that call the real functions and keep every record and result.

struct CommStateCall {
    bool set;     // SetCommState; false: GetCommState
    DCB dcb;      // the record read (as returned to the DLL) or written
    BOOL result;
};

extern std::vector<CommStateCall> commStateCalls;  // the settings natives run on the main thread only
extern bool commStateRecorded;                     // both imports redirected
// Off while settings run on other threads (the thread case).
extern std::atomic<bool> commStateRecording;

BOOL WINAPI recordGetCommState(HANDLE handle, LPDCB dcb);
BOOL WINAPI recordSetCommState(HANDLE handle, LPDCB dcb);

// The device handles the DLL opened and has not closed, with their names.
extern std::mutex deviceHandlesLock;
extern std::map<HANDLE, std::string> deviceHandles;
extern bool deviceHandlesTracked;  // both imports redirected

HANDLE WINAPI trackCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL WINAPI trackCloseHandle(HANDLE h);

// Points `module`'s import of `function` from `dll` at `replacement` (none:
// only looks). Returns false when the module does not import it by name.
bool redirectImport(HMODULE module, const char* dll, const char* function, void* replacement);

// The DLL's clock, through its import of QueryPerformanceCounter: moved on
// by `clockShiftTicks`, as if the machine had run that much longer. Only
// ever moved forward, as a clock may be.
extern std::atomic<LONGLONG> clockShiftTicks;
extern LONGLONG loadedAtTicks;  // just before the DLL was loaded
extern bool clockShifted;       // the DLL's clock is QueryPerformanceCounter and can be shifted
extern bool clockFromMsvcrt;    // the DLL imports msvcrt's clock()

BOOL WINAPI shiftedQueryPerformanceCounter(LARGE_INTEGER* count);

// "Parity 0 (want 2), StopBits 1 (want 0)"; empty when two settings
// records agree field by field.
std::string dcbDifferences(const DCB& got, const DCB& want);

// ---------------------------------------------------------------------------
// Standard output of the process (the DLL shares msvcrt's stdout with us),
// caught in a file while a status read runs.

class StdoutCapture {
public:
    explicit StdoutCapture(std::string path) : path_(std::move(path)) {
        std::fflush(stdout);
        saved_ = _dup(1);
        const int fd = _open(path_.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            _dup2(fd, 1);
            _close(fd);
        }
    }
    ~StdoutCapture() { finish(); }

    // Stops catching; returns what was printed, without '\r'.
    std::string finish() {
        if (saved_ < 0) return text_;
        std::fflush(stdout);
        _dup2(saved_, 1);
        _close(saved_);
        saved_ = -1;
        if (FILE* f = std::fopen(path_.c_str(), "rb")) {
            int c;
            while ((c = std::fgetc(f)) != EOF)
                if (c != '\r') text_.push_back(static_cast<char>(c));
            std::fclose(f);
        }
        return text_;
    }

private:
    std::string path_;
    int saved_ = -1;
    std::string text_;
};

// Lines on the real standard output (dll_tests.cpp), apart from captures.
void say(const char* format, ...);
void traceLine(const char* format, const char* name);

// ---------------------------------------------------------------------------
// One case's context: the DLL, the mini JVM, the printers, the failures.

struct StatusCall {
    Bytes bytes;
    int monitorDepth;  // how often the polling thread held the monitor
};

struct Ctx {
    Ctx(minijni::Vm& v, Dll& d, std::map<std::string, Printer>& p, std::string dir)
        : vm(v), dll(d), printers(p), workDir(std::move(dir)) {}

    minijni::Vm& vm;
    Dll& dll;
    std::map<std::string, Printer>& printers;
    std::string workDir;
    jobject receiver = nullptr;      // class with sendArrayResults
    jobject plainReceiver = nullptr;  // class without it
    jobject monitor = nullptr;
    // What sendArrayResults does for the current case (besides recording).
    std::function<void(JNIEnv*, jobject)> onStatus;
    std::vector<StatusCall> statusCalls;
    std::vector<std::string> failures;
    std::string expectedException;  // the exception the next call may leave pending
    std::string lastException;      // the one the last call left, "" for none
    bool trace = false;             // --trace: a line before and after every call

    void fail(const std::string& text) { failures.push_back(text); }

    bool expect(bool ok, const std::string& what) {
        if (!ok) fail(what);
        return ok;
    }

    template <typename T>
    bool expectEq(const T& got, const T& want, const std::string& what) {
        if (got == want) return true;
        fail(what + ": got " + describe(got) + ", want " + describe(want));
        return false;
    }

    static std::string describe(long long v) { return std::to_string(v); }
    static std::string describe(const Bytes& v) { return show(v); }
    static std::string describe(const std::u16string& v) { return show(v); }

    Printer& printer(const char* port) { return printers.at(port); }

    // Sets a printer's behaviour; a failure to do so fails the case.
    void control(const char* port, const std::string& lines) {
        const std::string error = printer(port).control(lines);
        if (!error.empty()) fail(error);
    }

    jstring str(const char* text) { return vm.newAsciiString(text); }

    // Calls one export as the JVM would; an exception left pending fails the
    // case unless `expectedException` names it.
    template <typename Fn, typename... Args>
    auto call(const char* name, Fn fn, jobject self, Args... args) {
        using Result = decltype(fn(vm.env(), self, args...));
        if (!fn) {
            fail(std::string("export missing: ") + name);
            if constexpr (!std::is_void_v<Result>) return Result{};
            else return;
        }
        JNIEnv* env = vm.env();
        if (trace) traceLine("  -> %s", name);
        auto outcome = vm.callNative(name, [&] { return fn(env, self, args...); });
        if (trace) traceLine("  <- %s", name);
        minijni::NativeExit exit;
        if constexpr (std::is_void_v<Result>) exit = outcome;
        else exit = outcome.second;
        if (exit.pending && exit.pending->className != expectedException)
            fail(std::string(name) + " left a " + exit.pending->className + " pending (" + exit.pending->message + ")");
        lastException = exit.pending ? exit.pending->className : "";
        if constexpr (!std::is_void_v<Result>) return outcome.first;
    }

    template <typename Fn>
    auto native(const char* name, Fn fn, jobject self) {
        return [this, name, fn, self](auto... args) { return call(name, fn, self, args...); };
    }

    std::u16string text(jobject string) {
        if (!string) {
            fail("a string result was null");
            return u"";
        }
        return vm.stringChars(string);
    }

    // Opens a port with the printer behind it set to `lines`; returns the
    // printer's record mark taken just before the open.
    std::size_t open(const char* port, const std::string& lines = "");

    void collectFaults() {
        for (std::string& fault : vm.takeFaults()) fail("JNI: " + fault);
    }
};

// NATIVE(ctx, openCOMDevice)(name): calls an export on the usual receiver.
#define NATIVE(ctx, name) (ctx).native(#name, (ctx).dll.name, (ctx).receiver)

// The control lines for the parallel printer: its replies fill 50 bytes.
std::string parallelReplies(const Bytes& serial, const Bytes& firmware);
inline const Bytes kParallelSerial = framed("VP-LPT3-0003");
inline const Bytes kParallelFirmware = framed("VPFW 3.10");
inline const std::string kParallelDefaults = parallelReplies(kParallelSerial, kParallelFirmware);

// Default replies of the virtual printer.
inline const Bytes kDefaultSerial = framed("VP2026-0001");
inline const Bytes kDefaultFirmware = framed("VPFW 1.04");

void expectIdentity(Ctx& ctx, const Bytes& serial, const Bytes& firmware, const std::string& where);

// Bytes 0x00..0xFF in order: no printer command hides in them (0x10 is
// followed by 0x11, 0x1D by 0x1E), so the printer records them as data.
Bytes everyByteValue();

// ---------------------------------------------------------------------------
// USB printers in the registry, and what the printers received.

std::u16string u16(const char* text);
// The USB instances in the registry, written once per run.
void requireUsbInstances(Ctx& ctx);
jint openUsb(Ctx& ctx, const char* productId, const char* location);
std::map<std::string, std::size_t> marksOf(Ctx& ctx);
// No printer but `except` received a byte since `marks`.
void expectQuiet(Ctx& ctx, const std::map<std::string, std::size_t>& marks, const std::string& where,
                 const char* except = "");

}  // namespace dlltests
