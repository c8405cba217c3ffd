// The README's promises, each checked against what the generated printer
// did and what the host saw. The numbers are the README's own, quoted where
// they are used; none comes from the library.
#include "oracle.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

namespace sim {

namespace {

// ---- the README's numbers, with the sentences they come from.

// "an attempt at a job gets 10 ms per byte of the job plus 50 ms in all"
std::int64_t attemptMs(std::size_t bytes) { return 10 * static_cast<std::int64_t>(bytes) + 50; }
// "writeCOMData and writeUSBData return -1 within 2 × (10 ms × bytes + 50 ms) + 2 s"
std::int64_t deviceWriteBoundMs(std::size_t bytes) { return 2 * attemptMs(bytes) + 2000; }
// "and writeLPTData within 10 ms × bytes + 50 ms + 0.5 s"
std::int64_t parallelWriteBoundMs(std::size_t bytes) { return attemptMs(bytes) + 500; }
// "A connect gives up after 3 seconds."
constexpr std::int64_t kConnectMs = 3000;
// "each with a status exchange before it (about 140 ms; at most about 310 ms
// when the printer's window is shut ...)": "about" is taken as within a tenth.
constexpr std::int64_t kExchangeMs = 310 + 31;
// "at the latest at the serial write timeout for its size (10 ms per byte
// plus 50 ms), with at least 2 seconds for the answer. After all bytes were
// acknowledged, the 250 ms window runs to its end."
constexpr std::int64_t kAnswerMs = 2000;
constexpr std::int64_t kWindowMs = 250;
// "A close lets the end of a job arrive: ... until it closes its side (at
// most 1 second)"
constexpr std::int64_t kNetworkCloseMs = 1000;
// "A write makes at most two attempts (the second on a new connection), each
// with a status exchange before it ... and a connect (at most 3 s)"; the
// connection it replaces is closed first (a close: at most 1 s).
std::int64_t networkWriteBoundMs(std::size_t bytes) {
    return kNetworkCloseMs + 2 * (kConnectMs + kExchangeMs + std::max(attemptMs(bytes), kAnswerMs) + kWindowMs);
}
// "With a silent printer a poll returns after about 340 ms and a write after
// about 140 ms plus the data": a poll is its pause (340 - 140 ms) and a status
// exchange (at most about 310 ms).
constexpr std::int64_t kPollPauseMs = 340 - 140;
// "It holds the library's lock that long at most (with the 200 ms pause
// before it ...)": every poll waits its pause first, so none returns sooner.
constexpr std::int64_t kPollPauseLeastMs = 200;
// "The status request (12 bytes) is never left half sent ... the request's
// rest is the first thing the next write or poll sends to it, by the same
// rule (a poll that sends it first takes up to 600 ms longer)."
constexpr std::int64_t kRequestRestMs = 600;
constexpr std::int64_t kDevicePollBoundMs = kPollPauseMs + kRequestRestMs + kExchangeMs;
// "A poll that has to connect again holds the library's lock for up to the
// 3-second connect limit."; the connection it replaces closes first. "when
// the printer drops the connection during that wait, the poll asks again on
// a new one after one connect of at most 3 s, and waits up to 1 second there
// too: about 5.2 s in all (200 ms, 1 s, 3 s, 1 s; a poll that starts on a
// connection it must give up closes it first, at most 1 s, in place of the
// first wait)".
constexpr std::int64_t kLatePollWaitMs = 1000;
constexpr std::int64_t kNetworkPollBoundMs =
    kPollPauseMs + std::max(kNetworkCloseMs, kLatePollWaitMs) + kConnectMs + std::max(kExchangeMs, kLatePollWaitMs);
// "`closeCOMDevice` adds its own second before and second after."
constexpr std::int64_t kCloseSecondsMs = 2000;
// "at most as long as a write of those bytes may take (10 ms per byte plus
// 50 ms ...) and at most 1 s once the printer takes nothing"
constexpr std::int64_t kDrainStallMs = 1000;
// "an answer that has not come 2 seconds after the printer's stack
// acknowledged its request ..., the rest of the four once their answers
// stopped for 50 ms ... are given up": answers within these are not.
constexpr std::int64_t kFirstAnswerMs = 2000;
constexpr std::int64_t kAnswerStopMs = 50;
// "an identity reply that stops for 50 ms before its NUL [is] given up"
constexpr std::int64_t kReplyStopMs = 50;
// "The identity query keeps the port's read time: a reply that starts more
// than about 550 ms after its request is not waited for": a reply that
// starts well within it ("about": 100 ms less) is waited for.
constexpr std::int64_t kReplyStartsInTimeMs = 550 - 100;
// The identity replies are 50 bytes ("IdentityReply" is the host's: at most
// 50 bytes reach getSerialNo, the README's network section: "a 50-byte reply").
constexpr std::size_t kReplyBytes = 50;

int occurrences(const std::vector<std::uint8_t>& hay, const std::vector<std::uint8_t>& needle) {
    int n = 0;
    auto it = hay.begin();
    while ((it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end()) {
        ++n;
        it += static_cast<std::ptrdiff_t>(needle.size());
    }
    return n;
}

std::string hex(const std::vector<std::uint8_t>& b) {
    std::string s;
    char buf[4];
    for (std::uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02X ", x);
        s += buf;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

std::string printable(const std::string& t) {
    std::string s;
    char buf[8];
    for (unsigned char c : t) {
        if (c >= 0x20 && c < 0x7F) s += static_cast<char>(c);
        else {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            s += buf;
        }
    }
    return s;
}

const char* sentName(Sent k) {
    switch (k) {
    case Sent::Answer: return "an answer";
    case Sent::AutoStatus: return "automatic status";
    case Sent::Identity: return "an identity reply";
    case Sent::OwnByte: return "a byte of its own";
    }
    return "?";
}

struct Judge {
    const Run& run;
    Verdict v;

    void fail(const std::string& promise, const Outcome& o, const std::string& detail) {
        v.failures.push_back({promise, o.id, detail});
    }

    SimPrinter* printer(const Outcome& o) const { return printerOf(run, o.call.port); }

    // The bytes the host read from the printer during a call, in order.
    static std::vector<const SentByte*> readDuring(const SimPrinter& p, const Outcome& o) {
        std::vector<const SentByte*> out;
        for (const SentByte& s : p.sentLog())
            if (s.hostReadAt >= o.startMs && s.hostReadAt <= o.endMs) out.push_back(&s);
        // The order the host got them in: by read, then as the line carried them.
        std::stable_sort(out.begin(), out.end(), [](const SentByte* a, const SentByte* b) {
            return a->hostReadAt != b->hostReadAt ? a->hostReadAt < b->hostReadAt : a->at < b->at;
        });
        return out;
    }
    // Where each of `got` came from: the last run of bytes read that
    // matches them in order (null where none does).
    static std::vector<const SentByte*> matchInOrder(const std::vector<const SentByte*>& read,
                                                     const std::vector<std::uint8_t>& got) {
        std::vector<const SentByte*> origin(got.size(), nullptr);
        for (std::size_t start = read.size(); start-- > 0;) {
            if (read.size() - start < got.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < got.size() && same; ++i) same = read[start + i]->value == got[i];
            if (!same) continue;
            for (std::size_t i = 0; i < got.size(); ++i) origin[i] = read[start + i];
            return origin;
        }
        // Not one run: match as a subsequence.
        std::size_t j = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            while (j < read.size() && read[j]->value != got[i]) ++j;
            if (j < read.size()) origin[i] = read[j++];
        }
        return origin;
    }
    // Whether every request the printer read on `link` from calls before
    // `call` got exactly one answer.
    static bool oneAnswerEach(const SimPrinter& p, int link, int call) {
        std::map<int, int> requests, answers;
        std::vector<std::uint8_t> tail;
        for (const ReadByte& rb : p.readLog()) {
            if (rb.link != link || rb.call >= call) continue;
            tail.push_back(rb.value);
            if (tail.size() > 3) tail.erase(tail.begin());
            if (tail.size() == 3 && tail[0] == 0x10 && tail[1] == 0x04 && tail[2] >= 1 && tail[2] <= 4) {
                ++requests[rb.call];
                tail.clear();
            }
        }
        for (const SentByte& s : p.sentLog())
            if (s.link == link && s.kind == Sent::Answer && s.call < call) ++answers[s.call];
        return requests == answers;
    }
    // What a foreign byte was, for the promise's key.
    static std::string kindKey(const SentByte& s, const Outcome& o) {
        switch (s.kind) {
        case Sent::Answer: return s.call == o.id ? "out-of-order" : "late-answer";
        case Sent::Identity: return "identity-byte";
        case Sent::AutoStatus: return "automatic-status";
        case Sent::OwnByte: return "own-byte";
        }
        return "other";
    }

    // Where a foreign byte a poll handed Java came from, for the key: the
    // kind of the call whose request it answers or replies to ("of-poll",
    // "of-write", "of-open"); a byte of its own or automatic status sent
    // before the printer read the poll's request or after it.
    std::string foreignMoment(const SentByte& s, const Outcome& o, const SimPrinter& p) const {
        if (s.kind == Sent::Answer || s.kind == Sent::Identity) {
            for (const Outcome& c : run.outcomes)
                if (c.id == s.call)
                    return c.call.kind == CallKind::Poll    ? "of-poll"
                           : c.call.kind == CallKind::Write ? "of-write"
                           : c.call.kind == CallKind::Open  ? "of-open"
                                                            : "of-" + std::string(callName(c.call.kind));
            return "of-another-call";
        }
        std::int64_t asked = -1;
        for (const ReadByte& rb : p.readLog())
            if (rb.call == o.id && (asked < 0 || rb.at < asked)) asked = rb.at;
        return asked >= 0 && s.at >= asked ? "after-request" : "before-request";
    }

    bool cutBetween(const SimPrinter& p, int link, std::int64_t from, std::int64_t to) const {
        for (const LinkEvent& e : p.events())
            if (e.link == link && e.at >= from && e.at <= to &&
                (e.kind == LinkEvent::Reset || e.kind == LinkEvent::Close || e.kind == LinkEvent::Unplug))
                return true;
        return false;
    }
    bool everCut(const SimPrinter& p, int link) const {
        for (const LinkEvent& e : p.events())
            if (e.link == link && (e.kind == LinkEvent::Reset || e.kind == LinkEvent::Close ||
                                   e.kind == LinkEvent::HalfClose || e.kind == LinkEvent::Unplug))
                return true;
        return false;
    }
    bool stoppedDuring(const SimPrinter& p, std::int64_t from, std::int64_t to) const {
        for (const Behaviour::Stop& st : p.behaviour().stops)
            if (st.from < to && st.to > from) return true;
        for (const Behaviour::Stop& st : p.behaviour().unplugs)
            if (st.from < to && st.to > from) return true;
        for (const Behaviour::Stop& st : p.behaviour().refuses)
            if (st.from < to && st.to > from) return true;
        return false;
    }

    // ---- bounds
    std::int64_t boundOf(const Outcome& o) const {
        const SimPrinter* p = printer(o);
        const bool network = p && p->transport() == Transport::Network;
        switch (o.call.kind) {
        case CallKind::Write:
            if (o.call.port == Port::Lpt) return parallelWriteBoundMs(o.job.size());
            return network ? networkWriteBoundMs(o.job.size()) : deviceWriteBoundMs(o.job.size());
        case CallKind::Poll:
            // A poll that opens the port again closes it first: a close's
            // drain of what the line still holds.
            return network ? kNetworkPollBoundMs
                           : kDevicePollBoundMs + (o.queuedBefore ? attemptMs(o.queuedBefore) : 0);
        case CallKind::Close: {
            const std::int64_t seconds = o.call.port == Port::Com ? kCloseSecondsMs : 0;
            if (network) return seconds + kNetworkCloseMs;
            return seconds + attemptMs(o.queuedBefore);
        }
        default: return -1;  // no bound the README states
        }
    }

    void checkBound(const Outcome& o) {
        const std::int64_t bound = boundOf(o);
        const std::int64_t took = o.endMs - o.startMs;
        bool held = bound < 0 || took <= bound;
        if (!held) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "%s took %lld ms, the README's bound is %lld ms", describeCall(o.call).c_str(),
                          static_cast<long long>(took), static_cast<long long>(bound));
            // A write whose request and job do not fit in what the line's
            // queue has left (the job before it still queued to a printer
            // that paused or stopped) is told apart.
            const SimPrinter* p = printer(o);
            const bool fullLine = p && p->transport() != Transport::Network && o.queuedBefore > 0 &&
                                  o.queuedBefore + 12 + o.job.size() > p->behaviour().lineRoom;
            fail(std::string(callName(o.call.kind)) + "-bound" + (o.call.kind == CallKind::Write && fullLine ? ".full-line" : ""),
                 o, buf);
        }
        // "at most 1 s once the printer takes nothing": a device close's drain
        // ends within 1 s of the printer's last byte read.
        const SimPrinter* p = printer(o);
        if (o.call.kind == CallKind::Close && p && p->transport() != Transport::Network && o.queuedBefore > 0) {
            const std::int64_t before = o.call.port == Port::Com ? kCloseSecondsMs / 2 : 0;
            const std::int64_t drainStart = o.startMs + before, drainEnd = o.endMs - before;
            std::int64_t lastRead = drainStart;
            for (const ReadByte& rb : p->readLog())
                if (rb.at >= drainStart && rb.at <= drainEnd) lastRead = std::max(lastRead, rb.at);
            if (drainEnd - lastRead > kDrainStallMs) {
                held = false;
                char buf[160];
                std::snprintf(buf, sizeof buf, "the close's drain went on %lld ms after the printer's last byte",
                              static_cast<long long>(drainEnd - lastRead));
                fail("close-bound.drain-look", o, buf);
            }
        }
        // "with the 200 ms pause before it": a poll that returns sooner
        // took no pause, and leaves the lock to nobody's writes.
        if (o.call.kind == CallKind::Poll && took < kPollPauseLeastMs) {
            char buf[120];
            std::snprintf(buf, sizeof buf, "the poll returned after %lld ms, before its 200 ms pause was over",
                          static_cast<long long>(took));
            fail("poll-pause", o, buf);
        }
        v.boundHeld.push_back(held);
    }

    // ---- jobs
    // What each printer read, by link (made once a run).
    std::map<const SimPrinter*, std::vector<std::vector<std::uint8_t>>> readCache;
    const std::vector<std::vector<std::uint8_t>>& readByLink(const SimPrinter& p) {
        auto [it, made] = readCache.try_emplace(&p);
        if (made) {
            it->second.resize(static_cast<std::size_t>(p.links()));
            for (const ReadByte& rb : p.readLog()) it->second[static_cast<std::size_t>(rb.link)].push_back(rb.value);
        }
        return it->second;
    }
    // A job's print data: its bytes without the status requests that go
    // with it (DLE EOT n, below 0x20; the job's own bytes are printable).
    static std::vector<std::uint8_t> printData(const std::vector<std::uint8_t>& bytes) {
        std::vector<std::uint8_t> out;
        for (std::uint8_t b : bytes)
            if (b >= 0x20) out.push_back(b);
        return out;
    }
    // The print data of call `call` the printer read, by link (all under
    // -1 when `byLink` is false), in order.
    static std::map<int, std::vector<std::uint8_t>> printDataRead(const SimPrinter& p, int call, bool byLink) {
        std::map<int, std::vector<std::uint8_t>> out;
        for (const ReadByte& rb : p.readLog())
            if (rb.call == call && rb.value >= 0x20) out[byLink ? rb.link : -1].push_back(rb.value);
        return out;
    }
    // Whether `read` is `data` with bytes left out, none twice and none out
    // of place: what an attempt that goes on from the first byte not taken
    // gives a printer that may lose bytes on the way.
    static bool eachByteOnceInOrder(const std::vector<std::uint8_t>& read, const std::vector<std::uint8_t>& data) {
        std::size_t j = 0;
        for (std::uint8_t b : read) {
            while (j < data.size() && data[j] != b) ++j;
            if (j == data.size()) return false;
            ++j;
        }
        return true;
    }

    // "A close or a reset before the confirmation is never a delivery":
    // the printer closed, half-closed or reset `link` within [from, to].
    bool printerEndedLink(const SimPrinter& p, int link, std::int64_t from, std::int64_t to) const {
        for (const LinkEvent& e : p.events())
            if (e.link == link && e.at >= from && e.at <= to &&
                (e.kind == LinkEvent::Reset || e.kind == LinkEvent::Close || e.kind == LinkEvent::HalfClose))
                return true;
        return false;
    }

    // Whether the printer answered the status request after the job on
    // `link` as one that answers does ("exactly one byte, in order", each
    // request's answer within its limits, "the answer to a request is the
    // first byte after the answers to every request sent before it"), with
    // nothing else in the way: then "its answer to the request after the job"
    // confirms it (every system).
    bool answeredAfterJob(const Outcome& o, const SimPrinter& p, int link) const {
        if (o.call.requestInJob) return false;
        std::int64_t jobReadAt = -1;
        for (const ReadByte& rb : p.readLog())
            if (rb.call == o.id && rb.link == link && rb.value >= 0x20) jobReadAt = rb.at;
        const std::int64_t attemptFrom = p.firstTakenOn(o.id, link);
        if (jobReadAt < 0 || attemptFrom < 0 || !oneAnswerEach(p, link, o.id + 1)) return false;
        std::vector<const SentByte*> after;
        for (const SentByte& s : p.sentLog()) {
            if (s.link != link) continue;
            // Nothing but answers on the connection while the write runs, and
            // no earlier call's bytes reach it then.
            if (s.kind != Sent::Answer && s.at <= o.endMs && s.hostReadAt >= o.startMs) return false;
            if (s.call < o.id && s.hostReadAt >= o.startMs) return false;
            if (s.kind != Sent::Answer || s.call != o.id) continue;
            // Every answer of the write's exchanges at once (well within the
            // 50 ms a batch's answers may stop), to a request read within a
            // second of the attempt's start; each read by the host.
            if (!s.shapedLikeAnswer || s.hostReadAt < 0 || s.at - s.askedAt >= kAnswerStopMs ||
                s.askedAt - attemptFrom > 1000)
                return false;
            if (s.askedAt >= jobReadAt) after.push_back(&s);
        }
        if (after.size() != 4) return false;
        // "an answer that has not come 2 seconds after the printer's stack
        // acknowledged its request (after it was sent, on Windows)"
        return after.front()->at - p.takenAt(o.id) <= kFirstAnswerMs;
    }

    // Linux: "its stack's acknowledgement of every byte, then 250 ms with the
    // connection up" confirms a job, the acknowledgement within the
    // attempt's time ("10 ms per byte plus 50 ms, with at least 2 seconds
    // for the answer").
    bool acknowledgedAndStayedUp(const Outcome& o, const SimPrinter& p, int link) const {
        if (!run.linux || link != o.linkAfter) return false;
        const std::int64_t acked = p.ackedAt(o.id), from = p.firstTakenOn(o.id, link);
        if (acked < 0 || from < 0 || acked - from > std::max(attemptMs(o.job.size()), kAnswerMs)) return false;
        return !printerEndedLink(p, link, o.startMs, acked + kWindowMs);
    }

    // A job reported lost (-1) that the printer read whole: a broken
    // promise unless the documentation lists the case.
    void checkLostButRead(const Outcome& o, const SimPrinter& p, const std::vector<int>& linksRead) {
        if (p.transport() != Transport::Network) {
            // -1 is for "a printer that stops taking data" (and one that holds
            // only the start of the status request: no job at all); a job the
            // printer read whole was taken.
            fail(std::string("job-lost-read.") + transportName(p.transport()), o,
                 "reported lost (-1); the printer read the job whole");
            return;
        }
        for (int link : linksRead) {
            if (printerEndedLink(p, link, o.startMs, o.endMs)) continue;
            if (answeredAfterJob(o, p, link)) {
                fail("job-lost-read.network.answered", o,
                     "reported lost (-1); the printer read the job whole and answered the request after it in time");
                return;
            }
            if (acknowledgedAndStayedUp(o, p, link)) {
                fail("job-lost-read.network.acknowledged", o,
                     "reported lost (-1) on Linux; the printer's stack acknowledged the job in time and the "
                     "connection stayed up 250 ms after");
                return;
            }
        }
    }

    // The last answer-shaped byte the host read on `link` during a write the
    // printer did not read, for the key: a second answer to a request, this
    // write's or an earlier call's ("doubled"), an answer to an earlier
    // call's request ("late-answer"),
    // a byte of its own ("own-byte"); none: the job was taken as confirmed
    // by the system's word ("no-answer": acknowledged, or the 250 ms).
    std::string confirmedBy(const Outcome& o, const SimPrinter& p, int link) const {
        const SentByte* last = nullptr;
        for (const SentByte& s : p.sentLog())
            if (s.link == link && s.shapedLikeAnswer && s.hostReadAt >= o.startMs && s.hostReadAt <= o.endMs &&
                (!last || s.hostReadAt >= last->hostReadAt))
                last = &s;
        if (!last) return "no-answer";
        switch (last->kind) {
        case Sent::OwnByte: return "own-byte";
        case Sent::AutoStatus: return "automatic-status";
        case Sent::Identity: return "identity-byte";
        case Sent::Answer: break;
        }
        // A second answer to one request (of this write or an earlier call)
        // before an answer merely late.
        int same = 0;
        for (const SentByte& s : p.sentLog())
            same += s.kind == Sent::Answer && s.call == last->call && s.askedAt == last->askedAt && s.request == last->request;
        if (same > 1) return "doubled";
        return last->call != o.id ? "late-answer" : "own-answer";
    }

    // Why a job read whole on `link` went again: what its answers there
    // were ("answers-missing": fewer than four, "answers-late": the first
    // more than 2 s after, or one more than 50 ms after the one before,
    // "answers-other-shape", "answered": four in time).
    std::string whyAgain(const Outcome& o, const SimPrinter& p, int link) const {
        std::int64_t jobReadAt = -1;
        for (const ReadByte& rb : p.readLog())
            if (rb.call == o.id && rb.link == link && rb.value >= 0x20) jobReadAt = rb.at;
        std::vector<const SentByte*> after;
        for (const SentByte& s : p.sentLog())
            if (s.kind == Sent::Answer && s.call == o.id && s.link == link && s.askedAt >= jobReadAt) after.push_back(&s);
        if (after.size() < 4) return "answers-missing";
        for (const SentByte* s : after)
            if (!s->shapedLikeAnswer) return "answers-other-shape";
        bool late = after.front()->at - after.front()->askedAt > kFirstAnswerMs;
        for (std::size_t i = 1; i < after.size(); ++i) late = late || after[i]->at - after[i - 1]->at >= kAnswerStopMs;
        return late ? "answers-late" : "answered";
    }

    void checkJob(const Outcome& o, bool boundHeld) {
        const SimPrinter* p = printer(o);
        // A job shorter than its tag ("J<call>|") cannot be told apart.
        if (!p || o.job.size() < 8) return;
        JobRecord rec;
        rec.call = o.id;
        rec.transport = p->transport();
        rec.boundHeld = boundHeld;
        int whole = 0;
        std::vector<int> linksRead;
        const std::vector<std::vector<std::uint8_t>>& read = readByLink(*p);
        for (int link = 0; link < static_cast<int>(read.size()); ++link) {
            const int n = occurrences(read[link], o.job);
            whole += n;
            if (n) linksRead.push_back(link);
        }
        const bool written = o.result == 1;
        if (whole > 1) rec.fate = JobFate::WrittenTwice;
        else if (written) rec.fate = whole ? JobFate::WrittenAndRead : JobFate::WrittenNotRead;
        else rec.fate = whole ? JobFate::LostAndRead : JobFate::LostNotRead;
        v.jobs.push_back(rec);

        const bool network = p->transport() == Transport::Network;
        // Each attempt sends each byte once: a device's last resort "goes on
        // from the first byte not taken" (across a replug too); a
        // connection carries one attempt (a new attempt, a new connection).
        const std::vector<std::uint8_t> data = printData(o.job);
        for (const auto& [link, read] : printDataRead(*p, o.id, network)) {
            if (eachByteOnceInOrder(read, data)) continue;
            fail(std::string("job-bytes-twice.") + transportName(p->transport()), o,
                 "the printer read bytes of the job twice or out of place" +
                     (network ? " on connection " + std::to_string(link) : std::string()));
            break;
        }
        if (!written && whole > 0) checkLostButRead(o, *p, linksRead);
        if (whole > 1) {
            // "can print twice: a job the printer read whole but then closed or
            // reset the connection before answering"; a device never (the last
            // resort "goes on from the first byte not taken").
            bool listed = false;
            if (network)
                for (int link : linksRead) listed = listed || everCut(*p, link);
            if (!listed)
                fail(network ? "job-twice.network." + whyAgain(o, *p, linksRead.front()) : std::string("job-twice.device"), o,
                     "the printer read the job whole twice" +
                         (network ? ", first on connection " + std::to_string(linksRead.front()) + " which it did not close"
                                  : std::string()));
        }
        if (written && network) checkConfirmation(o, *p);
        if (!written || whole > 0) return;
        // Reported written, not read whole: a failure unless a listed case.
        std::string why;
        if (!network) {
            // "what is left then is thrown away" (a close's drain); bytes lost
            // at an unplug are no listed case.
            bool discarded = false, unplugged = false;
            for (const LinkEvent& e : p->events()) {
                if (std::find(e.lostCalls.begin(), e.lostCalls.end(), o.id) == e.lostCalls.end()) continue;
                discarded = discarded || e.kind == LinkEvent::Discard;
                unplugged = unplugged || e.kind == LinkEvent::Unplug;
            }
            if (discarded) return;
            if (unplugged) {
                fail("job-lost.device-replug", o, "reported written; the printer was unplugged with the job on its line");
                return;
            }
            // Still on the line of a printer that stopped for good: the driver
            // holds it; the last close throws it away (a discard, above).
            fail("job-lost.device", o, "reported written; the printer never read it whole and nothing threw it away");
            return;
        }
        const int link = o.linkAfter;
        const bool cutBeforeReturn = cutBetween(*p, link, o.startMs, o.endMs);
        // "a job it did not read (it sits in the printer's buffer with the
        // request after it) when the printer sends an answer-shaped byte on
        // its own meanwhile (one answering a request it has not read, or the
        // second answer of a printer that answers a request twice) ...: the
        // byte is taken as the answer and confirms at once" (Linux; Windows
        // the same, "or answers a request before it twice").
        if (unreadWhenAnswerShapedExtra(*p, o, link)) return;
        if (run.linux) {
            // "a job its stack acknowledged and then lost with no close or reset
            // within the 250 ms"
            const std::int64_t acked = p->ackedAt(o.id);
            if (acked >= 0 && !cutBetween(*p, link, o.startMs, acked + kWindowMs)) return;
            why = acked < 0 ? "reported written on Linux, and the printer's stack never acknowledged the job"
                            : "reported written on Linux, but the printer closed or reset the connection within 250 ms of "
                              "acknowledging the job";
        } else {
            const bool answered = answeredSinceOpen(o, *p, true);
            // "a job whose connection the printer holds open with its window
            // shut while it sends answer-shaped bytes on its own"
            bool ownAnswerShaped = false;
            for (const SentByte& s : p->sentLog())
                ownAnswerShaped = ownAnswerShaped || (s.kind == Sent::OwnByte && s.shapedLikeAnswer && s.link == link &&
                                                      s.at >= o.startMs && s.at <= o.endMs);
            if (answered && ownAnswerShaped && !cutBeforeReturn) return;
            // "a job still in the system's buffers when the printer stops
            // reading (at most the send buffer ...)"
            if (!answered && !cutBeforeReturn && stoppedDuring(*p, o.startMs, o.endMs + 120000)) return;
            why = "reported written on Windows, and no listed case holds";
        }
        // What the run shows confirmed a job the printer did not read: the
        // last answer-shaped byte the host read during the write.
        fail("job-lost.network." + confirmedBy(o, *p, link), o, why);
    }

    // Whether the printer had not read the job whole when the write returned,
    // and sent an answer-shaped byte that answers nothing of this write's
    // (one of its own, or the second answer to a request) while the write
    // was under way.
    static bool unreadWhenAnswerShapedExtra(const SimPrinter& p, const Outcome& o, int link) {
        std::vector<std::uint8_t> readByReturn;
        for (const ReadByte& rb : p.readLog())
            if (rb.link == link && rb.call == o.id && rb.at <= o.endMs) readByReturn.push_back(rb.value);
        if (occurrences(readByReturn, o.job) > 0) return false;
        std::set<std::tuple<int, int, std::int64_t>> answered;  // each request read: call, n, when
        for (const SentByte& s : p.sentLog()) {
            if (s.link != link) continue;
            bool extra = s.kind == Sent::OwnByte;
            if (s.kind == Sent::Answer) extra = !answered.insert({s.call, s.request, s.askedAt}).second;
            if (extra && s.shapedLikeAnswer && s.at >= o.startMs && s.at <= o.endMs) return true;
        }
        return false;
    }

    // "it answered one on a connection since the host opened the port": an
    // answer-shaped answer the host got (an answer on a connection it had
    // closed never reached it); `inTime`: within 2 s of its request (a later
    // one was given up and makes no printer one that answers).
    bool answeredSinceOpen(const Outcome& o, const SimPrinter& p, bool inTime) const {
        std::int64_t openedAt = 0;
        for (const Outcome& before : run.outcomes)
            if (before.id < o.id && before.call.kind == CallKind::Open && before.call.port == o.call.port)
                openedAt = before.startMs;
        for (const SentByte& s : p.sentLog())
            if (s.kind == Sent::Answer && s.at >= openedAt && s.at <= o.endMs && s.shapedLikeAnswer &&
                s.hostReadAt >= 0 && (!inTime || s.at - s.askedAt <= kFirstAnswerMs))
                return true;
        return false;
    }

    // What may confirm a job to a printer that never answers: "its stack's
    // acknowledgement of every byte, then 250 ms with the connection up"
    // (Linux); "250 ms with the connection up after the last byte was handed
    // to the system" (Windows). "printers that answer with bytes of another
    // shape (00, FF): such a byte ... never confirms a job".
    void checkConfirmation(const Outcome& o, const SimPrinter& p) {
        if (answeredSinceOpen(o, p, false)) return;
        // An answer-shaped byte of the printer's own cannot be told from an
        // answer: such a printer is one that answers to the host.
        for (const SentByte& s : p.sentLog())
            if (s.kind == Sent::OwnByte && s.shapedLikeAnswer && s.at <= o.endMs) return;
        const std::int64_t from = run.linux ? p.ackedAt(o.id) : p.takenAt(o.id);
        if (from < 0) {
            fail("confirm-rule.network", o, "reported written to a printer that never answers; the job never reached its stack");
            return;
        }
        const char* what = run.linux ? "its stack acknowledged the job" : "the system took the job's last byte";
        char buf[200];
        if (o.endMs < from + kWindowMs) {
            std::snprintf(buf, sizeof buf, "reported written to a printer that never answers %lld ms after %s, not 250",
                          static_cast<long long>(o.endMs - from), what);
            fail("confirm-rule.network", o, buf);
        } else if (cutBetween(p, o.linkAfter, from, from + kWindowMs)) {
            std::snprintf(buf, sizeof buf, "reported written to a printer that never answers, which closed or reset the "
                                           "connection within 250 ms after %s", what);
            fail("confirm-rule.network", o, buf);
        }
    }

    // ---- polls
    void checkPoll(const Outcome& o) {
        const SimPrinter* p = printer(o);
        if (!p) return;
        std::vector<SentByte> own;
        for (const SentByte& s : p->sentLog())
            if (s.kind == Sent::Answer && s.call == o.id) own.push_back(s);
        // "a poll hands Java only its own request's answers, in order": each
        // byte Java got is found among the bytes the host read during the
        // poll, and must be an answer to this poll's request. On a serial,
        // USB or parallel line an answer-shaped byte of the printer's own
        // or automatic status cannot be told from an answer: those are not
        // held against the poll there (the README states nothing for them).
        const bool network = p->transport() == Transport::Network;
        if (o.callback) {
            const std::vector<const SentByte*> read = readDuring(*p, o);
            const std::vector<const SentByte*> origin = matchInOrder(read, o.delivered);
            int lastRequest = 0;
            for (std::size_t i = 0; i < o.delivered.size(); ++i) {
                const SentByte* s = origin[i];
                if (s && !network && (s->kind == Sent::OwnByte || s->kind == Sent::AutoStatus)) continue;
                if (s && s->kind == Sent::Answer && s->call == o.id && s->request >= lastRequest) {
                    lastRequest = s->request;
                    continue;
                }
                const std::string what =
                    !s ? "no byte the host read" : std::string(sentName(s->kind)) + (s->call ? " of call " + std::to_string(s->call) : "");
                fail(std::string("poll-foreign.") + transportName(p->transport()) + (s ? "." + kindKey(*s, o) : "") +
                         (s && network ? "." + foreignMoment(*s, o, *p) : ""),
                     o,
                     "Java got " + hex(o.delivered) + ": byte " + std::to_string(i) + " is " + what);
                return;
            }
        }
        // Liveness: a printer that read the poll's request promptly and sent
        // its four answers in time gets them to Java.
        std::int64_t requestRead = -1;
        for (const ReadByte& rb : p->readLog())
            if (rb.call == o.id) requestRead = std::max(requestRead, rb.at);
        const bool quiet = !stoppedDuring(*p, o.startMs, o.endMs) && !cutBetween(*p, o.linkAfter, o.startMs, o.endMs) &&
                           p->behaviour().refuses.empty() && o.queuedBefore == 0;
        if (requestRead < 0) {
            // "A printer that drops the connection between jobs is connected
            // again by the next write or status poll": a poll that connected
            // again asks on the new connection.
            if (network && quiet && o.linkAfter > o.linkBefore)
                fail("poll-never-asks.network", o, "the poll connected again and sent no status request on the new connection");
            return;
        }
        if (own.size() != 4 || !quiet) return;
        // On a connection, every earlier request must have had its one
        // answer: "the answer to a request is the first byte after the
        // answers to every request sent before it", so a printer that left
        // one unanswered or answered one twice has this poll's answers taken
        // for earlier requests, as the README says.
        if (network && !oneAnswerEach(*p, o.linkAfter, o.id)) return;
        // An identity reply that never came whole (no NUL, short of 50 bytes)
        // followed within 50 ms by other bytes: "an identity reply that stops
        // for 50 ms before its NUL" is given up, one that does not stop has
        // those bytes for its own, and the answers after them are taken for
        // the requests they answered.
        if (network && cutReplyRunsOn(*p, o.linkAfter, o.startMs)) return;
        for (const SentByte& s : own)
            if (!s.shapedLikeAnswer || s.link != o.linkAfter) return;
        // Other bytes in the way (sent during the poll, or read during it),
        // but for a whole identity reply on the poll's connection: "an
        // identity reply (`_`, text, NUL) is read to its end, also when it
        // comes after its reader gave up, so its text is never taken for
        // answers".
        const auto wholeReplyHere = [&](const SentByte& s) {
            return network && s.kind == Sent::Identity && s.link == o.linkAfter && wholeReply(*p, s.call, s.group);
        };
        for (const SentByte& s : p->sentLog())
            if (s.kind != Sent::Answer && s.at >= o.startMs && s.at <= o.endMs && !wholeReplyHere(s)) return;
        for (const SentByte* s : readDuring(*p, o))
            if (s->call != o.id && !wholeReplyHere(*s)) return;
        // On a network connection the README's limits ("2 seconds", "50 ms");
        // on a line, which the README gives no such limits for, a printer
        // that answers at once.
        bool inTime = own[0].at - requestRead <= (network ? kFirstAnswerMs : 0);
        for (std::size_t i = 1; i < own.size(); ++i)
            inTime = inTime && own[i].at - own[i - 1].at < (network ? kAnswerStopMs : 1);
        if (!inTime || own.back().at > o.endMs + 120000) return;
        std::vector<std::uint8_t> want;
        for (const SentByte& s : own) want.push_back(s.value);
        if (o.delivered != want) {
            const bool late = own[0].at - requestRead > 0 || own.back().at - own[0].at > 0;
            // Answers that came right behind a whole identity reply: the
            // reply's end is the moment that matters, not their lateness.
            bool behindReply = false;
            for (const SentByte& s : p->sentLog())
                behindReply = behindReply || (wholeReplyHere(s) && s.at <= own[0].at && own[0].at - s.at < kAnswerStopMs);
            fail(std::string("poll-missed.") + transportName(p->transport()) +
                     (behindReply ? ".behind-reply" : late ? "-late" : ""),
                 o,
                 "the printer answered " + hex(want) + (late ? " within the README's limits" : " at once") +
                     ", Java got " + (o.callback ? hex(o.delivered) : "no callback"));
        }
    }

    // ---- identity
    // The bytes of one identity reply (a group) as the printer sent them.
    static std::vector<const SentByte*> replyOf(const SimPrinter& p, int call, int group) {
        std::vector<const SentByte*> out;
        for (const SentByte& s : p.sentLog())
            if (s.kind == Sent::Identity && s.call == call && s.group == group) out.push_back(&s);
        return out;
    }
    // A reply as the README frames one (`_`, text, NUL; "a 50-byte reply"
    // ends at its 50th byte), each byte within 50 ms of the one before ("a
    // reply that stops for 50 ms before its NUL is given up"), begun well
    // within the 2 s a request waits for its answer: read to its end.
    static bool wholeReply(const SimPrinter& p, int call, int group) {
        const std::vector<const SentByte*> r = replyOf(p, call, group);
        if (r.empty() || r.front()->value != '_' || r.front()->at - r.front()->askedAt > kFirstAnswerMs - 200) return false;
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (i > 0 && r[i]->at - r[i - 1]->at >= kReplyStopMs) return false;
            if (r[i]->value == 0 || i + 1 == kReplyBytes) return true;
        }
        return false;
    }
    // Whether a reply on `link` sent before `beforeMs` stopped short of its
    // end (no NUL, fewer than 50 bytes) with another byte within 50 ms.
    static bool cutReplyRunsOn(const SimPrinter& p, int link, std::int64_t beforeMs) {
        std::map<std::pair<int, int>, std::pair<std::int64_t, bool>> replies;  // (call, group) -> last byte, whole
        std::map<std::pair<int, int>, std::size_t> count;
        for (const SentByte& s : p.sentLog()) {
            if (s.kind != Sent::Identity || s.link != link || s.at >= beforeMs) continue;
            auto& r = replies[{s.call, s.group}];
            r.first = s.at;
            r.second = r.second || s.value == 0 || ++count[{s.call, s.group}] >= kReplyBytes;
        }
        for (const auto& [key, r] : replies) {
            if (r.second) continue;
            for (const SentByte& s : p.sentLog())
                if (s.link == link && !(s.kind == Sent::Identity && s.call == key.first && s.group == key.second) &&
                    s.at >= r.first && s.at - r.first < kReplyStopMs)
                    return true;
        }
        return false;
    }
    // What getSerialNo or getFirmwareVer gives for a reply the host read
    // whole: its text up to the NUL, at most 50 bytes; on a connection ""
    // for one not framed ("identity replies must be framed ... a printer
    // whose replies start with another byte gets an empty serial number");
    // lines keep such replies.
    static std::string textOf(const std::vector<const SentByte*>& r, bool network) {
        std::string t;
        if (network && (r.empty() || r.front()->value != '_')) return t;
        for (const SentByte* s : r) {
            if (s->value == 0 || t.size() == kReplyBytes) break;
            t += static_cast<char>(s->value);
        }
        return t;
    }
    // Whether an open's identity query went as the README's plain case: the
    // printer answered each status request at once ("A printer that answers
    // in time owes none and keeps its replies exactly as sent, framing and
    // all"), its replies began in time and came whole and without a stop,
    // and nothing else it sent reached the host during the open.
    bool plainIdentityQuery(const Outcome& o, const SimPrinter& p) const {
        const bool network = p.transport() == Transport::Network;
        if (o.linkBefore != o.linkAfter && !network) return false;
        std::set<int> seen;
        for (const SentByte& s : p.sentLog()) {
            const bool readNow = s.hostReadAt >= o.startMs && s.hostReadAt <= o.endMs;
            if (s.call != o.id) {
                if (readNow || (s.at >= o.startMs && s.at <= o.endMs)) return false;
                continue;
            }
            if (s.link != o.linkAfter || s.hostReadAt < 0) return false;
            if (s.kind == Sent::Answer && (s.at - s.askedAt >= kAnswerStopMs || !s.shapedLikeAnswer)) return false;
            if (s.kind == Sent::Identity && seen.insert(s.group).second) {
                const std::vector<const SentByte*> r = replyOf(p, s.call, s.group);
                if (r.front()->at - r.front()->askedAt > kReplyStartsInTimeMs) return false;
                for (std::size_t i = 1; i < r.size(); ++i)
                    if (r[i]->at - r[i - 1]->at >= kReplyStopMs) return false;
                if (r.back()->value != 0 && r.size() < kReplyBytes) return false;  // cut: no NUL, short
            }
        }
        // Every status request of the open answered, once.
        return oneAnswerEach(p, o.linkAfter, o.id + 1) && !stoppedDuring(p, o.startMs, o.endMs) &&
               !cutBetween(p, o.linkAfter, o.startMs, o.endMs);
    }

