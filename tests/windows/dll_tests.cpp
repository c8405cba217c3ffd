// dll_tests.exe: drives the real Tessvik.dll through its twenty exports
// under Wine, with our mini JNI environment standing in for the JVM and
// virtual printers on the other side of the ports.
//
//   dll_tests.exe <Tessvik.dll> <printer dir> [--only TEXT] [--trace]
//                 [--stress-seconds N] [--stress-seed N] [--soak-seconds N]
//
// run_tests.sh starts one virtual printer per port below and maps the port
// in the Wine prefix; <printer dir> (a Windows path, e.g. Z:\tmp\...) holds
// each printer's record and control file, printer-<port>.rec and .ctl (not
// com5.rec: to Windows that name is the COM5 device). The cases set every
// printer's behaviour themselves through its control file, so the script
// only starts them plainly. The USB printers are reached through registry
// instances this program writes and device paths the script maps; the
// settings cases record the DLL's GetCommState/SetCommState calls through
// its import table. --trace also names the settings records Wine refused.
// The last case runs threads through the exports for --stress-seconds (30)
// after 5 seconds of first phases; --stress-seed repeats its jobs. The
// shift soak (soak.cpp) runs for --soak-seconds (120).
//
// One line per case ("PASS name" or "FAIL name" with its reasons indented
// below), then "N passed, M failed"; exit code 1 when a case failed.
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
#include "soak.h"

using minijni::Bytes;

namespace {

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

struct UsbInstance {
    const char* productId;
    const char* instance;          // the instance key's name
    const char* location;          // "LocationInformation"; nullptr: no such value
    const char* deviceParameters;  // "SymbolicName" under "Device Parameters"; "": the key
                                   // without that value; nullptr: no such key
};

// A is reached only through its symbolic name (nothing is mapped at the path
// built from its instance name); B and C only through the built path.
const UsbInstance kUsbInstances[] = {
    {kUsbProduct, "5&2c0e3e4&0&1", kLocationA,
     "\\??\\USB#VID_0471&PID_0055#A0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"},
    {kUsbProduct, "5&2c0e3e4&0&2", kLocationB, nullptr},
    {kUsbLoneProduct, "6&1f0a&0&3", nullptr, ""},
};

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

// ---------------------------------------------------------------------------
// Printer bytes.

const Bytes kStatusRequest{0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};
const Bytes kSerialRequest{0x1D, 0x49, 0x44};
const Bytes kFirmwareRequest{0x1D, 0x49, 0x41};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes repeated(const Bytes& bytes, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out = out + bytes;
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

// "41 42 43", at most `limit` bytes shown.
std::string show(const Bytes& bytes, std::size_t limit = 80) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
        out += buf;
    }
    if (bytes.size() > limit) out += "... ";
    out += "(" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// A Java string for messages: printable ASCII as it is, the rest as \uXXXX.
std::string show(const std::u16string& text) {
    std::string out = "\"";
    char buf[8];
    for (const char16_t c : text) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out + "\"";
}

// The Java string a printer reply becomes: each byte one character of the
// same value, up to the first zero byte and never beyond 50 bytes.
// Printed text for messages, line breaks shown as \n.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\n') out += "\\n";
        else out.push_back(c);
    }
    return out + "'";
}

std::u16string replyText(const Bytes& reply) {
    std::u16string out;
    for (std::size_t i = 0; i < reply.size() && i < 50 && reply[i] != 0; ++i) out.push_back(reply[i]);
    return out;
}

// "5F" TEXT "00", the framing the virtual printer uses for --serial-text.
Bytes framed(const std::string& text) { return Bytes{0x5F} + ascii(text) + Bytes{0x00}; }

// Padded with zeros to exactly 50 bytes: the parallel printer's identity
// reads then end on their count, not on the port's read timeout.
Bytes padded50(Bytes bytes) {
    bytes.resize(50, 0x00);
    return bytes;
}

// The identity query as the printer sees it: a status request, the serial
// request `serialRequests` times, a status request, the firmware request.
Bytes identityTraffic(int serialRequests) {
    return kStatusRequest + repeated(kSerialRequest, serialRequests) + kStatusRequest + kFirmwareRequest;
}

// How many serial requests an identity query's traffic holds, or -1 when
// the traffic is not an identity query.
int serialRequestsIn(const Bytes& traffic) {
    for (int k = 1; k <= 64; ++k)
        if (traffic == identityTraffic(k)) return k;
    return -1;
}

// Milliseconds on a precise steady clock (GetTickCount64 moves in steps).
std::uint64_t nowMs() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<std::uint64_t>(now.QuadPart / (frequency.QuadPart / 1000));
}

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

std::vector<CommStateCall> commStateCalls;  // the settings natives run on the main thread only
bool commStateRecorded = false;             // both imports redirected
// Off while settings run on other threads (the thread case).
std::atomic<bool> commStateRecording{true};

BOOL WINAPI recordGetCommState(HANDLE handle, LPDCB dcb) {
    const BOOL result = GetCommState(handle, dcb);
    if (commStateRecording) commStateCalls.push_back({false, *dcb, result});
    return result;
}

BOOL WINAPI recordSetCommState(HANDLE handle, LPDCB dcb) {
    const DCB written = *dcb;
    const BOOL result = SetCommState(handle, dcb);
    if (commStateRecording) commStateCalls.push_back({true, written, result});
    return result;
}

// The device handles the DLL opened and has not closed, with their names.
std::mutex deviceHandlesLock;
std::map<HANDLE, std::string> deviceHandles;
bool deviceHandlesTracked = false;  // both imports redirected

HANDLE WINAPI trackCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile) {
    const HANDLE h = CreateFileA(name, access, share, security, disposition, flags, templateFile);
    if (h != INVALID_HANDLE_VALUE) {
        std::lock_guard<std::mutex> lock(deviceHandlesLock);
        deviceHandles[h] = name;
    }
    return h;
}

BOOL WINAPI trackCloseHandle(HANDLE h) {
    const BOOL closed = CloseHandle(h);
    if (closed) {
        std::lock_guard<std::mutex> lock(deviceHandlesLock);
        deviceHandles.erase(h);
    }
    return closed;
}

// Points `module`'s import of `function` from `dll` at `replacement` (none:
// only looks). Returns false when the module does not import it by name.
bool redirectImport(HMODULE module, const char* dll, const char* function, void* replacement) {
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return false;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), dll) != 0 || d->OriginalFirstThunk == 0) continue;
        auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; name->u1.AddressOfData; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
            if (!replacement) return true;
            DWORD protection = 0;
            if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &protection))
                return false;
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
            return true;
        }
    }
    return false;
}

// The DLL's clock, through its import of QueryPerformanceCounter: moved on
// by `clockShiftTicks`, as if the machine had run that much longer. Only
// ever moved forward, as a clock may be.
std::atomic<LONGLONG> clockShiftTicks{0};
LONGLONG loadedAtTicks = 0;  // just before the DLL was loaded
bool clockShifted = false;   // the DLL's clock is QueryPerformanceCounter and can be shifted
bool clockFromMsvcrt = false;  // the DLL imports msvcrt's clock()

BOOL WINAPI shiftedQueryPerformanceCounter(LARGE_INTEGER* count) {
    const BOOL ok = QueryPerformanceCounter(count);
    count->QuadPart += clockShiftTicks.load();
    return ok;
}

// Every field of a DCB, for comparing records field by field.
struct DcbField {
    const char* name;
    unsigned long (*get)(const DCB&);
};
#define TESSVIK_DCB_FIELD(f) {#f, [](const DCB& d) { return static_cast<unsigned long>(d.f); }}
const DcbField kDcbFields[] = {
    TESSVIK_DCB_FIELD(DCBlength),   TESSVIK_DCB_FIELD(BaudRate),          TESSVIK_DCB_FIELD(fBinary),
    TESSVIK_DCB_FIELD(fParity),     TESSVIK_DCB_FIELD(fOutxCtsFlow),      TESSVIK_DCB_FIELD(fOutxDsrFlow),
    TESSVIK_DCB_FIELD(fDtrControl), TESSVIK_DCB_FIELD(fDsrSensitivity),   TESSVIK_DCB_FIELD(fTXContinueOnXoff),
    TESSVIK_DCB_FIELD(fOutX),       TESSVIK_DCB_FIELD(fInX),              TESSVIK_DCB_FIELD(fErrorChar),
    TESSVIK_DCB_FIELD(fNull),       TESSVIK_DCB_FIELD(fRtsControl),       TESSVIK_DCB_FIELD(fAbortOnError),
    TESSVIK_DCB_FIELD(fDummy2),     TESSVIK_DCB_FIELD(wReserved),         TESSVIK_DCB_FIELD(XonLim),
    TESSVIK_DCB_FIELD(XoffLim),     TESSVIK_DCB_FIELD(ByteSize),          TESSVIK_DCB_FIELD(Parity),
    TESSVIK_DCB_FIELD(StopBits),    TESSVIK_DCB_FIELD(XonChar),           TESSVIK_DCB_FIELD(XoffChar),
    TESSVIK_DCB_FIELD(ErrorChar),   TESSVIK_DCB_FIELD(EofChar),           TESSVIK_DCB_FIELD(EvtChar),
    TESSVIK_DCB_FIELD(wReserved1),
};
#undef TESSVIK_DCB_FIELD

// "Parity 0 (want 2), StopBits 1 (want 0)"; empty when the records agree.
std::string dcbDifferences(const DCB& got, const DCB& want) {
    std::string out;
    for (const DcbField& f : kDcbFields) {
        if (f.get(got) == f.get(want)) continue;
        if (!out.empty()) out += ", ";
        out += std::string(f.name) + " " + std::to_string(f.get(got)) + " (want " + std::to_string(f.get(want)) + ")";
    }
    return out;
}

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

void traceLine(const char* format, const char* name);
void say(const char* format, ...);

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

std::size_t Ctx::open(const char* port, const std::string& lines) {
    Printer& p = printer(port);
    control(port, lines);
    const std::size_t mark = p.mark();
    const bool parallel = std::string(port).rfind("LPT", 0) == 0;
    const jint opened = parallel ? NATIVE(*this, openLPTDevice)(str(port)) : NATIVE(*this, openCOMDevice)(str(port));
    expectEq<long long>(opened, 1, std::string("open ") + port);
    return mark;
}

// The control lines for the parallel printer: its replies fill 50 bytes.
std::string parallelReplies(const Bytes& serial, const Bytes& firmware) {
    return "serial-reply=" + hex(padded50(serial)) + "\nfirmware-reply=" + hex(padded50(firmware)) + "\n";
}
const Bytes kParallelSerial = framed("VP-LPT3-0003");
const Bytes kParallelFirmware = framed("VPFW 3.10");
const std::string kParallelDefaults = parallelReplies(kParallelSerial, kParallelFirmware);

// Default replies of the virtual printer.
const Bytes kDefaultSerial = framed("VP2026-0001");
const Bytes kDefaultFirmware = framed("VPFW 1.04");

void expectIdentity(Ctx& ctx, const Bytes& serial, const Bytes& firmware, const std::string& where) {
    ctx.expectEq(ctx.text(NATIVE(ctx, getSerialNo)()), replyText(serial), where + ": getSerialNo");
    ctx.expectEq(ctx.text(NATIVE(ctx, getFirmwareVer)()), replyText(firmware), where + ": getFirmwareVer");
}

// Bytes 0x00..0xFF in order: no printer command hides in them (0x10 is
// followed by 0x11, 0x1D by 0x1E), so the printer records them as data.
Bytes everyByteValue() {
    Bytes bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    return bytes;
}

// ---------------------------------------------------------------------------
// Cases.

// Must run first: nothing has been opened in this process yet.
void beforeAnyOpen(Ctx& ctx) {
    std::map<std::string, std::size_t> marks;
    for (auto& [port, printer] : ctx.printers) marks[port] = printer.mark();

    ctx.expectEq(ctx.text(NATIVE(ctx, getSerialNo)()), std::u16string(), "getSerialNo");
    ctx.expectEq(ctx.text(NATIVE(ctx, getFirmwareVer)()), std::u16string(), "getFirmwareVer");

    jbyteArray data = ctx.vm.newByteArray(ascii("data\n"));
    jbyteArray status = ctx.vm.newByteArray(Bytes(4, 0xEE));
    const struct {
        const char* what;
        std::function<jint()> run;
        jint want;
    } rows[] = {
        {"closeUSBDevice", [&] { return NATIVE(ctx, closeUSBDevice)(); }, 0},
        {"closeLPTDevice", [&] { return NATIVE(ctx, closeLPTDevice)(); }, 0},
        {"setBaudRate(9600)", [&] { return NATIVE(ctx, setBaudRate)(9600); }, 0},
        {"setParity(0)", [&] { return NATIVE(ctx, setParity)(0); }, 0},
        {"setStopBit(0)", [&] { return NATIVE(ctx, setStopBit)(0); }, 0},
        {"setDataBit(8)", [&] { return NATIVE(ctx, setDataBit)(8); }, 0},
        {"setFlowControl(hardware)", [&] { return NATIVE(ctx, setFlowControl)(ctx.str("hardware")); }, 0},
        {"writeCOMData (no name remembered)", [&] { return NATIVE(ctx, writeCOMData)(data); }, -1},
        {"writeLPTData", [&] { return NATIVE(ctx, writeLPTData)(data); }, -1},
        {"writeUSBData (no name remembered)", [&] { return NATIVE(ctx, writeUSBData)(data); }, -1},
        {"readCOMData", [&] { return NATIVE(ctx, readCOMData)(status, ctx.monitor); }, 0},
        {"readLPTData", [&] { return NATIVE(ctx, readLPTData)(status, ctx.monitor); }, 0},
        {"readUSBData", [&] { return NATIVE(ctx, readUSBData)(status, ctx.monitor); }, 0},
    };
    for (const auto& row : rows) ctx.expectEq<long long>(row.run(), row.want, row.what);
    ctx.expectEq(ctx.vm.byteArray(status), Bytes(4, 0xEE), "status array after reads of closed ports");
    ctx.expectEq<long long>(static_cast<long long>(ctx.statusCalls.size()), 0, "callbacks");
    for (auto& [port, printer] : ctx.printers)
        ctx.expectEq(printer.traffic(marks[port], 0), Bytes(), "bytes at " + port);
}

void serialOpenIdentity(Ctx& ctx) {
    Printer& p = ctx.printer(kSerialPort);
    const std::size_t mark = ctx.open(kSerialPort);
    ctx.expectEq(p.traffic(mark, identityTraffic(1).size()), identityTraffic(1), "bytes at the printer");
    expectIdentity(ctx, kDefaultSerial, kDefaultFirmware, "after open");
}

