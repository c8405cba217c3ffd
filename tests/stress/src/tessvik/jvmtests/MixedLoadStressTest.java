package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;
import jpos.PortComm.USBWinComm;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * Eight host threads share one serial printer for a minute: print jobs,
 * status polls (some of whose callbacks print a job from inside the
 * callback) and identity reads, some of them while holding the monitor the
 * polls hand their status over under. Afterwards the printer's record must
 * read as the one lock promises: each job whole, right after its own status
 * request, nothing cut into it.
 *
 * <p>Properties: stress.seconds (default 60), stress.seed (default: time).
 */
class MixedLoadStressTest {

    private static final int THREADS = 8;
    private static final int MAX_LISTED = 20;

    private final long seconds = Long.getLong("stress.seconds", 60);
    private final long seed = Long.getLong("stress.seed", System.nanoTime());

    private final Object monitor = new Object();
    private final Map<StressJobs.Id, Integer> writeResults = new ConcurrentHashMap<>();
    private final AtomicInteger polls = new AtomicInteger();
    private final AtomicInteger delivered = new AtomicInteger();
    private final AtomicInteger callbackWrites = new AtomicInteger();
    private final AtomicInteger identityReads = new AtomicInteger();
    private final ConcurrentLinkedQueue<String> faults = new ConcurrentLinkedQueue<>();
    private final AtomicInteger faultCount = new AtomicInteger();

    private String serial;
    private String firmware;

    private void fault(String what) {
        if (faultCount.incrementAndGet() <= MAX_LISTED) faults.add(Thread.currentThread().getName() + ": " + what);
    }

    @Test
    void eightThreadsWritePollAndReadIdentityOnOnePrinter() throws Exception {
        System.out.println("stress seed " + seed + ", " + seconds + " s");
        try (VirtualPrinter printer = VirtualPrinter.start()) {
            USBWinComm opener = new RecordingPort();
            assertEquals(1, opener.openCOMDevice(printer.path()));
            serial = opener.getSerialNo();
            firmware = opener.getFirmwareVer();
            assertEquals("_VP2026-0001", serial);
            assertEquals("_VPFW 1.04", firmware);

            long end = System.nanoTime() + seconds * 1_000_000_000L;
            List<Thread> workers = new ArrayList<>();
            for (int t = 0; t < THREADS; t++) {
                Worker worker = new Worker(t, end);
                Thread thread = new Thread(worker, "stress-" + t);
                thread.setDaemon(true);
                thread.setUncaughtExceptionHandler((th, e) -> fault("died: " + e));
                workers.add(thread);
            }
            workers.forEach(Thread::start);
            String hang = Watchdog.awaitAll(workers, end + 30_000_000_000L);
            if (hang != null) fail("deadlock or hang (thread dump above): " + hang.lines().findFirst().orElse(""));

            byte[] record = awaitQuietRecord(printer);
            PrintRecord life = PrintRecord.parse(record, 0, record.length, seed, true, false);
            checkRecord(record, life);
        }
    }

    /** One host thread: a random mix of writes, polls and identity reads until the end. */
    private final class Worker implements Runnable {
        private final int thread;
        private final long end;
        private final Random random;
        private final RecordingPort port = new RecordingPort();
        private int seq;

        Worker(int thread, long end) {
            this.thread = thread;
            this.end = end;
            this.random = new Random(seed + thread);
            // Runs on this worker's own thread, inside its poll, with portLock and the monitor held.
            port.onStatus(status -> {
                if (random.nextInt(100) < 15) {
                    callbackWrites.incrementAndGet();
                    write();
                }
            });
        }

        @Override
        public void run() {
            while (System.nanoTime() < end) {
                int op = random.nextInt(100);
                if (op < 40) write();
                else if (op < 75) poll();
                else readIdentity();
            }
        }

        void write() {
            StressJobs.Id id = new StressJobs.Id(thread, seq++);
            int result = port.writeCOMData(StressJobs.encode(seed, id));
            writeResults.put(id, result);
            if (result != 1) fault("write " + id + " returned " + result);
        }