    void checkIdentity(const Outcome& o) {
        const SimPrinter* p = printer(o);
        if (!p || o.result != 1) return;
        const bool plain = plainIdentityQuery(o, *p);
        const auto check = [&](char kind, const std::string& stored) {
            std::map<int, std::vector<std::uint8_t>> replies;
            std::map<int, bool> prompt;
            std::map<int, std::int64_t> lastAt;
            for (const SentByte& s : p->sentLog()) {
                if (s.kind != Sent::Identity || s.call != o.id || s.request != kind) continue;
                auto& r = replies[s.group];
                if (prompt.count(s.group) == 0) prompt[s.group] = true;
                if (!r.empty() && s.at - lastAt[s.group] >= kReplyStopMs) prompt[s.group] = false;
                lastAt[s.group] = s.at;
                r.push_back(s.value);
            }
            // "identity replies are the printer's": what the host holds is
            // (the start of) one of the printer's replies to this open.
            // A request that never reached the printer leaves the reply the
            // host held before ("replaced only by" the identity query's answers).
            const bool asked = !replies.empty();
            if (!asked && stored == (kind == 'D' ? previousSerial : previousFirmware)) return;
            // The plain case: the host holds the printer's last reply of that
            // kind exactly, not a part of it and not nothing.
            if (asked && plain) {
                std::vector<const SentByte*> last;
                for (const SentByte& s : p->sentLog())
                    if (s.kind == Sent::Identity && s.call == o.id && s.request == kind && s.group == replies.rbegin()->first)
                        last.push_back(&s);
                const std::string want = textOf(last, p->transport() == Transport::Network);
                if (stored != want) {
                    const bool part = stored.size() < want.size() && want.compare(0, stored.size(), stored) == 0;
                    fail(std::string(stored.empty() ? "identity-missing." : part ? "identity-cut." : "identity-foreign.") +
                             transportName(p->transport()) + (stored.empty() || part ? "" : ".plain"),
                         o,
                         std::string(kind == 'D' ? "getSerialNo" : "getFirmwareVer") + " gives \"" + printable(stored) +
                             "\", the printer answered \"" + printable(want) + "\" in time");
                    return;
                }
            }
            if (!stored.empty()) {
                bool ours = false;
                for (auto& [g, r] : replies) {
                    const std::size_t n = std::min(r.size(), kReplyBytes);
                    ours = ours || (stored.size() <= n && std::equal(stored.begin(), stored.end(), r.begin()));
                }
                if (ours) return;
                const std::vector<std::uint8_t> got(stored.begin(), stored.end());
                const std::vector<const SentByte*> origin = matchInOrder(readDuring(*p, o), got);
                std::string key = "other";
                for (std::size_t i = 0; i < origin.size(); ++i) {
                    const SentByte* s = origin[i];
                    if (s && s->kind == Sent::Identity && s->call == o.id && s->request == kind) continue;
                    // On a line, automatic status and bytes of the printer's
                    // own cannot be told from a reply's.
                    if (s && p->transport() != Transport::Network &&
                        (s->kind == Sent::OwnByte || s->kind == Sent::AutoStatus))
                        return;
                    key = s ? kindKey(*s, o) : "other";
                    if (s && s->kind == Sent::Answer) key = "late-answer";
                    // "Bytes a printer sends on its own less than 50 ms after a
                    // reply's last byte, before its NUL, cannot be told from its
                    // text": a case of its own, apart from those after a stall.
                    const SentByte* before = i > 0 ? origin[i - 1] : nullptr;
                    if (s && before && before->kind == Sent::Identity && s->kind != Sent::Answer &&
                        s->kind != Sent::Identity && s->at - before->at < kReplyStopMs)
                        key += ".within-50ms";
                    break;
                }
                // Its own reply's bytes, but not from its start: torn by a
                // read that took its beginning.
                if (key == "other") key = "identity-byte";
                fail(std::string("identity-foreign.") + transportName(p->transport()) + "." + key, o,
                     std::string(kind == 'D' ? "getSerialNo" : "getFirmwareVer") + " gives \"" + printable(stored) +
                         "\", not the printer's reply");
            }
        };
        check('D', o.serial);
        check('A', o.firmware);
    }