// How the identity replies become Java strings, one printer answer a row.
void serialIdentityFraming(Ctx& ctx) {
    Bytes fifty, sixty;
    for (int i = 0; i < 60; ++i) (i < 50 ? fifty : sixty).push_back(static_cast<std::uint8_t>('0' + i % 10));
    sixty = fifty + sixty;
    const Bytes fiftyFirmware = repeated(ascii("FW-5."), 10);
    const struct {
        const char* what;
        Bytes serial;
        Bytes firmware;
        bool silent;
        int serialRequests;  // 0: asked again at least once
    } rows[] = {
        {"leading 0x5F kept, zero ends", framed("SN-77"), kDefaultFirmware, false, 1},
        {"zero inside the reply ends it", Bytes{0x5F, 'A', 'B', 0x00, 'C', 'D', 0x00}, kDefaultFirmware, false, 1},
        {"exactly 4 bytes: asked again", ascii("ABCD"), kDefaultFirmware, false, 0},
        {"5 bytes: asked once", ascii("ABCDE"), kDefaultFirmware, false, 1},
        {"50 bytes without a zero", fifty, fiftyFirmware, false, 1},
        {"60 bytes: the first 50", sixty, kDefaultFirmware, false, 1},
        {"bytes above 0x7F", Bytes{0x5F, 0xC3, 0xA9, 0x80, 0xFF, 0x7F, 0x41, 0x00}, Bytes{0x5F, 0xE2, 0x82, 0xAC, 0x00},
         false, 1},
        {"no answer to the serial request", Bytes(), kDefaultFirmware, false, 1},
        {"printer answers nothing", Bytes(), Bytes(), true, 1},
    };
    Printer& p = ctx.printer(kSerialPort);
    for (const auto& row : rows) {
        const std::string where = row.what;
        std::string lines = "serial-reply=" + hex(row.serial) + "\nfirmware-reply=" + hex(row.firmware) + "\n";
        if (row.silent) lines += "silent=1\n";
        // Each open replaces the handle of the one before.
        const std::size_t mark = ctx.open(kSerialPort, lines);
        const Bytes traffic = p.traffic(mark, identityTraffic(row.serialRequests ? row.serialRequests : 2).size());
        const int asked = serialRequestsIn(traffic);
        if (row.serialRequests) {
            ctx.expectEq(traffic, identityTraffic(row.serialRequests), where + ": bytes at the printer");
        } else {
            ctx.expect(asked >= 2, where + ": serial request not repeated: " + show(traffic));
        }
        expectIdentity(ctx, row.serial, row.firmware, where);
    }
}

// A parallel port gets the port timeouts before the identity query reads
// from it: under Wine a new handle has all-zero timeouts, with which a silent
// printer would hold the open's first read, and portLock, for good.
void parallelOpenSilentPrinter(Ctx& ctx) {
    constexpr std::uint64_t kBoundMs = 3000;  // 4 exchanges of at most 50 + 590 ms
    const std::uint64_t start = nowMs();
    ctx.open(kParallelPort, "silent=1\n");
    const std::uint64_t took = nowMs() - start;
    ctx.expect(took <= kBoundMs, "open of a silent LPT3 took " + std::to_string(took) + " ms");
    expectIdentity(ctx, Bytes(), Bytes(), "silent LPT3");
    ctx.expect(NATIVE(ctx, closeLPTDevice)() != 0, "closeLPTDevice");
    ctx.control(kParallelPort, kParallelDefaults);
}

void serialHighNumber(Ctx& ctx) {
    Printer& high = ctx.printer(kHighSerialPort);
    Printer& low = ctx.printer(kSerialPort);
    const std::size_t lowMark = low.mark();
    const std::size_t mark = ctx.open(kHighSerialPort, "serial-text=VP-COM12\nfirmware-text=VPFW 2.00\n");
    ctx.expectEq(high.traffic(mark, identityTraffic(1).size()), identityTraffic(1), "bytes at COM12");
    ctx.expectEq(low.traffic(lowMark, 0), Bytes(), "bytes at COM5");
    expectIdentity(ctx, framed("VP-COM12"), framed("VPFW 2.00"), "after open");
}

void parallelOpenClose(Ctx& ctx) {
    Printer& p = ctx.printer(kParallelPort);
    const std::size_t mark = ctx.open(kParallelPort, kParallelDefaults);
    ctx.expectEq(p.traffic(mark, identityTraffic(1).size()), identityTraffic(1), "bytes at the printer");
    expectIdentity(ctx, kParallelSerial, kParallelFirmware, "after open");
    ctx.expect(NATIVE(ctx, closeLPTDevice)() != 0, "first closeLPTDevice returned 0");
    ctx.expectEq<long long>(NATIVE(ctx, closeLPTDevice)(), 0, "second closeLPTDevice");
    // Closing keeps the replies.
    expectIdentity(ctx, kParallelSerial, kParallelFirmware, "after close");
}

// A failed open replaces the remembered serial name: the write that follows
// tries the missing port, not the printer opened before.
void missingPorts(Ctx& ctx) {
    Printer& p = ctx.printer(kSerialPort);
    ctx.open(kSerialPort);
    const std::size_t mark = p.mark();
    ctx.expectEq<long long>(NATIVE(ctx, openCOMDevice)(ctx.str(kMissingSerialPort)), 0, "open COM7");
    ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(ascii("lost\n"))), -1,
                            "writeCOMData after the failed open");
    ctx.expectEq(p.traffic(mark, 0), Bytes(), "bytes at COM5");
    ctx.expectEq<long long>(NATIVE(ctx, openLPTDevice)(ctx.str(kMissingParallelPort)), 0, "open LPT9");
    // A failed open runs no identity query.
    expectIdentity(ctx, kDefaultSerial, kDefaultFirmware, "after the failed opens");
}

// Null strings and arrays: the failure result, nothing borrowed left, no
// byte at any printer.
void nullArguments(Ctx& ctx) {
    ctx.open(kSerialPort);
    ctx.open(kParallelPort, kParallelDefaults);
    std::map<std::string, std::size_t> marks;
    for (auto& [port, printer] : ctx.printers) marks[port] = printer.mark();

    jbyteArray status = ctx.vm.newByteArray(Bytes(4, 0xEE));
    const struct {
        const char* what;
        std::function<jint()> run;
        jint want;
    } rows[] = {
        {"openCOMDevice(null)", [&] { return NATIVE(ctx, openCOMDevice)(nullptr); }, 0},
        {"openLPTDevice(null)", [&] { return NATIVE(ctx, openLPTDevice)(nullptr); }, 0},
        {"openUSBDevice(null, location)",
         [&] { return NATIVE(ctx, openUSBDevice)(nullptr, ctx.str("Port_#0001.Hub_#0001")); }, 0},
        {"openUSBDevice(id, null)", [&] { return NATIVE(ctx, openUSBDevice)(ctx.str("0055"), nullptr); }, 0},
        {"setFlowControl(null)", [&] { return NATIVE(ctx, setFlowControl)(nullptr); }, 0},
        {"writeCOMData(null)", [&] { return NATIVE(ctx, writeCOMData)(nullptr); }, -1},
        {"writeLPTData(null)", [&] { return NATIVE(ctx, writeLPTData)(nullptr); }, -1},
        {"writeUSBData(null)", [&] { return NATIVE(ctx, writeUSBData)(nullptr); }, -1},
        {"readCOMData(null, monitor)", [&] { return NATIVE(ctx, readCOMData)(nullptr, ctx.monitor); }, 0},
        {"readLPTData(null, monitor)", [&] { return NATIVE(ctx, readLPTData)(nullptr, ctx.monitor); }, 0},
        {"readUSBData(null, monitor)", [&] { return NATIVE(ctx, readUSBData)(nullptr, ctx.monitor); }, 0},
        {"readCOMData(status, null)", [&] { return NATIVE(ctx, readCOMData)(status, nullptr); }, 0},
    };
    for (const auto& row : rows) {
        ctx.expectEq<long long>(row.run(), row.want, row.what);
        ctx.expectEq<long long>(static_cast<long long>(ctx.vm.outstandingBorrows()), 0,
                                std::string(row.what) + ": strings or arrays not given back");
    }
    const jobjectArray list = NATIVE(ctx, getUSBDevices)(nullptr);
    const std::vector<jobject> entries = ctx.vm.objectArray(list);
    ctx.expectEq<long long>(static_cast<long long>(entries.size()), 10, "getUSBDevices(null): entries");
    for (std::size_t i = 0; i < entries.size(); ++i)
        ctx.expectEq(ctx.text(entries[i]), std::u16string(), "getUSBDevices(null)[" + std::to_string(i) + "]");

    ctx.expectEq<long long>(static_cast<long long>(ctx.statusCalls.size()), 0, "callbacks");
    for (auto& [port, printer] : ctx.printers)
        ctx.expectEq(printer.traffic(marks[port], 0), Bytes(), "bytes at " + port);
    // The ports stay as they were.
    expectIdentity(ctx, kParallelSerial, kParallelFirmware, "after the null calls");
    NATIVE(ctx, closeLPTDevice)();
}

// A receipt reaches the printer unchanged, after exactly one status request.
void receiptBytes(Ctx& ctx) {
    const Bytes receipt = everyByteValue();
    const struct {
        const char* what;
        const char* port;
        Bytes data;
    } rows[] = {
        {"COM, every byte value", kSerialPort, receipt},
        {"COM, empty array", kSerialPort, Bytes()},
        {"LPT, every byte value", kParallelPort, receipt},
    };
    for (const auto& row : rows) {
        const bool parallel = std::string(row.port) == kParallelPort;
        ctx.open(row.port, parallel ? kParallelDefaults : "");
        Printer& p = ctx.printer(row.port);
        const std::size_t mark = p.mark();
        jbyteArray data = ctx.vm.newByteArray(row.data);
        const jint written = parallel ? NATIVE(ctx, writeLPTData)(data) : NATIVE(ctx, writeCOMData)(data);
        ctx.expectEq<long long>(written, 1, std::string(row.what) + ": result");
        const Bytes want = kStatusRequest + row.data;
        ctx.expectEq(p.traffic(mark, want.size()), want, std::string(row.what) + ": bytes at the printer");
        ctx.expectEq(ctx.vm.byteArray(data), row.data, std::string(row.what) + ": the Java array");
    }
    NATIVE(ctx, closeLPTDevice)();
}

// closeCOMDevice is no barrier: the next write opens the port again.
void writeAfterClose(Ctx& ctx) {
    Printer& p = ctx.printer(kSerialPort);
    ctx.open(kSerialPort);
    const std::uint64_t start = nowMs();
    ctx.call("closeCOMDevice", ctx.dll.closeCOMDevice, ctx.receiver);
    ctx.expect(nowMs() - start >= 1900, "closeCOMDevice returned after " + std::to_string(nowMs() - start) + " ms");
    const std::size_t mark = p.mark();
    const Bytes receipt = ascii("after close\n");
    ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(receipt)), 1, "write after close");
    ctx.expectEq(p.traffic(mark, 12 + receipt.size()), kStatusRequest + receipt, "bytes at the printer");
}

// A write to an unplugged printer fails; once it is back the next write
// opens it again and gets through.
void writeUnplugReplug(Ctx& ctx) {
    Printer& p = ctx.printer(kSerialPort);
    ctx.open(kSerialPort);
    ctx.control(kSerialPort, "plugged=0\n");
    ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(ascii("unplugged\n"))), -1,
                            "write while unplugged");
    ctx.control(kSerialPort, "plugged=1\n");
    const std::size_t mark = p.mark();
    const Bytes receipt = ascii("plugged in again\n");
    ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(receipt)), 1, "write after replug");
    ctx.expectEq(p.traffic(mark, 12 + receipt.size()), kStatusRequest + receipt, "bytes at the replugged printer");
}

// A status read: one status request, the answer into the Java array and,
// unless it is empty or starts with zero, to sendArrayResults with the
// monitor held.
struct StatusRow {
    const char* what;
    const char* port;
    std::string lines;      // printer behaviour during the read
    std::size_t arraySize;  // elements of the status array
    Bytes delivered;        // bytes given to the callback; empty: no callback
    Bytes arrayAfter;       // the status array after the read
};

void statusRead(Ctx& ctx, const StatusRow& row) {
    const std::string where = row.what;
    const bool parallel = std::string(row.port) == kParallelPort;
    Printer& p = ctx.printer(row.port);
    ctx.open(row.port, parallel ? kParallelDefaults : "");
    ctx.control(row.port, (parallel ? kParallelDefaults : "") + row.lines);
    ctx.statusCalls.clear();
    jbyteArray status = ctx.vm.newByteArray(Bytes(row.arraySize, 0xEE));
    const std::size_t mark = p.mark();
    const std::uint64_t start = nowMs();
    const jint result = parallel ? NATIVE(ctx, readLPTData)(status, ctx.monitor)
                                 : NATIVE(ctx, readCOMData)(status, ctx.monitor);
    const std::uint64_t took = nowMs() - start;
    ctx.expectEq<long long>(result, 0, where + ": result");
    ctx.expect(took >= 250, where + ": the read took only " + std::to_string(took) + " ms");
    ctx.expectEq(p.traffic(mark, 12), kStatusRequest, where + ": bytes at the printer");
    ctx.expectEq(ctx.vm.byteArray(status), row.arrayAfter, where + ": status array");
    if (row.delivered.empty()) {
        ctx.expectEq<long long>(static_cast<long long>(ctx.statusCalls.size()), 0, where + ": callbacks");
    } else if (ctx.expectEq<long long>(static_cast<long long>(ctx.statusCalls.size()), 1, where + ": callbacks")) {
        ctx.expectEq(ctx.statusCalls[0].bytes, row.delivered, where + ": bytes given to sendArrayResults");
        ctx.expectEq<long long>(ctx.statusCalls[0].monitorDepth, 1, where + ": monitor depth in the callback");
    }
    ctx.expectEq<long long>(ctx.vm.monitorDepth(ctx.monitor), 0, where + ": monitor depth after the read");
    ctx.control(row.port, parallel ? kParallelDefaults : "");
}

void statusReads(Ctx& ctx) {
    const Bytes well{0x12, 0x12, 0x12, 0x12};
    const StatusRow rows[] = {
        {"COM, 4 bytes", kSerialPort, "", 4, well, well},
        {"COM, paper out", kSerialPort, "scenario=paper-out\n", 4, {0x1A, 0x32, 0x12, 0x72}, {0x1A, 0x32, 0x12, 0x72}},
        {"COM, 2 bytes", kSerialPort, "status=12,16,-,-\n", 4, {0x12, 0x16}, {0x12, 0x16, 0xEE, 0xEE}},
        {"COM, first byte zero", kSerialPort, "status=00,12,12,12\n", 4, {}, {0x00, 0x12, 0x12, 0x12}},
        {"COM, no answer", kSerialPort, "silent=1\n", 4, {}, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"COM, status array of 2", kSerialPort, "", 2, {0x12, 0x12}, {0x12, 0x12}},
        {"LPT, 4 bytes", kParallelPort, "scenario=drawer-open\n", 4, {0x16, 0x12, 0x12, 0x12}, {0x16, 0x12, 0x12, 0x12}},
    };
    for (const StatusRow& row : rows) statusRead(ctx, row);
    NATIVE(ctx, closeLPTDevice)();
}

