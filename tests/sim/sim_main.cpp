// The search: runs seeds, judges each run by the README's promises, and
// prints every failure as its seed and a shortened schedule that replays it.
//
//   sim_search --seeds N [--from S]      N seeds from S (default 1)
//   SEED=n [KEEP=i,j,...] sim_search     one run, told in full (KEEP: only these calls)
//   --known FILE      promises known broken: reported, not failed
//   --until-failure   stop at the first failure not known broken; print the seeds it took
//   --expect KEY      count only failures of promises starting with KEY (KEY$: that one
//                     alone), known broken or not
//   --seconds S       stop after S seconds (the long run)
//   --matrix FILE     write the fault matrix (docs/fault-matrix.md)
//   --source TEXT     what was run (a commit), for the matrix's first lines
//   SIM_FAKE_LOG=1    with SEED: also the fake platform's operations, on stderr
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "fault_matrix.h"
#include "oracle.h"
#include "sim_run.h"

namespace {

using namespace sim;

// Promises whose failures are reported without failing the search, each with the text printed
// beside it.
struct KnownBroken {
    std::map<std::string, std::string> words;  // promise -> the words
    bool has(const std::string& promise) const { return words.count(promise) != 0; }
};

// Reads one promise per line, its key, a tab, then the words. Blank lines and lines starting with
// # are passed over, a repeated key keeps its last words, and a file that cannot be opened leaves
// the list empty, so every failure then counts.
KnownBroken loadKnown(const char* path) {
    KnownBroken k;
    if (!path) return k;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t tab = line.find('\t');
        // Without a tab, find gives npos and substr takes the whole line as key, with empty words.
        const std::string key = line.substr(0, tab);
        k.words[key] = tab == std::string::npos ? "" : line.substr(tab + 1);
    }
    return k;
}

// Keeps the order of the verdict; main shortens the schedule for the first entry.
std::vector<Failure> unknownFailures(const Verdict& v, const KnownBroken& known) {
    std::vector<Failure> out;
    for (const Failure& f : v.failures)
        if (!known.has(f.promise)) out.push_back(f);
    return out;
}

bool hasPromise(const Verdict& v, const std::string& promise) {
    for (const Failure& f : v.failures)
        if (f.promise == promise) return true;
    return false;
}

// Replays from the start each time, so the verdict depends on the seed and the skipped calls, not
// on earlier plays.
Verdict playAndJudge(Run& run) {
    playRun(run);
    return judge(run);
}

// Leaves out every call it can while `promise` still fails: the shortened
// schedule replays the failure.
void shorten(Run& run, const std::string& promise) {
    // Goes through the calls until a whole pass removes none. One pass is not enough, because a
    // call needed at first may become needless once a later one is gone. Each further pass has
    // removed at least one call, so the loop ends, and then no single remaining call can be left
    // out without losing the failure.
    bool progress = true;
    while (progress) {
        progress = false;
        for (std::size_t i = 0; i < run.schedule.size(); ++i) {
            if (run.skipped[i]) continue;
            run.skipped[i] = true;
            // The promise is compared, not the call or detail, so the failure may move to another
            // call while the schedule shrinks.
            if (hasPromise(playAndJudge(run), promise)) {
                progress = true;
            } else {
                run.skipped[i] = false;
            }
        }
    }
    // The last attempt may have left out a call that turned out to be needed. This play brings
    // run's outcomes back in line with skipped, and main judges them without playing again.
    playAndJudge(run);
}

// Schedule indexes as KEEP reads them, such as "0,3,7"; they are not the #n that tell prints,
// which counts played calls.
std::string keepList(const Run& run) {
    std::string s;
    for (std::size_t i = 0; i < run.schedule.size(); ++i)
        if (!run.skipped[i]) s += (s.empty() ? "" : ",") + std::to_string(i);
    return s;
}