    std::string previousSerial, previousFirmware;
    void rememberIdentity(const Outcome& o) {
        if (o.call.kind != CallKind::Open && o.call.kind != CallKind::Identity) return;
        previousSerial = o.serial;
        previousFirmware = o.firmware;
    }

    void checkSetting(const Outcome& o) {
        const SimPrinter* p = printerOf(run, Port::Com);
        // "The serial settings (setBaudRate and the others) return 0 on a
        // network connection"
        if (p && p->transport() == Transport::Network && o.result != 0)
            fail("setting-network", o, "a serial setting returned " + std::to_string(o.result) + " on a network port");
    }

    void judgeAll() {
        for (const Outcome& o : run.outcomes) {
            if (!o.error.empty()) fail("call-never-ends", o, describeCall(o.call) + ": " + o.error);
            checkBound(o);
            switch (o.call.kind) {
            case CallKind::Write: checkJob(o, v.boundHeld.back()); break;
            case CallKind::Poll: checkPoll(o); break;
            case CallKind::Open: checkIdentity(o); break;
            case CallKind::Setting: checkSetting(o); break;
            default: break;
            }
            rememberIdentity(o);
        }
        // "no handle, key or lock left behind"
        for (const std::string& l : run.leftBehind) v.failures.push_back({"left-behind", 0, l});
    }
};

}  // namespace

const char* fateName(JobFate f) {
    switch (f) {
    case JobFate::WrittenAndRead: return "written and read";
    case JobFate::LostAndRead: return "reported lost and read";
    case JobFate::WrittenTwice: return "written twice";
    case JobFate::WrittenNotRead: return "reported written and not read";
    case JobFate::LostNotRead: return "reported lost and not read";
    }
    return "?";
}

Verdict judge(const Run& run) {
    Judge j{run, {}, {}, {}, {}};
    j.judgeAll();
    return j.v;
}

}  // namespace sim