// The receiver's class has no sendArrayResults: 1, the message, and the
// lookup's NoSuchMethodError reaches the caller.
void missingCallbackMethod(Ctx& ctx) {
    ctx.open(kSerialPort);
    ctx.statusCalls.clear();
    jbyteArray status = ctx.vm.newByteArray(Bytes(4, 0xEE));
    StdoutCapture capture(ctx.workDir + "\\stdout-missing.txt");
    ctx.expectedException = "java/lang/NoSuchMethodError";
    const jint result = ctx.call("readCOMData", ctx.dll.readCOMData, ctx.plainReceiver, status, ctx.monitor);
    ctx.expectedException.clear();
    const std::string printed = capture.finish();
    ctx.expectEq<long long>(result, 1, "result");
    ctx.expect(ctx.lastException == "java/lang/NoSuchMethodError",
               "pending exception after the read: '" + ctx.lastException + "', want java/lang/NoSuchMethodError");
    ctx.expect(printed == "Can't find method sendArrayResults\n", "printed: " + quoted(printed));
    ctx.expectEq(ctx.vm.byteArray(status), Bytes(4, 0x12), "status array");
    ctx.expectEq<long long>(ctx.vm.monitorDepth(ctx.monitor), 0, "monitor depth after the read");
}

// A callback that throws: 0, the message and the description printed, the
// exception cleared.
void throwingCallback(Ctx& ctx) {
    ctx.open(kSerialPort);
    ctx.statusCalls.clear();
    ctx.onStatus = [&](JNIEnv*, jobject) { ctx.vm.throwNew("java/lang/IllegalStateException", "callback failed"); };
    jbyteArray status = ctx.vm.newByteArray(Bytes(4, 0xEE));
    StdoutCapture capture(ctx.workDir + "\\stdout-throw.txt");
    const jint result = NATIVE(ctx, readCOMData)(status, ctx.monitor);
    const std::string printed = capture.finish();
    ctx.onStatus = nullptr;
    ctx.expectEq<long long>(result, 0, "result");
    ctx.expectEq<long long>(static_cast<long long>(ctx.statusCalls.size()), 1, "callbacks");
    ctx.expect(printed ==
                   "Error occured Returning status back\n"
                   "Exception in thread \"main\" java.lang.IllegalStateException: callback failed\n",
               "printed: " + quoted(printed));
    ctx.expectEq<long long>(ctx.vm.monitorDepth(ctx.monitor), 0, "monitor depth after the read");
}

// The callback writes on the polling thread: the lock is re-entrant, and the
// write's bytes follow the poll's request.
void callbackWrites(Ctx& ctx) {
    Printer& p = ctx.printer(kSerialPort);
    ctx.open(kSerialPort);
    ctx.statusCalls.clear();
    const Bytes receipt = ascii("written from the callback\n");
    jint nested = 0;
    int depthInWrite = -1;
    ctx.onStatus = [&](JNIEnv* env, jobject self) {
        depthInWrite = ctx.vm.monitorDepth(ctx.monitor);
        jbyteArray data = ctx.vm.newByteArray(receipt);
        auto outcome = ctx.vm.callNative("writeCOMData", [&] { return ctx.dll.writeCOMData(env, self, data); });
        nested = outcome.first;
    };
    const std::size_t mark = p.mark();
    const jint result = NATIVE(ctx, readCOMData)(ctx.vm.newByteArray(Bytes(4, 0xEE)), ctx.monitor);
    ctx.onStatus = nullptr;
    ctx.expectEq<long long>(result, 0, "read result");
    ctx.expectEq<long long>(nested, 1, "write result inside the callback");
    ctx.expectEq<long long>(depthInWrite, 1, "monitor depth during the write");
    const Bytes want = kStatusRequest + kStatusRequest + receipt;
    ctx.expectEq(p.traffic(mark, want.size()), want, "bytes at the printer");
}

// closeCOMDevice is no barrier for status reads either.
void statusReadAfterClose(Ctx& ctx) {
    Printer& p = ctx.printer(kSerialPort);
    ctx.open(kSerialPort);
    ctx.call("closeCOMDevice", ctx.dll.closeCOMDevice, ctx.receiver);
    ctx.statusCalls.clear();
    const std::size_t mark = p.mark();
    const jint result = NATIVE(ctx, readCOMData)(ctx.vm.newByteArray(Bytes(4, 0xEE)), ctx.monitor);
    ctx.expectEq<long long>(result, 0, "result");
    ctx.expectEq(p.traffic(mark, 12), kStatusRequest, "bytes at the printer");
    if (ctx.expectEq<long long>(static_cast<long long>(ctx.statusCalls.size()), 1, "callbacks"))
        ctx.expectEq(ctx.statusCalls[0].bytes, Bytes(4, 0x12), "bytes given to sendArrayResults");
}

// ---------------------------------------------------------------------------
// USB lookup.

std::u16string u16(const char* text) { return std::u16string(text, text + std::strlen(text)); }

// Writes kUsbInstances into the registry; returns an error text, empty on success.
std::string writeUsbInstances() {
    auto setString = [](HKEY key, const char* name, const char* value) {
        return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                              static_cast<DWORD>(std::strlen(value) + 1)) == ERROR_SUCCESS;
    };
    for (const UsbInstance& u : kUsbInstances) {
        const std::string path =
            std::string("SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_0471&Pid_") + u.productId + "\\" + u.instance;
        HKEY instance = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &instance,
                            nullptr) != ERROR_SUCCESS)
            return "cannot create HKLM\\" + path;
        bool ok = setString(instance, "DeviceDesc", "USB Printing Support");
        if (u.location) ok = ok && setString(instance, "LocationInformation", u.location);
        if (u.deviceParameters) {
            HKEY parameters = nullptr;
            ok = ok && RegCreateKeyExA(instance, "Device Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                       &parameters, nullptr) == ERROR_SUCCESS;
            if (parameters) {
                ok = ok && setString(parameters, "PortName", "USB001");
                if (*u.deviceParameters) ok = ok && setString(parameters, "SymbolicName", u.deviceParameters);
                RegCloseKey(parameters);
            }
        }
        RegCloseKey(instance);
        if (!ok) return "cannot write the values of HKLM\\" + path;
    }
    return "";
}

// The USB instances in the registry, written once per run.
void requireUsbInstances(Ctx& ctx) {
    static const std::string error = writeUsbInstances();
    if (!error.empty()) ctx.fail(error);
}

std::string showList(const std::vector<std::u16string>& list) {
    std::size_t used = list.size();
    while (used > 0 && list[used - 1].empty()) --used;
    std::string out = "[";
    for (std::size_t i = 0; i < used; ++i) out += (i ? ", " : "") + show(list[i]);
    if (used < list.size()) out += std::string(used ? ", " : "") + std::to_string(list.size() - used) + " x \"\"";
    return out + "]";
}

// getUSBDevices(productId) gives `locations`, then "" up to 10 entries.
void expectUsbList(Ctx& ctx, const char* productId, std::vector<std::u16string> locations, const std::string& where) {
    locations.resize(10);
    const jobjectArray array = NATIVE(ctx, getUSBDevices)(ctx.str(productId));
    if (!ctx.expect(array != nullptr, where + ": getUSBDevices returned null")) return;
    std::vector<std::u16string> got;
    for (const jobject entry : ctx.vm.objectArray(array)) got.push_back(ctx.text(entry));
    if (got != locations)
        ctx.fail(where + ": getUSBDevices(\"" + productId + "\"): got " + showList(got) + ", want " +
                 showList(locations));
}

jint openUsb(Ctx& ctx, const char* productId, const char* location) {
    return NATIVE(ctx, openUSBDevice)(ctx.str(productId), ctx.str(location));
}

std::map<std::string, std::size_t> marksOf(Ctx& ctx) {
    std::map<std::string, std::size_t> marks;
    for (auto& [name, printer] : ctx.printers) marks[name] = printer.mark();
    return marks;
}

// No printer but `except` received a byte since `marks`.
void expectQuiet(Ctx& ctx, const std::map<std::string, std::size_t>& marks, const std::string& where,
                 const char* except = "") {
    for (auto& [name, printer] : ctx.printers)
        if (name != except) ctx.expectEq(printer.traffic(marks.at(name), 0), Bytes(), where + ": bytes at " + name);
}

// Two printers of one product ID: both listed in registry order, each opened
// (and given the identity query) by its own location; A's device path comes
// from its symbolic name, B's is built from its instance name.
void usbTwoPrinters(Ctx& ctx) {
    requireUsbInstances(ctx);
    ctx.control(kUsbPrinterA, "serial-text=VP-USB-A\nfirmware-text=VPFW A.01\n");
    ctx.control(kUsbPrinterB, "serial-text=VP-USB-B\nfirmware-text=VPFW B.02\n");
    auto marks = marksOf(ctx);
    expectUsbList(ctx, kUsbProduct, {u16(kLocationA), u16(kLocationB)}, "listing");
    expectQuiet(ctx, marks, "listing");

    const struct {
        const char* what;
        const char* location;
        const char* printer;
        Bytes serial, firmware;
    } rows[] = {
        {"A (symbolic name)", kLocationA, kUsbPrinterA, framed("VP-USB-A"), framed("VPFW A.01")},
        {"B (built path)", kLocationB, kUsbPrinterB, framed("VP-USB-B"), framed("VPFW B.02")},
    };
    for (const auto& row : rows) {
        const std::string where = std::string("open ") + row.what;
        marks = marksOf(ctx);
        ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, row.location), 1, where + ": result");
        ctx.expectEq(ctx.printer(row.printer).traffic(marks[row.printer], identityTraffic(1).size()),
                     identityTraffic(1), where + ": bytes at " + row.printer);
        expectQuiet(ctx, marks, where, row.printer);
        expectIdentity(ctx, row.serial, row.firmware, where);
        ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, where + ": closeUSBDevice");
    }

    // Locations compare exactly: another case matches nothing.
    marks = marksOf(ctx);
    ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, "port_#0001.hub_#0002"), 0, "open by the lower-case location");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 0, "closeUSBDevice after the failed open");
    expectQuiet(ctx, marks, "failed open");
    ctx.control(kUsbPrinterA, "");
    ctx.control(kUsbPrinterB, "");
}

// An instance without "LocationInformation" lists as "$" and opens by "$";
// its "Device Parameters" key has no "SymbolicName": the built path.
void usbWithoutLocation(Ctx& ctx) {
    requireUsbInstances(ctx);
    Printer& c = ctx.printer(kUsbPrinterC);
    ctx.control(kUsbPrinterC, "serial-text=VP-USB-C\nfirmware-text=VPFW C.03\n");
    expectUsbList(ctx, kUsbLoneProduct, {u"$"}, "listing");
    const auto marks = marksOf(ctx);
    ctx.expectEq<long long>(openUsb(ctx, kUsbLoneProduct, "$"), 1, "open by \"$\"");
    ctx.expectEq(c.traffic(marks.at(kUsbPrinterC), identityTraffic(1).size()), identityTraffic(1),
                 "bytes at usb-c");
    expectQuiet(ctx, marks, "open by \"$\"", kUsbPrinterC);
    expectIdentity(ctx, framed("VP-USB-C"), framed("VPFW C.03"), "after open");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, "closeUSBDevice");
    ctx.control(kUsbPrinterC, "");
}

// An unplugged printer keeps its registry instance but is neither listed nor
// opened; plugged in again, it is both.
void usbUnplugged(Ctx& ctx) {
    requireUsbInstances(ctx);
    ctx.control(kUsbPrinterA, "plugged=0\n");
    expectUsbList(ctx, kUsbProduct, {u16(kLocationB)}, "A unplugged");
    ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationA), 0, "A unplugged: open A");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 0, "A unplugged: closeUSBDevice");
    ctx.control(kUsbPrinterA, "");
    expectUsbList(ctx, kUsbProduct, {u16(kLocationA), u16(kLocationB)}, "A plugged in again");
    ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationA), 1, "A plugged in again: open A");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, "A plugged in again: closeUSBDevice");
}

// A product ID with no registry key: ten empty strings, opens fail quickly
// and the USB connection opened before is closed.
void usbUnknownProduct(Ctx& ctx) {
    requireUsbInstances(ctx);
    ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationB), 1, "open B first");
    const auto marks = marksOf(ctx);
    const std::uint64_t start = nowMs();
    expectUsbList(ctx, kUnknownProduct, {}, "listing");
    ctx.expectEq<long long>(openUsb(ctx, kUnknownProduct, kLocationA), 0, "open by a location");
    ctx.expectEq<long long>(openUsb(ctx, kUnknownProduct, "$"), 0, "open by \"$\"");
    const std::uint64_t took = nowMs() - start;
    ctx.expect(took < 5000, "three lookups took " + std::to_string(took) + " ms");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 0, "closeUSBDevice: B was closed by the failed open");
    expectQuiet(ctx, marks, "unknown product");
}

// closeUSBDevice is no barrier: the next write opens the remembered device
// path again (shared, with the port timeouts) and sends the status request,
// then the data.
void usbWriteAfterClose(Ctx& ctx) {
    requireUsbInstances(ctx);
    Printer& b = ctx.printer(kUsbPrinterB);
    ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationB), 1, "open B");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, "first closeUSBDevice");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 0, "second closeUSBDevice");
    const auto marks = marksOf(ctx);
    const Bytes receipt = ascii("USB receipt after close\n");
    ctx.expectEq<long long>(NATIVE(ctx, writeUSBData)(ctx.vm.newByteArray(receipt)), 1, "write after close");
    ctx.expectEq(b.traffic(marks.at(kUsbPrinterB), 12 + receipt.size()), kStatusRequest + receipt,
                 "bytes at usb-b");
    expectQuiet(ctx, marks, "write", kUsbPrinterB);
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, "closeUSBDevice after the write");
}

