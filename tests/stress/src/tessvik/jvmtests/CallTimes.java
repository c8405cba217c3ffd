package tessvik.jvmtests;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.atomic.AtomicLong;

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
 */
final class CallTimes {

    private static final int MAX_LISTED = 20;

    /** The latest lock release so far (ns), of any locking call. */
    private final AtomicLong lastRelease = new AtomicLong(Long.MIN_VALUE);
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
    void record(String thread, String nativeName, long bytes, long startNs, long endNs, int result) {
        SoakBounds.Bound bound = SoakBounds.of(nativeName);
        long release = endNs - bound.afterLockMs() * 1_000_000;
        long heldMs = -1;
        if (bound.takesLock()) {
            long previous = lastRelease.getAndAccumulate(release, Math::max);
            long acquired = Math.max(startNs + bound.beforeLockMs() * 1_000_000, previous);
            heldMs = Math.max(0, release - acquired) / 1_000_000;
        }
        long wallMs = (endNs - startNs) / 1_000_000;
        long heldBound = bound.held(bytes);
        long wallBound = bound.alone(bytes) + (bound.takesLock() ? lockWaitAllowanceMs : 0);

        synchronized (this) {
            Worst w = worst.computeIfAbsent(nativeName, k -> new Worst());
            w.calls++;
            w.results.merge(result, 1, Integer::sum);
            String at = String.format("%s %s n=%d at %.1f s -> %d", thread, nativeName, bytes,
                    (startNs - origin) / 1e9, result);
            if (heldMs > w.heldMs) {
                w.heldMs = heldMs;
                w.heldBoundMs = heldBound;
            }
            if (wallMs > w.wallMs) {
                w.wallMs = wallMs;
                w.wallBoundMs = wallBound;
            }
            double share = (double) (bound.takesLock() ? heldMs : wallMs) / (bound.takesLock() ? heldBound : wallBound);
            if (share > w.share) {
                w.share = share;
                w.shareCall = at;
            }
            if (heldMs > heldBound)
                violate(at + ": held the lock up to " + heldMs + " ms, bound " + heldBound + " ms (whole call " + wallMs + " ms)");
            if (wallMs > wallBound) violate(at + ": took " + wallMs + " ms, bound " + wallBound + " ms");
        }
    }

    private void violate(String what) {
        if (++violationCount <= MAX_LISTED) violations.add(what);
    }

    synchronized List<String> violations() {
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
