package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.Lock;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import java.util.function.IntSupplier;
import jpos.PortComm.USBWinComm;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * A till's shift in minutes: one library, printers on three of its ports at
 * once, each written to and polled from threads of its own, while the
 * printers misbehave as printers do and the field tool runs beside it.
 *
 * <ul>
 *   <li>USB: a printer in the umockdev test bed (run.sh starts it), at port
 *       path 1-1.2, pulled and plugged back every minute (a new lpN each time).
 *   <li>Serial port: in even minutes a printer on a pty, pulled and plugged
 *       back every minute, pausing 4 s of every 20 s; in odd minutes a network
 *       printer (virtual_printer --tcp) that closes every connection after 9 s
 *       and stops reading 7 s of every 30 s. The host switches between them
 *       at each minute's start (closeCOMDevice, openCOMDevice).
 *   <li>Parallel port: a printer on a pty, pulled every other minute; its
 *       writer opens it again, as the host would.
 *   <li>From the second minute on, one printer in turn stops taking data
 *       for 42 s of its minute: USB, serial, network, parallel.
 *   <li>tessvik-probe info, print and watch run in a loop against a fifth
 *       printer, one the library does not use.
 * </ul>
 *
 * Every call is timed against its bound ({@link SoakBounds}, checked by
 * {@link CallTimes}); descriptors, threads, resident memory and the heap
 * after GC are taken 10 s into the second minute and again in the last
 * network minute, with every thread between calls, and may grow only by
 * small stated allowances. Fails when a call exceeds its bound, a thread
 * hangs, something grows, or a port stops working.
 *
 * <p>Properties: soak.seconds (default 600; at least four minutes, for the
 * two samples), soak.minute.seconds (default 60: a shorter "minute"
 * compresses the schedule for a quick look).
 */
class ShiftSoakTest {

    private static final int MAX_LISTED = 20;
    private static final String USB_PORT = "1-1.2";
    private static final String PRODUCT = "0055";
    private static final int MIN_JOB = 300;
    private static final int MAX_JOB = 1500;

    /** Growth allowed between the two samples, and why. */
    // A slot may hold its handle or not at a given moment (reopened by the
    // next write or poll): one each for USB, serial and parallel.
    private static final int DESCRIPTOR_ALLOWANCE = 3;
    // HotSpot starts and ends compiler threads as it needs them.
    private static final int THREAD_ALLOWANCE = 4;
    // run.sh gives this JVM a heap of fixed size touched at the start, so
    // resident memory grows only outside it: the JIT's code and metadata,
    // malloc, the library. A leak of 1 KiB per call (some 10^4 calls) is more.
    private static final long RSS_ALLOWANCE_KIB = 8 * 1024;
    // What the workers keep is bounded (worst cases per native, 20 faults).
    private static final long HEAP_ALLOWANCE_KIB = 4 * 1024;

    private final long seconds = Long.getLong("soak.seconds", 600);
    private final long minuteMs = 1000 * Long.getLong("soak.minute.seconds", 60);
    private final long seed = Long.getLong("stress.seed", System.nanoTime());

    private final CallTimes times = new CallTimes();
    private final ConcurrentLinkedQueue<String> faults = new ConcurrentLinkedQueue<>();
    private final AtomicInteger faultCount = new AtomicInteger();
    private final Object monitor = new Object();

    // A worker holds `calls` (read) for each call; taking it to write waits
    // until every thread is between calls. The port gates keep the host's
    // opens, closes and listings apart from that port's reads and writes.
    private final ReentrantReadWriteLock calls = new ReentrantReadWriteLock(true);
    private final ReentrantReadWriteLock usbGate = new ReentrantReadWriteLock(true);
    private final ReentrantReadWriteLock comGate = new ReentrantReadWriteLock(true);
    private final ReentrantReadWriteLock lptGate = new ReentrantReadWriteLock(true);
    private volatile boolean stop;
    /** What the serial slot holds now: the network printer or the one on the pty. */
    private volatile boolean comIsNetwork;

