/*
 * Simulates the printer at the far end of the fake platform's line: host bytes queue in line_, are
 * read at a fixed pace and parsed for requests, and the answers wait in out_ until they are due.
 * The constructor draws the printer's speed, room and faults from the seed. After that nothing
 * runs by itself: each call from the platform brings the current time and first goes through
 * advanceTo, which replays the byte reads and timed events since the last call in order. link_
 * numbers the connections or pluggings, and calls with an old number find no room and no bytes.
 * What was read, sent and lost goes into logs that outlive the queues.
 */
#include "sim_printer.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// Stands for "no such moment" and for spans without an end. The code takes minimums with it, so it
// must lie beyond every real time.
constexpr std::int64_t kNever = fake::Peer::kNever;

// 0xx1xx10: bits 0 and 7 clear, bits 1 and 4 set.
bool answerShaped(std::uint8_t b) { return (b & 0x93) == 0x12; }

}  // namespace

const char* transportName(Transport t) {
    switch (t) {
    case Transport::Serial: return "serial";
    case Transport::Usb: return "usb";
    case Transport::Parallel: return "parallel";
    case Transport::Network: return "network";
    }
    return "?";
}

const char* momentName(Moment m) {
    switch (m) {
    case Moment::BeforeJob: return "before the job";
    case Moment::DuringJob: return "during the job";
    case Moment::JobToAnswer: return "between the job and its answer";
    case Moment::AfterJob: return "after the job";
    case Moment::DuringPoll: return "during a poll";
    case Moment::DuringOpen: return "during an open";
    case Moment::Idle: return "idle";
    }
    return "?";
}

// Names the pace and room always and a fault where its value is set, since zero, false or an empty
// list means the fault was not drawn.
std::string Behaviour::describe() const {
    std::string s;
    char buf[160];
    const auto add = [&](const char* text) { s += (s.empty() ? "" : ", ") + std::string(text); };
    std::snprintf(buf, sizeof buf, "reads %lld us/byte, room %zu", static_cast<long long>(usPerByte), lineRoom);
    add(buf);
    if (sendBuffer) { std::snprintf(buf, sizeof buf, "send buffer %zu", sendBuffer); add(buf); }
    if (answerDelayMaxMs) { std::snprintf(buf, sizeof buf, "answers up to %d ms late", answerDelayMaxMs); add(buf); }
    if (answerGapMs) { std::snprintf(buf, sizeof buf, "answers %d ms apart", answerGapMs); add(buf); }
    if (otherShapePercent) { std::snprintf(buf, sizeof buf, "%d%% other shapes", otherShapePercent); add(buf); }
    if (missingPercent) { std::snprintf(buf, sizeof buf, "%d%% missing", missingPercent); add(buf); }
    if (doubledPercent) { std::snprintf(buf, sizeof buf, "%d%% doubled", doubledPercent); add(buf); }
    if (autoStatus) add("automatic status");
    if (ownBytePeriodMs) { std::snprintf(buf, sizeof buf, "a byte of its own every %d ms", ownBytePeriodMs); add(buf); }
    if (identityDelayMs) { std::snprintf(buf, sizeof buf, "identity %d ms late", identityDelayMs); add(buf); }
    if (identityLength) { std::snprintf(buf, sizeof buf, "identity of %d bytes", identityLength); add(buf); }
    if (identityUnframed) add("identity unframed");
    if (identityCut) add("identity cut");
    if (identityStallMs) { std::snprintf(buf, sizeof buf, "identity stalls %d ms", identityStallMs); add(buf); }
    for (const Stop& st : stops) {
        std::snprintf(buf, sizeof buf, "stops reading %lld..%s", static_cast<long long>(st.from),
                      st.to == kNever ? "for good" : std::to_string(st.to).c_str());
        add(buf);
    }
    for (const Stop& st : unplugs) {
        std::snprintf(buf, sizeof buf, "unplugged %lld..%lld", static_cast<long long>(st.from),
                      static_cast<long long>(st.to));
        add(buf);
    }
    for (const Cut& c : cuts) {
        // A cut goes by time when atMs is not negative, otherwise by its byte count.
        std::snprintf(buf, sizeof buf, "%s at %s %lld%s",
                      c.kind == Cut::Reset ? "reset" : c.kind == Cut::Close ? "close" : "half-close",
                      c.atMs >= 0 ? "ms" : "byte", static_cast<long long>(c.atMs >= 0 ? c.atMs : c.atByte),
                      c.everyConnection ? " of every connection" : "");
        add(buf);
    }
    if (idleCloseMs) { std::snprintf(buf, sizeof buf, "closes after %d ms idle", idleCloseMs); add(buf); }
    if (closeAfterJobMs) { std::snprintf(buf, sizeof buf, "closes %d ms after a job", closeAfterJobMs); add(buf); }
    if (!closesOnHostShut) add("never closes its side");
    for (const Stop& st : refuses) {
        std::snprintf(buf, sizeof buf, "refuses %lld..%lld", static_cast<long long>(st.from),
                      static_cast<long long>(st.to));
        add(buf);
    }
    return s;
}

