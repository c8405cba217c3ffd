package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.ConcurrentLinkedQueue;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * The printer is unplugged and plugged in again, three times, while two
 * threads stream print jobs and two poll its status. Java never reopens the
 * port: the library must recover by itself through the remembered name, and
 * must never report a job written that the printer did not get whole.
 *
 * <p>Every byte the printer receives lands in one record across its lives;
 * the record size at each unplug splits it into those lives.
 *
 * <p>A job handed to the pty just before the unplug can be lost with the
 * pty's buffer although its write succeeded, as data in a driver's buffer is
 * lost when a real printer is pulled. That is accepted for at most one job
 * per unplug, and only when its write began before the unplug was
 * acknowledged (the pty is closed at some moment between the request and its
 * acknowledgement, and a write to a closed pty fails, so a write begun later
 * cannot have handed its job to the old pty), it was the last job of that
 * life reported written, and the life ends with a status request (the one a
 * write sends before its job) or a cut piece of that very job. When the write
 * returned says nothing: one that handed its job over just before the close
 * may return after the unplug was asked for, even after it was acknowledged
 * on a loaded machine.
 *
 * <p>Property: stress.seed (default: time).
 */
class UnplugReplugStressTest {

    private static final int CYCLES = 3;
    private static final long ON_MS = 4000;
    private static final long OFF_MS = 2500;
    private static final int WRITERS = 2;
    private static final int POLLERS = 2;
    private static final int MAX_LISTED = 20;

    private final long seed = Long.getLong("stress.seed", System.nanoTime());
    private final Object monitor = new Object();
    private final ConcurrentLinkedQueue<Op> ops = new ConcurrentLinkedQueue<>();
    private volatile boolean stop;

    /** One call: a write (job set) or a poll (delivered: the callback ran), with its times. */
    record Op(boolean write, StressJobs.Id job, long start, long end, int result, boolean delivered) {
        String describe(long origin) {
            return (write ? "write " + job : "poll") + " [" + (start - origin) / 1_000_000 + ".." + (end - origin) / 1_000_000
                    + " ms] -> " + result + (write ? "" : delivered ? " called back" : " no callback");
        }
    }

    /** A plug change: when it was asked for and acknowledged, and the record size around it. */
    record Change(boolean plugged, long requested, long acknowledged, long recordBefore, long recordAfter) {}

    @Test
    void writesAndPollsRecoverByThemselvesAfterUnplugAndReplug() throws Exception {
        System.out.println("stress seed " + seed);
        try (VirtualPrinter printer = VirtualPrinter.start()) {
            Path recordFile = printer.dir().resolve("rec");
            assertEquals(1, new RecordingPort().openCOMDevice(printer.path()));
            long origin = System.nanoTime();

            List<Thread> workers = new ArrayList<>();
            for (int t = 0; t < WRITERS + POLLERS; t++) {
                final int thread = t;
                Runnable body = t < WRITERS ? () -> writeLoop(thread) : () -> pollLoop(thread);
                Thread worker = new Thread(body, (t < WRITERS ? "writer-" : "poller-") + t);
                worker.setDaemon(true);
                workers.add(worker);
            }
            List<Throwable> died = new ArrayList<>();
            workers.forEach(w -> w.setUncaughtExceptionHandler((th, e) -> {
                synchronized (died) {
                    died.add(e);
                }
            }));
            workers.forEach(Thread::start);

            List<Change> changes = new ArrayList<>();
            VirtualPrinter.sleep(ON_MS);
            for (int cycle = 0; cycle < CYCLES; cycle++) {
                changes.add(change(printer, recordFile, false));
                VirtualPrinter.sleep(OFF_MS);
                changes.add(change(printer, recordFile, true));
                VirtualPrinter.sleep(ON_MS);
            }
            stop = true;
            String hang = Watchdog.awaitAll(workers, System.nanoTime() + 20_000_000_000L);
            if (hang != null) fail("deadlock or hang (thread dump above): " + hang.lines().findFirst().orElse(""));
            assertEquals(List.of(), died, "workers died");

            byte[] record = MixedLoadStressTest.awaitQuietRecord(printer);
            check(record, changes, origin);
        }
    }

