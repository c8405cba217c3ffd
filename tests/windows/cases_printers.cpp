// Cases of printers slower or lazier than the virtual printer's defaults, as
// tills meet them: a network printer that closes idle connections, one that
// answers late, and a serial printer that answers each request a while after
// the one before.
#include "cases.h"

namespace dlltests {

namespace {

// Polls `polls` times, `pauseMs` apart; expects each to hand Java `want`.
void expectPolls(Ctx& ctx, int polls, DWORD pauseMs, const Bytes& want, const std::string& where) {
    ctx.statusCalls.clear();
    for (int i = 0; i < polls; ++i) {
        Sleep(pauseMs);
        jbyteArray status = ctx.vm.newByteArray(Bytes(4, 0xEE));
        ctx.expectEq<long long>(NATIVE(ctx, readCOMData)(status, ctx.monitor), 0, where + ": readCOMData");
    }
    if (ctx.expectEq<long long>(static_cast<long long>(ctx.statusCalls.size()), polls, where + ": callbacks"))
        for (const auto& call : ctx.statusCalls) ctx.expectEq(call.bytes, want, where + ": bytes given to sendArrayResults");
}

const Bytes kDrawerOpen{0x16, 0x12, 0x12, 0x12};

}  // namespace

// A network printer that closes (or resets) connections idle for 500 ms:
// every poll after the close connects again, asks there and hands Java
// that connection's answers.
void networkPollAfterIdleClose(Ctx& ctx) {
    Printer& p = ctx.printer(kNetPrinter);
    for (const char* lines : {"scenario=drawer-open\nclose-idle-ms=500\n",
                              "scenario=drawer-open\nclose-idle-ms=500\nclose-idle-reset=1\n"}) {
        ctx.control(kNetPrinter, lines);
        openNetwork(ctx, kNetPrinter, p.networkName());
        expectPolls(ctx, 3, 800, kDrawerOpen, lines);
        ctx.call("closeCOMDevice", ctx.dll.closeCOMDevice, ctx.receiver);
    }
    ctx.control(kNetPrinter, "");
}

// A network printer that answers each request 300 ms after it read it (busy
// Wi-Fi): every poll hands Java its status, within the poll's bound.
void networkLatePoll(Ctx& ctx) {
    Printer& p = ctx.printer(kNetPrinter);
    ctx.control(kNetPrinter, "scenario=drawer-open\n");
    openNetwork(ctx, kNetPrinter, p.networkName());
    ctx.control(kNetPrinter, "scenario=drawer-open\nstatus-delay-ms=300\n");
    const std::uint64_t start = nowMs();
    expectPolls(ctx, 3, 0, kDrawerOpen, "300 ms late");
    const std::uint64_t took = nowMs() - start;
    // Three polls of the 200 ms pause and at most 1 s each, with room for a loaded machine.
    ctx.expect(took <= 3 * (200 + 1000) + 1000, "three polls took " + std::to_string(took) + " ms");
    ctx.call("closeCOMDevice", ctx.dll.closeCOMDevice, ctx.receiver);
    ctx.control(kNetPrinter, "");
}

// A serial printer that answers each request 60 ms after the one before:
// its identity strings are its own, never its late status answers.
void serialSlowIdentity(Ctx& ctx) {
    ctx.open(kSerialPort, "answer-gap-ms=60\n");
    expectIdentity(ctx, kDefaultSerial, kDefaultFirmware, "answers 60 ms apart");
    ctx.open(kSerialPort, "");
}

}  // namespace dlltests