SimPrinter::SimPrinter(Transport transport, Random& random, std::int64_t horizonMs, std::int64_t startMs)
    : transport_(transport), random_(random.next()), startMs_(startMs) {
    // A reference to the member, so draws made while running, such as delays and status bits,
    // continue the stream that chose the faults.
    Random& r = random_;
    const bool network = transport == Transport::Network;
    // About a third of the printers behave; the rest get one to four faults.
    switch (transport) {
    // Microseconds per byte: at 87 a job of 1024 bytes takes about 89 ms to read.
    case Transport::Serial: b_.usPerByte = r.pick<std::int64_t>({87, 174, 521, 1042}); break;
    case Transport::Usb: b_.usPerByte = r.pick<std::int64_t>({2, 10, 50}); break;
    case Transport::Parallel: b_.usPerByte = r.pick<std::int64_t>({10, 20, 100}); break;
    case Transport::Network: b_.usPerByte = r.pick<std::int64_t>({1, 5, 20}); break;
    }
    // Bytes within lineRoom count as acknowledged; sendBuffer, for network printers, is further
    // room behind it whose bytes have been accepted but not acknowledged.
    b_.lineRoom = network ? r.pick<std::size_t>({1152, 4096, 65536})
                          : transport == Transport::Serial ? r.pick<std::size_t>({64, 4096}) : r.pick<std::size_t>({16, 64});
    if (network) b_.sendBuffer = r.pick<std::size_t>({0, 16384, 87040});
    b_.serial = "SN" + std::to_string(r.between(1000, 99999));
    b_.firmware = "FW " + std::to_string(r.between(1, 9)) + "." + std::to_string(r.between(0, 99));
    // The same fault can be drawn twice: a plain value is then overwritten, while stops, cuts and
    // unpluggings add up.
    const int faults = r.percent(33) ? 0 : static_cast<int>(r.between(1, 4));
    const auto spanFrom = [&](std::int64_t from) {
        // An endless span stores kNever as its end instead of adding it to from, which could
        // overflow.
        const std::int64_t length = r.pick<std::int64_t>({30, 300, 1200, 4000, 7000, kNever});
        return Behaviour::Stop{from, length == kNever ? kNever : from + length};
    };
    for (int i = 0; i < faults; ++i) {
        // Cases 9 to 11 concern connections, so printers on a cable draw from the first nine.
        switch (r.below(network ? 12 : 9)) {
        case 0: b_.answerDelayMaxMs = r.pick<int>({5, 60, 200, 1000, 3000}); break;
        case 1: b_.answerGapMs = r.pick<int>({10, 49, 51, 60, 120}); break;
        case 2: b_.otherShapePercent = r.pick<int>({10, 100}); break;
        case 3:
            if (r.percent(50)) b_.missingPercent = r.pick<int>({10, 50, 100});
            else b_.doubledPercent = r.pick<int>({10, 100});
            break;
        case 4:
            if (r.percent(50)) b_.autoStatus = true;
            else {
                b_.ownBytePeriodMs = r.pick<int>({300, 2000});
                // 0x12 stands twice to get half of the draws. It is the one value here with the
                // shape of a status answer; 0x92 and 0xFE have bit 7 set.
                b_.ownByte = r.pick<std::uint8_t>({0x12, 0x12, 0x92, 0xFE});
            }
            break;
        case 5:
            // 0 lets the faults below touch both replies, 'D' the serial number alone, 'A' the
            // firmware alone.
            b_.identityFaultsOn = r.pick<char>({0, 'D', 'A'});
            switch (r.below(5)) {
            // Late: within the open's read, past it (but within the 2 s a
            // request waits: the reply comes during the next call), after it.
            case 0: b_.identityDelayMs = r.pick<int>({30, 60, 200, 1000, 3000}); break;
            case 1:
                // Around the host's 50-byte reply, and beyond it.
                b_.identityLength = r.pick<int>({48, 49, 50, 51, 68});
                if (r.percent(50)) b_.identityCut = true;
                // Exactly the limit with no NUL, where the reply must end on
                // its count; sometimes late enough to come during a poll,
                // followed at once by the poll's answers.
                if (b_.identityLength == 50 && b_.identityCut && r.percent(50))
                    b_.identityDelayMs = r.pick<int>({900, 1000, 1200});
                break;
            case 2: b_.identityUnframed = true; break;
            case 3: b_.identityCut = true; break;
            default: b_.identityStallMs = r.pick<int>({40, 60, 95}); break;
            }
            break;
        case 6: b_.stops.push_back(spanFrom(r.between(0, horizonMs))); break;
        case 7:
            if (network) b_.cuts.push_back({Behaviour::Cut::Reset, r.between(0, horizonMs), -1, false});
            else b_.unplugs.push_back(spanFrom(r.between(0, horizonMs)));
            break;
        case 8:
            if (network) {
                b_.cuts.push_back({r.pick<Behaviour::Cut::Kind>({Behaviour::Cut::Reset, Behaviour::Cut::Close,
                                                                 Behaviour::Cut::HalfClose}),
                                   -1, r.between(0, 2000), r.percent(30)});
            } else {
                // a replug at a byte of the line
                b_.cuts.push_back({Behaviour::Cut::Reset, -1, r.between(0, 3000), false});
            }
            break;
        case 9: b_.idleCloseMs = r.pick<int>({500, 1000, 3000}); break;
        case 10:
            if (r.percent(50)) b_.closeAfterJobMs = r.pick<int>({60, 240});
            else b_.closesOnHostShut = false;
            break;
        case 11: {
            const std::int64_t from = r.between(0, horizonMs);
            b_.refuses.push_back({from, from + r.pick<std::int64_t>({500, 5000})});
            break;
        }
        }
    }
    std::sort(b_.stops.begin(), b_.stops.end(), [](auto& a, auto& c) { return a.from < c.from; });
    std::sort(b_.unplugs.begin(), b_.unplugs.end(), [](auto& a, auto& c) { return a.from < c.from; });
    // Drawn ahead in rising order, at least 10 ms apart, because applyTimedEvents walks the list
    // once with autoNext_.
    if (b_.autoStatus)
        for (std::int64_t t = r.between(0, 3000); t < horizonMs; t += r.between(10, 4000)) autoStatusAt_.push_back(t);
    if (b_.ownBytePeriodMs) nextOwnByteAt_ = r.between(0, b_.ownBytePeriodMs);
    // A printer on a cable has its link from the start; a network printer gets one from connect.
    if (!network) link_ = 0;
    // Serves printers on a cable, for which newLink is never called; for a network printer each
    // connection builds this list anew.
    linkCuts_ = b_.cuts;
}

