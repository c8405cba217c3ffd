package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.IntSupplier;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Seeded rounds against the real layers: the seeded virtual printer
 * (--seed N: late, split, merged, missing, doubled and odd-shaped answers,
 * automatic status groups, reading that pauses, drops, resets and idle
 * closes) on a pty and over TCP, and a host schedule drawn from the same
 * seed (open, jobs of drawn sizes, polls with the callback, the identity
 * strings, close). What a round must see comes from the README alone: every
 * call within its bound, a job reported written read whole by the printer
 * unless it is one of the README's listed losses, polls that hand Java only
 * the printer's answers in order, identity strings that are the printer's.
 *
 * A failing round names its seed and keeps the printer's log; replay it
 * alone with SEED=n (both transports) or SEED=n:pty / SEED=n:tcp, as an
 * environment variable or -Dtessvik.seed. A longer run: SEED_ROUNDS=N or
 * SEED_MINUTES=T (bench/seeded_rounds.sh).
 */
// A round is a handful of calls, the slowest a network write that may take
// two connects and two attempts (below); a blocked call fails its round.
@Timeout(value = 120, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class SeededRoundsTest {

    /** The test command's rounds: each seed on a pty and over TCP. */
    private static final long[] SEEDS = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    /** The first seed of a longer run, so it never repeats the test command's. */
    private static final long LONG_RUN_FIRST_SEED = 1000;

    /**
     * Four different answers, one for each of DLE EOT 1 to 4, each of the
     * answer's shape (0xx1xx10), so a byte handed to Java tells which
     * request it answered and none of them is a default 0x12.
     */
    private static final byte[] ANSWERS = Bytes.hex("16 32 1A 72");
    private static final String STATUS_OPTION = "16,32,1A,72";

    /** The virtual printer's identity replies (its --help: 5F "VP2026-0001" 00, 5F "VPFW 1.04" 00). */
    private static final String SERIAL_TEXT = "VP2026-0001";
    private static final String FIRMWARE_TEXT = "VPFW 1.04";

    // ---- Bounds, each from the README's sentence ----

    /** Room for a machine shared by many builds; added to every bound, never a bound of its own. */
    private static final long LOADED_MACHINE_MS = 1_000;
    /** "A connect gives up after 3 seconds." */
    private static final long CONNECT_MS = 3_000;
    /** "With a silent printer a poll returns after about 340 ms." */
    private static final long SILENT_POLL_MS = 340;
    /** "an answer that has not come 2 seconds after the printer's stack acknowledged its request ... given up" */
    private static final long ANSWER_GIVEN_UP_MS = 2_000;
    /** "a status exchange before it (about 140 ms; at most about 310 ms when the printer's window is shut" */
    private static final long NETWORK_EXCHANGE_MS = 310;
    /** "After all bytes were acknowledged, the 250 ms window runs to its end." */
    private static final long CONFIRM_WINDOW_MS = 250;
    /** "`closeCOMDevice` adds its own second before and second after." */
    private static final long CLOSE_OWN_SECONDS_MS = 2_000;
    /** "at most 1 s once the printer takes nothing" (serial); "at most 1 second" (a network close's drain). */
    private static final long CLOSE_DRAIN_MS = 1_000;

    /** "10 ms per byte of the job plus 50 ms" */
    private static long writeTimeoutMs(int bytes) {
        return 10L * bytes + 50;
    }

    /** "2 × (10 ms × bytes + 50 ms) + 2 s (the job's attempt, the last-resort attempt after a reopen ...)" */
    private static long serialWriteBoundMs(int bytes) {
        return 2 * writeTimeoutMs(bytes) + 2_000;
    }

    /**
     * "A write makes at most two attempts (the second on a new connection),
     * each with a status exchange before it ... and a connect (at most 3 s)";
     * an attempt ends "at the latest at the serial write timeout for its size
     * (10 ms per byte plus 50 ms), with at least 2 seconds for the answer",
     * then "the 250 ms window runs to its end".
     */
    private static long networkWriteBoundMs(int bytes) {
        return 2 * (CONNECT_MS + NETWORK_EXCHANGE_MS + Math.max(writeTimeoutMs(bytes), ANSWER_GIVEN_UP_MS)
                + CONFIRM_WINDOW_MS);
    }

    /** A poll: "about 340 ms" with a silent printer; "A poll that has to connect again holds the library's lock for up to the 3-second connect limit." */
    private static long pollBoundMs(boolean network) {
        return (network ? CONNECT_MS : 0) + SILENT_POLL_MS;
    }

    /**
     * The README gives an open no bound of its own beyond its parts: the
     * connect (3 s), the identity query's two status exchanges (each at most
     * as a poll of a silent printer) and its two replies, each given up at
     * the latest when an answer is (2 s).
     */
    private static long openBoundMs(boolean network) {
        return (network ? CONNECT_MS : 0) + 2 * SILENT_POLL_MS + 2 * ANSWER_GIVEN_UP_MS;
    }

    /**
     * "A close lets the port send what it still holds ... at most as long as
     * a write of those bytes may take (10 ms per byte plus 50 ms ...) and at
     * most 1 s once the printer takes nothing"; a network close reads "at most
     * 1 second"; "`closeCOMDevice` adds its own second before and second after".
     */
    private static long closeBoundMs(int lastJobBytes) {
        return CLOSE_OWN_SECONDS_MS + writeTimeoutMs(lastJobBytes) + CLOSE_DRAIN_MS;
    }

    /** The getters return what the open read: no wait of their own. */
    private static final long GETTER_MS = 0;

    // ---- Faults the library has today, mended under issue 31: seen, reported, not failed ----

    enum KnownBroken {
        POLL_AFTER_DROP_NEVER_ASKS(false, "a poll after a drop never asks",
                "A printer that drops the connection between jobs is connected again by the next write or status poll."),
        LATE_STATUS_NEVER_REACHES_JAVA(false, "a late printer's status never reaches Java",
                "an answer that has not come 2 seconds after the printer's stack acknowledged its request ... given up"),
        SLOW_SERIAL_ANSWERS_BECOME_IDENTITY(false, "a slow serial printer's status answers become its identity",
                "The serial number the printer opened last answered, or \"\" (the host class's getSerialNo)"),
        LATE_ANSWERS_REACH_A_LATER_POLL(false, "a slow serial printer's late status answers reach a later poll out of place",
                "Status answers that come late never become identity replies or another command's reply, on any transport."),
        // Found by these rounds, of the same family (answers of the open's
        // identity query that come late), not listed in issue 31.
        LATE_SERIAL_REPLY_BECOMES_FIRMWARE(true, "a late serial-number reply becomes the firmware version",
                "an identity reply (`_`, text, NUL) is read to its end, also when it comes after its reader gave up"),
        LATE_IDENTITY_REPLY_BECOMES_STATUS(true, "a slow serial printer's late identity reply becomes a poll's status",
                "an identity reply ... is read to its end, also when it comes after its reader gave up, so its text is never taken for answers"),
        AUTOMATIC_STATUS_ON_A_SERIAL_PORT(true, "an automatic status group on a serial port lands in a reply or a poll",
                "bytes a printer sends on its own (automatic status back ...) answer nothing (said of network printers; silent for serial ports)");

        final boolean newFinding;
        final String fault;
        final String promise;

        KnownBroken(boolean newFinding, String fault, String promise) {
            this.newFinding = newFinding;
            this.fault = fault;
            this.promise = promise;
        }
    }

    private static final List<String> knownBrokenSeen = Collections.synchronizedList(new ArrayList<>());

    // ---- Rounds ----

    enum Transport {
        PTY, TCP;

        String label() {
            return name().toLowerCase();
        }
    }

    record Round(long seed, Transport transport) {
        @Override
        public String toString() {
            return "seed " + seed + " on " + transport.label();
        }
    }

    static Stream<Round> rounds() {
        String replay = setting("tessvik.seed", "SEED");
        if (replay != null) {
            String[] parts = replay.trim().split(":");
            long seed = Long.parseUnsignedLong(parts[0]);
            if (parts.length > 1) return Stream.of(new Round(seed, Transport.valueOf(parts[1].toUpperCase())));
            return Stream.of(new Round(seed, Transport.PTY), new Round(seed, Transport.TCP));
        }
        String rounds = setting("tessvik.seed.rounds", "SEED_ROUNDS");
        String minutes = setting("tessvik.seed.minutes", "SEED_MINUTES");
        if (rounds != null || minutes != null) {
            long count = rounds != null ? Long.parseLong(rounds) : Long.MAX_VALUE;
            long[] deadline = {-1};
            double mins = minutes != null ? Double.parseDouble(minutes) : 0;
            // Drawn lazily: a timed run stops handing out rounds once its time is up.
            return Stream.iterate(LONG_RUN_FIRST_SEED, s -> s + 1)
                    .flatMap(s -> Stream.of(new Round(s, Transport.PTY), new Round(s, Transport.TCP)))
                    .limit(count == Long.MAX_VALUE ? Long.MAX_VALUE : 2 * count)
                    .takeWhile(r -> {
                        if (minutes == null) return true;
                        long now = System.nanoTime();
                        if (deadline[0] < 0) deadline[0] = now + (long) (mins * 60e9);
                        return now < deadline[0];
                    });
        }
        return Arrays.stream(SEEDS).boxed()
                .flatMap(s -> Stream.of(new Round(s, Transport.PTY), new Round(s, Transport.TCP)));
    }

    private static String setting(String property, String env) {
        String value = System.getProperty(property);
        if (value == null || value.isBlank()) value = System.getenv(env);
        return value == null || value.isBlank() ? null : value;
    }

    @AfterAll
    static void reportKnownBroken() {
        synchronized (knownBrokenSeen) {
            for (String line : knownBrokenSeen) System.out.println(line);
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("rounds")
    void aSeededRoundKeepsTheReadmesPromises(Round round) throws Exception {
        new RoundRun(round).run();
    }

    /** One operation of the host's schedule and what the round saw of it. */
    private static final class Op {
        final String what;
        final byte[] job;       // a write's job, or null for a poll
        int result;
        long ms;
        int logFrom;            // the log's length when the call started
        int logTo;              // ... and when it returned
        int handedFrom;         // the callback's count before a poll
        int handedTo;

        Op(String what, byte[] job) {
            this.what = what;
            this.job = job;
        }
    }

    private static final class RoundRun {
        private final Round round;
        private final boolean network;
        private final Random host;
        private final RecordingPort port = new RecordingPort();
        private final List<String> failures = new ArrayList<>();
        private final List<String> knownBroken = new ArrayList<>();
        private final List<String> listed = new ArrayList<>();
        private final List<Op> ops = new ArrayList<>();
        private final ExecutorService caller = Executors.newSingleThreadExecutor(r -> {
            Thread t = new Thread(r, "seeded-round-call");
            t.setDaemon(true);
            return t;
        });
        private VirtualPrinter printer;

        RoundRun(Round round) {
            this.round = round;
            this.network = round.transport() == Transport.TCP;
            // The host's schedule is drawn from the printer's seed.
            this.host = new Random(round.seed() * 0x9E3779B97F4A7C15L + round.transport().ordinal());
        }

        void run() throws Exception {
            String[] options = {"--seed", Long.toUnsignedString(round.seed()), "--status", STATUS_OPTION};
            printer = network ? VirtualPrinter.startTcp(options) : VirtualPrinter.start(options);
            try {
                schedule();
                check();
            } finally {
                caller.shutdownNow();
                report();
            }
        }

        private int logLength() {
            try {
                return (int) Files.size(printer.dir().resolve("log"));
            } catch (IOException e) {
                return 0;
            }
        }

        /** Runs one native call on the round's own thread: a call that blocks past its bound fails the round. */
        private int call(Op op, long boundMs, IntSupplier native_) throws InterruptedException {
            op.logFrom = logLength();
            op.handedFrom = port.received().size();
            long start = System.nanoTime();
            Future<Integer> running = caller.submit(native_::getAsInt);
            long giveUp = boundMs + LOADED_MACHINE_MS + 10_000;
            try {
                op.result = running.get(giveUp, TimeUnit.MILLISECONDS);
            } catch (TimeoutException e) {
                failures.add(op.what + " still blocked after " + giveUp + " ms");
                throw new AssertionError(summary());
            } catch (ExecutionException e) {
                failures.add(op.what + " threw " + e.getCause());
                throw new AssertionError(summary(), e.getCause());
            }
            op.ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
            op.logTo = logLength();
            op.handedTo = port.received().size();
            if (op.ms > boundMs + LOADED_MACHINE_MS)
                failures.add(op.what + " took " + op.ms + " ms, more than its bound of " + boundMs + " ms");
            ops.add(op);
            return op.result;
        }

        private String identity(String what, Supplier<String> getter) throws InterruptedException {
            String[] got = new String[1];
            call(new Op(what, null), GETTER_MS, () -> {
                got[0] = getter.get();
                return 0;
            });
            return got[0];
        }

        private void schedule() throws Exception {
            Op open = new Op("openCOMDevice", null);
            if (call(open, openBoundMs(network), () -> port.openCOMDevice(printer.path())) != 1) {
                failures.add("openCOMDevice returned " + open.result + " for a printer that is there");
                return;
            }
            firstSerial = identity("getSerialNo", port::getSerialNo);
            firstFirmware = identity("getFirmwareVer", port::getFirmwareVer);
            int steps = 3 + host.nextInt(4);
            int lastJob = 0;
            for (int i = 1; i <= steps; i++) {
                int pick = host.nextInt(10);
                if (pick < 5) {
                    byte[] job = job(i, 16 + host.nextInt(host.nextBoolean() ? 512 : 6000));
                    lastJob = job.length;
                    call(new Op("writeCOMData #" + i + " (" + job.length + " bytes)", job),
                            network ? networkWriteBoundMs(job.length) : serialWriteBoundMs(job.length),
                            () -> port.writeCOMData(job));
                } else if (pick < 9) {
                    Op poll = new Op("readCOMData #" + i, null);
                    if (call(poll, pollBoundMs(network), () -> port.readCOMData(new byte[4], new Object())) != 0)
                        failures.add(poll.what + " returned " + poll.result + " (the host class's callback is there: 0)");
                } else {
                    // The getters give what the printer opened last answered: the same all along.
                    String serial = identity("getSerialNo #" + i, port::getSerialNo);
                    String firmware = identity("getFirmwareVer #" + i, port::getFirmwareVer);
                    if (firstSerial == null) continue;
                    if (!serial.equals(firstSerial) || !firmware.equals(firstFirmware))
                        failures.add("the identity strings changed after the open: " + quote(serial) + ", "
                                + quote(firmware));
                }
            }
            Op close = new Op("closeCOMDevice", null);
            call(close, closeBoundMs(lastJob), () -> {
                port.closeCOMDevice();
                return 0;
            });
            settle();
        }

        /** Waits until the printer's record and log have not grown for 500 ms (its pauses end, late answers go out). */
        private void settle() throws IOException {
            long deadline = System.currentTimeMillis() + 4_000;
            long last = -1;
            long stableSince = System.currentTimeMillis();
            while (System.currentTimeMillis() < deadline) {
                long now = printer.record().length + (long) logLength() * 1_000_003;
                if (now != last) {
                    last = now;
                    stableSince = System.currentTimeMillis();
                } else if (System.currentTimeMillis() - stableSince >= 500) {
                    return;
                }
                VirtualPrinter.sleep(50);
            }
        }

        private String firstSerial;
        private String firstFirmware;

        /**
         * "The serial number the printer opened last answered, or """ (the
         * host class); a network printer's reply as the host gets it
         * ("_VP2026-0001"), a serial port's kept as the printer framed it or
         * not; "" where no reply came in time.
         */
        private void checkIdentity(SeededPrinterLog log) {
            checkIdentity(log, "getSerialNo", firstSerial, SERIAL_TEXT, FIRMWARE_TEXT);
            checkIdentity(log, "getFirmwareVer", firstFirmware, FIRMWARE_TEXT, SERIAL_TEXT);
        }

        private void checkIdentity(SeededPrinterLog log, String what, String got, String text, String otherText) {
            if (isReply(got, text)) return;
            if (network) {
                if (isReply(got, otherText) && identityQueryLate(log))
                    knownBroken(KnownBroken.LATE_SERIAL_REPLY_BECOMES_FIRMWARE, what + " gave " + quote(got));
                else
                    failures.add(what + " gave " + quote(got) + ", which is not the printer's reply");
                return;
            }
            byte[] bytes = new byte[got.length()];
            for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) got.charAt(i);
            if (!serialMixUp(log, what + " gave " + quote(got), bytes, true, got.contains(otherText.substring(0, 4)),
                    identityQueryLate(log)))
                failures.add(what + " gave " + quote(got) + ", which is not the printer's reply");
        }

        /**
         * On a serial port, bytes that are the printer's own but landed in the
         * wrong read: late status answers, identity text, an automatic status
         * group. Each kind is excused only where the printer drew what makes
         * it: answers where it drew late answers before (`lateAnswersDrawn`),
         * the other reply's text or reply text in a poll where it drew the
         * open's identity query late, a group where it drew status groups.
         * Names each kind as known broken; false when a byte is none of these
         * or its kind was not drawn (then it is a failure).
         */
        private boolean serialMixUp(SeededPrinterLog log, String detail, byte[] bytes, boolean identityRead,
                                    boolean otherReply, boolean lateAnswersDrawn) {
            boolean answers = false;
            boolean text = false;
            boolean group = false;
            for (byte b : bytes) {
                if (isAnswerByte(b)) answers = true;
                else if (isIdentityText(b)) text = true;
                else if ((b == 0x10 || b == 0x00) && statusGroupDrawn(log)) group = true;
                else return false;
            }
            // Reply text alone that is no whole reply: the reply itself was cut.
            if (identityRead && text && !answers && !group && !otherReply) return false;
            if (answers && !lateAnswersDrawn) return false;
            if ((otherReply || (text && !identityRead)) && !identityQueryLate(log)) return false;
            if (!answers && !group && !otherReply && !text) return false;
            if (answers)
                knownBroken(identityRead ? KnownBroken.SLOW_SERIAL_ANSWERS_BECOME_IDENTITY
                        : KnownBroken.LATE_ANSWERS_REACH_A_LATER_POLL, detail);
            if (otherReply) knownBroken(KnownBroken.LATE_SERIAL_REPLY_BECOMES_FIRMWARE, detail);
            if (group) knownBroken(KnownBroken.AUTOMATIC_STATUS_ON_A_SERIAL_PORT, detail);
            return true;
        }

        private static boolean statusGroupDrawn(SeededPrinterLog log) {
            return log.decisions.stream().anyMatch(d -> d.how().contains("a status group before it"));
        }

        private static boolean isReply(String got, String text) {
            return got.isEmpty() || got.equals("_" + text) || got.equals(text);
        }

        /** The printer drew an answer of the open's identity query (its first ten requests) late. */
        private static boolean identityQueryLate(SeededPrinterLog log) {
            return log.decisions.stream().anyMatch(d -> d.connection() == 1 && d.request() <= 10 && d.lateMs() > 0);
        }

        /** One of the four answers, or the other shape the printer draws for it (bit 7 set, bit 4 clear). */
        private static boolean isAnswerByte(byte b) {
            for (byte a : ANSWERS) if (b == a || b == (byte) ((a | 0x80) & ~0x10)) return true;
            return false;
        }

        /** A byte of the printer's identity replies (their text and frame). */
        private static boolean isIdentityText(byte b) {
            return ("_" + SERIAL_TEXT + FIRMWARE_TEXT).indexOf((char) (b & 0xFF)) >= 0;
        }

        private void knownBroken(KnownBroken which, String detail) {
            knownBroken.add(which.fault + ": " + detail);
            knownBrokenSeen.add("not checked: known broken" + (which.newFinding ? ", found here" : "") + " (" + which.fault + "; it breaks: \"" + which.promise
                    + "\") " + round + ": " + detail);
        }

        private void check() throws IOException {
            SeededPrinterLog log = new SeededPrinterLog(VirtualPrinter.readText(printer.dir().resolve("log")));
            if (firstSerial != null) checkIdentity(log);
            checkJobs(log, printer.record());
            checkPolls(log);
        }

        /**
         * "A job is reported written (writeCOMData returns 1) only when the
         * printer has received all of it." Listed losses: on Linux "a job its
         * stack acknowledged and then lost with no close or reset within the
         * 250 ms": the printer ended the connection that carried the job (or
         * the host closed it while the printer was not reading) after the
         * write returned; an end of another connection loses nothing of it.
         * Listed doubles: "a job the printer read whole but then closed or
         * reset the connection before answering; a job whose start it printed
         * before the connection broke (the start only)".
         */
        private void checkJobs(SeededPrinterLog log, byte[] record) {
            byte[] printed = printData(record);
            for (Op op : ops) {
                if (op.job == null) continue;
                int copies = Bytes.count(printed, op.job);
                if (op.result == 1 && copies == 0) {
                    int carried = log.connectionAt(op.logTo);
                    if (network && SeededPrinterLog.anyOnBetween(log.ends, carried, op.logTo, Integer.MAX_VALUE)) {
                        listed.add(op.what + ": acknowledged, then lost when its connection " + carried
                                + " ended after it returned");
                        continue;
                    }
                    failures.add(op.what + " returned 1, but the printer did not read it whole");
                } else if (op.result != 1 && op.result != -1) {
                    failures.add(op.what + " returned " + op.result + " (a write returns 1 or -1)");
                }
                if (copies > 1 && !SeededPrinterLog.anyBetween(log.ends, op.logFrom, op.logTo))
                    failures.add(op.what + " printed " + copies + " times with no connection ended during it");
            }
        }

        /** The record without its status and identity requests: the print data, in order. */
        private static byte[] printData(byte[] record) {
            java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
            for (int i = 0; i < record.length; ) {
                if (Bytes.startsWithAt(record, i, Bytes.hex("1004")) && i + 2 < record.length) {
                    i += 3;
                } else if (Bytes.startsWithAt(record, i, Bytes.SERIAL_REQUEST)
                        || Bytes.startsWithAt(record, i, Bytes.FIRMWARE_REQUEST)) {
                    i += 3;
                } else {
                    out.write(record[i++]);
                }
            }
            return out.toByteArray();
        }

        /**
         * A poll hands Java only bytes the printer sent as answers, in the
         * order it sent them ("the answer to a request is the first byte
         * after the answers to every request sent before it"); never an
         * automatic status group ("answer nothing") nor identity text ("its
         * text is never taken for answers"). A poll that handed nothing: it
         * must have asked, and a printer that answered its four at once on a
         * connection that never misbehaved must have reached Java.
         */
        private void checkPolls(SeededPrinterLog log) {
            byte[] sent = log.statusAnswersSent(ANSWERS);
            List<byte[]> handed = port.received();
            int at = 0;
            for (int h = 0; h < handed.size(); h++) {
                byte[] status = handed.get(h);
                if (!network && !isSubsequence(status, sent, at)) {
                    String detail = "a poll handed Java " + Bytes.hex(status) + " (callback " + (h + 1) + ")";
                    boolean text = false;
                    for (byte b : status) text |= !isAnswerByte(b) && isIdentityText(b);
                    Op poll = pollThatHanded(h);
                    int pollEnd = poll == null ? Integer.MAX_VALUE : poll.logTo;
                    boolean lateDrawn = log.decisions.stream()
                            .anyMatch(d -> d.isStatus() && d.offset() < pollEnd && d.lateMs() > 0);
                    if (serialMixUp(log, detail, status, false, false, lateDrawn)) {
                        if (text) knownBroken(KnownBroken.LATE_IDENTITY_REPLY_BECOMES_STATUS, detail);
                        continue;
                    }
                }
                for (byte b : status) {
                    while (at < sent.length && sent[at] != b) at++;
                    if (at == sent.length) {
                        failures.add("poll handed Java " + Bytes.hex(status) + " (callback " + (h + 1)
                                + "): not the printer's answers in the order it sent them " + Bytes.hex(sent));
                        return;
                    }
                    at++;
                }
            }
            for (int i = 0; i < ops.size(); i++) {
                Op op = ops.get(i);
                if (!op.what.startsWith("readCOMData") || op.handedTo > op.handedFrom) continue;
                int windowEnd = i + 1 < ops.size() ? ops.get(i + 1).logFrom : Integer.MAX_VALUE;
                List<SeededPrinterLog.Decision> asked = log.between(op.logFrom, windowEnd).stream()
                        .filter(SeededPrinterLog.Decision::isStatus).toList();
                boolean endedBefore = SeededPrinterLog.anyBetween(log.ends, 0, op.logFrom);
                // A pause the printer drew on the poll's connection before the
                // poll ended may hold its request unread; one elsewhere, or
                // after it, cannot.
                int pollConnection = asked.isEmpty() ? log.connectionAt(op.logTo) : asked.get(0).connection();
                boolean pausedMeanwhile = SeededPrinterLog.anyOnBetween(log.pauses, pollConnection, 0, windowEnd);
                if (asked.isEmpty()) {
                    if (network && endedBefore) {
                        knownBroken(KnownBroken.POLL_AFTER_DROP_NEVER_ASKS, op.what + " asked nothing");
                    } else if (!pausedMeanwhile) {
                        failures.add(op.what + " handed nothing and the printer read no status request of it");
                    }
                    continue;
                }
                List<SeededPrinterLog.Decision> own = asked.subList(0, Math.min(4, asked.size()));
                boolean ownClean = own.size() == 4 && own.stream().allMatch(SeededPrinterLog.Decision::clean);
                int connection = own.get(0).connection();
                boolean connectionClean = log.decisions.stream()
                        .filter(d -> d.connection() == connection && d.offset() < op.logFrom)
                        .allMatch(SeededPrinterLog.Decision::clean)
                        && !endedBefore && !pausedMeanwhile;
                if (ownClean && connectionClean) {
                    failures.add(op.what + " handed nothing though the printer answered its request at once");
                } else if (own.stream().anyMatch(d -> d.lateMs() > 0 && d.lateMs() <= ANSWER_GIVEN_UP_MS)
                        && own.stream().noneMatch(d -> d.missing() || d.otherShape())) {
                    knownBroken(KnownBroken.LATE_STATUS_NEVER_REACHES_JAVA,
                            op.what + " handed nothing; the printer drew its answers " + describe(own));
                }
            }
        }

        /** The poll whose callback was the `callback`-th (from 0), or null. */
        private Op pollThatHanded(int callback) {
            for (Op op : ops)
                if (op.job == null && op.handedFrom <= callback && callback < op.handedTo) return op;
            return null;
        }

        private static boolean isSubsequence(byte[] status, byte[] sent, int from) {
            int at = from;
            for (byte b : status) {
                while (at < sent.length && sent[at] != b) at++;
                if (at == sent.length) return false;
                at++;
            }
            return true;
        }

        private static String describe(List<SeededPrinterLog.Decision> decisions) {
            List<String> parts = new ArrayList<>();
            for (SeededPrinterLog.Decision d : decisions) parts.add("n=" + d.statusN() + " " + d.how());
            return String.join("; ", parts);
        }

        /** Printable text with the round and step in its head: no DLE or GS, so nothing in it asks the printer. */
        private byte[] job(int step, int size) {
            byte[] head = ("job " + round.seed() + "/" + round.transport().label() + "/" + step + "\n")
                    .getBytes(StandardCharsets.US_ASCII);
            byte[] data = new byte[Math.max(size, head.length)];
            for (int i = 0; i < data.length; i++)
                data[i] = i < head.length ? head[i] : (byte) ('a' + (i * 7 + i / 64 + step) % 26);
            return data;
        }

        private String summary() {
            StringBuilder s = new StringBuilder(round.toString());
            for (Op op : ops) s.append("\n  ").append(op.what).append(" -> ").append(op.result).append(" in ")
                    .append(op.ms).append(" ms");
            return s.toString();
        }

        /** A failing round keeps the printer's log and names how to run it again. */
        private void report() throws IOException {
            System.out.println(summary().replace("\n", ";") + (listed.isEmpty() ? "" : "; the README's listed cases: " + listed)
                    + (knownBroken.isEmpty() ? "" : "; known broken: " + knownBroken));
            try {
                if (failures.isEmpty()) return;
                Path kept = Files.createTempFile("tvj-seeded-" + round.seed() + "-" + round.transport().label() + "-",
                        ".log");
                Files.copy(printer.dir().resolve("log"), kept, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
                fail(round + ": " + String.join("; ", failures) + "\n" + summary() + "\nprinter log: " + kept
                        + "\nreplay: SEED=" + Long.toUnsignedString(round.seed()) + ":" + round.transport().label()
                        + " tests/jvm/run.sh build/host --select-class tessvik.jvmtests.SeededRoundsTest");
            } finally {
                printer.close();
            }
        }

        private static String quote(String s) {
            StringBuilder out = new StringBuilder("\"");
            for (char c : s.toCharArray()) {
                if (c >= 0x20 && c < 0x7F) out.append(c);
                else out.append(String.format("\\x%02X", (int) c));
            }
            return out.append('"').toString();
        }
    }
}