        void poll() {
            byte[] status = new byte[1 + random.nextInt(4)];
            int before = port.received().size();
            int result = port.readCOMData(status, monitor);
            polls.incrementAndGet();
            List<byte[]> received = port.received();
            List<byte[]> got = received.subList(before, received.size());
            if (result != 0) fault("poll returned " + result);
            if (status[0] == 0) {
                // The printer answers every request at once, so an empty answer
                // means another request or read came between this poll's
                // request and its read, and took the answer.
                fault("poll got no answer" + (got.isEmpty() ? "" : " but called back " + got.size() + " times"));
                return;
            }
            if (got.size() != 1) {
                fault("poll answered " + Bytes.hex(status) + " called back " + got.size() + " times");
                return;
            }
            delivered.incrementAndGet();
            byte[] handed = got.get(0);
            boolean prefix = handed.length >= 1 && handed.length <= status.length;
            for (int i = 0; prefix && i < handed.length; i++) prefix = handed[i] == status[i] && handed[i] == 0x12;
            if (!prefix) fault("poll into " + status.length + " bytes read " + Bytes.hex(status) + ", callback got " + Bytes.hex(handed));
        }

        void readIdentity() {
            String s;
            String f;
            if (random.nextBoolean()) {
                // Identity reads are no reads or writes of the port: allowed while holding the monitor.
                synchronized (monitor) {
                    s = port.getSerialNo();
                    f = port.getFirmwareVer();
                    VirtualPrinter.sleep(random.nextInt(3));
                }
            } else {
                s = port.getSerialNo();
                f = port.getFirmwareVer();
            }
            identityReads.incrementAndGet();
            if (!serial.equals(s) || !firmware.equals(f)) fault("identity read \"" + s + "\" / \"" + f + "\"");
            VirtualPrinter.sleep(5 + random.nextInt(15));
        }
    }

    /** The record once the printer has taken everything (no growth for 300 ms). */
    static byte[] awaitQuietRecord(VirtualPrinter printer) throws Exception {
        Path file = printer.dir().resolve("rec");
        long size = -1;
        long deadline = System.currentTimeMillis() + 10_000;
        while (System.currentTimeMillis() < deadline) {
            long now = Files.exists(file) ? Files.size(file) : 0;
            if (now == size) break;
            size = now;
            VirtualPrinter.sleep(300);
        }
        return printer.record();
    }

    private void checkRecord(byte[] record, PrintRecord life) {
        Map<StressJobs.Id, Integer> seen = new HashMap<>();
        Map<Integer, Integer> lastSeq = new HashMap<>();
        List<String> order = new ArrayList<>();
        for (PrintRecord.Found job : life.jobs) {
            seen.merge(job.id(), 1, Integer::sum);
            Integer previous = lastSeq.put(job.id().thread(), job.id().seq());
            if (previous != null && previous >= job.id().seq() && order.size() < MAX_LISTED)
                order.add(job.id() + " at " + job.offset() + " after s" + previous);
        }
        Set<StressJobs.Id> missing = new HashSet<>();
        List<String> twice = new ArrayList<>();
        List<String> stray = new ArrayList<>();
        for (Map.Entry<StressJobs.Id, Integer> write : writeResults.entrySet())
            if (write.getValue() == 1 && !seen.containsKey(write.getKey())) missing.add(write.getKey());
        for (Map.Entry<StressJobs.Id, Integer> job : seen.entrySet()) {
            if (job.getValue() > 1) twice.add(job.getKey() + " x" + job.getValue());
            Integer result = writeResults.get(job.getKey());
            if (result == null || result != 1) stray.add(job.getKey() + " (write returned " + result + ")");
        }
        int written = (int) writeResults.values().stream().filter(r -> r == 1).count();
        System.out.printf("stress: %d writes (%d from callbacks, %d returned 1), %d polls (%d called back), "
                        + "%d identity reads, record %d bytes, %d status requests%n",
                writeResults.size(), callbackWrites.get(), written, polls.get(), delivered.get(),
                identityReads.get(), record.length, life.statusRequests);

        List<Executable> checks = new ArrayList<>(List.of(
                () -> assertEquals(List.of(), life.faults, "record faults"),
                () -> assertEquals(0, faultCount.get(), "call faults (first " + MAX_LISTED + "): " + faults),
                () -> assertEquals(Set.of(), missing, "jobs reported written but not in the record"),
                () -> assertEquals(List.of(), twice, "jobs in the record more than once"),
                () -> assertEquals(List.of(), stray, "jobs in the record not reported written"),
                () -> assertEquals(List.of(), order, "jobs of one thread out of order"),
                // One status request per job and one per poll: no job went out
                // without its own request, no poll lost or doubled its request.
                () -> assertEquals(life.jobs.size() + polls.get(), life.statusRequests,
                        "status requests (jobs " + life.jobs.size() + " + polls " + polls.get() + ")"),
                () -> assertTrue(written >= 4 * seconds && polls.get() >= 4 * seconds, "too little traffic to mean anything"),
                () -> assertTrue(callbackWrites.get() > 0, "no write from inside a callback")));
        assertAll(checks);
    }
}
