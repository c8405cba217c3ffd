// The generated host: which printers a run has, the calls it makes (within
// the host's contract: opens before use, writes and polls, closes, lookups,
// settings, reading the identity strings, idle time and clock jumps), and
// playing them against the port logic on the fake platform.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "fake_platform.h"
#include "port_open_close.h"
#include "port_slots.h"
#include "print_writing.h"
#include "printer_commands.h"
#include "serial_settings.h"
#include "sim_run.h"
#include "status_polling.h"
#include "usb_lookup.h"

namespace sim {

namespace {

// Span in ms handed to each SimPrinter: its timed faults start between 0 and this, though a drawn
// stop or unplugging may last beyond it.
constexpr std::int64_t kHorizonMs = 60000;

const char* const kSerialName = "COM3";
// The fake knows a network printer by address and port alone, while the open call is given the
// same text behind "tcp:". The two strings must change together.
const char* const kNetworkDevice = "10.0.0.5:9100";
const char* const kNetworkName = "tcp:10.0.0.5:9100";
const char* const kLptName = "LPT1";
const char* const kUsbProduct = "0055";
const char* const kUsbLocation = "Port_#0001.Hub_#0002";
const char* const kUsbInstance = "5&abc&0&1";

std::string usbPath() {
    // Everything behind the four-character prefix has to equal the tail that registerUsbPrinter
    // stores as SymbolicName, otherwise the path found in the registry leads to no fake device.
    return std::string("\\\\.\\USB#VID_0471&PID_") + kUsbProduct + "#" + kUsbInstance +
           "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

void registerUsbPrinter(fake::FakePlatform& os) {
    const std::string key = std::string("SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_0471&Pid_") + kUsbProduct + "\\" +
                            kUsbInstance;
    const std::string tail = std::string("USB#VID_0471&PID_") + kUsbProduct + "#" + kUsbInstance +
                             "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    os.setText(key, "LocationInformation", kUsbLocation);
    os.setText(key + "\\Device Parameters", "SymbolicName", "\\??\\" + tail);
}

tessvik::PortKind kindOf(Port p) {
    return p == Port::Usb ? tessvik::PortKind::Usb : p == Port::Com ? tessvik::PortKind::Com : tessvik::PortKind::Lpt;
}

// A job the printer's record can tell apart from every other: its call
// number, then printable bytes drawn from the seed (no DLE, no GS: no
// request), and where asked one status request inside.
std::vector<std::uint8_t> makeJob(int id, const Call& c, Random& r) {
    // Call numbers stay below 100 (at most 6 opening calls, 40 drawn ones and 3 closes), so the
    // tag never takes more than bytes 0 to 3.
    std::string head = "J" + std::to_string(id) + "|";
    std::vector<std::uint8_t> job(head.begin(), head.end());
    while (job.size() < c.jobSize) job.push_back(static_cast<std::uint8_t>(0x20 + r.below(0x5F)));
    // Shortens a job smaller than its tag: a job of 1 byte is just "J". Longer jobs already have
    // their size here.
    job.resize(c.jobSize);
    if (c.requestInJob && job.size() >= 8) {
        // The request starts behind the tag and ends before the last byte. With 8 bytes below(1)
        // is 0, so it fills bytes 4 to 6; with 12 bytes it starts at 4 to 8. Under 8 bytes the
        // request is left out, though the call still asks for one.
        const std::size_t at = 4 + r.below(job.size() - 7);
        job[at] = 0x10;
        job[at + 1] = 0x04;
        // 1 to 4, the range SimPrinter::consume answers.
        job[at + 2] = static_cast<std::uint8_t>(1 + r.below(4));
    }
    return job;
}

int writePort(Port p, const std::vector<std::uint8_t>& job) {
    // data() of an empty vector may be null, so an empty job is passed as a valid pointer with
    // size 0.
    static const std::uint8_t empty[1] = {};
    const std::uint8_t* data = job.empty() ? empty : job.data();
    switch (p) {
    case Port::Usb: return tessvik::writeUsbData(data, job.size());
    case Port::Com: return tessvik::writeComData(data, job.size());
    case Port::Lpt: return tessvik::writeLptData(data, job.size());
    }
    return -1;
}

int openPort(Port p, bool network) {
    switch (p) {
    case Port::Usb: return tessvik::findUsbPrinter(kUsbProduct, kUsbLocation);
    case Port::Com: return tessvik::openComDevice(network ? kNetworkName : kSerialName);
    case Port::Lpt: return tessvik::openLptDevice(kLptName);
    }
    return 0;
}

int closePort(Port p) {
    switch (p) {
    case Port::Usb: return tessvik::closeUsbDevice();
    // The COM close is reported as a fixed 1, so its outcome carries no result of the library's
    // own.
    case Port::Com: tessvik::closeComDevice(); return 1;
    case Port::Lpt: return tessvik::closeLptDevice();
    }
    return 0;
}

// Takes the 0 to 6 that drawRun draws; 6 falls to the default. A new setting needs a new case here
// and a wider draw there.
int applySetting(int which) {
    switch (which) {
    case 0: return tessvik::setBaudRate(9600);
    case 1: return tessvik::setBaudRate(115200);
    case 2: return tessvik::setParity(0);
    case 3: return tessvik::setStopBit(1);
    case 4: return tessvik::setDataBit(8);
    case 5: return tessvik::setFlowControl("N");
    default: return tessvik::setFlowControl("H");
    }
}

}  // namespace

const char* portName(Port p) { return p == Port::Usb ? "USB" : p == Port::Com ? "COM" : "LPT"; }

const char* callName(CallKind k) {
    switch (k) {
    case CallKind::Open: return "open";
    case CallKind::Write: return "write";
    case CallKind::Poll: return "poll";
    case CallKind::Close: return "close";
    case CallKind::Lookup: return "lookup";
    case CallKind::Setting: return "setting";
    case CallKind::Identity: return "identity";
    case CallKind::Idle: return "idle";
    case CallKind::ClockJump: return "clock";
    }
    return "?";
}

std::string describeCall(const Call& c) {
    char buf[120];
    switch (c.kind) {
    case CallKind::Write:
        std::snprintf(buf, sizeof buf, "t%d write %s %zu bytes%s", c.thread, portName(c.port), c.jobSize,
                      c.requestInJob ? " (a status request inside)" : "");
        break;
    case CallKind::Idle: std::snprintf(buf, sizeof buf, "t%d idle %lld ms", c.thread, static_cast<long long>(c.idleMs)); break;
    case CallKind::ClockJump:
        std::snprintf(buf, sizeof buf, "t%d clock moves to %lld ms", c.thread, static_cast<long long>(c.clockTo));
        break;
    case CallKind::Setting: std::snprintf(buf, sizeof buf, "t%d setting %d", c.thread, c.setting); break;
    case CallKind::Lookup: std::snprintf(buf, sizeof buf, "t%d lookup USB", c.thread); break;
    case CallKind::Identity: std::snprintf(buf, sizeof buf, "t%d getSerialNo/getFirmwareVer", c.thread); break;
    default: std::snprintf(buf, sizeof buf, "t%d %s %s", c.thread, callName(c.kind), portName(c.port)); break;
    }
    return buf;
}

// Everything comes from one stream in a fixed order, so a draw added or moved changes every later
// choice of the seed and makes replay lines noted earlier useless. playRun calls this again to get
// its printers and relies on equal results for equal seeds.
Run drawRun(std::uint64_t seed) {
    Run run;
    run.seed = seed;
    Random r(seed);
    run.linux = r.percent(60);
    // Puts two of the four starting clocks up to 20 s before 2^31 or 2^32 ms, so that a run can
    // cross the mark. With near = 5000 the first of them is 2147478648.
    const std::int64_t near = r.between(0, 20000);
    run.clockStart = r.pick<std::int64_t>({0, (1ll << 31) - near, (1ll << 32) - near, 5'000'000'000ll});
    bool used[3] = {r.percent(40), r.percent(85), r.percent(40)};
    // Without a printer, ports would be empty and the picks below would index an empty vector.
    if (!used[0] && !used[1] && !used[2]) used[1] = true;
    // Drawn even when the run has no COM printer, which keeps the number of draws the same.
    const bool network = r.percent(50);
    for (int p = 0; p < 3; ++p) {
        if (!used[p]) continue;
        const Transport t = p == 0 ? Transport::Usb : p == 2 ? Transport::Parallel
                                                          : network ? Transport::Network : Transport::Serial;
        // The constructor takes a single draw from r to seed a stream of its own, so changes to
        // how a printer draws its faults leave the number of draws here alone.
        run.printer[p] = std::make_shared<SimPrinter>(t, r, kHorizonMs, run.clockStart);
    }
    std::vector<Port> ports;
    for (int p = 0; p < 3; ++p)
        if (used[p]) ports.push_back(static_cast<Port>(p));
    // playRun makes all calls one after another in schedule order; the thread number is just
    // carried along in the call.
    const int threads = static_cast<int>(r.between(1, 3));
    for (Port p : ports) {
        // Every port is opened before the drawn calls begin; later opens in the schedule are
        // repeats or follow a close.
        run.schedule.push_back({CallKind::Open, p});
        // A reply that comes after the open gave up on it, and a poll right
        // behind the open that must get its own answers past it.
        if (printerOf(run, p)->behaviour().identityDelayMs >= 900 && r.percent(50))
            run.schedule.push_back({CallKind::Poll, p});
    }
    const int calls = static_cast<int>(r.between(8, 40));
    for (int i = 0; i < calls; ++i) {
        Call c;
        c.port = r.pick(ports);
        c.thread = static_cast<int>(r.below(threads));
        // One draw against rising limits: 36% writes, 32% polls, 12% idle, 4% identity, 3%
        // settings, 4% closes, 4% opens, 2% lookups, 3% clock jumps. A draw of 85 is past 84 and
        // below 87, so a setting.
        const int what = static_cast<int>(r.below(100));
        if (what < 36) {
            c.kind = CallKind::Write;
            c.jobSize = r.pick<std::size_t>({1, 12, 100, 300, 1024, 4097});
            c.requestInJob = printerOf(run, c.port)->transport() == Transport::Network && r.percent(15);
        } else if (what < 68) {
            c.kind = CallKind::Poll;
        } else if (what < 80) {
            c.kind = CallKind::Idle;
            c.idleMs = r.pick<std::int64_t>({10, 100, 700, 1500, 4000});
        } else if (what < 84) {
            c.kind = CallKind::Identity;
        } else if (what < 87) {
            c.kind = CallKind::Setting;
            // Replaces the drawn port, also in a run without a COM printer; the setting is applied
            // all the same.
            c.port = Port::Com;
            c.setting = static_cast<int>(r.below(7));
        } else if (what < 91) {
            c.kind = CallKind::Close;
        } else if (what < 95) {
            c.kind = CallKind::Open;
        } else if (what < 97) {
            c.kind = CallKind::Lookup;
            c.port = Port::Usb;
        } else {
            c.kind = CallKind::ClockJump;
            c.clockTo = r.pick<std::int64_t>({1ll << 31, 1ll << 32});
        }
        run.schedule.push_back(c);
    }
    // Runs parallel to schedule. The shortening and KEEP address calls by this index.
    run.skipped.assign(run.schedule.size(), false);
    return run;
}

// Can be called again and again on one Run: it keeps schedule and skipped, and replaces printers,
// outcomes and leftBehind. The platform and the library's static state are reset first, so nothing
// of the last play reaches this one.
void playRun(Run& run) {
    fake::FakePlatform& os = fake::platform();
    os.reset();
    tessvik::resetSlotsForTesting();
    tessvik::resetIdentityRepliesForTesting();
    os.setClockStart(run.clockStart);
    os.countsUnacknowledged(run.linux);
    os.setCloseReleasesOnFailure(run.linux);
    // Each run draws its printers afresh: the same seed, the same printer.
    Run fresh = drawRun(run.seed);
    // A printer carries its queues, logs and used-up faults from the last play, so the old ones
    // cannot serve again.
    for (int p = 0; p < 3; ++p) run.printer[p] = fresh.printer[p];

    bool network = false;
    for (int p = 0; p < 3; ++p) {
        SimPrinter* printer = run.printer[p].get();
        if (!printer) continue;
        std::string device;
        switch (printer->transport()) {
        case Transport::Serial: device = kSerialName; break;
        case Transport::Network: device = kNetworkDevice; network = true; break;
        case Transport::Parallel: device = kLptName; break;
        case Transport::Usb: device = usbPath(); registerUsbPrinter(os); break;
        }
        os.device(device).peer = run.printer[p];
    }

    // Job bytes have their own stream, drawn as writes are played. Leaving out a write therefore
    // gives the later jobs other bytes.
    Random jobs(run.seed ^ 0x5EEDull);
    run.outcomes.clear();
    run.leftBehind.clear();
    int id = 0;
    const auto play = [&](const Call& c) {
        Outcome o;
        // Counts the calls actually played, from 1, so it differs from the schedule index once
        // something is skipped.
        o.id = ++id;
        o.call = c;
        // SimPrinter::take labels the bytes it accepts with this number, so it has to be set
        // before the library is called.
        for (auto& printer : run.printer)
            if (printer) printer->currentCall = o.id;
        SimPrinter* printer = printerOf(run, c.port);
        if (c.kind == CallKind::Write) o.job = makeJob(o.id, c, jobs);
        o.startMs = os.now();
        o.linkBefore = printer ? printer->links() - 1 : -1;
        o.queuedBefore = printer ? printer->queued(os.now(), o.linkBefore) : 0;
        try {
            switch (c.kind) {
            case CallKind::Open:
                if (printer) {
                    o.result = openPort(c.port, printer->transport() == Transport::Network);
                    // Copied straight after the open, so the outcome keeps what this open left
                    // behind even if a later one changes it.
                    const tessvik::IdentityReplies replies = tessvik::copyIdentityReplies();
                    o.serial = tessvik::replyBytes(replies.serialReply);
                    o.firmware = tessvik::replyBytes(replies.firmwareReply);
                }
                break;
            case CallKind::Write:
                if (printer) o.result = writePort(c.port, o.job);
                break;
            case CallKind::Poll:
                if (printer) {
                    std::uint8_t status[4] = {};
                    o.result = tessvik::pollStatus(kindOf(c.port), status, sizeof status,
                                                   [&](const std::uint8_t* bytes, std::size_t count) {
                                                       o.callback = true;
                                                       // assign replaces, so if the callback ran twice the
                                                       // outcome would hold the last delivery.
                                                       o.delivered.assign(bytes, bytes + count);
                                                       return 0;
                                                   });
                }
                break;
            case CallKind::Close: o.result = closePort(c.port); break;
            case CallKind::Lookup: o.result = static_cast<int>(tessvik::listUsbPrinters(kUsbProduct).size()); break;
            case CallKind::Setting: o.result = applySetting(c.setting); break;
            case CallKind::Identity: {
                const tessvik::IdentityReplies replies = tessvik::copyIdentityReplies();
                o.serial = tessvik::replyBytes(replies.serialReply);
                o.firmware = tessvik::replyBytes(replies.firmwareReply);
                break;
            }
            case CallKind::Idle: os.setNow(os.now() + c.idleMs); break;
            case CallKind::ClockJump: {
                // Moves the clock to 1500 ms before the target and leaves os.now() out of it, so
                // the calls that follow cross the mark. From 20000 ms before 2^31 the gap is
                // 18500. A target already passed or nearer than that gives no jump, so the clock
                // never goes back.
                const std::int64_t gap = c.clockTo - os.clockMs() - 1500;
                if (gap > 0) os.setClockStart(os.clockStart() + gap);
                break;
            }
            }
        } catch (const std::exception& e) {
            // An exception ends the schedule through the false returned below, but the closing
            // calls are still played and the leftovers still gathered.
            o.error = e.what();
        }
        o.endMs = os.now();
        o.linkAfter = printer ? printer->links() - 1 : -1;
        if (os.lockDepth() != 0) run.leftBehind.push_back("portLock held after call " + std::to_string(o.id));
        run.outcomes.push_back(std::move(o));
        return run.outcomes.back().error.empty();
    };

    for (std::size_t i = 0; i < run.schedule.size(); ++i) {
        if (run.skipped[i]) continue;
        if (!play(run.schedule[i])) break;
    }
    // The host ends its day: every port closed.
    for (Port p : {Port::Usb, Port::Com, Port::Lpt})
        if (printerOf(run, p)) play({CallKind::Close, p});
    (void)network;
    // The printers go on reading what their lines still hold.
    os.setNow(os.now() + 120000);
    // plugged() is called for its side effect: it advances the printer to the given time, which
    // completes its read log before the run is judged.
    for (auto& printer : run.printer)
        if (printer) printer->plugged(os.now());

    if (std::getenv("SIM_FAKE_LOG"))
        for (const std::string& l : os.log()) std::fprintf(stderr, "%s\n", l.c_str());
    // The fake is asked for leftovers before the reset that ends this function, which would wipe
    // them.
    for (const std::string& m : os.misuse()) run.leftBehind.push_back("misuse: " + m);
    for (const std::string& k : os.keysOpen()) run.leftBehind.push_back("registry key left open: " + k);
    for (fake::Handle h : os.leakedHandles({})) run.leftBehind.push_back("handle left open: h" + std::to_string(h));
    if (os.socketsOpen() != 0) run.leftBehind.push_back(std::to_string(os.socketsOpen()) + " sockets left open");
    if (os.lockDepth() != 0) run.leftBehind.push_back("portLock held at the end");
    // Forget the printers: the next run's fake starts empty.
    os.reset();
}

}  // namespace sim