// A status read on the USB connection: one status request, the printer's
// four bytes into the array and to sendArrayResults; after closeUSBDevice the
// read opens the device path again.
void usbStatusRead(Ctx& ctx) {
    requireUsbInstances(ctx);
    Printer& b = ctx.printer(kUsbPrinterB);
    const Bytes paperOut{0x1A, 0x32, 0x12, 0x72};
    const struct {
        const char* what;
        bool closeFirst;
    } rows[] = {{"after open", false}, {"after closeUSBDevice", true}};
    for (const auto& row : rows) {
        const std::string where = row.what;
        ctx.control(kUsbPrinterB, "scenario=paper-out\n");
        ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationB), 1, where + ": open B");
        if (row.closeFirst) ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, where + ": closeUSBDevice");
        ctx.statusCalls.clear();
        jbyteArray status = ctx.vm.newByteArray(Bytes(4, 0xEE));
        const auto marks = marksOf(ctx);
        ctx.expectEq<long long>(NATIVE(ctx, readUSBData)(status, ctx.monitor), 0, where + ": result");
        ctx.expectEq(b.traffic(marks.at(kUsbPrinterB), 12), kStatusRequest, where + ": bytes at usb-b");
        expectQuiet(ctx, marks, where, kUsbPrinterB);
        ctx.expectEq(ctx.vm.byteArray(status), paperOut, where + ": status array");
        if (ctx.expectEq<long long>(static_cast<long long>(ctx.statusCalls.size()), 1, where + ": callbacks")) {
            ctx.expectEq(ctx.statusCalls[0].bytes, paperOut, where + ": bytes given to sendArrayResults");
            ctx.expectEq<long long>(ctx.statusCalls[0].monitorDepth, 1, where + ": monitor depth in the callback");
        }
        ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, where + ": closeUSBDevice after the read");
    }
    ctx.control(kUsbPrinterB, "");
}

// An adapter unplugged and plugged back is a new device with the driver's
// defaults; under Wine those are all-zero timeouts, with which ReadFile waits
// until the whole count came. With the printer silent after the replug, every
// status read and write reopens the port, gives it the timeouts and returns
// within its bounds (a read 200 + 50 ms + the read's 90 ms, a write 50 + 90 ms
// and the data; the bound leaves room for a loaded machine). A read that
// never returned would hold portLock and end the run through the watchdog.
void say(const char* format, ...);

void replugWithSilentPrinter(Ctx& ctx) {
    requireUsbInstances(ctx);
    constexpr std::uint64_t kBoundMs = 1500;
    const struct {
        const char* what;
        const char* printer;
        bool usb;
    } rows[] = {{"COM5", kSerialPort, false}, {"USB B", kUsbPrinterB, true}};
    for (const auto& row : rows) {
        const std::string where = row.what;
        Printer& p = ctx.printer(row.printer);
        if (row.usb) ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationB), 1, where + ": open");
        else ctx.open(kSerialPort);
        const auto read = [&] {
            jbyteArray status = ctx.vm.newByteArray(Bytes(4, 0xEE));
            return row.usb ? NATIVE(ctx, readUSBData)(status, ctx.monitor) : NATIVE(ctx, readCOMData)(status, ctx.monitor);
        };
        const auto write = [&](const Bytes& data) {
            jbyteArray array = ctx.vm.newByteArray(data);
            return row.usb ? NATIVE(ctx, writeUSBData)(array) : NATIVE(ctx, writeCOMData)(array);
        };
        const Bytes receipt = ascii("after replug\n");
        ctx.control(row.printer, "plugged=0\n");
        ctx.expectEq<long long>(read(), 0, where + ": read while unplugged");
        ctx.expectEq<long long>(write(receipt), -1, where + ": write while unplugged");
        ctx.control(row.printer, "plugged=1\nsilent=1\n");
        ctx.statusCalls.clear();
        const std::size_t mark = p.mark();
        std::string timings;
        for (int round = 1; round <= 3; ++round) {
            const std::string name = where + ": round " + std::to_string(round);
            std::uint64_t start = nowMs();
            ctx.expectEq<long long>(read(), 0, name + ": read");
            const std::uint64_t readMs = nowMs() - start;
            start = nowMs();
            ctx.expectEq<long long>(write(receipt), 1, name + ": write");
            const std::uint64_t writeMs = nowMs() - start;
            ctx.expect(readMs <= kBoundMs, name + ": read took " + std::to_string(readMs) + " ms");
            ctx.expect(writeMs <= kBoundMs, name + ": write took " + std::to_string(writeMs) + " ms");
            timings += " " + std::to_string(readMs) + "/" + std::to_string(writeMs);
        }
        say("    %s after replug, silent printer, read/write ms:%s\n", row.what, timings.c_str());
        const Bytes round = kStatusRequest + kStatusRequest + receipt;
        ctx.expectEq(p.traffic(mark, 3 * round.size()), round + round + round, where + ": bytes at the printer");
        ctx.expectEq<long long>(static_cast<long long>(ctx.statusCalls.size()), 0, where + ": callbacks");
        ctx.control(row.printer, "");
        if (row.usb) ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, where + ": closeUSBDevice");
    }
}

// ---------------------------------------------------------------------------
// Serial line settings.

// A settings native with its argument.
struct SettingCall {
    std::string name;  // "setBaudRate(56000)"; empty: no call
    std::function<jint(Ctx&)> run;
};

SettingCall baudRate(int v) {
    return {"setBaudRate(" + std::to_string(v) + ")", [v](Ctx& c) { return NATIVE(c, setBaudRate)(v); }};
}
SettingCall parity(int v) {
    return {"setParity(" + std::to_string(v) + ")", [v](Ctx& c) { return NATIVE(c, setParity)(v); }};
}
SettingCall stopBit(int v) {
    return {"setStopBit(" + std::to_string(v) + ")", [v](Ctx& c) { return NATIVE(c, setStopBit)(v); }};
}
SettingCall dataBit(int v) {
    return {"setDataBit(" + std::to_string(v) + ")", [v](Ctx& c) { return NATIVE(c, setDataBit)(v); }};
}
SettingCall flowControl(const char* mode) {
    return {std::string("setFlowControl(\"") + mode + "\")",
            [mode](Ctx& c) { return NATIVE(c, setFlowControl)(c.str(mode)); }};
}

enum class Flow { Any, Hardware, XonXoff };
constexpr long kAny = -1;

// Settings fields; kAny and Flow::Any leave a field out.
struct Fields {
    long baudRate = kAny, byteSize = kAny, parity = kAny, stopBits = kAny;
    Flow flow = Flow::Any;
};

Fields unchanged() { return {}; }
Fields framing(long rate) { return {rate, 8, NOPARITY, ONESTOPBIT, Flow::Any}; }
Fields withByteSize(long v) { return {kAny, v, kAny, kAny, Flow::Any}; }
Fields withParity(long v) { return {kAny, kAny, v, kAny, Flow::Any}; }
Fields withStopBits(long v) { return {kAny, kAny, kAny, v, Flow::Any}; }
Fields withFlow(Flow f) { return {kAny, kAny, kAny, kAny, f}; }

// `read` as a call that sets `fields` must write it back.
DCB changed(DCB d, const Fields& f) {
    if (f.baudRate != kAny) d.BaudRate = static_cast<DWORD>(f.baudRate);
    if (f.byteSize != kAny) d.ByteSize = static_cast<BYTE>(f.byteSize);
    if (f.parity != kAny) d.Parity = static_cast<BYTE>(f.parity);
    if (f.stopBits != kAny) d.StopBits = static_cast<BYTE>(f.stopBits);
    if (f.flow == Flow::Any) return d;
    const bool hardware = f.flow == Flow::Hardware;
    d.fOutxCtsFlow = hardware;
    d.fOutxDsrFlow = hardware;
    d.fDtrControl = hardware ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_DISABLE;
    d.fDsrSensitivity = hardware;
    d.fOutX = !hardware;
    d.fInX = !hardware;
    d.fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
    return d;
}

// The line as another handle on the port sees it. A pty keeps the rate (those
// with a termios name), the stop bits, RTS/CTS and XON/XOFF; it always shows
// 8 data bits and no parity, and has no DTR/DSR lines.
void expectLine(Ctx& ctx, HANDLE line, const Fields& seen, const std::string& where) {
    DCB d{};
    d.DCBlength = sizeof d;
    if (!ctx.expect(GetCommState(line, &d) != 0, where + ": GetCommState on the second handle failed")) return;
    if (seen.baudRate != kAny) ctx.expectEq<long long>(d.BaudRate, seen.baudRate, where + ": line rate");
    if (seen.byteSize != kAny) ctx.expectEq<long long>(d.ByteSize, seen.byteSize, where + ": line data bits");
    if (seen.parity != kAny) ctx.expectEq<long long>(d.Parity, seen.parity, where + ": line parity");
    if (seen.stopBits != kAny) ctx.expectEq<long long>(d.StopBits, seen.stopBits, where + ": line stop bits");
    if (seen.flow == Flow::Any) return;
    const bool hardware = seen.flow == Flow::Hardware;
    ctx.expectEq<long long>(d.fOutxCtsFlow, hardware, where + ": line CTS flow");
    ctx.expectEq<long long>(d.fOutX, !hardware, where + ": line XON/XOFF output");
    ctx.expectEq<long long>(d.fInX, !hardware, where + ": line XON/XOFF input");
}

std::string describeCalls(const std::vector<CommStateCall>& calls) {
    std::string out;
    for (const CommStateCall& c : calls)
        out += std::string(out.empty() ? "" : ", ") + (c.set ? "SetCommState" : "GetCommState") +
               (c.result ? "" : " (failed)");
    return out.empty() ? "none" : out;
}

// Whether Wine on a pty must take the record a row writes.
enum class Platform { Takes, MayRefuse };
constexpr jint kNonzero = std::numeric_limits<jint>::min();

struct SettingRow {
    SettingCall call;
    SettingCall before;  // run first, after the 9600-8N1 start; empty name: nothing
    Fields written;      // the fields the call sets; every other field is written back as read
    jint success;        // the result when the record is taken; kNonzero: any nonzero value
    Platform platform;
    Fields seen;         // the line afterwards, through another handle
};

// Each row on COM5, starting from 9600-8N1: the DLL reads the record once,
// writes it back once with exactly the row's fields changed, and answers by
// what SetCommState said; the line shows what a pty can show. A record
// Wine refuses must give 0: a refused 7 data bits is the right answer.
void settingRows(Ctx& ctx, const std::vector<SettingRow>& rows) {
    if (!ctx.expect(commStateRecorded, "the DLL's GetCommState/SetCommState imports could not be recorded")) return;
    ctx.open(kSerialPort);
    const HANDLE line = CreateFileA(kSerialPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!ctx.expect(line != INVALID_HANDLE_VALUE, "cannot open COM5 a second time")) return;
    DCB initial{};
    initial.DCBlength = sizeof initial;
    ctx.expect(GetCommState(line, &initial) != 0, "GetCommState on the second handle failed");

    for (const SettingRow& row : rows) {
        const std::string where = row.call.name + (row.before.name.empty() ? "" : " after " + row.before.name);
        if (NATIVE(ctx, setBaudRate)(9600) != 9600) {
            ctx.fail(where + ": setBaudRate(9600) before it failed");
            continue;
        }
        if (row.before.run) row.before.run(ctx);
        commStateCalls.clear();
        const jint result = row.call.run(ctx);
        const std::vector<CommStateCall> calls = commStateCalls;
        if (calls.size() != 2 || calls[0].set || !calls[0].result || !calls[1].set) {
            ctx.fail(where + ": calls " + describeCalls(calls) + ", want GetCommState, SetCommState");
            continue;
        }
        const std::string wrong = dcbDifferences(calls[1].dcb, changed(calls[0].dcb, row.written));
        if (!wrong.empty()) ctx.fail(where + ": record written: " + wrong);
        const bool taken = calls[1].result != 0;
        if (ctx.trace && !taken) traceLine("    %s: Wine refused the record", where.c_str());
        if (row.platform == Platform::Takes && !ctx.expect(taken, where + ": Wine refused the record")) continue;
        if (!taken) {
            ctx.expectEq<long long>(result, 0, where + ": result for a refused record");
        } else if (row.success == kNonzero) {
            ctx.expect(result != 0, where + ": result 0 for a record taken");
        } else {
            ctx.expectEq<long long>(result, row.success, where + ": result");
        }
        if (taken) expectLine(ctx, line, row.seen, where);
    }
    ctx.expect(SetCommState(line, &initial) != 0, "restoring COM5's settings failed");
    CloseHandle(line);
}

// setBaudRate: the accepted rates as they are, every other value 19200; each
// also resets the framing to 8N1 (the two stop bits set before it show that).
// Wine has no termios name for 14400 and 128000: the pty gets another rate.
void settingsRates(Ctx& ctx) {
    const struct {
        int rate;
        long written;
        long seen;
    } rates[] = {
        {110, 110, 110},       {300, 300, 300},          {600, 600, 600},          {1200, 1200, 1200},
        {2400, 2400, 2400},    {4800, 4800, 4800},       {9600, 9600, 9600},       {14400, 14400, kAny},
        {19200, 19200, 19200}, {38400, 38400, 38400},    {57600, 57600, 57600},    {115200, 115200, 115200},
        {128000, 128000, kAny}, {56000, 19200, 19200},   {256000, 19200, 19200},   {0, 19200, 19200},
        {-9600, 19200, 19200}, {9601, 19200, 19200},     {230400, 19200, 19200},
    };
    std::vector<SettingRow> rows;
    for (const auto& r : rates)
        rows.push_back({baudRate(r.rate), stopBit(2), framing(r.written), static_cast<jint>(r.written),
                        Platform::Takes, framing(r.seen)});
    settingRows(ctx, rows);
}

// setStopBit, setDataBit, setParity. Values outside a field's range leave it
// as it was (the record is still written). A pty takes only 8 data bits and
// no parity: a record with anything else may be refused.
void settingsFraming(Ctx& ctx) {
    const SettingCall none;
    settingRows(ctx, {
        {stopBit(0), stopBit(2), withStopBits(ONESTOPBIT), kNonzero, Platform::Takes, withStopBits(ONESTOPBIT)},
        {stopBit(1), none, withStopBits(ONE5STOPBITS), kNonzero, Platform::MayRefuse, unchanged()},
        {stopBit(2), none, withStopBits(TWOSTOPBITS), kNonzero, Platform::Takes, withStopBits(TWOSTOPBITS)},
        {stopBit(3), stopBit(2), unchanged(), kNonzero, Platform::Takes, withStopBits(TWOSTOPBITS)},
        {stopBit(-1), stopBit(2), unchanged(), kNonzero, Platform::Takes, withStopBits(TWOSTOPBITS)},
        {dataBit(8), none, withByteSize(8), kNonzero, Platform::Takes, withByteSize(8)},
        {dataBit(0x108), none, withByteSize(8), kNonzero, Platform::Takes, withByteSize(8)},
        {dataBit(7), none, withByteSize(7), kNonzero, Platform::MayRefuse, unchanged()},
        {dataBit(6), none, withByteSize(6), kNonzero, Platform::MayRefuse, unchanged()},
        {dataBit(5), none, withByteSize(5), kNonzero, Platform::MayRefuse, unchanged()},
        {dataBit(0x107), none, withByteSize(7), kNonzero, Platform::MayRefuse, unchanged()},
        {parity(0), none, withParity(NOPARITY), kNonzero, Platform::Takes, withParity(NOPARITY)},
        {parity(1), none, withParity(ODDPARITY), kNonzero, Platform::MayRefuse, unchanged()},
        {parity(2), none, withParity(EVENPARITY), kNonzero, Platform::MayRefuse, unchanged()},
        {parity(3), none, withParity(MARKPARITY), kNonzero, Platform::MayRefuse, unchanged()},
        {parity(4), none, withParity(SPACEPARITY), kNonzero, Platform::MayRefuse, unchanged()},
        {parity(5), none, unchanged(), kNonzero, Platform::Takes, unchanged()},
        {parity(-1), none, unchanged(), kNonzero, Platform::Takes, unchanged()},
    });
}

