// Cases of the serial and parallel ports: opens and identity, receipts,
// writes after a close or a replug, status reads and the callback.
#include "cases.h"

namespace dlltests {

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

}  // namespace dlltests
