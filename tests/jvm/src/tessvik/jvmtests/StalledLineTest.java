package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.IntSupplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * A printer that stops taking data (paper out with CTS held low, a stalled
 * printer): a write returns within its bound, and a status poll started
 * beside it gets the lock within that bound too, instead of both waiting in
 * the kernel until the printer takes the job.
 */
// A call that blocks fails its test within 45 s, on a thread of its own,
// instead of holding the suite; a write to a stalled line may take 2 x (10 ms a byte + 50 ms) + 2 s.
@Timeout(value = 45, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class StalledLineTest {

    /**
     * What a write of `size` bytes may take when the printer takes nothing
     * more. An attempt ends at the write timeout of the whole job (10 ms a
     * byte plus 50 ms), however much of it went in; a serial or USB write
     * makes a last-resort attempt after a reopen: its status requests
     * (170 ms each at most) and reopens add under a second.
     */
    static long boundMs(boolean reopens, int size) {
        long write = 10L * size + 50;
        return reopens ? 2 * write + 2000 : write + 500;
    }

    /** A job of `size` bytes of 'x' (the print data the stalled line counts). */
    static byte[] job(int size) {
        byte[] job = new byte[size];
        Arrays.fill(job, (byte) 'x');
        return job;
    }

    /** When a write and a poll started 300 ms after it returned, and their results. */
    record Beside(long wrote, long wroteAt, long polled, long polledAt) {}

    /**
     * Runs `write`, then 300 ms later `poll` on another thread, then 500 ms
     * after the write `meanwhile`; checks both against `bound` and returns
     * their results.
     */
    static Beside writeWithPollBeside(long bound, IntSupplier write, IntSupplier poll, Callable<Void> meanwhile)
            throws Exception {
        ExecutorService threads = Executors.newFixedThreadPool(2);
        try {
            long start = System.nanoTime();
            Future<long[]> writing = threads.submit(timed(start, write));
            Thread.sleep(300);
            Future<long[]> polling = threads.submit(timed(start, poll));
            Thread.sleep(200);
            meanwhile.call();
            long[] wrote = writing.get(bound + 5_000, TimeUnit.MILLISECONDS);
            long[] polled = polling.get(5_000, TimeUnit.MILLISECONDS);
            Beside beside = new Beside(wrote[0], wrote[1], polled[0], polled[1]);
            assertTrue(beside.wroteAt <= bound, "the write took " + beside.wroteAt + " ms, bound " + bound);
            // The poll waits for the lock the write holds, then for its own
            // exchange with a printer that takes nothing (under a second).
            assertEquals(0, beside.polled, "the poll's result");
            assertTrue(beside.polledAt <= bound + 1_000,
                    "the poll took " + beside.polledAt + " ms, bound " + (bound + 1_000));
            assertTrue(beside.polledAt - beside.wroteAt <= 1_000,
                    "the poll ended " + (beside.polledAt - beside.wroteAt) + " ms after the write");
            return beside;
        } finally {
            threads.shutdownNow();
        }
    }

    static Stream<Arguments> stalls() {
        // port, bytes the printer takes 500 ms into the job (0: none), job size.
        // A take of a few hundred bytes from a full pty frees room without
        // waking the writer at all: only looking again finds it.
        return Stream.of(
                Arguments.of("COM", 0, 300),
                Arguments.of("COM", 4096, 600),
                Arguments.of("COM", 512, 300),
                Arguments.of("LPT", 0, 300),
                Arguments.of("LPT", 4096, 600),
                Arguments.of("LPT", 512, 300));
    }

    @ParameterizedTest(name = "{0}: a {2}-byte job to a full line whose printer takes {1} bytes during it")
    @MethodSource("stalls")
    void serialAndParallelWritesReturnWithinTheirBound(String kind, int takes, int size) throws Exception {
        boolean serial = kind.equals("COM");
        RecordingPort port = new RecordingPort();
        try (StalledLine line = StalledLine.start()) {
            assertEquals(1, serial ? port.openCOMDevice(line.path()) : port.openLPTDevice(line.path()));
            line.fill();
            byte[] job = job(size);
            byte[] status = new byte[4];
            Object monitor = new Object();
            long bound = boundMs(serial, size);

            Beside beside = writeWithPollBeside(bound,
                    () -> serial ? port.writeCOMData(job) : port.writeLPTData(job),
                    () -> serial ? port.readCOMData(status, monitor) : port.readLPTData(status, monitor),
                    () -> {
                        // Room comes back without the kernel waking a writer (a
                        // pty's reader that takes part of a full line): the
                        // write finds it all the same.
                        if (takes > 0) line.take(takes);
                        return null;
                    });
            int arrived = line.drain();
            System.out.printf("%s, takes %d, %d bytes: write %d after %d ms (bound %d), %d bytes of the job arrived,"
                    + " poll after %d ms%n", kind, takes, size, beside.wrote, beside.wroteAt, bound, arrived,
                    beside.polledAt);
            if (takes == 0) {
                assertEquals(-1, beside.wrote, "nothing can go to a full line");
                assertEquals(0, arrived);
            } else {
                assertEquals(1, beside.wrote, "the printer made room for the job");
                assertEquals(size, arrived, "a job reported written arrives whole, once");
                assertTrue(beside.wroteAt <= 500 + 200, "the job went out " + (beside.wroteAt - 500) + " ms after the room came");
            }

            // The printer takes data again: the port works as before.
            byte[] next = "next job\n".getBytes();
            assertEquals(1, serial ? port.writeCOMData(next) : port.writeLPTData(next));
        } finally {
            if (serial) port.closeCOMDevice(); else port.closeLPTDevice();
        }
    }

    /** A USB printer whose node nobody reads (a stalled usblp printer), its line full. */
    @Test
    void usbWriteReturnsWithinItsBound() throws Exception {
        RecordingPort port = new RecordingPort();
        try (UsbBed bed = UsbBed.connect()) {
            bed.clear();
            UsbBed.Node node = bed.plug("1-7", "0471", "0055", null);
            try {
                assertEquals(1, port.openUSBDevice("0055", "1-7"));
                StalledLine.fill(node.pty());
                byte[] job = job(300);
                byte[] status = new byte[4];
                long bound = boundMs(true, job.length);
                Beside beside = writeWithPollBeside(bound, () -> port.writeUSBData(job),
                        () -> port.readUSBData(status, new Object()), () -> null);
                System.out.printf("USB, 300 bytes: write %d after %d ms (bound %d), poll after %d ms%n",
                        beside.wrote, beside.wroteAt, bound, beside.polledAt);
                assertEquals(-1, beside.wrote, "nothing can go to a full line");
            } finally {
                port.closeUSBDevice();
                bed.clear();
            }
        }
    }

    /** The call's result and when it returned, in ms after `start`. */
    private static Callable<long[]> timed(long start, IntSupplier call) {
        return () -> {
            int got = call.getAsInt();
            return new long[] {got, TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start)};
        };
    }
}