    private VirtualPrinter usbPrinter;
    private VirtualPrinter serialPrinter;
    private VirtualPrinter netPrinter;
    private VirtualPrinter lptPrinter;
    private VirtualPrinter probePrinter;

    private void fault(String what) {
        if (faultCount.incrementAndGet() <= MAX_LISTED) faults.add(Thread.currentThread().getName() + ": " + what);
    }

    /** Runs one native, timed and checked against its bound. */
    private int timed(String nativeName, long bytes, IntSupplier call) {
        long start = System.nanoTime();
        int result = call.getAsInt();
        times.record(Thread.currentThread().getName(), nativeName, bytes, start, System.nanoTime(), result);
        return result;
    }

    private static void with(Lock lock, Runnable body) {
        lock.lock();
        try {
            body.run();
        } finally {
            lock.unlock();
        }
    }

    /** One call of a worker: between samples, and apart from its port's opens. */
    private void between(ReentrantReadWriteLock gate, Runnable body) {
        with(calls.readLock(), () -> with(gate.readLock(), body));
    }

    @Test
    void aShiftOfPollsAndReceiptsOnThreePortsStaysWithinItsBounds() throws Exception {
        long minutes = Math.max(2, (seconds * 1000 + minuteMs - 1) / minuteMs);
        System.out.printf("soak: seed %d, %d s, minutes of %d s%n", seed, seconds, minuteMs / 1000);
        try (UsbBed bed = UsbBed.connect()) {
            bed.clear();
            usbPrinter = VirtualPrinter.start("--serial-text", "SOAK-USB");
            serialPrinter = VirtualPrinter.start("--serial-text", "SOAK-COM", "--pause-every-ms", "20000", "--pause-ms", "4000");
            netPrinter = VirtualPrinter.startTcp("--serial-text", "SOAK-NET", "--drop-every-ms", "9000",
                    "--pause-every-ms", "30000", "--pause-ms", "7000");
            lptPrinter = VirtualPrinter.start("--serial-text", "SOAK-LPT");
            probePrinter = VirtualPrinter.start("--serial-text", "SOAK-PROBE", "--pause-every-ms", "15000", "--pause-ms", "3000");
            try {
                bed.plug(USB_PORT, "0471", PRODUCT, usbPrinter);
                shift(bed, minutes);
            } finally {
                bed.clear();
                for (VirtualPrinter p : new VirtualPrinter[] {usbPrinter, serialPrinter, netPrinter, lptPrinter, probePrinter})
                    if (p != null) p.close();
            }
        }
    }