    private Change change(VirtualPrinter printer, Path recordFile, boolean plugged) throws Exception {
        long before = Files.size(recordFile);
        long requested = System.nanoTime();
        printer.control("plugged=" + (plugged ? 1 : 0));
        long acknowledged = System.nanoTime();
        return new Change(plugged, requested, acknowledged, before, Files.size(recordFile));
    }

    private void writeLoop(int thread) {
        RecordingPort port = new RecordingPort();
        Random random = new Random(seed + thread);
        for (int seq = 0; !stop; seq++) {
            StressJobs.Id id = new StressJobs.Id(thread, seq);
            byte[] job = StressJobs.encode(seed, id);
            long start = System.nanoTime();
            int result = port.writeCOMData(job);
            ops.add(new Op(true, id, start, System.nanoTime(), result, false));
            VirtualPrinter.sleep(random.nextInt(40));
        }
    }

    private void pollLoop(int thread) {
        RecordingPort port = new RecordingPort();
        while (!stop) {
            byte[] status = new byte[4];
            int before = port.received().size();
            long start = System.nanoTime();
            int result = port.readCOMData(status, monitor);
            long end = System.nanoTime();
            ops.add(new Op(false, null, start, end, result, port.received().size() > before));
        }
    }

    private void check(byte[] record, List<Change> changes, long origin) {
        long finish = Long.MAX_VALUE;
        List<String> callFaults = new ArrayList<>();
        List<String> idle = new ArrayList<>();

        // Calls made wholly while the printer was unplugged fail; calls made
        // wholly after a replug work, without any reopen from Java.
        for (int cycle = 0; cycle <= CYCLES; cycle++) {
            long onFrom = cycle == 0 ? origin : changes.get(2 * cycle - 1).acknowledged();
            long onTo = cycle == CYCLES ? finish : changes.get(2 * cycle).requested();
            long settled = cycle == 0 ? onFrom : firstEndFrom(onFrom);
            int writes = 0;
            int callbacks = 0;
            for (Op op : ops) {
                if (op.start() < onFrom || op.end() > onTo) continue;
                if (op.write()) {
                    writes++;
                    if (op.result() != 1) callFaults.add("plugged, life " + cycle + ": " + op.describe(origin));
                } else {
                    if (op.delivered()) callbacks++;
                    if (op.result() != 0 || (op.start() >= settled && !op.delivered()))
                        callFaults.add("plugged, life " + cycle + ": " + op.describe(origin));
                }
            }
            System.out.printf("plugged phase %d: %d writes, %d callbacks%n", cycle, writes, callbacks);
            if (writes == 0 || callbacks == 0) idle.add("life " + cycle + ": " + writes + " writes, " + callbacks + " callbacks");
            if (cycle == CYCLES) break;

            long offFrom = changes.get(2 * cycle).acknowledged();
            long offTo = changes.get(2 * cycle + 1).requested();
            int failedWrites = 0;
            for (Op op : ops) {
                if (op.start() < offFrom || op.end() > offTo) continue;
                if (op.write()) failedWrites++;
                if (op.write() ? op.result() != -1 : op.result() != 0 || op.delivered())
                    callFaults.add("unplugged after life " + cycle + ": " + op.describe(origin));
            }
            if (failedWrites == 0) idle.add("unplugged after life " + cycle + ": no write");
        }

        // The record, life by life.
        List<String> recordFaults = new ArrayList<>();
        List<PrintRecord> lives = new ArrayList<>();
        int from = 0;
        for (int cycle = 0; cycle <= CYCLES; cycle++) {
            int to = cycle == CYCLES ? record.length : (int) changes.get(2 * cycle).recordAfter();
            if (cycle > 0 && changes.get(2 * cycle - 1).recordBefore() != from)
                recordFaults.add("the record grew while unplugged before life " + cycle);
            PrintRecord life = PrintRecord.parse(record, from, to, seed, cycle == 0, cycle < CYCLES);
            for (String fault : life.faults) recordFaults.add("life " + cycle + ": " + fault);
            lives.add(life);
            System.out.printf("life %d: record %d..%d, %d jobs, %d status requests, ends %s%n", cycle, from, to,
                    life.jobs.size(), life.statusRequests, life.tailJob != null ? "in a cut piece of " + life.tailJob
                            : life.tailOffset >= 0 ? "in a cut status request"
                            : life.endsWithStatusRequest ? "with a status request" : "with a job");
            from = to;
        }

        Map<StressJobs.Id, Integer> seen = new HashMap<>();
        for (PrintRecord life : lives)
            for (PrintRecord.Found job : life.jobs) seen.merge(job.id(), 1, Integer::sum);
        Map<StressJobs.Id, Op> writes = new HashMap<>();
        for (Op op : ops)
            if (op.write()) writes.put(op.job(), op);

        List<String> jobFaults = new ArrayList<>();
        List<String> lostAtUnplug = new ArrayList<>();
        int[] lostPerLife = new int[CYCLES + 1];
        int written = 0;
        int refused = 0;
        for (Op op : writes.values()) {
            int times = seen.getOrDefault(op.job(), 0);
            if (op.result() == 1) written++;
            else refused++;
            if (times > 1) jobFaults.add(op.job() + " is in the record " + times + " times: " + op.describe(origin));
            if (op.result() != 1 && times > 0) jobFaults.add(op.job() + " reached the printer whole but was reported " + op.describe(origin));
            if (op.result() == 1 && times == 0) {
                int life = lostWithUnplug(op, lives, changes);
                if (life >= 0 && lostPerLife[life]++ == 0) lostAtUnplug.add(op.job() + " at the end of life " + life);
                else jobFaults.add(op.job() + " was reported written but did not reach the printer whole: " + op.describe(origin));
            }
        }
        for (StressJobs.Id job : seen.keySet())
            if (!writes.containsKey(job)) jobFaults.add(job + " is in the record but was never written");
        for (int cycle = 0; cycle < CYCLES; cycle++) {
            StressJobs.Id cut = lives.get(cycle).tailJob;
            if (cut != null && !writes.containsKey(cut)) jobFaults.add("life " + cycle + " ends in " + cut + ", never written");
        }

        System.out.printf("stress: %d writes (%d returned 1, %d returned -1), %d polls (%d called back), record %d bytes;"
                        + " lives end at %s; lost with the pty at an unplug: %s%n",
                writes.size(), written, refused, ops.size() - writes.size(), ops.stream().filter(Op::delivered).count(),
                record.length, changes.stream().filter(c -> !c.plugged()).map(Change::recordAfter).toList(), lostAtUnplug);

        final boolean bothSides = written > 0 && refused > 0;
        List<Executable> checks = List.of(
                () -> assertEquals(List.of(), limit(callFaults), "calls with the wrong result (" + callFaults.size() + ")"),
                () -> assertEquals(List.of(), recordFaults, "record faults"),
                () -> assertEquals(List.of(), limit(jobFaults), "jobs (" + jobFaults.size() + ")"),
                () -> assertEquals(List.of(), idle, "phases without the traffic they were to check"),
                () -> assertTrue(bothSides, "no writes on one side of the unplug"));
        assertAll(checks);
    }

