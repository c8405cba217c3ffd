// Cases of the network printers, through the serial natives. Loopback only; the one name
// that does not resolve is under ".invalid", and run_tests.sh points the
// resolver at 127.0.0.1, so even its lookup stays on this machine.
#include "cases.h"

namespace dlltests {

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

}  // namespace dlltests