    private void shift(UsbBed bed, long minutes) throws Exception {
        USBWinComm host = new RecordingPort();
        assertEquals(1, timed("openLPTDevice", 0, () -> host.openLPTDevice(lptPrinter.path())), "open parallel");
        assertEquals(1, host.openUSBDevice(PRODUCT, USB_PORT), "open USB");
        assertEquals(1, timed("openCOMDevice serial", 0, () -> host.openCOMDevice(serialPrinter.path())), "open serial");
        times.lockWaitAllowance(lockWaitAllowance());

        List<Thread> threads = new ArrayList<>();
        threads.add(worker("usb-write", () -> writeLoop(usbGate, "writeUSBData", USBWinComm::writeUSBData)));
        threads.add(worker("usb-poll", () -> pollLoop(usbGate, "readUSBData", USBWinComm::readUSBData)));
        threads.add(worker("com-write", () -> writeLoop(comGate, null, USBWinComm::writeCOMData)));
        threads.add(worker("com-poll", () -> pollLoop(comGate, null, USBWinComm::readCOMData)));
        threads.add(worker("lpt-write", this::lptWriteLoop));
        threads.add(worker("lpt-poll", () -> pollLoop(lptGate, "readLPTData", USBWinComm::readLPTData)));
        threads.add(worker("identity", this::identityLoop));
        threads.add(worker("probe", this::probeLoop));
        threads.forEach(Thread::start);

        long origin = System.nanoTime();
        long lastNetworkMinute = (minutes - 1) % 2 == 1 ? minutes - 1 : minutes - 2;
        ProcessResources first = null;
        ProcessResources last = null;
        for (long m = 0; m < minutes; m++) {
            long at = origin + m * minuteMs * 1_000_000;
            if (m > 0) switchSerialPort(host, m % 2 == 1);
            listUsb(host);
            sleepUntil(at, scaled(5_000));
            replug(bed, m);
            sleepUntil(at, scaled(10_000));
            if (m == 1 || (m == lastNetworkMinute && m > 1)) {
                ProcessResources sample = quietSample();
                System.out.printf("soak: minute %d: %s%n", m, sample.describe());
                if (m == 1) first = sample;
                else last = sample;
            }
            // Longer than any write's bound plus the time the line takes to
            // fill: a write that waits for the printer instead of its
            // timeout shows.
            if (m > 0) {
                sleepUntil(at, scaled(14_000));
                stopTakingData((int) (m % 4), true);
                sleepUntil(at, scaled(56_000));
                stopTakingData((int) (m % 4), false);
            }
            sleepUntil(Math.min(at + minuteMs * 1_000_000, origin + seconds * 1_000_000_000L));
        }
        stop = true;
        long grace = (lockWaitAllowance() + 60_000) * 1_000_000;
        String hang = Watchdog.awaitAll(threads, System.nanoTime() + grace);
        if (hang != null) fail("a worker is stuck (thread dump above): " + hang.lines().findFirst().orElse(""));

        // Everything plugged and taking data again: each port still works
        // (the parallel one after the host opened it again).
        for (VirtualPrinter p : new VirtualPrinter[] {serialPrinter, netPrinter, lptPrinter, usbPrinter})
            p.control("pause-every-ms=0", "pause-ms=0", "drop-every-ms=0");
        byte[] receipt = receipt(new Random(seed), MIN_JOB);
        int usbAfter = host.writeUSBData(receipt);
        int comAfter = host.writeCOMData(receipt);
        host.closeLPTDevice();
        int lptAfter = host.openLPTDevice(lptPrinter.path()) == 1 ? host.writeLPTData(receipt) : 0;
        host.closeCOMDevice();
        host.closeLPTDevice();
        host.closeUSBDevice();

        System.out.printf("soak: %d s, %d minutes%n%s", seconds, minutes, times.table());
        report(first, last, usbAfter, comAfter, lptAfter);
    }

    private void report(ProcessResources first, ProcessResources last, int usbAfter, int comAfter, int lptAfter) {
        List<Executable> checks = new ArrayList<>();
        checks.add(() -> assertEquals(List.of(), times.violations(), "calls beyond their bounds"));
        checks.add(() -> assertEquals(List.of(), List.copyOf(faults), "faults (" + faultCount.get() + ")"));
        checks.add(() -> assertEquals(List.of(1, 1, 1), List.of(usbAfter, comAfter, lptAfter),
                "a receipt on USB, serial, parallel after the shift"));
        if (first != null && last != null) {
            System.out.printf("soak: resources at the start %s; at the end %s; new descriptors %s%n", first.describe(),
                    last.describe(), first.newDescriptors(last));
            checks.add(() -> assertTrue(last.descriptors() <= first.descriptors() + DESCRIPTOR_ALLOWANCE,
                    "descriptors " + first.descriptors() + " -> " + last.descriptors() + ", new: " + first.newDescriptors(last)));
            checks.add(() -> assertTrue(last.threads() <= first.threads() + THREAD_ALLOWANCE,
                    "threads " + first.threads() + " -> " + last.threads()));
            checks.add(() -> assertTrue(last.rssKiB() <= first.rssKiB() + RSS_ALLOWANCE_KIB,
                    "RSS " + first.rssKiB() + " -> " + last.rssKiB() + " KiB"));
            checks.add(() -> assertTrue(last.heapKiB() <= first.heapKiB() + HEAP_ALLOWANCE_KIB,
                    "heap after GC " + first.heapKiB() + " -> " + last.heapKiB() + " KiB"));
        } else {
            checks.add(() -> fail("no resource samples: the soak needs at least 3 minutes"));
        }
        // Enough traffic to mean something: a poll takes 250 ms at least, a
        // receipt goes out every 200 to 600 ms while its printer takes data.
        for (String poll : List.of("readUSBData", "readLPTData"))
            checks.add(() -> assertTrue(times.calls(poll) >= seconds, poll + ": " + times.calls(poll) + " calls"));
        int comPolls = times.calls("readCOMData serial") + times.calls("readCOMData network");
        checks.add(() -> assertTrue(comPolls >= seconds, "readCOMData: " + comPolls + " calls"));
        for (String write : List.of("writeUSBData", "writeCOMData serial", "writeCOMData network", "writeLPTData"))
            checks.add(() -> assertTrue(times.results(write, 1) >= seconds / 10,
                    write + ": " + times.results(write, 1) + " receipts written"));
        assertAll(checks);
    }

