// Cases of the serial line settings: the records the DLL reads and writes
// through GetCommState/SetCommState, and the line a pty shows.
#include "cases.h"

namespace dlltests {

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

}  // namespace dlltests