std::vector<std::uint8_t> SimPrinter::readOn(int link) const {
    std::vector<std::uint8_t> out;
    for (const ReadByte& rb : readLog_)
        if (rb.link == link) out.push_back(rb.value);
    return out;
}

// A span includes its start and excludes its end: with a stop from 100 to 400, reading is off at
// 100 and on again at 400.
bool SimPrinter::readingAt(std::int64_t atMs) const {
    for (const Behaviour::Stop& st : b_.stops)
        if (atMs >= st.from && atMs < st.to) return false;
    return true;
}

// Stops may overlap, so the search repeats until none holds the moment. With stops 100 to 400 and
// 300 to 1500, a start at 150 goes to 400 and then to 1500.
std::int64_t SimPrinter::readingResumesAt(std::int64_t atMs) const {
    std::int64_t t = atMs;
    bool moved = true;
    while (moved) {
        moved = false;
        for (const Behaviour::Stop& st : b_.stops) {
            if (t >= st.from && t < st.to) {
                t = st.to;
                moved = true;
                if (t == kNever) return kNever;
            }
        }
    }
    return t;
}

std::uint8_t SimPrinter::statusByte(int request) {
    if (b_.otherShapePercent && random_.percent(b_.otherShapePercent))
        // Not 0xx1xx00: that is how automatic status starts.
        return random_.pick<std::uint8_t>({0x00, 0xFF, 0x92, 0xFE, 0x13});
    // 0xx1xx10 with the meaning bits drawn: drawer, offline, cover, paper...
    std::uint8_t b = 0x12;
    // The four bits set here lie outside the mask 0x93 that answerShaped tests, so any mix keeps
    // the shape: 0x12 with 0x04 and 0x20 is 0x36, and 0x36 & 0x93 is 0x12 again.
    if (random_.percent(20)) b |= 0x04;
    if (random_.percent(10)) b |= 0x08;
    if (random_.percent(10)) b |= 0x20;
    if (random_.percent(10)) b |= 0x40;
    (void)request;
    return b;
}