// setFlowControl: "hardware" and "xon/xoff" set their seven flags, any other
// text (compared exactly) changes nothing but the record is still written.
// Each row starts from the other mode so that every flag changes.
void settingsFlow(Ctx& ctx) {
    const SettingCall hardware = flowControl("hardware"), xon = flowControl("xon/xoff");
    settingRows(ctx, {
        {hardware, xon, withFlow(Flow::Hardware), kNonzero, Platform::Takes, withFlow(Flow::Hardware)},
        {xon, hardware, withFlow(Flow::XonXoff), kNonzero, Platform::Takes, withFlow(Flow::XonXoff)},
        {flowControl("Hardware"), xon, unchanged(), kNonzero, Platform::Takes, withFlow(Flow::XonXoff)},
        {flowControl("XON/XOFF"), hardware, unchanged(), kNonzero, Platform::Takes, withFlow(Flow::Hardware)},
        {flowControl("hardware "), xon, unchanged(), kNonzero, Platform::Takes, withFlow(Flow::XonXoff)},
        {flowControl(""), hardware, unchanged(), kNonzero, Platform::Takes, withFlow(Flow::Hardware)},
    });
}

// With no serial port open every setting returns 0 and writes no record,
// also while the USB and parallel ports are open.
void settingsWhileClosed(Ctx& ctx) {
    requireUsbInstances(ctx);
    const SettingCall calls[] = {baudRate(9600), baudRate(56000),        parity(2), stopBit(2), dataBit(8),
                                 flowControl("hardware"), flowControl("xon/xoff")};
    const struct {
        const char* what;
        std::function<void()> reach;
    } states[] = {
        {"after closeCOMDevice",
         [&] {
             ctx.open(kSerialPort);
             ctx.call("closeCOMDevice", ctx.dll.closeCOMDevice, ctx.receiver);
         }},
        {"after a failed open, USB and parallel open",
         [&] {
             ctx.open(kSerialPort);
             ctx.open(kParallelPort, kParallelDefaults);
             ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationB), 1, "open USB printer B");
             ctx.expectEq<long long>(NATIVE(ctx, openCOMDevice)(ctx.str(kMissingSerialPort)), 0, "open COM7");
         }},
    };
    for (const auto& state : states) {
        state.reach();
        for (const SettingCall& c : calls) {
            commStateCalls.clear();
            ctx.expectEq<long long>(c.run(ctx), 0, std::string(state.what) + ": " + c.name);
            for (const CommStateCall& call : commStateCalls)
                if (call.set) ctx.fail(std::string(state.what) + ": " + c.name + " called SetCommState");
        }
    }
    NATIVE(ctx, closeLPTDevice)();
    NATIVE(ctx, closeUSBDevice)();
}

// ---------------------------------------------------------------------------
// Network printers, through the serial natives. Loopback only; the one name
// that does not resolve is under ".invalid", and run_tests.sh points the
// resolver at 127.0.0.1, so even its lookup stays on this machine.

Bytes networkJob(std::size_t size, int seed) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
    return data;
}

// Opens the network printer; returns its record mark taken before the open.
std::size_t openNetwork(Ctx& ctx, const char* printer, const std::string& name) {
    const std::size_t mark = ctx.printer(printer).mark();
    ctx.expect(!name.empty(), std::string("no tcp: name in the ready line of ") + printer);
    ctx.expectEq<long long>(NATIVE(ctx, openCOMDevice)(ctx.str(name.c_str())), 1, "open " + name);
    return mark;
}

void networkOpenIdentity(Ctx& ctx) {
    Printer& p = ctx.printer(kNetPrinter);
    const std::string name = p.networkName();
    const std::string byHostName = "TCP:localhost" + name.substr(name.rfind(':'));
    for (const std::string& n : {name, byHostName}) {
        const std::size_t mark = openNetwork(ctx, kNetPrinter, n);
        ctx.expectEq(p.traffic(mark, identityTraffic(1).size()), identityTraffic(1), n + ": bytes at the printer");
        expectIdentity(ctx, kDefaultSerial, kDefaultFirmware, n);
        commStateCalls.clear();
        ctx.expectEq<long long>(NATIVE(ctx, setBaudRate)(9600), 0, n + ": setBaudRate");
        ctx.expectEq<long long>(NATIVE(ctx, setParity)(0), 0, n + ": setParity");
        ctx.expectEq<long long>(NATIVE(ctx, setStopBit)(0), 0, n + ": setStopBit");
        ctx.expectEq<long long>(NATIVE(ctx, setDataBit)(8), 0, n + ": setDataBit");
        ctx.expectEq<long long>(NATIVE(ctx, setFlowControl)(ctx.str("hardware")), 0, n + ": setFlowControl");
        ctx.expect(commStateCalls.empty(), n + ": GetCommState or SetCommState called on a connection");
        ctx.call("closeCOMDevice", ctx.dll.closeCOMDevice, ctx.receiver);
    }
}

void networkLargeJob(Ctx& ctx) {
    Printer& p = ctx.printer(kNetPrinter);
    openNetwork(ctx, kNetPrinter, p.networkName());
    const Bytes job = networkJob(2u << 20, 5);
    const std::size_t mark = p.mark();
    ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(job)), 1, "write 2 MiB");
    const Bytes got = p.traffic(mark, 24 + job.size());
    ctx.expectEq<long long>(static_cast<long long>(got.size()), static_cast<long long>(24 + job.size()),
                            "bytes at the printer");
    ctx.expect(got == kStatusRequest + job + kStatusRequest, "the job arrived changed");
}

void networkStatusReads(Ctx& ctx) {
    Printer& p = ctx.printer(kNetPrinter);
    openNetwork(ctx, kNetPrinter, p.networkName());
    const Bytes paperOut{0x1A, 0x32, 0x12, 0x72};
    for (const auto& [lines, want] : {std::pair<std::string, Bytes>{"", {0x12, 0x12, 0x12, 0x12}},
                                      std::pair<std::string, Bytes>{"scenario=paper-out\n", paperOut}}) {
        ctx.control(kNetPrinter, lines);
        ctx.statusCalls.clear();
        jbyteArray status = ctx.vm.newByteArray(Bytes(4, 0xEE));
        ctx.expectEq<long long>(NATIVE(ctx, readCOMData)(status, ctx.monitor), 0, "readCOMData");
        ctx.expectEq(ctx.vm.byteArray(status), want, "status array");
        if (ctx.expectEq<long long>(static_cast<long long>(ctx.statusCalls.size()), 1, "callbacks"))
            ctx.expectEq(ctx.statusCalls[0].bytes, want, "bytes given to sendArrayResults");
    }
    ctx.control(kNetPrinter, "");
}

// The printer drops the connection right after the first job: the next
// write connects again and the printer has every byte once.
void networkDroppedBetweenJobs(Ctx& ctx) {
    Printer& p = ctx.printer(kNetDropPrinter);
    const std::size_t mark = openNetwork(ctx, kNetDropPrinter, p.networkName());
    const Bytes first = ascii(kFirstNetJob), second = ascii("second job\n");
    ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(first)), 1, "first write");
    const Bytes want1 = identityTraffic(1) + kStatusRequest + first + kStatusRequest;
    ctx.expectEq(p.traffic(mark, want1.size()), want1, "bytes before the drop");
    Sleep(200);  // the printer has closed by now
    ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(second)), 1, "write after the drop");
    const Bytes want = want1 + kStatusRequest + second + kStatusRequest;
    ctx.expectEq(p.traffic(mark, want.size()), want, "bytes at the printer");
}

// The printer drops the connection in the middle of a job larger than the
// connection holds in flight: the write goes out again whole on a new one.
void networkCutMidJob(Ctx& ctx) {
    Printer& p = ctx.printer(kNetCutPrinter);
    const std::size_t mark = openNetwork(ctx, kNetCutPrinter, p.networkName());
    const Bytes job = networkJob(24u << 20, 9);
    ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(job)), 1, "write 24 MiB");
    const Bytes want = identityTraffic(1) + kStatusRequest + Bytes(job.begin(), job.begin() + kNetCutAfter) +
                       kStatusRequest + job + kStatusRequest;
    const Bytes got = p.traffic(mark, want.size());
    ctx.expectEq<long long>(static_cast<long long>(got.size()), static_cast<long long>(want.size()),
                            "bytes at the printer");
    ctx.expect(got == want, "the printer did not get the cut-off start and then the whole job");
}

// A switched-off printer refuses at once; a name that does not resolve
// fails without waiting for the connect limit.
void networkFailFast(Ctx& ctx) {
    Printer& p = ctx.printer(kNetPrinter);
    const std::string name = p.networkName();
    ctx.control(kNetPrinter, "plugged=0\n");
    for (const std::string& n : {std::string("tcp:nowhere.invalid:9100"), name}) {
        const std::uint64_t start = nowMs();
        ctx.expectEq<long long>(NATIVE(ctx, openCOMDevice)(ctx.str(n.c_str())), 0, "open " + n);
        const std::uint64_t took = nowMs() - start;
        ctx.expect(took < 2000, n + ": the open took " + std::to_string(took) + " ms");
    }
    ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(ascii("x"))), -1, "write while off");
    ctx.control(kNetPrinter, "");
    const std::size_t mark = p.mark();
    const Bytes data = ascii("switched on again\n");
    ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(data)), 1, "write when on again");
    ctx.expectEq(p.traffic(mark, 24 + data.size()), kStatusRequest + data + kStatusRequest, "bytes at the printer");
    ctx.call("closeCOMDevice", ctx.dll.closeCOMDevice, ctx.receiver);
}

// A receipt of a few KiB cut off after 2,000 bytes goes out again whole.
void networkSmallCut(Ctx& ctx) {
    Printer& p = ctx.printer(kNetSmallCutPrinter);
    const std::size_t mark = openNetwork(ctx, kNetSmallCutPrinter, p.networkName());
    const Bytes job = networkJob(5103, 11);
    ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(job)), 1, "write 5,103 bytes");
    const Bytes want = identityTraffic(1) + kStatusRequest + Bytes(job.begin(), job.begin() + kNetSmallCutAfter) +
                       kStatusRequest + job + kStatusRequest;
    ctx.expectEq(p.traffic(mark, want.size()), want, "bytes at the printer");
    ctx.call("closeCOMDevice", ctx.dll.closeCOMDevice, ctx.receiver);
}

// Switched off just after the status exchange (stops reading, then resets)
// on the job's first connection: the write connects again and the job
// arrives whole, result 1; on every connection: nothing arrives, result -1.
void networkGoneAfterStatus(Ctx& ctx) {
    const Bytes job = networkJob(5103, 7);
    for (const bool always : {false, true}) {
        const char* name = always ? kNetGoneAlwaysPrinter : kNetGoneOncePrinter;
        const std::string where = always ? "every time: " : "once: ";
        Printer& p = ctx.printer(name);
        const std::size_t mark = openNetwork(ctx, name, p.networkName());
        const std::uint64_t start = nowMs();
        ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(job)), always ? -1 : 1,
                                where + "write 5,103 bytes");
        const std::uint64_t took = nowMs() - start;
        ctx.expect(took < 5000, where + "the write took " + std::to_string(took) + " ms");
        const Bytes want = always ? identityTraffic(1) + kStatusRequest + kStatusRequest
                                  : identityTraffic(1) + kStatusRequest + kStatusRequest + job + kStatusRequest;
        ctx.expectEq(p.traffic(mark, want.size()), want, where + "bytes at the printer");
        ctx.call("closeCOMDevice", ctx.dll.closeCOMDevice, ctx.receiver);
    }
}

// Copies of `job` in `record`.
int copiesIn(const Bytes& record, const Bytes& job) {
    int copies = 0;
    for (auto at = record.begin(); (at = std::search(at, record.end(), job.begin(), job.end())) != record.end(); ++at)
        ++copies;
    return copies;
}

// The printer answers the open at once, then the request before the job
// 200 ms late (after the job went out), and goes away without reading the
// job: that late answer is the earlier request's, not the job's, so the job
// goes again on a new connection and arrives once.
void networkLateAnswerIsNotTheJobs(Ctx& ctx) {
    Printer& p = ctx.printer(kNetLateGonePrinter);
    const std::size_t mark = openNetwork(ctx, kNetLateGonePrinter, p.networkName());
    ctx.control(kNetLateGonePrinter, "status-delay-ms=200\n");
    const Bytes job = networkJob(65536, 13);
    ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(job)), 1, "write 64 KiB");
    ctx.expectEq<long long>(copiesIn(p.traffic(mark, identityTraffic(1).size() + 36 + job.size()), job), 1,
                            "copies of the job at the printer");
    ctx.control(kNetLateGonePrinter, "");
    ctx.call("closeCOMDevice", ctx.dll.closeCOMDevice, ctx.receiver);
}

// A printer that reads everything and answers no status request (a print
// server that passes data one way): the job is written once, reported
// written after the 250 ms window, and a poll hands Java nothing.
void networkNeverAnswers(Ctx& ctx) {
    Printer& p = ctx.printer(kNetSilentPrinter);
    const std::size_t mark = openNetwork(ctx, kNetSilentPrinter, p.networkName());
    const Bytes job = networkJob(4096, 17);
    const std::uint64_t start = nowMs();
    ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(job)), 1, "write 4 KiB");
    const std::uint64_t took = nowMs() - start;
    ctx.expect(took < 1500, "the write took " + std::to_string(took) + " ms");
    ctx.expectEq<long long>(copiesIn(p.traffic(mark, job.size()), job), 1, "copies of the job at the printer");
    ctx.statusCalls.clear();
    jbyteArray status = ctx.vm.newByteArray(Bytes(4, 0xEE));
    ctx.expectEq<long long>(NATIVE(ctx, readCOMData)(status, ctx.monitor), 0, "readCOMData");
    ctx.expectEq<long long>(static_cast<long long>(ctx.statusCalls.size()), 0, "callbacks");
    ctx.call("closeCOMDevice", ctx.dll.closeCOMDevice, ctx.receiver);
}

