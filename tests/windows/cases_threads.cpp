// Cases under load: a poll beside a stream of writes, threads through the
// exports, and the shift soak.
//
// Threads: the DLL's one lock under load, and handed over in turn.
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
#include "cases.h"
#include "soak.h"

namespace dlltests {

// A poll beside a thread that writes 1 KiB jobs without pause: the lock goes
// to the poll once the write in progress returns, not to the writer's next
// job, so the worst poll is a poll's own time plus one write.
void pollBesideWrites(Ctx& ctx) {
    ctx.open(kSerialPort);
    const auto timedPoll = [&] {
        const std::uint64_t start = nowMs();
        const jint result = NATIVE(ctx, readCOMData)(ctx.vm.newByteArray(Bytes(4, 0xEE)), ctx.monitor);
        ctx.expectEq<long long>(result, 0, "poll result");
        return nowMs() - start;
    };
    std::uint64_t alone = 0;
    for (int i = 0; i < 3; ++i) alone = std::max(alone, timedPoll());

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> worstWrite{0}, writes{0};
    std::atomic<int> notWritten{0};
    std::thread writer([&] {
        JNIEnv* env = ctx.vm.env();
        while (!stop) {
            jbyteArray data = ctx.vm.newByteArray(Bytes(1024, 'w'));
            const std::uint64_t start = nowMs();
            const auto outcome =
                ctx.vm.callNative("writeCOMData", [&] { return ctx.dll.writeCOMData(env, ctx.receiver, data); });
            const std::uint64_t took = nowMs() - start;
            if (took > worstWrite) worstWrite = took;
            ++writes;
            if (outcome.first != 1 || outcome.second.pending) ++notWritten;
        }
    });
    Sleep(500);  // the stream is under way
    const std::uint64_t writesBefore = writes;
    std::uint64_t worstPoll = 0;
    for (int i = 0; i < 12; ++i) worstPoll = std::max(worstPoll, timedPoll());
    const std::uint64_t writesBeside = writes - writesBefore;
    stop = true;
    writer.join();

    // What Wine and a loaded machine may add on top.
    constexpr std::uint64_t kSlackMs = 500;
    const std::uint64_t bound = alone + worstWrite + kSlackMs;
    say("    poll alone %llu ms, worst write %llu ms, worst poll beside the writes %llu ms (bound %llu), %llu writes\n",
        static_cast<unsigned long long>(alone), static_cast<unsigned long long>(worstWrite.load()),
        static_cast<unsigned long long>(worstPoll), static_cast<unsigned long long>(bound),
        static_cast<unsigned long long>(writesBeside));
    ctx.expectEq<long long>(notWritten, 0, "writes that did not return 1");
    ctx.expect(writesBeside > 0, "the writer wrote while the polls ran");
    ctx.expect(worstPoll <= bound, "the worst poll took " + std::to_string(worstPoll) + " ms, bound " +
                                       std::to_string(bound));
}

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

}  // namespace dlltests