void tell(const Run& run, const Verdict& v, const KnownBroken& known) {
    std::printf("seed %llu: %s, clock from %lld ms\n", static_cast<unsigned long long>(run.seed),
                run.linux ? "Linux" : "Windows", static_cast<long long>(run.clockStart));
    for (int p = 0; p < 3; ++p)
        if (run.printer[p])
            std::printf("  %s printer (%s): %s\n", portName(static_cast<Port>(p)), transportName(run.printer[p]->transport()),
                        run.printer[p]->behaviour().describe().c_str());
    for (const Outcome& o : run.outcomes) {
        std::printf("  #%d %-48s %6lld..%6lld ms -> %d", o.id, describeCall(o.call).c_str(),
                    static_cast<long long>(o.startMs), static_cast<long long>(o.endMs), o.result);
        // A callback that brought no bytes still shows as the bare word.
        if (o.callback) {
            std::printf(" callback");
            for (std::uint8_t b : o.delivered) std::printf(" %02X", b);
        }
        if (o.call.kind == CallKind::Open || o.call.kind == CallKind::Identity)
            std::printf(" serial \"%s\" firmware \"%s\"", o.serial.c_str(), o.firmware.c_str());
        if (o.queuedBefore) std::printf(" (line held %zu)", o.queuedBefore);
        if (!o.error.empty()) std::printf(" [%s]", o.error.c_str());
        std::printf("\n");
    }
    // Being set is enough, whatever the value.
    if (std::getenv("VERBOSE")) {
        // Indexed by the numeric value of Sent, so the entries must follow the order of its
        // enumerators.
        static const char* const kinds[] = {"answer", "auto", "identity", "own"};
        for (int p = 0; p < 3; ++p) {
            if (!run.printer[p]) continue;
            std::printf("  %s printer sent:", portName(static_cast<Port>(p)));
            for (const SentByte& s : run.printer[p]->sentLog())
                std::printf(" %lld:%02X(%s c%d r%d l%d read %lld)", static_cast<long long>(s.at), s.value, kinds[static_cast<int>(s.kind)],
                            s.call, s.request, s.link, static_cast<long long>(s.hostReadAt));
            std::printf("\n  %s printer events:", portName(static_cast<Port>(p)));
            for (const LinkEvent& e : run.printer[p]->events())
                std::printf(" %lld:kind%d(l%d)", static_cast<long long>(e.at), static_cast<int>(e.kind), e.link);
            std::printf("\n  %s printer read:", portName(static_cast<Port>(p)));
            // No byte has these values, so the first one always opens a new line with its time,
            // call and link.
            int call = -1, link = -1;
            for (const ReadByte& r : run.printer[p]->readLog()) {
                if (r.call != call || r.link != link) std::printf("\n    [%lld c%d l%d]", static_cast<long long>(r.at), r.call, r.link);
                call = r.call;
                link = r.link;
                // Printable bytes appear as they are, others in hex: 0x10 prints as <10>.
                std::printf(r.value >= 0x20 && r.value < 0x7F ? "%c" : "<%02X>", r.value);
            }
            std::printf("\n");
        }
    }
    for (const Failure& f : v.failures)
        std::printf("  %s %s (call #%d): %s\n", known.has(f.promise) ? "known broken" : "FAILED", f.promise.c_str(), f.call,
                    f.detail.c_str());
}

}  // namespace

