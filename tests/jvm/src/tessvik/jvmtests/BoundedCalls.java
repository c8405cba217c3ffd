package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.IntSupplier;

/**
 * Runs native calls one at a time on a thread of its own and fails the test
 * when one does not return in time, instead of hanging the suite. A call
 * still blocked when the test gives up is released by the test closing its
 * printer (the pty's end makes the read fail).
 */
final class BoundedCalls implements AutoCloseable {

    /** Past this the call is taken as hung. */
    private static final long GIVE_UP_MS = 5_000;

    private final ExecutorService thread = Executors.newSingleThreadExecutor(r -> {
        Thread t = new Thread(r, "bounded-native-call");
        t.setDaemon(true);
        return t;
    });
    private final List<String> timings = new ArrayList<>();

    /** Runs `call`, checks its result and that it took at most `boundMs`; returns the time it took. */
    long expect(String what, int result, long boundMs, IntSupplier call) throws InterruptedException {
        long start = System.nanoTime();
        int got = returned(what, boundMs, call);
        assertEquals(result, got, what);
        return TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
    }

    /** Runs `call`, checks that it took at most `boundMs` and returns its result. */
    int returned(String what, long boundMs, IntSupplier call) throws InterruptedException {
        long start = System.nanoTime();
        Future<Integer> running = thread.submit(call::getAsInt);
        int got;
        try {
            got = running.get(GIVE_UP_MS, TimeUnit.MILLISECONDS);
        } catch (TimeoutException e) {
            fail(what + " still blocked after " + GIVE_UP_MS + " ms (earlier calls: " + timings + ")");
            return -1;
        } catch (ExecutionException e) {
            throw new AssertionError(what + " threw", e.getCause());
        }
        long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        timings.add(what + " " + ms + " ms: " + got);
        assertTrue(ms <= boundMs, what + " took " + ms + " ms, more than " + boundMs);
        return got;
    }

    List<String> timings() {
        return timings;
    }

    @Override
    public void close() {
        thread.shutdownNow();
    }
}