// Queues a byte for its due time and logs it at once, so sentLog_ also holds bytes the host never
// gets.
void SimPrinter::send(std::int64_t atMs, std::uint8_t value, Sent kind, int call, int request, std::int64_t askedAt) {
    SentByte s;
    s.askedAt = askedAt;
    s.at = atMs;
    s.value = value;
    s.kind = kind;
    s.call = call;
    s.request = request;
    s.link = link_;
    s.group = group_;
    // Taken before the push below, so it is this byte's place in sentLog_; read uses it to note
    // when the host fetched the byte.
    s.index = sentLog_.size();
    s.shapedLikeAnswer = answerShaped(value);
    // out_ stays sorted by due time, which read and purge rely on. upper_bound puts a byte behind
    // those due at the same moment, so a reply's bytes keep their order.
    auto it = std::upper_bound(out_.begin(), out_.end(), atMs, [](std::int64_t t, const SentByte& x) { return t < x.at; });
    out_.insert(it, s);
    sentLog_.push_back(s);
    // Automatic status and the printer's own bytes do not move this mark, so they can fall between
    // the bytes of an answer or reply.
    if (kind == Sent::Answer || kind == Sent::Identity) lastOutAt_ = std::max(lastOutAt_, atMs);
}

void SimPrinter::answer(std::int64_t atMs, int call, int request) {
    if (b_.missingPercent && random_.percent(b_.missingPercent)) return;
    const std::int64_t delay = b_.answerDelayMaxMs ? random_.between(0, b_.answerDelayMaxMs) : 0;
    // Keeps answers in order and at least the gap apart, however short this one's own delay. Asked
    // at 1000 with no delay, after a byte due at 990 and with a gap of 60, it is due at 1050.
    std::int64_t at = std::max(atMs + delay, lastOutAt_ + b_.answerGapMs);
    const std::uint8_t value = statusByte(request);
    send(at, value, Sent::Answer, call, request, atMs);
    // The double repeats the same value, since it is one answer sent twice and not a second state.
    if (b_.doubledPercent && random_.percent(b_.doubledPercent))
        send(at + b_.answerGapMs, value, Sent::Answer, call, request, atMs);
}

void SimPrinter::reply(std::int64_t atMs, int call, char kind) {
    std::string text = kind == 'D' ? b_.serial : b_.firmware;
    // The drawn faults touch one reply or both.
    Behaviour b = b_;
    if (b_.identityFaultsOn && b_.identityFaultsOn != kind) {
        b.identityDelayMs = b.identityStallMs = b.identityLength = 0;
        b.identityUnframed = b.identityCut = false;
    }
    // Hides the member from here on: below, b_ means the copy, in which the faults are cleared if
    // this reply is not the one they were drawn for.
    const Behaviour& b_ = b;
    std::vector<std::uint8_t> bytes;
    if (!b_.identityUnframed) bytes.push_back('_');
    bytes.insert(bytes.end(), text.begin(), text.end());
    // The length counts the leading '_' but not the NUL. "_SN12345" has 8 bytes, so a length of 50
    // adds 42 times 'S'. The maximum keeps a short drawn length from cutting the text.
    if (b_.identityLength) bytes.resize(std::max<std::size_t>(bytes.size(), b_.identityLength), kind == 'D' ? 'S' : 'F');
    // A cut without a drawn length drops 1 to 4 bytes but leaves at least one: "_FW 1.5" has 7,
    // and a draw of 2 drops 3 and leaves "_FW ".
    std::size_t keep = bytes.size();
    // Cut: its NUL never comes; a reply of a drawn length keeps its bytes,
    // another loses its last few too.
    if (b_.identityCut && !b_.identityLength)
        keep = std::max<std::size_t>(1, keep - std::min<std::size_t>(keep, random_.below(4) + 1));
    // Bytes of one reply share this number. Status bytes sent later carry it too until the next
    // reply, so it has to be read together with the kind.
    ++group_;
    std::int64_t at = std::max(atMs + b_.identityDelayMs, lastOutAt_ + b_.answerGapMs);
    // Whole milliseconds: at 87 us a byte the step is 0 and all bytes are due together, at 1042 us
    // it is 1 ms.
    const std::int64_t step = std::max<std::int64_t>(0, b_.usPerByte / 1000);
    for (std::size_t i = 0; i < keep; ++i) {
        send(at, bytes[i], Sent::Identity, call, kind, atMs);
        at += step;
    }
    // A stall delays the closing NUL alone, after the text has gone out at its normal pace.
    if (!b_.identityCut) send(at + b_.identityStallMs, 0, Sent::Identity, call, kind, atMs);
}

