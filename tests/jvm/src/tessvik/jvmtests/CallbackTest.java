package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** The rules around sendArrayResults: the monitor, re-entry, a missing or throwing callback, other threads. */
// A call that blocks fails its test within 90 s, on a thread of its own,
// instead of holding the suite; it starts JVMs of their own, each given 60 s.
@Timeout(value = 90, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class CallbackTest extends SharedPrinterTest {

    @BeforeEach
    void open() {
        assertEquals(1, port.openCOMDevice(printer.path()));
    }

    @Test
    void callbackRunsHoldingTheMonitor() throws Exception {
        Object monitor = new Object();
        AtomicBoolean held = new AtomicBoolean();
        AtomicBoolean enteredDuringCallback = new AtomicBoolean();
        AtomicBoolean entered = new AtomicBoolean();
        CountDownLatch trying = new CountDownLatch(1);
        Thread other = new Thread(() -> {
            trying.countDown();
            synchronized (monitor) {
                entered.set(true);
            }
        }, "monitor-contender");
        port.onStatus(status -> {
            held.set(Thread.holdsLock(monitor));
            other.start();
            await(trying);
            VirtualPrinter.sleep(300);
            enteredDuringCallback.set(entered.get());
        });
        assertEquals(0, port.readCOMData(new byte[4], monitor));
        other.join(2000);
        assertTrue(held.get(), "monitor not held in the callback");
        assertFalse(enteredDuringCallback.get(), "another thread entered the monitor during the callback");
        assertTrue(entered.get(), "the monitor was not released after the callback");
        assertFalse(Thread.holdsLock(monitor));
    }

    @Test
    void callbackMayWriteOnThePollingThread() throws Exception {
        byte[] data = "written from the callback\n".getBytes(StandardCharsets.US_ASCII);
        AtomicInteger writeResult = new AtomicInteger(99);
        port.onStatus(status -> writeResult.set(port.writeCOMData(data)));
        int mark = printer.record().length;
        AtomicInteger pollResult = new AtomicInteger(99);
        Thread poller = new Thread(() -> pollResult.set(port.readCOMData(new byte[4], new Object())), "poller");
        poller.setDaemon(true);
        poller.start();
        poller.join(5000);
        if (poller.isAlive()) fail("poll with a writing callback did not return (deadlock)");
        assertEquals(0, pollResult.get());
        assertEquals(1, writeResult.get());
        assertEquals(Bytes.hex(Bytes.concat(Bytes.STATUS_REQUEST, Bytes.STATUS_REQUEST, data)),
                Bytes.hex(printer.awaitRecordFrom(mark, 24 + data.length)));
    }

    @Test
    void throwingCallbackIsReportedAndCleared() throws Exception {
        ChildJvm.Result result;
        // A printer of its own: this JVM holds the class printer exclusively.
        try (VirtualPrinter own = VirtualPrinter.start()) {
            result = ChildJvm.run(ChildJvm.testClasspath(), ThrowingCallbackProbe.class.getName(), own.path());
        }
        assertEquals(0, result.exitCode(), result.all());
        assertEquals(List.of("open=1", "Error occured Returning status back", "callbacks=1", "result=0", "thrown=none"),
                lines(result.stdout()));
        assertTrue(result.stderr().contains("IllegalStateException: callback refuses status"), result.stderr());
    }

    /** The receiver's class has no sendArrayResults(byte[]): the lookup's error reaches the caller. */
    @Test
    void missingCallbackMethodIsReportedToTheCaller() throws Exception {
        ChildJvm.Result result;
        try (VirtualPrinter own = VirtualPrinter.start()) {
            result = ChildJvm.run(ChildJvm.variantClasspath(), "tessvik.jvmtests.variant.MissingCallbackProbe",
                    own.path());
        }
        assertEquals(0, result.exitCode(), result.all());
        List<String> lines = lines(result.stdout());
        assertEquals(5, lines.size(), result.stdout());
        assertEquals("open=1", lines.get(0));
        assertEquals("Can't find method sendArrayResults", lines.get(1));
        assertTrue(lines.get(2).startsWith("thrown=java.lang.NoSuchMethodError"), lines.get(2));
        assertTrue(lines.get(2).contains("sendArrayResults"), lines.get(2));
        assertEquals("status=[18, 18, 18, 18]", lines.get(3));
        assertEquals("write=1", lines.get(4));
    }

    /**
     * Two threads poll and two write, all at once: at the printer, each job
     * follows its own status request and nothing lands inside a job.
     */
    @Test
    void concurrentPollsAndWritesNeverInterleave() throws Exception {
        int writers = 2, jobs = 6, pollers = 2, polls = 5;
        List<byte[]> expectedJobs = new ArrayList<>();
        for (int w = 0; w < writers; w++)
            for (int j = 0; j < jobs; j++) expectedJobs.add(job(w, j));
        int mark = printer.record().length;
        Object monitor = new Object();
        List<Integer> results = Collections.synchronizedList(new ArrayList<>());
        AtomicReference<Throwable> failure = new AtomicReference<>();
        List<Thread> threads = new ArrayList<>();
        CountDownLatch go = new CountDownLatch(1);
        for (int w = 0; w < writers; w++) {
            int writer = w;
            threads.add(new Thread(() -> {
                await(go);
                for (int j = 0; j < jobs; j++) results.add(port.writeCOMData(job(writer, j)));
            }, "writer-" + w));
        }
        for (int p = 0; p < pollers; p++) {
            threads.add(new Thread(() -> {
                await(go);
                for (int i = 0; i < polls; i++) results.add(port.readCOMData(new byte[4], monitor));
            }, "poller-" + p));
        }
        for (Thread t : threads) {
            t.setUncaughtExceptionHandler((th, e) -> failure.set(e));
            t.start();
        }
        go.countDown();
        for (Thread t : threads) t.join(30_000);
        assertEquals(null, failure.get());
        assertEquals(writers * jobs + pollers * polls, results.size());
        assertEquals(writers * jobs, Collections.frequency(results, 1), "writes that failed: " + results);
        assertEquals(pollers * polls, port.received().size());

        int requests = writers * jobs + pollers * polls;
        int length = requests * 12 + expectedJobs.stream().mapToInt(b -> b.length).sum();
        byte[] record = printer.awaitRecordFrom(mark, length);
        List<byte[]> seen = new ArrayList<>();
        int i = 0;
        boolean afterRequest = false;
        while (i < record.length) {
            if (Bytes.startsWithAt(record, i, Bytes.STATUS_REQUEST)) {
                i += 12;
                afterRequest = true;
                continue;
            }
            byte[] found = null;
            for (byte[] job : expectedJobs) if (Bytes.startsWithAt(record, i, job)) found = job;
            if (found == null || !afterRequest)
                fail("unexpected bytes at " + i + " of the record (after a status request: " + afterRequest + "): "
                        + Bytes.hex(java.util.Arrays.copyOfRange(record, i, Math.min(record.length, i + 40))));
            seen.add(found);
            i += found.length;
            afterRequest = false;
        }
        assertEquals(length, record.length);
        assertEquals(expectedJobs.size(), seen.size());
        for (byte[] job : expectedJobs) assertEquals(1, seen.stream().filter(s -> s == job).count());
    }

    /** A job of writer w: its own text, long enough that the pty takes it in more than one piece. */
    private static byte[] job(int writer, int n) {
        String text = "[writer " + writer + " job " + n + "]" + String.valueOf((char) ('a' + writer)).repeat(3000) + "\n";
        return text.getBytes(StandardCharsets.US_ASCII);
    }

    private static List<String> lines(String text) {
        List<String> lines = new ArrayList<>();
        for (String line : text.split("\n")) if (!line.isBlank()) lines.add(line.strip());
        return lines;
    }

    private static void await(CountDownLatch latch) {
        try {
            if (!latch.await(5, TimeUnit.SECONDS)) throw new IllegalStateException("latch timed out");
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