// A printer that accepts connections and never reads: a socket of this
// program that listens with the smallest receive buffer and never accepts.
// A printer that accepts connections and never reads: a socket of this
// program that listens with the smallest receive buffer and never accepts.
// `name` is its tcp: name, empty when it could not listen.
struct DeafPrinter {
    SOCKET socket = INVALID_SOCKET;
    std::string name;
    DeafPrinter() {
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
        socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const int smallest = 1;
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&smallest), sizeof smallest);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        if (bind(socket, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(socket, 4) == 0 &&
            getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            name = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ~DeafPrinter() {
        if (socket != INVALID_SOCKET) closesocket(socket);
        WSACleanup();
    }
    DeafPrinter(const DeafPrinter&) = delete;
    DeafPrinter& operator=(const DeafPrinter&) = delete;
};

// msvcrt's clock() is a 32-bit count of milliseconds: it wraps after 24.8
// days (2^31 ms) and 49.7 days (2^32 ms, unsigned), and follows the wall
// clock. The DLL's deadlines are on the performance counter instead: with
// its clock moved to just before either point, a receipt to a printer that
// never answers (its stack takes the receipt, nothing reads it) still ends
// after its 250 ms window, the waits of the write spanning the point.
void networkWritesAcrossClockWraps(Ctx& ctx) {
    constexpr std::uint64_t kWindowMs = 250;
    if (!ctx.expect(clockShifted, "the DLL imports QueryPerformanceCounter for its clock")) return;
    ctx.expect(!clockFromMsvcrt, "the DLL imports msvcrt's clock()");
    DeafPrinter deaf;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const auto ticks = [&](LONGLONG ms) { return ms / 1000 * frequency.QuadPart + ms % 1000 * frequency.QuadPart / 1000; };
    if (ctx.expect(!deaf.name.empty(), "listen on 127.0.0.1")) {
        const std::string& name = deaf.name;
        for (const LONGLONG wrapsAt : {LONGLONG{1} << 31, LONGLONG{1} << 32}) {
            // The DLL's clock (ticks since it loaded) to 200 ms before the point.
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            const LONGLONG shift = ticks(wrapsAt - 200) - (now.QuadPart - loadedAtTicks);
            if (shift > clockShiftTicks.load()) clockShiftTicks = shift;
            const std::string where = "clock " + std::to_string(wrapsAt) + " ms";
            ctx.expectEq<long long>(NATIVE(ctx, openCOMDevice)(ctx.str(name.c_str())), 1, where + ": open " + name);
            const std::uint64_t start = nowMs();
            ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(networkJob(100, 6))), 1,
                                    where + ": a receipt to a printer that never answered");
            const std::uint64_t took = nowMs() - start;
            ctx.expect(took >= kWindowMs && took < 1500, where + ": the write took " + std::to_string(took) + " ms");
            ctx.call("closeCOMDevice", ctx.dll.closeCOMDevice, ctx.receiver);
        }
    }
}

void networkNeverReads(Ctx& ctx) {
    DeafPrinter deaf;
    if (ctx.expect(!deaf.name.empty(), "listen on 127.0.0.1")) {
        const std::string& name = deaf.name;
        ctx.expectEq<long long>(NATIVE(ctx, openCOMDevice)(ctx.str(name.c_str())), 1, "open " + name);
        // More than the system buffers between the two: each of the write's
        // two connections gives up once the system took nothing for 5 s.
        // Seen here: the system takes one more piece after about 5 s (its
        // buffer grows), then nothing: about 10 s a connection, against a
        // job write timeout of hours.
        const std::size_t jobSize = 16u << 20;
        const std::uint64_t stall = 5000;
        std::uint64_t start = nowMs();
        ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(networkJob(jobSize, 5))), -1,
                                "write to a printer that never reads");
        std::uint64_t took = nowMs() - start;
        ctx.expect(took >= 2 * stall && took < 4 * stall + 5000, "the write took " + std::to_string(took) + " ms");
        // A receipt the system's buffers take whole, to a printer that has
        // never answered a status request: Winsock gives no acknowledged
        // count, so the connection staying up for 250 ms counts it written
        // (the README's table: what can be lost on Windows).
        start = nowMs();
        ctx.expectEq<long long>(NATIVE(ctx, writeCOMData)(ctx.vm.newByteArray(networkJob(1500, 5))), 1,
                                "a receipt to a printer that never answered");
        took = nowMs() - start;
        ctx.expect(took < 1500, "the receipt took " + std::to_string(took) + " ms");
        ctx.call("closeCOMDevice", ctx.dll.closeCOMDevice, ctx.receiver);
    }
}

// ---------------------------------------------------------------------------
// Threads: the DLL's one critical section under load.
//
// Several threads call the exports at once for --stress-seconds (30 by
// default): tagged print jobs and status polls (some callbacks print a job
// from inside the callback) on the serial, USB and parallel printers,
// identity reads, serial settings, and a thread that closes and reopens the
// serial port and the USB printer (by a lookup, at alternating locations)
// while the others keep using them. Afterwards each printer's record must
// read as the lock promises: every job reported written arrived once and
// whole, right after its own status request; one status request per job and
// per poll; one identity exchange per open; nothing else. The process's
// handle count must come back to where it was.

int stressSeconds = 30;
std::uint64_t stressSeed = 0;  // 0: from the clock

// A job the record parser can rebuild from (seed, thread, sequence) alone:
//   {JOB t3 s000123 n001234}   header, 24 bytes: thread, sequence, body length
//   body
//   {END t3 s000123 h89abcdef} trailer: thread, sequence, hash of the body
constexpr std::size_t kJobHeaderSize = 24;

// Mostly small jobs, some of a few kilobytes, a few large. Besides text and
// random bytes the body holds what could confuse the printer or a reader of
// its record: DLE EOT n (answered for n = 1..4), the whole status request,
// fake headers and trailers. GS I is left out: its answers are identity
// bytes, which would land in a poll's reply.
Bytes stressBody(std::uint64_t seed, int thread, int seq) {
    std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(thread) * 1000003u +
                           static_cast<std::uint64_t>(seq));
    auto below = [&](std::uint64_t n) { return static_cast<int>(random() % n); };
    const int pick = below(100);
    const std::size_t size = static_cast<std::size_t>(pick < 60 ? below(400)
                                                      : pick < 92 ? 400 + below(2600)
                                                                  : 3000 + below(13000));
    Bytes body;
    auto append = [&](const Bytes& bytes) { body.insert(body.end(), bytes.begin(), bytes.end()); };
    while (body.size() < size) {
        switch (below(8)) {
        case 0: append({0x10, 0x04, static_cast<std::uint8_t>(below(6))}); break;
        case 1: append(kStatusRequest); break;
        case 2: append(ascii(below(2) ? "{JOB t9 s999999 n000000}" : "{END t9 s999999 h00000000}")); break;
        case 3: append({0x1B, 0x40, 0x1D, 0x56, 0x42, 0x00}); break;  // ESC @, GS V B 0
        case 4:
        case 5:
            append(ascii("Item " + std::to_string(below(1000)) + " for t" + std::to_string(thread) + " s" +
                         std::to_string(seq) + "\n"));
            break;
        default:
            for (int n = 1 + below(64); n > 0; --n) body.push_back(static_cast<std::uint8_t>(random()));
        }
    }
    for (std::size_t i = 1; i < body.size(); ++i)
        if (body[i - 1] == 0x1D && body[i] == 0x49) body[i] = 0x48;
    return body;
}

Bytes stressJob(std::uint64_t seed, int thread, int seq) {
    const Bytes body = stressBody(seed, thread, seq);
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const std::uint8_t b : body) hash = (hash ^ b) * 16777619u;
    char head[32], tail[32];
    std::snprintf(head, sizeof head, "{JOB t%d s%06d n%06u}", thread, seq, static_cast<unsigned>(body.size()));
    std::snprintf(tail, sizeof tail, "{END t%d s%06d h%08x}", thread, seq, static_cast<unsigned>(hash));
    return ascii(head) + body + ascii(tail);
}

struct JobId {
    int thread, seq;
    bool operator<(const JobId& o) const { return thread != o.thread ? thread < o.thread : seq < o.seq; }
};

std::string showJob(const JobId& id) { return "t" + std::to_string(id.thread) + "/s" + std::to_string(id.seq); }

bool bytesAt(const Bytes& record, std::size_t pos, const Bytes& want) {
    return record.size() - pos >= want.size() && std::equal(want.begin(), want.end(), record.begin() + pos);
}

// The header at `pos`, or false when the bytes there are not a whole one.
bool jobHeaderAt(const Bytes& record, std::size_t pos, JobId* id) {
    if (record.size() - pos < kJobHeaderSize) return false;
    const std::string text(record.begin() + static_cast<std::ptrdiff_t>(pos),
                           record.begin() + static_cast<std::ptrdiff_t>(pos + kJobHeaderSize));
    int thread = 0, seq = 0;
    unsigned length = 0;
    if (std::sscanf(text.c_str(), "{JOB t%1d s%6d n%6u}", &thread, &seq, &length) != 3) return false;
    char again[kJobHeaderSize + 8];
    std::snprintf(again, sizeof again, "{JOB t%d s%06d n%06u}", thread, seq, length);
    *id = {thread, seq};
    return text == again;
}

// One printer's record since the stress began, as the lock must have
// produced it: status requests, each possibly followed directly by one whole
// job, and whole identity exchanges (an open's status request, GS I D one or
// more times, status request, GS I A).
struct StressRecord {
    std::vector<std::pair<JobId, std::size_t>> jobs;  // with their offsets
    int statusRequests = 0;                           // outside identity exchanges
    int identityExchanges = 0;
    std::vector<std::string> faults;
};

StressRecord parseStressRecord(const Bytes& record, std::uint64_t seed) {
    StressRecord life;
    auto fault = [&](const std::string& what, std::size_t at) {
        const std::size_t from = at < 16 ? 0 : at - 16;
        const Bytes around(record.begin() + static_cast<std::ptrdiff_t>(from),
                           record.begin() + static_cast<std::ptrdiff_t>(std::min(record.size(), at + 32)));
        life.faults.push_back(what + " at " + std::to_string(at) + "; from " + std::to_string(from) + ": " +
                              show(around, 48));
    };
    std::size_t pos = 0;
    bool afterStatusRequest = false;
    while (pos < record.size()) {
        if (bytesAt(record, pos, kStatusRequest + kSerialRequest)) {
            std::size_t p = pos + kStatusRequest.size();
            while (bytesAt(record, p, kSerialRequest)) p += kSerialRequest.size();
            if (!bytesAt(record, p, kStatusRequest + kFirmwareRequest)) {
                fault("an identity exchange cut off or cut into", p);
                break;
            }
            pos = p + kStatusRequest.size() + kFirmwareRequest.size();
            ++life.identityExchanges;
            afterStatusRequest = false;
            continue;
        }
        if (bytesAt(record, pos, kStatusRequest)) {
            ++life.statusRequests;
            afterStatusRequest = true;
            pos += kStatusRequest.size();
            continue;
        }
        JobId id;
        if (!jobHeaderAt(record, pos, &id)) {
            fault("bytes neither a status request, an identity exchange nor a stress job", pos);
            break;
        }
        const Bytes sent = stressJob(seed, id.thread, id.seq);
        std::size_t same = 0;
        while (same < sent.size() && pos + same < record.size() && record[pos + same] == sent[same]) ++same;
        if (!afterStatusRequest) fault("job " + showJob(id) + " does not follow a status request directly", pos);
        if (same < sent.size()) {
            fault("job " + showJob(id) + " differs from what was sent from its byte " + std::to_string(same) +
                      (pos + same == record.size() ? " (the record ends)" : " (cut into?)"),
                  pos + same);
            break;
        }
        life.jobs.push_back({id, pos});
        afterStatusRequest = false;
        pos += sent.size();
    }
    return life;
}

// The type (infoClass 2) or name (1) of the object behind a handle, as far
// as the system tells it; "?" when it does not.
std::string objectInfo(ULONG_PTR value, int infoClass) {
    using QueryObject = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    alignas(8) unsigned char buffer[1024] = {};
    if (!query || query(reinterpret_cast<HANDLE>(value), infoClass, buffer, sizeof buffer - 2, nullptr) < 0)
        return "?";
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer);
    std::string out;
    for (USHORT i = 0; text->Buffer && i < text->Length / 2; ++i)
        out.push_back(text->Buffer[i] < 0x80 ? static_cast<char>(text->Buffer[i]) : '?');
    return out;
}

// The process's open handles with their object types, found by asking for
// each handle value in turn: Wine's GetProcessHandleCount answers 0. Wine
// gives out the lowest free value, so the scan ends after a long run of
// unused values.
std::map<ULONG_PTR, std::string> openHandles() {
    std::map<ULONG_PTR, std::string> found;
    int misses = 0;
    for (ULONG_PTR value = 4; misses < 4096; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            found[value] = objectInfo(value, 2);
            misses = 0;
        } else {
            ++misses;
        }
    }
    return found;
}

// Handles of the kinds the DLL makes: files (devices, sockets) and registry
// keys. Events and threads are left to the total: the thread library makes
// some for good the first time a mutex is waited for or a thread starts
// under some load, whenever that happens.
int fileAndKeyHandles(const std::map<ULONG_PTR, std::string>& handles) {
    int n = 0;
    for (const auto& [value, type] : handles) n += type == "File" || type == "Key";
    return n;
}

// "0x1a4 File \??\Z:\dev\pts\4, ..." for the handles of `in` not in `from`.
std::string handlesNotIn(const std::map<ULONG_PTR, std::string>& from, const std::map<ULONG_PTR, std::string>& in) {
    std::string out;
    char value[32];
    for (const auto& [h, type] : in) {
        if (from.count(h) && from.at(h) == type) continue;
        std::snprintf(value, sizeof value, "0x%llx", static_cast<unsigned long long>(h));
        out += (out.empty() ? "" : ", ") + std::string(value) + " " + type + " " + objectInfo(h, 1);
    }
    return out.empty() ? "none" : out;
}

// A string an identity getter may give: one printer's whole reply; or one
// led by a status byte or more, which a printer slower than the 50 ms wait
// (a busy machine) left for the identity read after the purge, whole too.
enum class IdentityText { Whole, AfterLateStatus, Torn };

IdentityText classify(const std::u16string& text, const std::set<std::u16string>& whole) {
    if (whole.count(text)) return IdentityText::Whole;
    std::size_t lead = 0;
    while (lead < text.size() && (text[lead] == 0x12 || text[lead] == 0x16)) ++lead;
    return lead > 0 && whole.count(text.substr(lead)) ? IdentityText::AfterLateStatus : IdentityText::Torn;
}

// Makes a thread wait for `m` once. The thread library creates a kernel
// object for a mutex the first time a thread waits for it, and keeps it:
// made before the count, it is not taken for a leak.
void contendOnce(std::mutex& m) {
    std::unique_lock<std::mutex> hold(m);
    std::thread waiter([&m] { std::lock_guard<std::mutex> lock(m); });
    Sleep(100);
    hold.unlock();
    waiter.join();
}

// The ports of the run. The USB group is both USB printers: the reopens
// alternate between their locations, and a job goes to whichever is open.
enum class StressPort { Com, Usb, Lpt };

