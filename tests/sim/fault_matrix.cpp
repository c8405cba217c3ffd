/*
 * Turns judged simulation runs into a Markdown table of faults against job outcomes. Each call to
 * add takes one run with its verdict, works out which faults each printer had and at what moment,
 * and adds the run's jobs to one cell per (transport, fault, moment). The helpers above it place
 * an event's time among the run's calls and name the link events. The cells build up over all runs
 * added, so write comes last; it only reads them.
 */
#include "fault_matrix.h"

#include <cstdio>
#include <set>

namespace sim {

namespace {

// The moment of an event at `at`, from the calls around it.
Moment momentOf(const Run& run, Port port, std::int64_t at) {
    const SimPrinter* p = printerOf(run, port);
    for (const Outcome& o : run.outcomes) {
        if (o.call.port != port && o.call.kind != CallKind::Idle) continue;
        // Both ends count, so an event on the millisecond two calls share goes to the one listed
        // first.
        if (at < o.startMs || at > o.endMs) continue;
        switch (o.call.kind) {
        case CallKind::Open: return Moment::DuringOpen;
        case CallKind::Poll: return Moment::DuringPoll;
        case CallKind::Write: {
            // During the job until the printer read its last byte; then up to
            // the write's return, between the job and its answer.
            std::int64_t lastRead = -1;
            // Stays -1 when the printer read nothing of this write, which then counts as during
            // the job. With the last byte read at 400 and a return at 650, an event at 400 is
            // DuringJob and one at 401 is JobToAnswer.
            for (const ReadByte& rb : p->readLog())
                if (rb.call == o.id) lastRead = std::max(lastRead, rb.at);
            return lastRead >= 0 && at > lastRead ? Moment::JobToAnswer : Moment::DuringJob;
        }
        // Leaves the switch only: other kinds of call name no moment, and the search goes on.
        default: break;
        }
    }
    // Within a second before or after a write of that port.
    for (const Outcome& o : run.outcomes) {
        // For a write from 5000 to 6000, an event at 4000 is BeforeJob, one at 7000 AfterJob and
        // one at 3999 neither. Between two close writes, the one listed first decides.
        if (o.call.kind != CallKind::Write || o.call.port != port) continue;
        if (at < o.startMs && o.startMs - at <= 1000) return Moment::BeforeJob;
        if (at > o.endMs && at - o.endMs <= 1000) return Moment::AfterJob;
    }
    return Moment::Idle;
}

const char* eventName(LinkEvent::Kind k) {
    switch (k) {
    case LinkEvent::Reset: return "reset";
    case LinkEvent::Close: return "close";
    case LinkEvent::HalfClose: return "half-close";
    case LinkEvent::Unplug: return "unplug";
    case LinkEvent::Discard: return "queue thrown away";
    case LinkEvent::HostReset: return "host reset";
    }
    return "?";
}

}  // namespace

void FaultMatrix::add(const Run& run, const Verdict& verdict) {
    // One flag for the whole run: a single late call on one port keeps the run out of the last
    // column in every row it touches.
    bool allHeld = true;
    for (bool h : verdict.boundHeld) allHeld = allHeld && h;
    for (int port = 0; port < 3; ++port) {
        const SimPrinter* p = run.printer[port].get();
        if (!p) continue;
        const std::string transport = transportName(p->transport());
        // A set, so that a printer with two stops at the same moment adds to that row once.
        std::set<std::pair<std::string, std::string>> seen;
        const Behaviour& b = p->behaviour();
        // Faults that last the whole run.
        const auto whole = [&](bool on, const char* fault) {
            if (on) seen.insert({fault, "any"});
        };
        whole(b.answerDelayMaxMs > 0, "answers late");
        whole(b.answerGapMs > 0, "answers apart");
        whole(b.otherShapePercent > 0, "answers of another shape");
        whole(b.missingPercent > 0, "answers missing");
        whole(b.doubledPercent > 0, "answers doubled");
        whole(b.autoStatus, "automatic status");
        whole(b.ownBytePeriodMs > 0, "bytes of its own");
        whole(b.identityDelayMs > 0, "identity slow");
        whole(b.identityLength > 0, "identity long");
        whole(b.identityUnframed, "identity unframed");
        whole(b.identityCut, "identity cut");
        whole(b.identityStallMs > 0, "identity stalls");
        whole(b.idleCloseMs > 0, "closes when idle");
        whole(b.closeAfterJobMs > 0, "closes after each job");
        // Negated, since here the fault is the missing behaviour.
        whole(!b.closesOnHostShut, "never closes its side");
        // Faults at a moment.
        for (const Behaviour::Stop& st : b.stops)
            seen.insert({st.to == fake::Peer::kNever ? "stops reading for good" : "stops reading a while",
                         momentName(momentOf(run, static_cast<Port>(port), st.from))});
        // Placed by its start alone, however many calls it spans.
        for (const Behaviour::Stop& st : b.refuses)
            seen.insert({"refuses connects", momentName(momentOf(run, static_cast<Port>(port), st.from))});
        for (const LinkEvent& e : p->events())
            if (e.kind != LinkEvent::Discard && e.kind != LinkEvent::HostReset)
                seen.insert({eventName(e.kind), momentName(momentOf(run, static_cast<Port>(port), e.at))});
        // Discard and HostReset events give no row, so a printer with only those lands here too.
        if (seen.empty()) seen.insert({"none", "any"});
        for (const auto& [fault, moment] : seen) {
            Cell& c = cells_[{transport, fault, moment}];
            ++c.runs;
            if (allHeld) ++c.runsAllBoundsHeld;
            // The same jobs go into each row: three jobs under two faults add three to both, so
            // rows must not be summed. The fate is the array index, and write prints by index
            // under fixed headings, so the order of JobFate must match them.
            for (const JobRecord& j : verdict.jobs)
                if (j.transport == p->transport()) ++c.fates[static_cast<int>(j.fate)];
        }
    }
}

bool FaultMatrix::write(const char* path, std::uint64_t seeds, const std::string& source, double seconds) const {
    FILE* f = std::fopen(path, "w");
    if (!f) return false;
    // The separator depends on source: "abc" with 12.3 seconds gives "(abc, 12 s)", an empty one
    // "(12 s)".
    std::fprintf(f,
                 "# Fault matrix\n\n"
                 "Written by `build/host/tests/sim/sim_search --seeds %llu --matrix docs/fault-matrix.md` "
                 "(%s%s%.0f s), the simulation in `tests/sim`: generated printers on the fake platform, judged by "
                 "the README's promises. Each row: the runs whose printer on that transport had that fault at that moment "
                 "(\"any\": all through the run), and what became of the jobs of those runs: written and read, "
                 "reported lost (-1) and read, read whole twice, reported written and not read, reported lost and "
                 "not read; the last column counts the runs in which every call kept the README's bound. "
                 "A run counts once in each row its printers' faults give it; a job counts in the rows of its "
                 "own transport. Jobs shorter than their 8-byte tag are not counted.\n\n",
                 static_cast<unsigned long long>(seeds), source.c_str(), source.empty() ? "" : ", ", seconds);
    std::fprintf(f, "| transport | fault | moment | runs | written and read | reported lost and read | written twice | "
                    "reported written, not read | reported lost, not read | every bound held |\n"
                    "|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    // The map is sorted by its key, so the row order does not depend on the order of the runs.
    for (const auto& [key, c] : cells_) {
        const auto& [transport, fault, moment] = key;
        std::fprintf(f, "| %s | %s | %s | %llu | %llu | %llu | %llu | %llu | %llu | %llu |\n", transport.c_str(),
                     fault.c_str(), moment.c_str(), static_cast<unsigned long long>(c.runs),
                     static_cast<unsigned long long>(c.fates[0]), static_cast<unsigned long long>(c.fates[1]),
                     static_cast<unsigned long long>(c.fates[2]), static_cast<unsigned long long>(c.fates[3]),
                     static_cast<unsigned long long>(c.fates[4]), static_cast<unsigned long long>(c.runsAllBoundsHeld));
    }
    // Closing flushes what is still buffered, so a failure of that last write also returns false.
    return std::fclose(f) == 0;
}

}  // namespace sim