    /** The end of the first call that started at or after `from`: by then the slot holds the new pty. */
    private long firstEndFrom(long from) {
        long first = Long.MAX_VALUE;
        long firstStart = Long.MAX_VALUE;
        for (Op op : ops)
            if (op.start() >= from && op.start() < firstStart) {
                firstStart = op.start();
                first = op.end();
            }
        return first;
    }

    /**
     * The life a job reported written was lost with at its unplug, or -1: see
     * the class comment. Writes go out one at a time, so a later job in the
     * record would prove this one was read.
     */
    private int lostWithUnplug(Op op, List<PrintRecord> lives, List<Change> changes) {
        for (int cycle = 0; cycle < CYCLES; cycle++) {
            long lifeStart = cycle == 0 ? Long.MIN_VALUE : changes.get(2 * cycle - 1).acknowledged();
            long closed = changes.get(2 * cycle).acknowledged();
            if (op.end() < lifeStart || op.start() > closed) continue;
            // Writes take the library's lock in turn: a later job reported
            // written that could still reach the old pty makes this one not
            // the last of its life.
            for (Op other : ops)
                if (other.write() && other.result() == 1 && other.end() > op.end() && other.start() < closed) return -1;
            PrintRecord life = lives.get(cycle);
            boolean endsInIt = op.job().equals(life.tailJob) || (life.tailOffset < 0 && life.endsWithStatusRequest);
            return endsInIt ? cycle : -1;
        }
        return -1;
    }

    private static List<String> limit(List<String> items) {
        return items.size() <= MAX_LISTED ? items : items.subList(0, MAX_LISTED);
    }
}