// Handles one byte the printer has read. Callers take the byte off line_ first, because a cut made
// here can empty that queue.
void SimPrinter::consume(std::int64_t atMs, const Pending& p) {
    readLog_.push_back({atMs, p.value, p.call, link_});
    ++linkRead_;
    lastActivityAt_ = atMs;
    parse_.push_back(p.value);
    // The answer belongs to the call that sent the request's first byte.
    if (parse_.size() == 1) parseCall_ = p.call;
    // DLE EOT n, GS I n; anything else is print data.
    const std::uint8_t first = parse_[0];
    if (first == 0x10 || first == 0x1D) {
        const std::uint8_t second = first == 0x10 ? 0x04 : 0x49;
        // A wrong second byte drops both. It is not looked at as the start of another request, and
        // it does not mark data as seen.
        if (parse_.size() >= 2 && parse_[1] != second) {
            parse_.clear();
        } else if (parse_.size() == 3) {
            const std::uint8_t n = parse_[2];
            if (first == 0x10 && n >= 1 && n <= 4) {
                answer(atMs, parseCall_, n);
                // Status request 1 behind print data is taken as the end of a job and starts the
                // countdown to closing; an earlier closing time already set stands.
                if (n == 1 && sawData_ && b_.closeAfterJobMs && transport_ == Transport::Network)
                    closeAt_ = std::min(closeAt_, atMs + b_.closeAfterJobMs);
                // Any of the four status requests ends the job, so the next countdown needs new
                // print data first.
                sawData_ = false;
            } else if (first == 0x1D && (n == 'D' || n == 'A')) {
                reply(atMs, parseCall_, static_cast<char>(n));
            }
            parse_.clear();
        }
    } else {
        parse_.clear();
        sawData_ = true;
    }
    // A cut at a byte of the line.
    for (Behaviour::Cut& c : linkCuts_) {
        // linkRead_ already counts this byte, so a cut at 100 strikes once the hundredth has been
        // read, after any request it completed.
        if (c.atByte < 0 || static_cast<std::int64_t>(linkRead_) != c.atByte) continue;
        if (transport_ == Transport::Network) {
            cutLink(atMs, c.kind);
        } else {
            // On a cable the cut becomes an unplugging that starts now; the plug goes out at the
            // next applyTimedEvents inside this span.
            b_.unplugs.push_back({atMs, atMs + random_.pick<std::int64_t>({20, 400, 2500})});
            std::sort(b_.unplugs.begin(), b_.unplugs.end(), [](auto& a, auto& d) { return a.from < d.from; });
        }
        c.atByte = -2;  // used on this link
    }
}

// Must be called before line_ is cleared: the calls with bytes still waiting there are the ones
// that lose them, each listed once.
void SimPrinter::noteEvent(std::int64_t atMs, LinkEvent::Kind kind) {
    LinkEvent e;
    e.at = atMs;
    e.link = link_;
    e.kind = kind;
    for (const Pending& p : line_)
        if (std::find(e.lostCalls.begin(), e.lostCalls.end(), p.call) == e.lostCalls.end()) e.lostCalls.push_back(p.call);
    events_.push_back(std::move(e));
}

// A reset link has ended for good, so later cuts change nothing and are not logged.
void SimPrinter::cutLink(std::int64_t atMs, Behaviour::Cut::Kind kind) {
    if (reset_) return;
    noteEvent(atMs, kind == Behaviour::Cut::Reset ? LinkEvent::Reset
                    : kind == Behaviour::Cut::Close ? LinkEvent::Close : LinkEvent::HalfClose);
    switch (kind) {
    case Behaviour::Cut::Reset:
        reset_ = true;
        // A reset loses both directions. The other two kinds leave the queues, so the host can
        // still fetch bytes sent before the close.
        line_.clear();
        out_.clear();
        break;
    case Behaviour::Cut::Close:
        sendShut_ = true;
        readsOn_ = false;
        break;
    case Behaviour::Cut::HalfClose: sendShut_ = true; break;
    }
}

// A new connection inherits nothing: queues, a half-read request, byte counts and the state of
// closing start anew, and the idle time counts from now.
void SimPrinter::newLink(std::int64_t atMs) {
    ++link_;
    line_.clear();
    out_.clear();
    parse_.clear();
    linkRead_ = 0;
    linkTaken_ = 0;
    reset_ = sendShut_ = hostShut_ = false;
    readsOn_ = true;
    sawData_ = false;
    closeAt_ = kNever;
    lastActivityAt_ = atMs;
    lastOutAt_ = atMs;
    linkCuts_.clear();
    for (Behaviour::Cut& c : b_.cuts) {
        if (c.atByte < 0) continue;
        linkCuts_.push_back(c);
        // A single cut is spent on the first connection after it, even if that one never reaches
        // the byte; the copy in linkCuts_ is the one that strikes.
        if (!c.everyConnection) c.atByte = -2;
    }
    nowUs_ = atMs * 1000;
}

// Gives just moments that applyTimedEvents will use up. Were one returned again after being
// applied, the loop in advanceTo would never end, hence the strict comparisons with clockMs_.
std::int64_t SimPrinter::nextTimedEvent() const {
    std::int64_t t = kNever;
    if (autoNext_ < autoStatusAt_.size()) t = std::min(t, autoStatusAt_[autoNext_]);
    t = std::min(t, nextOwnByteAt_);
    if (transport_ == Transport::Network && link_ >= 0 && !reset_) {
        for (const Behaviour::Cut& c : b_.cuts)
            if (c.atMs > clockMs_) t = std::min(t, c.atMs);
        if (readsOn_ && !sendShut_ && b_.idleCloseMs) t = std::min(t, lastActivityAt_ + b_.idleCloseMs);
        t = std::min(t, closeAt_);
    }
    if (transport_ != Transport::Network) {
        for (const Behaviour::Stop& u : b_.unplugs) {
            if (u.from > clockMs_) t = std::min(t, u.from);
            if (u.to > clockMs_) t = std::min(t, u.to);
        }
    }
    return t;
}

