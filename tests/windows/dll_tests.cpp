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
// The harness is harness.h; the cases are in cases_*.cpp, one file an
// area, listed in cases.h and run here in the order of kCases.
//
// One line per case ("PASS name" or "FAIL name" with its reasons indented
// below), then "N passed, M failed"; exit code 1 when a case failed.
#include "cases.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mini_jni.h"
#include "soak.h"

namespace dlltests {
namespace {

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
    {"status read beside a thread writing without pause: the worst poll is its own time plus one write",
     pollBesideWrites},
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
    {"printers as they are: polls after a network printer closed an idle connection", networkPollAfterIdleClose},
    {"printers as they are: a network printer that answers 300 ms late gets its status to Java", networkLatePoll},
    {"printers as they are: a slow serial printer's late answers are never its identity", serialSlowIdentity},
    {"threads: jobs, polls, identity, settings and reopens at once; records whole, handles back", threadStress, true},
    {"soak: a shift on three ports, printers pulled, stopped, dropping; every call within its bound, handles back",
     shiftSoak, false, true},
};

// ---------------------------------------------------------------------------
// Running.

int consoleFd = -1;  // the real standard output, kept apart from captures

}  // namespace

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

namespace {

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

// Ends the run when a case hangs (a deadlock, a loop of the case's own) or
// one of its native calls does not return (a read that never ends), naming
// the call: every native call, on any thread, runs under its time limit.
class Watchdog {
public:
    explicit Watchdog(const minijni::Vm& vm) : vm_(vm), thread_([this] { loop(); }) {}
    ~Watchdog() {
        stop_ = true;
        thread_.join();
    }
    void arm(int caseSeconds, int callSeconds) {
        limitSeconds_ = caseSeconds;
        callLimitSeconds_ = callSeconds;
        deadline_ = nowMs() + static_cast<std::uint64_t>(caseSeconds) * 1000;
    }
    void disarm() { deadline_ = 0; }

private:
    void loop() {
        while (!stop_) {
            Sleep(200);
            const std::uint64_t deadline = deadline_;
            if (!deadline) continue;
            const int callSeconds = callLimitSeconds_;
            const std::string call = vm_.callRunningLongerThan(static_cast<std::uint64_t>(callSeconds) * 1000);
            if (!call.empty()) {
                const std::string reason =
                    "a native call did not return within " + std::to_string(callSeconds) + " s: " + call + ": hung";
                abandonRun(reason.c_str());
            }
            if (nowMs() > deadline) {
                char reason[64];
                std::snprintf(reason, sizeof reason, "no result after %d s: hung", limitSeconds_.load());
                abandonRun(reason);
            }
        }
    }
    const minijni::Vm& vm_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> deadline_{0};
    std::atomic<int> limitSeconds_{kCaseLimitSeconds};
    std::atomic<int> callLimitSeconds_{kCallLimitSeconds};
    std::thread thread_;
};

}  // namespace
}  // namespace dlltests

int main(int argc, char** argv) {
    using namespace dlltests;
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

    Watchdog watchdog(vm);
    int casesRun = 0;
    for (const Case& c : kCases) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
        ++casesRun;
        ctx.failures.clear();
        ctx.statusCalls.clear();
        ctx.onStatus = nullptr;
        currentCase = c.name;
        // A soak's calls may wait their bounds behind each other at its end.
        watchdog.arm(kCaseLimitSeconds + (c.runsStressTime ? stressSeconds : 0) + (c.runsSoakTime ? soakSeconds + 180 : 0),
                     c.runsStressTime || c.runsSoakTime ? kCallUnderLoadLimitSeconds : kCallLimitSeconds);
        c.run(ctx);
        watchdog.disarm();
        ctx.collectFaults();
        if (vm.outstandingBorrows() != 0) ctx.fail("strings or arrays still borrowed after the case");
        report(c.name, ctx.failures);
    }
    // A run of no case (a filter that matches none) tested nothing.
    if (casesRun == 0) report("--only " + only + ": no case has this in its name", {"no case ran"});
    say("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
