package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * A status poll beside a thread that writes jobs without pause: the library's
 * one lock goes to the poll once the write in progress returns, not to the
 * writer's next job, so the worst poll is its own time plus one write.
 */
class PollBesideWritesTest {

    /** What the machine may add on top (a descheduled thread, the JVM's own pauses). */
    private static final long SLACK_MS = 300;

    @Test
    @Timeout(value = 120, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
    void worstPollIsItsOwnTimePlusOneWrite() throws Exception {
        RecordingPort port = new RecordingPort();
        byte[] job = StalledLineTest.job(1024);
        Object monitor = new Object();
        ExecutorService threads = Executors.newFixedThreadPool(2);
        try (VirtualPrinter printer = VirtualPrinter.start()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            // A poll alone, as long as it takes on this machine now.
            long pollAlone = 0;
            for (int i = 0; i < 3; i++) pollAlone = Math.max(pollAlone, timed(() -> port.readCOMData(new byte[4], monitor)));

            AtomicBoolean stop = new AtomicBoolean();
            AtomicLong worstWrite = new AtomicLong();
            AtomicLong writes = new AtomicLong();
            Future<Integer> writer = threads.submit(() -> {
                while (!stop.get()) {
                    long start = System.nanoTime();
                    int result = port.writeCOMData(job);
                    worstWrite.accumulateAndGet(TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start), Math::max);
                    writes.incrementAndGet();
                    if (result != 1) return result;
                }
                return 1;
            });
            Thread.sleep(500);  // the stream is under way
            Future<long[]> poller = threads.submit(() -> {
                long worst = 0;
                long first = writes.get();
                for (int i = 0; i < 12; i++) worst = Math.max(worst, timed(() -> port.readCOMData(new byte[4], monitor)));
                return new long[] {worst, writes.get() - first};
            });
            long[] polled = poller.get(60, TimeUnit.SECONDS);
            stop.set(true);
            assertEquals(1, writer.get(30, TimeUnit.SECONDS), "every job was written");
            long bound = pollAlone + worstWrite.get() + SLACK_MS;
            System.out.printf("poll alone %d ms, worst write %d ms, worst poll beside the writes %d ms (bound %d),"
                    + " %d writes during the 12 polls%n", pollAlone, worstWrite.get(), polled[0], bound, polled[1]);
            assertTrue(polled[1] > 0, "the writer wrote while the polls ran");
            assertTrue(polled[0] <= bound, "the worst poll took " + polled[0] + " ms, bound " + bound);
        } finally {
            threads.shutdownNow();
            port.closeCOMDevice();
        }
    }

    private static long timed(java.util.function.IntSupplier call) {
        long start = System.nanoTime();
        assertEquals(0, call.getAsInt(), "the poll's result");
        return TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
    }
}