void SimPrinter::applyTimedEvents(std::int64_t atMs) {
    while (autoNext_ < autoStatusAt_.size() && autoStatusAt_[autoNext_] <= atMs) {
        // The entry is used up even when the link cannot send, so automatic status that falls into
        // an outage is lost, not sent later.
        const std::int64_t t = autoStatusAt_[autoNext_++];
        if (linkUsable()) {
            send(t, static_cast<std::uint8_t>(0x10 | (random_.percent(30) ? 0x04 : 0)), Sent::AutoStatus, 0, 0);
            for (int i = 0; i < 3; ++i)
                send(t, static_cast<std::uint8_t>(random_.percent(20) ? 0x40 : 0x00), Sent::AutoStatus, 0, 0);
        }
    }
    // Adding a period of 0 would never leave this loop, so nextOwnByteAt_ must stay beyond reach
    // for a printer without bytes of its own.
    while (nextOwnByteAt_ <= atMs) {
        if (linkUsable()) send(nextOwnByteAt_, b_.ownByte, Sent::OwnByte, 0, 0);
        nextOwnByteAt_ += b_.ownBytePeriodMs;
    }
    if (transport_ == Transport::Network && link_ >= 0 && !reset_) {
        // clockMs_ still holds the last time applied, so a cut strikes once, when time passes it.
        // One that falls where no connection is up passes without effect.
        for (const Behaviour::Cut& c : b_.cuts)
            if (c.atMs > clockMs_ && c.atMs <= atMs) cutLink(c.atMs, c.kind);
        if (!reset_ && readsOn_ && !sendShut_ && b_.idleCloseMs && lastActivityAt_ + b_.idleCloseMs <= atMs)
            cutLink(atMs, Behaviour::Cut::Close);
        if (!reset_ && closeAt_ <= atMs) {
            cutLink(closeAt_, Behaviour::Cut::Close);
            closeAt_ = kNever;
        }
    }
    if (transport_ != Transport::Network) {
        const bool wasPlugged = unpluggedSince_ < 0;
        bool nowPlugged = true;
        for (const Behaviour::Stop& u : b_.unplugs)
            if (atMs >= u.from && atMs < u.to) nowPlugged = false;
        if (wasPlugged && !nowPlugged) {
            // Unplugged: what the driver held and what the printer had not
            // sent yet are gone.
            unpluggedSince_ = atMs;
            noteEvent(atMs, LinkEvent::Unplug);
            line_.clear();
            out_.clear();
            parse_.clear();
        } else if (!wasPlugged && nowPlugged) {
            unpluggedSince_ = -1;
            // Replugging gives a new number, so calls that still carry the old one are turned
            // away.
            ++link_;
            nowUs_ = atMs * 1000;
        }
    }
    // Comes last because the comparisons above need the old value.
    clockMs_ = std::max(clockMs_, atMs);
}

bool SimPrinter::linkUsable() const {
    if (transport_ == Transport::Network) return link_ >= 0 && !reset_ && !sendShut_;
    return unpluggedSince_ < 0;
}

// Does not ask for sendShut_: after a half-close the printer sends no more but goes on reading.
bool SimPrinter::reads() const {
    if (transport_ == Transport::Network) return link_ >= 0 && !reset_ && readsOn_;
    return unpluggedSince_ < 0;
}

// When the next waiting byte is fully read, in microseconds. If that falls into a stop, the byte
// takes its whole time again after the stop: with 100 us a byte and a stop until 1301 ms, the
// result is 1301100.
std::int64_t SimPrinter::nextReadUs() const {
    if (line_.empty() || !reads()) return kNever;
    const std::int64_t t = nowUs_ + b_.usPerByte;
    const std::int64_t ms = (t + 999) / 1000;
    if (readingAt(ms)) return t;
    const std::int64_t resume = readingResumesAt(ms);
    return resume == kNever ? kNever : resume * 1000 + b_.usPerByte;
}