    private Thread worker(String name, Runnable body) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.setUncaughtExceptionHandler((th, e) -> {
            fault("died: " + e);
            e.printStackTrace();
        });
        return t;
    }

    // ---- the workers

    private interface Write {
        int write(USBWinComm port, byte[] data);
    }

    private interface Poll {
        int poll(USBWinComm port, byte[] status, Object monitor);
    }

    /** `name` null: the serial natives, named by what the slot holds now. */
    private void writeLoop(ReentrantReadWriteLock gate, String name, Write write) {
        USBWinComm port = new RecordingPort();
        Random random = new Random(seed + Thread.currentThread().getName().hashCode());
        while (!stop) {
            byte[] job = receipt(random, MIN_JOB + random.nextInt(MAX_JOB - MIN_JOB + 1));
            between(gate, () -> {
                String n = name != null ? name : comIsNetwork ? "writeCOMData network" : "writeCOMData serial";
                int result = timed(n, job.length, () -> write.write(port, job));
                if (result != 1 && result != -1) fault(n + " returned " + result);
            });
            VirtualPrinter.sleep(200 + random.nextInt(400));
        }
    }

    private void pollLoop(ReentrantReadWriteLock gate, String name, Poll poll) {
        AtomicInteger answered = new AtomicInteger();
        // Counts, keeps nothing: the heap is measured.
        USBWinComm port = new USBWinComm() {
            @Override
            protected void statusReceived(byte[] status) {
                answered.incrementAndGet();
            }
        };
        while (!stop) {
            between(gate, () -> {
                String n = name != null ? name : comIsNetwork ? "readCOMData network" : "readCOMData serial";
                byte[] status = new byte[4];
                int before = answered.get();
                int result = timed(n, 4, () -> poll.poll(port, status, monitor));
                if (result != 0) fault(n + " returned " + result);
                if (answered.get() - before > 1) fault(n + " called back " + (answered.get() - before) + " times");
            });
        }
        if (answered.get() == 0) fault("no poll was answered");
    }

    /** Receipts on the parallel port; a port that failed is opened again, as the host would. */
    private void lptWriteLoop() {
        USBWinComm port = new RecordingPort();
        Random random = new Random(seed + 7);
        while (!stop) {
            byte[] job = receipt(random, MIN_JOB + random.nextInt(MAX_JOB - MIN_JOB + 1));
            int[] result = new int[1];
            between(lptGate, () -> result[0] = timed("writeLPTData", job.length, () -> port.writeLPTData(job)));
            if (result[0] != 1)
                with(calls.readLock(), () -> with(lptGate.writeLock(), () -> {
                    timed("closeLPTDevice", 0, port::closeLPTDevice);
                    timed("openLPTDevice", 0, () -> port.openLPTDevice(lptPrinter.path()));
                }));
            VirtualPrinter.sleep(200 + random.nextInt(400));
        }
    }

    private static final List<String> SERIAL_REPLIES = List.of("_SOAK-COM", "_SOAK-NET", "_SOAK-LPT", "_SOAK-USB");

    private void identityLoop() {
        USBWinComm port = new RecordingPort();
        while (!stop) {
            String serial = port.getSerialNo();
            String firmware = port.getFirmwareVer();
            timed("getSerialNo", 0, () -> port.getSerialNo().length());
            timed("getFirmwareVer", 0, () -> port.getFirmwareVer().length());
            // A printer opened while it takes no data answers nothing: "".
            if (!wholeReply(serial, SERIAL_REPLIES) || !wholeReply(firmware, List.of("_VPFW 1.04")))
                fault("identity " + Bytes.hex(serial.getBytes(StandardCharsets.ISO_8859_1)) + " / "
                        + Bytes.hex(firmware.getBytes(StandardCharsets.ISO_8859_1)) + ": no printer's whole reply");
            VirtualPrinter.sleep(500);
        }
    }

    /**
     * Whether an identity reply is one the printer sent whole: nothing, or
     * `reply`. A port that is not a network connection takes the bytes that
     * come after the request as its reply, and a printer that resumes after a
     * stop answers the status requests it received meanwhile first: such
     * answers (0xx1xx10) may come before the reply, and the 50 bytes may then
     * end inside it. A reply torn or mixed with another one matches neither.
     */
    static boolean wholeReply(String value, List<String> replies) {
        int answers = 0;
        while (answers < value.length() && (value.charAt(answers) & 0x93) == 0x12) answers++;
        String rest = value.substring(answers);
        if (rest.isEmpty() || replies.contains(rest)) return true;
        return value.length() == 50 && replies.stream().anyMatch(r -> r.startsWith(rest));
    }

    /** The field tool against the fifth printer, beside the host. */
    private void probeLoop() {
        Path probe = Path.of(System.getProperty("tessvik.probe", ""));
        if (!Files.isExecutable(probe)) {
            fault("no probe: -Dtessvik.probe=<tessvik-probe> is not set");
            return;
        }
        Random random = new Random(seed + 11);
        Path file = probePrinter.dir().resolve("job.bin");
        String port = probePrinter.path();
        for (int round = 0; !stop; round++) {
            byte[] job = receipt(random, MIN_JOB + random.nextInt(MAX_JOB - MIN_JOB + 1));
            try {
                Files.write(file, job);
            } catch (IOException e) {
                fault("cannot write " + file + ": " + e);
                return;
            }
            List<String> command = switch (round % 3) {
                case 0 -> List.of(probe.toString(), "info", port);
                case 1 -> List.of(probe.toString(), "print", port, file.toString());
                default -> List.of(probe.toString(), "watch", port, "--for", "3");
            };
            String name = "tessvik-probe " + command.get(1) + (round % 3 == 2 ? " --for 3" : "");
            long bytes = round % 3 == 1 ? job.length : 0;
            with(calls.readLock(), () -> {
                int exit = timed(name, bytes, () -> runProbe(command, SoakBounds.of(name).alone(bytes) + 30_000));
                // 1: no answer while the printer pauses, which it does.
                if (exit != 0 && exit != 1) fault(name + " exited " + exit);
            });
            VirtualPrinter.sleep(500);
        }
    }

    /** Runs the probe outside the USB test bed; kills it after `limitMs` (exit -9). */
    private static int runProbe(List<String> command, long limitMs) {
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true)
                .redirectOutput(ProcessBuilder.Redirect.DISCARD);
        builder.environment().remove("LD_PRELOAD");
        builder.environment().remove("UMOCKDEV_DIR");
        try {
            Process p = builder.start();
            if (!p.waitFor(limitMs, TimeUnit.MILLISECONDS)) {
                p.destroyForcibly().waitFor();
                return -9;
            }
            return p.exitValue();
        } catch (IOException e) {
            return -1;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return -1;
        }
    }

    // ---- the schedule

    /** The host switches its serial port between the two printers, with no read or write of it running. */
    private void switchSerialPort(USBWinComm host, boolean toNetwork) {
        with(comGate.writeLock(), () -> {
            timed("closeCOMDevice", 0, () -> {
                host.closeCOMDevice();
                return 0;
            });
            VirtualPrinter printer = toNetwork ? netPrinter : serialPrinter;
            String name = toNetwork ? "openCOMDevice network" : "openCOMDevice serial";
            int opened = timed(name, 0, () -> host.openCOMDevice(printer.path()));
            if (opened != 1) fault(name + " " + printer.path() + " returned " + opened);
            if (!toNetwork && timed("setBaudRate", 0, () -> host.setBaudRate(9600)) != 9600)
                fault("setBaudRate(9600) on the pty failed");
            comIsNetwork = toNetwork;
        });
    }

    private void listUsb(USBWinComm host) {
        with(usbGate.writeLock(), () -> {
            String[][] listed = new String[1][];
            timed("getUSBDevices", 0, () -> {
                listed[0] = host.getUSBDevices(PRODUCT);
                return listed[0].length;
            });
            if (!Arrays.asList(listed[0]).contains(USB_PORT)) fault("getUSBDevices: " + Arrays.toString(listed[0]));
        });
    }

    /** Every minute the USB printer and the serial port's printer, every other one the parallel printer. */
    private void replug(UsbBed bed, long minute) throws IOException {
        VirtualPrinter com = comIsNetwork ? netPrinter : serialPrinter;
        boolean parallel = minute % 2 == 0;
        bed.unplug(USB_PORT);
        com.control("plugged=0");
        if (parallel) lptPrinter.control("plugged=0");
        VirtualPrinter.sleep(scaled(2000));
        bed.plug(USB_PORT, "0471", PRODUCT, usbPrinter);
        com.control("");
        if (parallel) lptPrinter.control("");
    }

    /** 0: parallel, 1: USB, 2: serial (an even minute), 3: network (an odd one). */
    private void stopTakingData(int which, boolean stopped) throws IOException {
        VirtualPrinter printer = switch (which) {
            case 1 -> usbPrinter;
            case 2 -> serialPrinter;
            case 3 -> netPrinter;
            default -> lptPrinter;
        };
        printer.control(stopped ? "reading=0" : "");
    }

    private ProcessResources quietSample() throws IOException {
        calls.writeLock().lock();
        try {
            return ProcessResources.sample();
        } finally {
            calls.writeLock().unlock();
        }
    }

    /**
     * What every locking thread could hold the lock for at most, added up:
     * the wait for the lock a call may see ahead of it.
     */
    private static long lockWaitAllowance() {
        long job = MAX_JOB;
        return SoakBounds.of("writeUSBData").held(job) + SoakBounds.of("readUSBData").held(4)
                + SoakBounds.of("writeCOMData network").held(job) + SoakBounds.of("readCOMData network").held(4)
                + SoakBounds.of("writeLPTData").held(job) + SoakBounds.of("openLPTDevice").held(0)
                + SoakBounds.of("readLPTData").held(4) + SoakBounds.of("getUSBDevices").held(0);
    }

    private long scaled(long ms) {
        return ms * minuteMs / 60_000;
    }

    private static void sleepUntil(long nanos) {
        long left = (nanos - System.nanoTime()) / 1_000_000;
        if (left > 0) VirtualPrinter.sleep(left);
    }

    /** Until `ms` after `originNanos`. */
    private static void sleepUntil(long originNanos, long ms) {
        sleepUntil(originNanos + ms * 1_000_000);
    }

    /** A receipt of `size` bytes: ESC @, text lines, a cut. No DLE EOT, no GS I. */
    static byte[] receipt(Random random, int size) {
        StringBuilder text = new StringBuilder("\u001b@");
        while (text.length() < size - 4) {
            text.append(String.format("%-24s %6d.%02d%n", "Item " + random.nextInt(10_000), random.nextInt(1000),
                    random.nextInt(100)));
        }
        byte[] body = text.toString().getBytes(StandardCharsets.US_ASCII);
        byte[] job = Arrays.copyOf(body, size);
        Arrays.fill(job, Math.min(body.length, size - 4), size - 4, (byte) ' ');
        job[size - 4] = 0x1d;
        job[size - 3] = 0x56;
        job[size - 2] = 0x42;
        job[size - 1] = 0x00;
        return job;
    }
}
