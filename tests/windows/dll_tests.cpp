// dll_tests.exe: drives the real Tessvik.dll through its twenty exports
// under Wine, with our mini JNI environment standing in for the JVM and
// virtual printers on the other side of the ports.
//
//   dll_tests.exe <Tessvik.dll> <printer dir> [--only TEXT] [--trace]
//
// run_tests.sh starts one virtual printer per port below and maps the port
// in the Wine prefix; <printer dir> (a Windows path, e.g. Z:\tmp\...) holds
// each printer's record and control file, printer-<port>.rec and .ctl (not
// com5.rec: to Windows that name is the COM5 device). The cases set every
// printer's behaviour themselves through its control file, so the script
// only starts them plainly.
//
// One line per case ("PASS name" or "FAIL name" with its reasons indented
// below), then "N passed, M failed"; exit code 1 when a case failed.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mini_jni.h"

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

// Padded with zeros to exactly 50 bytes: a parallel port has no read
// timeouts under Wine, so a read of up to 50 bytes returns only when 50 came.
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

struct Case {
    const char* name;
    void (*run)(Ctx&);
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
    void arm() { deadline_ = nowMs() + kCaseLimitSeconds * 1000ull; }
    void disarm() { deadline_ = 0; }

private:
    void loop() {
        while (!stop_) {
            Sleep(200);
            const std::uint64_t deadline = deadline_;
            if (deadline && nowMs() > deadline) {
                char reason[64];
                std::snprintf(reason, sizeof reason, "no result after %d s: hung", kCaseLimitSeconds);
                abandonRun(reason);
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> deadline_{0};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    consoleFd = _dup(1);
    if (argc < 3) {
        say("usage: dll_tests.exe <Tessvik.dll> <printer dir> [--only TEXT] [--trace]\n");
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

    std::map<std::string, Printer> printers;
    printers.emplace(kSerialPort, Printer(kSerialPort, dir + "\\printer-com5"));
    printers.emplace(kHighSerialPort, Printer(kHighSerialPort, dir + "\\printer-com12"));
    printers.emplace(kParallelPort, Printer(kParallelPort, dir + "\\printer-lpt3"));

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
        watchdog.arm();
        c.run(ctx);
        watchdog.disarm();
        ctx.collectFaults();
        if (vm.outstandingBorrows() != 0) ctx.fail("strings or arrays still borrowed after the case");
        report(c.name, ctx.failures);
    }
    say("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