std::int64_t SimPrinter::readTimeMs(std::size_t k) const {
    // When the printer will have read the line's byte k (from 0), or the
    // first moment its reading stops or resumes before that: a moment to
    // look again, never later than the byte.
    if (line_.empty() || !reads() || k >= line_.size()) return kNever;
    const std::int64_t first = nextReadUs();
    if (first == kNever) return kNever;
    // Byte k needs k more byte times after the first. At 1042 us from time 0, byte 9 is done at
    // 10420 us, rounded up to 11 ms.
    const std::int64_t doneUs = first + static_cast<std::int64_t>(k) * b_.usPerByte;
    std::int64_t at = (doneUs + 999) / 1000;
    for (const Behaviour::Stop& st : b_.stops)
        if (st.from * 1000 > first && st.from < at) at = st.from;
    return at;
}

void SimPrinter::advanceTo(std::int64_t nowMs) {
    // Time never runs back; a call with an older time sees the present state.
    if (nowMs < clockMs_) return;
    while (true) {
        const std::int64_t readUs = nextReadUs();
        const std::int64_t eventMs = nextTimedEvent();
        const std::int64_t readMs = readUs == kNever ? kNever : (readUs + 999) / 1000;
        if (readMs <= nowMs && readMs <= eventMs) {
            applyTimedEvents(readMs);
            // Events due in the same millisecond go first and may have pulled the plug or ended
            // the link, and then this byte is not read.
            if (!reads() || line_.empty()) continue;
            // Kept in microseconds so that rounding does not add up: at 521 us three bytes end at
            // 521, 1042 and 1563, which is 1, 2 and 2 ms.
            nowUs_ = readUs;
            const Pending p = line_.front();
            line_.pop_front();
            // Reading one byte moves another from the send buffer into the line's room, which
            // acknowledges it. With room 1152 and 1153 bytes waiting, that is the one now at index
            // 1151. Later bytes of the call overwrite the time, so it ends as that of the last
            // one.
            if (line_.size() >= b_.lineRoom) ackedAt_[line_[b_.lineRoom - 1].call] = readMs;
            consume(readMs, p);
            continue;
        }
        if (eventMs <= nowMs) {
            applyTimedEvents(eventMs);
            continue;
        }
        break;
    }
    applyTimedEvents(nowMs);
    // A printer whose host shut its side ends its own once it read all.
    if (transport_ == Transport::Network && hostShut_ && b_.closesOnHostShut && line_.empty() && !reset_)
        sendShut_ = true;
    // An idle printer saves up no reading time; without this, a byte arriving after a long pause
    // would be read at once.
    if (line_.empty() || !reads()) nowUs_ = std::max(nowUs_, nowMs * 1000);
}

// ---------------------------------------------------------------- fake::Peer

std::size_t SimPrinter::take(std::int64_t nowMs, int link, const std::uint8_t* data, std::size_t size) {
    advanceTo(nowMs);
    if (link != link_) return 0;
    if (transport_ == Transport::Network) {
        if (reset_) return 0;
        if (!readsOn_) {
            // A printer that closed answers bytes with a reset.
            cutLink(nowMs, Behaviour::Cut::Reset);
            // The whole size is reported as accepted although nothing is queued; the host finds
            // the reset on its next look at the link.
            return size;
        }
    } else if (unpluggedSince_ >= 0) {
        return 0;
    }
    const std::size_t room = b_.lineRoom + b_.sendBuffer;
    // The inner minimum keeps the unsigned difference from wrapping. With room 64, 60 bytes
    // waiting and 10 offered, 4 are taken.
    const std::size_t n = std::min(size, room - std::min(room, line_.size()));
    if (n) {
        takenAt_[currentCall] = nowMs;
        // emplace leaves an existing entry alone, so this holds the first moment for call and
        // link, while takenAt_ moves on to the last.
        firstTakenOn_.emplace(std::make_pair(currentCall, link_), nowMs);
    }
    for (std::size_t i = 0; i < n; ++i) {
        line_.push_back({data[i], currentCall});
        if (line_.size() <= b_.lineRoom) ackedAt_[currentCall] = nowMs;
    }
    if (n) {
        lastTakeAt_ = nowMs;
        lastActivityAt_ = nowMs;
        linkTaken_ += n;
    }
    return n;
}

std::int64_t SimPrinter::roomAt(std::int64_t nowMs, int link) {
    advanceTo(nowMs);
    if (link != link_) return kNever;
    const std::size_t room = b_.lineRoom + b_.sendBuffer;
    if (line_.size() < room) return nowMs;
    // A full line reports room after up to 512 bytes have been read, not after one. With a room of
    // 64 that is the whole line. A stop on the way gives an earlier moment, at which the caller
    // has to ask again.
    return readTimeMs(std::min<std::size_t>(line_.size() - 1, std::min<std::size_t>(room, 512) - 1));
}

