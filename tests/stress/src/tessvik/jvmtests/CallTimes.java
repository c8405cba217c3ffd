package tessvik.jvmtests;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * The times of every native call of a soak, checked against {@link SoakBounds}
 * as they come, kept as worst cases per native (a long run stores nothing
 * per call).
 *
 * <p>The time a call held the library's lock is not visible from Java, but it
 * is bounded from above: the lock lets one call in at a time, and a call
 * gives it back just before it returns, so a call got the lock no earlier
 * than its own start (after its pause before the lock) and no earlier than
 * the last return of another locking call before its own. What lies between
 * that point and its return is the time it held the lock, plus the few
 * microseconds a return takes. Its whole time is checked too, against its
 * own bound plus what every other thread could hold the lock for ahead of it.
 *
 * <p>The returns are taken by their times, not by the order the threads
 * record them in: a thread that returned just before another took the lock
 * may record its call after that one (a busy machine, a pause of the JVM's).
 * So a call that looks beyond its bound is judged again once every return
 * before its own has surely been recorded ({@link #SETTLE_NS} later).
 */
final class CallTimes {

    private static final int MAX_LISTED = 20;

    /** How long after a return every earlier return has been recorded. */
    private static final long SETTLE_NS = 5_000_000_000L;
    /** The lock releases (ns) of the latest locking calls, by far more than SETTLE_NS holds. */
    private final long[] releases = new long[8192];
    private int releaseCount;
    /** Calls that look beyond their held bound, to be judged once settled. */
    private final List<Suspect> suspects = new ArrayList<>();

    private record Suspect(String nativeName, String at, long acquiredFromNs, long releaseNs, long heldBound,
                           long wallMs) {}
    private final Map<String, Worst> worst = new TreeMap<>();
    private final List<String> violations = new ArrayList<>();
    private int violationCount;
    private final long origin = System.nanoTime();
    private volatile long lockWaitAllowanceMs;

    /** The most another thread's call may hold the lock for ahead of a call, summed over those threads. */
    void lockWaitAllowance(long ms) {
        lockWaitAllowanceMs = ms;
    }

    /** Per native: how many calls, their results, the worst times with the bounds of those calls. */
    static final class Worst {
        int calls;
        final Map<Integer, Integer> results = new TreeMap<>();
        long heldMs = -1;
        long heldBoundMs;
        long wallMs = -1;
        long wallBoundMs;
        double share;  // the highest held / bound of any call
        String shareCall = "";
    }

    /** Records one call: `startNs`/`endNs` from System.nanoTime around it, `bytes` its job size. */
    synchronized void record(String thread, String nativeName, long bytes, long startNs, long endNs, int result) {
        SoakBounds.Bound bound = SoakBounds.of(nativeName);
        long release = endNs - bound.afterLockMs() * 1_000_000;
        long acquiredFrom = startNs + bound.beforeLockMs() * 1_000_000;
        long wallMs = (endNs - startNs) / 1_000_000;
        long heldBound = bound.held(bytes);
        long wallBound = bound.alone(bytes) + (bound.takesLock() ? lockWaitAllowanceMs : 0);
        String at = String.format("%s %s n=%d at %.1f s -> %d", thread, nativeName, bytes,
                (startNs - origin) / 1e9, result);

        Worst w = worst.computeIfAbsent(nativeName, k -> new Worst());
        w.calls++;
        w.results.merge(result, 1, Integer::sum);
        if (wallMs > w.wallMs) {
            w.wallMs = wallMs;
            w.wallBoundMs = wallBound;
        }
        if (bound.takesLock()) {
            releases[releaseCount++ % releases.length] = release;
            long heldMs = heldMs(acquiredFrom, release);
            if (heldMs > heldBound) {
                suspects.add(new Suspect(nativeName, at, acquiredFrom, release, heldBound, wallMs));
            } else {
                noteHeld(w, heldMs, heldBound, at);
            }
        } else {
            noteShare(w, (double) wallMs / wallBound, at);
        }
        if (wallMs > wallBound) violate(at + ": took " + wallMs + " ms, bound " + wallBound + " ms");
        judgeSuspects(endNs);
    }

    /** The most a call can have held the lock: from the latest other release before its own. */
    private long heldMs(long acquiredFrom, long release) {
        long acquired = acquiredFrom;
        for (int i = Math.max(0, releaseCount - releases.length); i < releaseCount; i++) {
            long other = releases[i % releases.length];
            if (other > acquired && other < release) acquired = other;
        }
        return Math.max(0, release - acquired) / 1_000_000;
    }

    private void noteHeld(Worst w, long heldMs, long heldBound, String at) {
        if (heldMs > w.heldMs) {
            w.heldMs = heldMs;
            w.heldBoundMs = heldBound;
        }
        noteShare(w, (double) heldMs / heldBound, at);
    }

    private static void noteShare(Worst w, double share, String at) {
        if (share > w.share) {
            w.share = share;
            w.shareCall = at;
        }
    }

    /** Judges the suspects whose release lies SETTLE_NS before `nowNs` (all with Long.MAX_VALUE). */
    private void judgeSuspects(long nowNs) {
        for (var it = suspects.iterator(); it.hasNext(); ) {
            Suspect s = it.next();
            if (nowNs != Long.MAX_VALUE && nowNs - s.releaseNs() < SETTLE_NS) continue;
            it.remove();
            long heldMs = heldMs(s.acquiredFromNs(), s.releaseNs());
            noteHeld(worst.get(s.nativeName()), heldMs, s.heldBound(), s.at());
            if (heldMs > s.heldBound())
                violate(s.at() + ": held the lock up to " + heldMs + " ms, bound " + s.heldBound() + " ms (whole call "
                        + s.wallMs() + " ms)");
        }
    }

    private void violate(String what) {
        if (++violationCount <= MAX_LISTED) violations.add(what);
    }

    synchronized List<String> violations() {
        judgeSuspects(Long.MAX_VALUE);
        List<String> all = new ArrayList<>(violations);
        if (violationCount > MAX_LISTED) all.add("... " + (violationCount - MAX_LISTED) + " more");
        return all;
    }

    synchronized int calls(String nativeName) {
        Worst w = worst.get(nativeName);
        return w == null ? 0 : w.calls;
    }

    synchronized int results(String nativeName, int result) {
        Worst w = worst.get(nativeName);
        return w == null ? 0 : w.results.getOrDefault(result, 0);
    }

    /** The table of worst times, one line per native. */
    synchronized String table() {
        judgeSuspects(Long.MAX_VALUE);
        StringBuilder out = new StringBuilder(String.format("%-28s %7s %-26s %15s %15s  %s%n", "native", "calls",
                "results", "held ms/bound", "whole ms/bound", "closest to its bound"));
        for (Map.Entry<String, Worst> e : worst.entrySet()) {
            Worst w = e.getValue();
            out.append(String.format("%-28s %7d %-26s %15s %15s  %3.0f%% %s%n", e.getKey(), w.calls, w.results,
                    w.heldMs < 0 ? "-" : w.heldMs + "/" + w.heldBoundMs, w.wallMs + "/" + w.wallBoundMs,
                    100 * w.share, w.shareCall));
        }
        return out.toString();
    }
}