struct StressState {
    Ctx& ctx;
    std::uint64_t seed;
    jobject receiver = nullptr;  // a class whose sendArrayResults runs StressWorker::onStatus
    std::mutex mu;
    std::map<JobId, std::pair<StressPort, jint>> writes;
    std::vector<std::string> faults;
    int faultCount = 0;
    std::map<StressPort, int> polls, delivered;
    int callbackWrites = 0, identityReads = 0, lateIdentity = 0, settingCalls = 0, settingsWritten = 0;
    int comOpens = 0;
    std::atomic<bool> opening{false};  // an open (and its identity query) is running
    std::map<std::string, int> usbOpens;  // by printer name
    std::set<std::u16string> serials, firmwares;  // whole replies of the printers the run opens

    explicit StressState(Ctx& c, std::uint64_t s) : ctx(c), seed(s) {}

    void fault(const std::string& what) {
        std::lock_guard<std::mutex> lock(mu);
        if (++faultCount <= 20) faults.push_back(what);
    }
};

// One thread's calls. Every native runs in its own frame of the mini JVM,
// on this thread's environment.
struct StressWorker {
    StressState& s;
    int thread;
    std::mt19937 random;
    int seq = 0;

    StressWorker(StressState& state, int t) : s(state), thread(t), random(static_cast<unsigned>(state.seed) + t) {}

    template <typename Fn, typename... Args>
    auto call(const char* name, Fn fn, Args... args) {
        JNIEnv* env = s.ctx.vm.env();
        using Result = decltype(fn(env, s.receiver, args...));
        auto outcome = s.ctx.vm.callNative(name, [&] { return fn(env, s.receiver, args...); });
        if constexpr (std::is_void_v<Result>) {
            checkExit(name, outcome);
        } else {
            checkExit(name, outcome.second);
            return outcome.first;
        }
    }

    void checkExit(const char* name, const minijni::NativeExit& exit) {
        if (exit.pending) s.fault(std::string(name) + " left a " + exit.pending->className + " pending");
    }

    int below(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }

    void write(StressPort port) {
        const JobId id{thread, seq++};
        jbyteArray data = s.ctx.vm.newByteArray(stressJob(s.seed, id.thread, id.seq));
        const Dll& dll = s.ctx.dll;
        const jint result = port == StressPort::Com   ? call("writeCOMData", dll.writeCOMData, data)
                            : port == StressPort::Usb ? call("writeUSBData", dll.writeUSBData, data)
                                                      : call("writeLPTData", dll.writeLPTData, data);
        {
            std::lock_guard<std::mutex> lock(s.mu);
            s.writes[id] = {port, result};
        }
        if (result != 1) s.fault("write " + showJob(id) + " returned " + std::to_string(result));
    }

    // What this thread's callbacks got during its current poll.
    std::vector<Bytes> handed;
    StressPort polling = StressPort::Com;

    void onStatus(const Bytes& bytes) {
        handed.push_back(bytes);
        if (below(100) < 15) {
            {
                std::lock_guard<std::mutex> lock(s.mu);
                ++s.callbackWrites;
            }
            write(polling);  // a nested native frame, with portLock and the monitor held
        }
    }

    void poll(StressPort port) {
        const std::size_t size = 1 + below(4);
        jbyteArray status = s.ctx.vm.newByteArray(Bytes(size, 0));
        handed.clear();
        polling = port;
        const Dll& dll = s.ctx.dll;
        jobject monitor = s.ctx.monitor;
        const jint result = port == StressPort::Com   ? call("readCOMData", dll.readCOMData, status, monitor)
                            : port == StressPort::Usb ? call("readUSBData", dll.readUSBData, status, monitor)
                                                      : call("readLPTData", dll.readLPTData, status, monitor);
        const Bytes after = s.ctx.vm.byteArray(status);
        {
            std::lock_guard<std::mutex> lock(s.mu);
            ++s.polls[port];
            s.delivered[port] += static_cast<int>(handed.size());
        }
        if (result != 0) s.fault("poll returned " + std::to_string(result));
        // A late answer (a busy machine) leaves the array zero and calls
        // nobody; an answer calls back once, with what the array got.
        if (handed.size() > 1) s.fault("one poll called back " + std::to_string(handed.size()) + " times");
        if (handed.size() == 1 && (handed[0].empty() || handed[0].size() > size ||
                                   !std::equal(handed[0].begin(), handed[0].end(), after.begin())))
            s.fault("poll into " + std::to_string(size) + " bytes read " + show(after) + ", callback got " +
                    show(handed[0]));
        if (handed.empty() && after[0] != 0) s.fault("poll read " + show(after) + " but called nobody back");
    }

    void readIdentity() {
        const std::u16string serial = text(call("getSerialNo", s.ctx.dll.getSerialNo));
        const std::u16string firmware = text(call("getFirmwareVer", s.ctx.dll.getFirmwareVer));
        {
            std::lock_guard<std::mutex> lock(s.mu);
            ++s.identityReads;
        }
        const IdentityText serialKind = classify(serial, s.serials), firmwareKind = classify(firmware, s.firmwares);
        if (serialKind == IdentityText::Torn) s.fault("getSerialNo gave " + show(serial) + ": no printer's whole reply");
        if (firmwareKind == IdentityText::Torn)
            s.fault("getFirmwareVer gave " + show(firmware) + ": no printer's whole reply");
        if (serialKind == IdentityText::AfterLateStatus || firmwareKind == IdentityText::AfterLateStatus) {
            std::lock_guard<std::mutex> lock(s.mu);
            ++s.lateIdentity;
        }
    }

    std::u16string text(jstring string) {
        if (!string) {
            s.fault("an identity getter returned null");
            return u"";
        }
        return s.ctx.vm.stringChars(string);
    }

    // The serial settings, on whatever the serial slot holds (0 while closed).
    void changeSettings() {
        const Dll& dll = s.ctx.dll;
        const int rates[] = {9600, 19200, 38400, 115200};
        jint written = 0;
        switch (below(4)) {
        case 0: written = call("setBaudRate", dll.setBaudRate, rates[below(4)]); break;
        case 1: written = call("setFlowControl", dll.setFlowControl, s.ctx.str(below(2) ? "hardware" : "xon/xoff")); break;
        case 2: written = call("setStopBit", dll.setStopBit, 0); break;
        default: written = call("setParity", dll.setParity, 0); break;
        }
        std::lock_guard<std::mutex> lock(s.mu);
        ++s.settingCalls;
        if (written) ++s.settingsWritten;
    }

    // A random mix on one port until `end`.
    void mix(StressPort port, std::uint64_t end) {
        while (nowMs() < end) {
            const int op = below(100);
            if (op < 45) write(port);
            else if (op < 80) poll(port);
            else readIdentity();
        }
    }

    // Settings and identity reads; while another thread opens a port, a
    // burst of identity reads back to back, to meet the open's identity
    // query (bounded: every read leaves a string in the mini JVM for good).
    void settingsAndIdentity(std::uint64_t end) {
        int burst = 0;
        while (nowMs() < end) {
            if (!s.opening) burst = 0;
            else if (burst++ < 3000) {
                readIdentity();
                continue;
            }
            if (below(2)) changeSettings();
            else readIdentity();
            Sleep(static_cast<DWORD>(5 + below(20)));
        }
    }

    // The USB printer closed and found again by a lookup, at alternating
    // locations, with the serial port closed and reopened every third time;
    // the other threads go on using both meanwhile.
    void reopen(std::uint64_t end) {
        const Dll& dll = s.ctx.dll;
        for (int round = 0; nowMs() < end; ++round) {
            const char* printer = round % 2 == 0 ? kUsbPrinterB : kUsbPrinterA;
            call("closeUSBDevice", dll.closeUSBDevice);
            s.opening = true;
            const jint found = call("openUSBDevice", dll.openUSBDevice, s.ctx.str(kUsbProduct),
                                    s.ctx.str(printer == kUsbPrinterA ? kLocationA : kLocationB));
            s.opening = false;
            if (found != 1) s.fault(std::string("openUSBDevice at ") + printer + " returned " + std::to_string(found));
            {
                std::lock_guard<std::mutex> lock(s.mu);
                ++s.usbOpens[printer];
            }
            // The serial close alone waits two seconds.
            if (round % 3 == 0 && nowMs() + 3000 < end) {
                call("closeCOMDevice", dll.closeCOMDevice);
                s.opening = true;
                const jint opened = call("openCOMDevice", dll.openCOMDevice, s.ctx.str(kHighSerialPort));
                s.opening = false;
                if (opened != 1) s.fault("openCOMDevice returned " + std::to_string(opened));
                std::lock_guard<std::mutex> lock(s.mu);
                ++s.comOpens;
            }
            Sleep(static_cast<DWORD>(200 + below(300)));
        }
    }
};

// The worker of the calling thread, for the callbacks.
thread_local StressWorker* currentWorker = nullptr;

// Runs the threads until `seconds` have passed. The workers keep their job
// numbers from one phase to the next.
void runStressPhase(std::vector<StressWorker>& workers, int seconds) {
    const std::uint64_t end = nowMs() + static_cast<std::uint64_t>(seconds) * 1000;
    std::vector<std::thread> threads;
    for (StressWorker& w : workers) {
        threads.emplace_back([&w, end] {
            currentWorker = &w;
            switch (w.thread) {
            case 0:
            case 1: w.mix(StressPort::Com, end); break;
            case 2:
            case 3: w.mix(StressPort::Usb, end); break;
            case 4: w.mix(StressPort::Lpt, end); break;
            case 5: w.settingsAndIdentity(end); break;
            default: w.reopen(end); break;
            }
        });
    }
    for (std::thread& t : threads) t.join();
}

// The printer's record once it has taken everything (no growth for 300 ms).
Bytes quietTraffic(Printer& printer, std::size_t mark) {
    std::size_t size = printer.mark();
    for (const std::uint64_t limit = nowMs() + 10000; nowMs() < limit;) {
        Sleep(300);
        const std::size_t now = printer.mark();
        if (now == size) break;
        size = now;
    }
    return printer.traffic(mark, 0);
}

void threadStress(Ctx& ctx) {
    requireUsbInstances(ctx);
    StressState s(ctx, stressSeed ? stressSeed : nowMs());
    s.receiver = ctx.vm.newObject(ctx.vm.defineClass("jpos/PortComm/USBWinComm", [](JNIEnv*, jobject, const Bytes& b) {
        if (currentWorker) currentWorker->onStatus(b);
    }));
    commStateRecording = false;  // the settings run on another thread here

    struct Identity {
        const char* printer;
        Bytes serial, firmware;
    };
    const Identity identities[] = {
        {kHighSerialPort, framed("STRESS-COM12-SERIAL"), framed("FW 12.0")},
        {kUsbPrinterA, framed("USB-A"), framed("USB-A FIRMWARE 7.77.777")},
        {kUsbPrinterB, framed("USB-B-SERIAL-NUMBER-2"), framed("B2")},
        {kParallelPort, framed("LPT3-STRESS-SN"), framed("LPT FW 3.3.3")},
    };
    auto lines = [](const Identity& id) {
        if (std::string(id.printer) == kParallelPort) return parallelReplies(id.serial, id.firmware);
        return "serial-reply=" + hex(id.serial) + "\nfirmware-reply=" + hex(id.firmware) + "\n";
    };
    std::map<std::string, std::size_t> marks;
    for (const Identity& id : identities) {
        ctx.control(id.printer, lines(id));
        s.serials.insert(replyText(id.serial));
        s.firmwares.insert(replyText(id.firmware));
        marks[id.printer] = quietTraffic(ctx.printer(id.printer), 0).size();
    }
    ctx.open(kParallelPort, lines(identities[3]));
    ctx.open(kHighSerialPort, lines(identities[0]));
    ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationA), 1, "open USB printer A");
    s.comOpens = 1;
    s.usbOpens[kUsbPrinterA] = 1;
    if (!ctx.failures.empty()) return;

    std::vector<StressWorker> workers;
    workers.reserve(7);
    for (int t = 0; t < 7; ++t) workers.emplace_back(s, t);
    // First phases make whatever Wine and the thread library keep for good
    // before the count: for the first and the second round of threads, for
    // thread-local data, for a mutex's first waiter.
    runStressPhase(workers, 4);
    runStressPhase(workers, 1);
    contendOnce(s.mu);
    contendOnce(deviceHandlesLock);
    const std::map<ULONG_PTR, std::string> handlesBefore = openHandles();
    runStressPhase(workers, stressSeconds);
    const std::map<ULONG_PTR, std::string> handlesAfter = openHandles();
    std::map<HANDLE, std::string> heldByDll;
    {
        std::lock_guard<std::mutex> lock(deviceHandlesLock);
        heldByDll = deviceHandles;
    }
    commStateRecording = true;

    // The records, grouped by port: a USB job reaches whichever printer the
    // USB slot held at that moment.
    const struct {
        StressPort port;
        std::vector<const char*> printers;
    } groups[] = {{StressPort::Com, {kHighSerialPort}},
                  {StressPort::Usb, {kUsbPrinterA, kUsbPrinterB}},
                  {StressPort::Lpt, {kParallelPort}}};
    std::map<JobId, int> seen;
    std::map<JobId, StressPort> seenOn;
    std::size_t recordBytes = 0;
    int statusRequests = 0;
    for (const auto& group : groups) {
        int requests = 0, jobs = 0;
        for (const char* printer : group.printers) {
            const Bytes record = quietTraffic(ctx.printer(printer), marks[printer]);
            recordBytes += record.size();
            const StressRecord life = parseStressRecord(record, s.seed);
            for (const std::string& f : life.faults) ctx.fail(std::string(printer) + ": " + f);
            const std::string name = printer;
            const int opens = name == kHighSerialPort ? s.comOpens : name == kParallelPort ? 1 : s.usbOpens[name];
            ctx.expectEq<long long>(life.identityExchanges, opens, std::string(printer) + ": identity exchanges (one per open)");
            std::map<int, int> lastSeq;
            for (const auto& [id, offset] : life.jobs) {
                ++seen[id];
                seenOn[id] = group.port;
                const auto previous = lastSeq.find(id.thread);
                if (previous != lastSeq.end() && previous->second >= id.seq)
                    ctx.fail(std::string(printer) + ": job " + showJob(id) + " at " + std::to_string(offset) +
                             " after s" + std::to_string(previous->second));
                lastSeq[id.thread] = id.seq;
            }
            requests += life.statusRequests;
            jobs += static_cast<int>(life.jobs.size());
        }
        statusRequests += requests;
        // One status request per job and one per poll: no job went out
        // without its own, no poll lost or doubled its request.
        ctx.expectEq<long long>(requests, jobs + s.polls[group.port],
                                std::string(group.printers[0]) + (group.printers.size() > 1 ? " and the other" : "") +
                                    ": status requests (jobs " + std::to_string(jobs) + " + polls " +
                                    std::to_string(s.polls[group.port]) + ")");
    }

    int written = 0, listed = 0;
    auto list = [&](const std::string& what) {
        if (++listed <= 20) ctx.fail(what);
    };
    for (const auto& [id, write] : s.writes) {
        if (write.second == 1) ++written;
        if (write.second == 1 && !seen.count(id)) list("job " + showJob(id) + " reported written but not in the record");
    }
    for (const auto& [id, count] : seen) {
        const auto write = s.writes.find(id);
        if (count > 1) list("job " + showJob(id) + " in the records " + std::to_string(count) + " times");
        if (write == s.writes.end() || write->second.second != 1)
            list("job " + showJob(id) + " in the record but not reported written");
        else if (write->second.first != seenOn[id])
            list("job " + showJob(id) + " at another port than it was written to");
    }
    for (const std::string& f : s.faults) ctx.fail(f);
    if (s.faultCount > 20) ctx.fail(std::to_string(s.faultCount - 20) + " further faults");

    int polls = 0, delivered = 0;
    for (const auto& [port, n] : s.polls) polls += n;
    for (const auto& [port, n] : s.delivered) delivered += n;
    int usbOpens = 0;
    for (const auto& [printer, n] : s.usbOpens) usbOpens += n;
    say("    threads: seed %llu, %d s after 5 s; %d writes (%d from callbacks, %d returned 1), %d polls "
        "(%d called back), %d identity reads (%d after a late status byte), %d settings (%d written), "
        "%d USB lookups, %d serial opens; %zu record bytes, %d status requests; handles %d before, %d after, "
        "files and keys among them %d before, %d after\n",
        static_cast<unsigned long long>(s.seed), stressSeconds, static_cast<int>(s.writes.size()), s.callbackWrites,
        written, polls, delivered, s.identityReads, s.lateIdentity, s.settingCalls, s.settingsWritten, usbOpens,
        s.comOpens, recordBytes, statusRequests, static_cast<int>(handlesBefore.size()),
        static_cast<int>(handlesAfter.size()), fileAndKeyHandles(handlesBefore), fileAndKeyHandles(handlesAfter));

    if (fileAndKeyHandles(handlesAfter) != fileAndKeyHandles(handlesBefore))
        ctx.fail("file and key handles of the process: " + std::to_string(fileAndKeyHandles(handlesBefore)) +
                 " before the run, " + std::to_string(fileAndKeyHandles(handlesAfter)) + " after; new or changed: " +
                 handlesNotIn(handlesBefore, handlesAfter) + "; gone or changed: " +
                 handlesNotIn(handlesAfter, handlesBefore));
    ctx.expect(written >= stressSeconds && polls >= stressSeconds, "too little traffic to mean anything");
    ctx.expect(s.callbackWrites > 0, "no write from inside a callback");
    // The three slots hold one device handle each; the DLL keeps no other.
    if (ctx.expect(deviceHandlesTracked, "the DLL's CreateFileA/CloseHandle imports could not be tracked") &&
        heldByDll.size() != 3) {
        std::string held;
        for (const auto& [h, name] : heldByDll) held += (held.empty() ? "" : ", ") + name;
        ctx.fail("the DLL holds " + std::to_string(heldByDll.size()) + " device handles, want 3 (its slots): " + held);
    }
    ctx.expect(s.identityReads > 0 && s.settingsWritten > 0, "no identity read or no setting written");
    ctx.expect(usbOpens >= 3 && s.comOpens >= 2, "too few reopens");

    for (const Identity& id : identities)
        ctx.control(id.printer, std::string(id.printer) == kParallelPort ? kParallelDefaults : "");
    NATIVE(ctx, closeUSBDevice)();
    NATIVE(ctx, closeLPTDevice)();
}