fake::Bytes SimPrinter::read(std::int64_t nowMs, int link, std::size_t capacity, bool peek) {
    advanceTo(nowMs);
    fake::Bytes got;
    if (link != link_) return got;
    std::size_t i = 0;
    while (i < out_.size() && got.size() < capacity && out_[i].at <= nowMs) got.push_back(out_[i++].value);
    if (!peek) {
        // Noted before the erase below, while out_ still has the indexes. A peek neither removes
        // bytes nor marks them as read.
        for (std::size_t k = 0; k < i; ++k) sentLog_[out_[k].index].hostReadAt = nowMs;
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(i));
        if (i) lastActivityAt_ = nowMs;
    }
    return got;
}

std::int64_t SimPrinter::nextByteAt(std::int64_t nowMs, int link) {
    advanceTo(nowMs);
    if (link != link_) return kNever;
    std::int64_t t = out_.empty() ? kNever : out_.front().at;
    // A request still on the line gets its answer once it is read.
    for (std::size_t k = 0; k < line_.size(); ++k) {
        if (line_[k].value == 0x10 || line_[k].value == 0x1D) {
            // A request is complete with its third byte, or as far as the line reaches if that has
            // not come yet. This is a moment to look again; an answer may be due later or never.
            t = std::min(t, readTimeMs(std::min(k + 2, line_.size() - 1)));
            break;
        }
    }
    return std::min(t, nextTimedEvent());
}

// Drops what has already arrived. Bytes due later stay and still come, and the dropped ones remain
// in sentLog_ without a time of reading.
void SimPrinter::purge(std::int64_t nowMs, int link) {
    advanceTo(nowMs);
    if (link != link_) return;
    while (!out_.empty() && out_.front().at <= nowMs) out_.erase(out_.begin());
}

std::size_t SimPrinter::queued(std::int64_t nowMs, int link) {
    advanceTo(nowMs);
    return link == link_ ? line_.size() : 0;
}

void SimPrinter::discardQueued(std::int64_t nowMs, int link) {
    advanceTo(nowMs);
    if (link == link_) {
        discarded_ += line_.size();
        // An empty line loses nothing, so no event is logged.
        if (!line_.empty()) noteEvent(nowMs, LinkEvent::Discard);
        line_.clear();
    }
}

int SimPrinter::plugged(std::int64_t nowMs) {
    advanceTo(nowMs);
    return unpluggedSince_ >= 0 ? -1 : link_;
}

// Gives the number of the new link, or -1 inside a span in which the printer refuses; a refusal
// leaves the present link as it was.
int SimPrinter::connect(std::int64_t nowMs) {
    advanceTo(nowMs);
    for (const Behaviour::Stop& st : b_.refuses)
        if (nowMs >= st.from && nowMs < st.to) return -1;
    newLink(nowMs);
    return link_;
}

fake::Peer::Link SimPrinter::linkState(std::int64_t nowMs, int link) {
    advanceTo(nowMs);
    // A link that has been replaced looks the same to the host as one that was reset.
    if (link != link_ || reset_) return Link::Reset;
    return sendShut_ ? Link::Closed : Link::Up;
}

std::int64_t SimPrinter::changesAt(std::int64_t nowMs, int link) {
    advanceTo(nowMs);
    if (link != link_) return kNever;
    // Its cuts and unplugs, and the moment the line is read to its end (what
    // was sent is acknowledged, a shut side is ended).
    std::int64_t t = nextTimedEvent();
    if (!line_.empty()) t = std::min(t, readTimeMs(line_.size() - 1));
    return t;
}

std::size_t SimPrinter::acknowledged(std::int64_t nowMs, int link) {
    advanceTo(nowMs);
    if (link != link_) return 0;
    const std::size_t unacked = line_.size() > b_.lineRoom ? line_.size() - b_.lineRoom : 0;
    // Bytes beyond the line's room are still unacknowledged: of 5000 taken with 4500 waiting and a
    // room of 4096, 404 are, which leaves 4596.
    return linkTaken_ - unacked;
}

void SimPrinter::hostShut(std::int64_t nowMs, int link) {
    advanceTo(nowMs);
    if (link == link_) hostShut_ = true;
    // The second pass, at the same time, lets the closing rule see hostShut_, so a printer with
    // nothing left to read ends its side at once.
    advanceTo(nowMs);
}

void SimPrinter::hostClosed(std::int64_t nowMs, int link, bool reset) {
    advanceTo(nowMs);
    if (link != link_) return;
    // With a reset the unread bytes are lost and logged. After a plain close they are read if the
    // printer is reading now; during a stop they stay in line_ for later.
    if (reset) {
        if (!line_.empty()) noteEvent(nowMs, LinkEvent::HostReset);
        line_.clear();
    } else if (reads() && readingAt(nowMs)) {
        // The system goes on delivering what was sent (taken at once here).
        while (!line_.empty()) {
            const Pending p = line_.front();
            line_.pop_front();
            consume(nowMs, p);
        }
    }
    hostGone_ = true;
}

}  // namespace sim