// Returns 0 when nothing counted as failed, 1 when something did, and 2 for bad arguments or a
// matrix that could not be written.
int main(int argc, char** argv) {
    std::uint64_t seeds = 200, from = 1;
    const char* knownPath = nullptr;
    const char* matrixPath = nullptr;
    const char* expect = nullptr;
    std::string source;
    bool untilFailure = false;
    double seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Hands out the option's value and moves i past it, so the loop does not take the value
        // for an option. A missing value ends the program with 2.
        const auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "sim_search: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seeds") seeds = std::strtoull(next(), nullptr, 10);
        else if (a == "--from") from = std::strtoull(next(), nullptr, 10);
        else if (a == "--known") knownPath = next();
        else if (a == "--matrix") matrixPath = next();
        else if (a == "--expect") expect = next();
        else if (a == "--until-failure") untilFailure = true;
        else if (a == "--source") source = next();
        else if (a == "--seconds") seconds = std::strtod(next(), nullptr);
        else {
            std::fprintf(stderr, "sim_search: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    const KnownBroken known = loadKnown(knownPath);

    // SEED takes precedence over the search: of the options, just the known list has an effect on
    // this path.
    if (const char* one = std::getenv("SEED")) {
        Run run = drawRun(std::strtoull(one, nullptr, 10));
        if (const char* keep = std::getenv("KEEP")) {
            // KEEP turns the choice around: all calls start as skipped and the listed ones come
            // back. Indexes past the end are ignored, and an empty KEEP leaves the closing calls
            // alone.
            run.skipped.assign(run.schedule.size(), true);
            std::stringstream list(keep);
            std::string item;
            while (std::getline(list, item, ','))
                if (!item.empty() && std::stoul(item) < run.skipped.size()) run.skipped[std::stoul(item)] = false;
        }
        const Verdict v = playAndJudge(run);
        tell(run, v, known);
        return unknownFailures(v, known).empty() ? 0 : 1;
    }

    const auto began = std::chrono::steady_clock::now();
    FaultMatrix matrix;
    std::map<std::string, std::uint64_t> knownSeen;
    std::uint64_t ran = 0, failed = 0;
    for (std::uint64_t seed = from; seed < from + seeds; ++seed) {
        // Looked at between seeds, so a run under way, with its shortening, is finished first. 0
        // means no limit.
        if (seconds > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() > seconds) break;
        Run run = drawRun(seed);
        const Verdict v = playAndJudge(run);
        ++ran;
        // Has to come before shorten, which replays the run with calls missing and overwrites its
        // outcomes.
        if (matrixPath) matrix.add(run, v);
        for (const Failure& f : v.failures)
            if (known.has(f.promise)) ++knownSeen[f.promise];
        std::vector<Failure> bad = unknownFailures(v, known);
        if (expect) {
            bad.clear();
            // KEY$: that promise alone; KEY: every promise it begins.
            const std::string want = expect;
            const bool exact = !want.empty() && want.back() == '$';
            // With "poll$" the key is "poll" and matches that promise alone; "poll" would also
            // match one called "poll-late". An empty KEY is a prefix of everything, so every
            // failure counts.
            const std::string key = exact ? want.substr(0, want.size() - 1) : want;
            for (const Failure& f : v.failures)
                if (exact ? f.promise == key : f.promise.compare(0, key.size(), key) == 0) bad.push_back(f);
        }
        if (bad.empty()) continue;
        ++failed;
        // The schedule is shortened for this one promise; other failures of the run may be gone
        // from the output below.
        const std::string promise = bad.front().promise;
        shorten(run, promise);
        const Verdict shortV = judge(run);
        std::printf("FAILED %s at seed %llu after %llu seed(s); replay: SEED=%llu KEEP=%s %s\n", promise.c_str(),
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(ran),
                    static_cast<unsigned long long>(seed), keepList(run).c_str(), argv[0]);
        tell(run, shortV, known);
        if (untilFailure) break;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // at() cannot throw here, since a promise is counted above when the known list has it.
    for (const auto& [promise, count] : knownSeen)
        std::printf("not checked: known broken: %s (seen in %llu run(s)): %s\n", promise.c_str(),
                    static_cast<unsigned long long>(count), known.words.at(promise).c_str());
    // Comes before the summary: a matrix that cannot be written gives 2 even when seeds failed.
    if (matrixPath && !matrix.write(matrixPath, ran, source, took)) {
        std::fprintf(stderr, "sim_search: cannot write %s\n", matrixPath);
        return 2;
    }
    std::printf("%llu seed(s) from %llu in %.1f s: %llu failed\n", static_cast<unsigned long long>(ran),
                static_cast<unsigned long long>(from), took, static_cast<unsigned long long>(failed));
    return failed ? 1 : 0;
}