// ---------------------------------------------------------------------------
// The shift soak (soak.cpp), on printers of its own and the USB printer B.

int soakSeconds = 120;

void shiftSoak(Ctx& ctx) {
    requireUsbInstances(ctx);
    const soak::Setup setup{ctx.vm, ctx.monitor, soakSeconds,
                            [&ctx](const std::string& printer, const std::string& lines) {
                                return ctx.printer(printer.c_str())
                                    .control(lines + (printer == kParallelPort ? kParallelDefaults : ""));
                            },
                            ctx.printer(soak::kNetworkPrinter).networkName(), kUsbProduct, kLocationB};
    for (const std::string& failure : soak::run(setup, say)) ctx.fail(failure);
}

struct Case {
    const char* name;
    void (*run)(Ctx&);
    bool runsStressTime = false;  // its time limit grows by --stress-seconds
    bool runsSoakTime = false;    // by --soak-seconds
};

const Case kCases[] = {
    {"before any open: getters empty, closes and settings 0", beforeAnyOpen},
    {"serial open: identity and bytes at the printer", serialOpenIdentity},
    {"serial identity replies as Java strings", serialIdentityFraming},
    {"serial port above COM9 by its \\\\.\\ name", serialHighNumber},
    {"parallel open, identity, close twice", parallelOpenClose},
    {"missing port names", missingPorts},
    {"null strings and arrays", nullArguments},
    {"receipts arrive unchanged after one status request", receiptBytes},
    {"write after closeCOMDevice reopens", writeAfterClose},
    {"write after unplug fails, after replug succeeds", writeUnplugReplug},
    {"status reads and the callback", statusReads},
    {"status read, receiver without sendArrayResults", missingCallbackMethod},
    {"status read, callback throws", throwingCallback},
    {"status read, callback writes on the same thread", callbackWrites},
    {"status read after closeCOMDevice reopens", statusReadAfterClose},
    {"USB lookup: two printers of one product, each opened by its location", usbTwoPrinters},
    {"USB lookup: instance without LocationInformation is \"$\"", usbWithoutLocation},
    {"USB lookup: unplugged printer neither listed nor opened", usbUnplugged},
    {"USB lookup: unknown product ID", usbUnknownProduct},
    {"USB write after closeUSBDevice reopens the device path", usbWriteAfterClose},
    {"USB status reads", usbStatusRead},
    {"parallel open, printer silent: the identity query ends within the port timeouts", parallelOpenSilentPrinter},
    {"replug, printer silent: COM and USB reads and writes reopen with timeouts and return in time",
     replugWithSilentPrinter},
    {"serial settings return 0 while the serial port is not open", settingsWhileClosed},
    {"serial settings: setBaudRate", settingsRates},
    {"serial settings: stop bits, data bits, parity", settingsFraming},
    {"serial settings: setFlowControl", settingsFlow},
    {"network printer: open by address and host name, identity, settings 0", networkOpenIdentity},
    {"network printer: a 2 MiB job arrives whole", networkLargeJob},
    {"network printer: status reads and the callback", networkStatusReads},
    {"network printer: dropped between jobs, the next write reconnects", networkDroppedBetweenJobs},
    {"network printer: cut off mid-job, the job goes out whole again", networkCutMidJob},
    {"network printer: refused and unresolvable names fail fast", networkFailFast},
    {"network printer: a receipt cut off after 2,000 bytes goes out whole again", networkSmallCut},
    {"network printer: gone after the status exchange, once and every time", networkGoneAfterStatus},
    {"network printer: accepts and never reads, the write ends at its timeouts", networkNeverReads},
    {"network printer: a late answer to the request before the job does not confirm it", networkLateAnswerIsNotTheJobs},
    {"network printer: one that never answers gets each job once", networkNeverAnswers},
    {"network printer: a write spanning 2^31 and 2^32 ms of the clock ends in its time",
     networkWritesAcrossClockWraps},
    {"threads: jobs, polls, identity, settings and reopens at once; records whole, handles back", threadStress, true},
    {"soak: a shift on three ports, printers pulled, stopped, dropping; every call within its bound, handles back",
     shiftSoak, false, true},
};

// ---------------------------------------------------------------------------
// Running.

int consoleFd = -1;  // the real standard output, kept apart from captures

void say(const char* format, ...) {
    char buf[4096];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n > 0) _write(consoleFd, buf, static_cast<unsigned>(std::min<int>(n, sizeof buf - 1)));
}

void traceLine(const char* format, const char* name) {
    say(format, name);
    say("\n");
}

// The case running now, for the watchdog and the crash handler.
std::atomic<const char*> currentCase{""};
std::atomic<int> passedSoFar{0}, failedSoFar{0};

// Reports the current case as failed and ends the run at once.
[[noreturn]] void abandonRun(const char* reason) {
    say("FAIL %s\n    %s\n", currentCase.load(), reason);
    say("%d passed, %d failed\n", passedSoFar.load(), failedSoFar.load() + 1);
    std::_Exit(1);
}

// A crash inside the DLL (or here) still ends with a named case and a summary.
LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
    char reason[128];
    std::snprintf(reason, sizeof reason, "crashed: exception 0x%08lX at %p",
                  static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
                  info->ExceptionRecord->ExceptionAddress);
    abandonRun(reason);
}

// Ends the run when a case hangs (a read that never returns, a deadlock).
class Watchdog {
public:
    Watchdog() : thread_([this] { loop(); }) {}
    ~Watchdog() {
        stop_ = true;
        thread_.join();
    }
    void arm(int seconds) {
        limitSeconds_ = seconds;
        deadline_ = nowMs() + static_cast<std::uint64_t>(seconds) * 1000;
    }
    void disarm() { deadline_ = 0; }

private:
    void loop() {
        while (!stop_) {
            Sleep(200);
            const std::uint64_t deadline = deadline_;
            if (deadline && nowMs() > deadline) {
                char reason[64];
                std::snprintf(reason, sizeof reason, "no result after %d s: hung", limitSeconds_.load());
                abandonRun(reason);
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> deadline_{0};
    std::atomic<int> limitSeconds_{kCaseLimitSeconds};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    consoleFd = _dup(1);
    if (argc < 3) {
        say("usage: dll_tests.exe <Tessvik.dll> <printer dir> [--only TEXT] [--trace] [--stress-seconds N] "
            "[--stress-seed N] [--soak-seconds N]\n");
        return 2;
    }
    const std::string dllPath = argv[1];
    const std::string dir = argv[2];
    std::string only;
    bool trace = false;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--only" && i + 1 < argc) only = argv[++i];
        else if (arg == "--trace") trace = true;
        else if (arg == "--stress-seconds" && i + 1 < argc) stressSeconds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--stress-seed" && i + 1 < argc) stressSeed = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--soak-seconds" && i + 1 < argc) soakSeconds = std::max(8, std::atoi(argv[++i]));
    }

    int passed = 0, failed = 0;
    auto report = [&](const std::string& name, const std::vector<std::string>& failures) {
        if (failures.empty()) {
            passedSoFar = ++passed;
            say("PASS %s\n", name.c_str());
        } else {
            failedSoFar = ++failed;
            say("FAIL %s\n", name.c_str());
            for (const std::string& f : failures) say("    %s\n", f.c_str());
        }
    };

    SetUnhandledExceptionFilter(onCrash);
    minijni::Vm vm;
    currentCase = "load";
    LARGE_INTEGER beforeLoad;
    QueryPerformanceCounter(&beforeLoad);
    loadedAtTicks = beforeLoad.QuadPart;
    HMODULE module = LoadLibraryA(dllPath.c_str());
    if (!module) {
        report("load " + dllPath, {"LoadLibraryA failed, error " + std::to_string(GetLastError())});
        say("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    Dll dll;
    {
        std::vector<std::string> failures;
        for (const std::string& name : dll.bind(module)) failures.push_back("export missing: " + name);
        for (const std::string& fault : vm.takeFaults()) failures.push_back(fault);
        report("load: twenty natives exported", failures);
    }
    // The settings cases see the records the DLL reads and writes.
    commStateRecorded =
        redirectImport(module, "KERNEL32.dll", "GetCommState", reinterpret_cast<void*>(recordGetCommState)) &&
        redirectImport(module, "KERNEL32.dll", "SetCommState", reinterpret_cast<void*>(recordSetCommState));
    // The thread case sees which device handles the DLL holds.
    deviceHandlesTracked =
        redirectImport(module, "KERNEL32.dll", "CreateFileA", reinterpret_cast<void*>(trackCreateFileA)) &&
        redirectImport(module, "KERNEL32.dll", "CloseHandle", reinterpret_cast<void*>(trackCloseHandle));
    // The clock case moves the DLL's clock.
    clockShifted = redirectImport(module, "KERNEL32.dll", "QueryPerformanceCounter",
                                  reinterpret_cast<void*>(shiftedQueryPerformanceCounter));
    clockFromMsvcrt = redirectImport(module, "msvcrt.dll", "clock", nullptr);

    std::map<std::string, Printer> printers;
    printers.emplace(kSerialPort, Printer(kSerialPort, dir + "\\printer-com5"));
    printers.emplace(kHighSerialPort, Printer(kHighSerialPort, dir + "\\printer-com12"));
    printers.emplace(kParallelPort, Printer(kParallelPort, dir + "\\printer-lpt3"));
    for (const char* usb : {kUsbPrinterA, kUsbPrinterB, kUsbPrinterC})
        printers.emplace(usb, Printer(usb, dir + "\\printer-" + usb));
    for (const char* net : {kNetPrinter, kNetDropPrinter, kNetCutPrinter, kNetSmallCutPrinter, kNetGoneOncePrinter,
                            kNetGoneAlwaysPrinter, kNetLateGonePrinter, kNetSilentPrinter, soak::kNetworkPrinter})
        printers.emplace(net, Printer(net, dir + "\\printer-" + net));
    printers.emplace(soak::kSerialPort, Printer(soak::kSerialPort, dir + "\\printer-com20"));

    Ctx ctx(vm, dll, printers, dir);
    ctx.trace = trace;
    jclass receiverClass = vm.defineClass("jpos/PortComm/USBWinComm", [&](JNIEnv* env, jobject self, const Bytes& b) {
        ctx.statusCalls.push_back({b, vm.monitorDepth(ctx.monitor)});
        if (ctx.onStatus) ctx.onStatus(env, self);
    });
    jclass plainClass = vm.defineClass("jpos/PortComm/NoCallback", std::nullopt);
    ctx.receiver = vm.newObject(receiverClass);
    ctx.plainReceiver = vm.newObject(plainClass);
    ctx.monitor = vm.newObject(vm.defineClass("java/lang/Object", std::nullopt));
    vm.setCallbackMonitor(ctx.monitor);

    Watchdog watchdog;
    for (const Case& c : kCases) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
        ctx.failures.clear();
        ctx.statusCalls.clear();
        ctx.onStatus = nullptr;
        currentCase = c.name;
        // A soak's calls may wait their bounds behind each other at its end.
        watchdog.arm(kCaseLimitSeconds + (c.runsStressTime ? stressSeconds : 0) + (c.runsSoakTime ? soakSeconds + 180 : 0));
        c.run(ctx);
        watchdog.disarm();
        ctx.collectFaults();
        if (vm.outstandingBorrows() != 0) ctx.fail("strings or arrays still borrowed after the case");
        report(c.name, ctx.failures);
    }
    say("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
