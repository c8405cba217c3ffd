package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Printers slower or lazier than the virtual printer's defaults, as tills
 * meet them: network printers that close idle connections or close after
 * each job, printers that answer late or answer each request a while after
 * the one before, and a slow printer whose pty fills and frees room in
 * blocks. What the host must see: a poll's callback with the printer's
 * status, identity strings that are the printer's, and every status request
 * whole in what it received. Up to 90 s a test: twelve jobs to a slow
 * printer and reading what its line holds take up to about 35 s, a case of
 * drops six polls of up to 4.5 s.
 */
@Timeout(value = 90, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class PrintersAsTheyAreTest {

    /** The virtual printer's drawer-open status, as a poll hands it to Java. */
    private static final String DRAWER_OPEN = "16 12 12 12";

    private final RecordingPort port = new RecordingPort();

    /** The polls' callbacks so far, in hex. */
    private List<String> handed() {
        List<String> out = new ArrayList<>();
        for (byte[] status : port.received()) out.add(Bytes.hex(status));
        return out;
    }

    record Drop(String name, List<String> options, boolean jobFirst, long pauseMs) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Drop> drops() {
        return Stream.of(
                new Drop("closes connections idle for 1 s", List.of("--close-idle-ms", "1000"), false, 1500),
                new Drop("resets connections idle for 1 s", List.of("--close-idle-ms", "1000", "--close-idle-reset"),
                        false, 1500),
                new Drop("closes 100 ms after each job, the poll after the write",
                        List.of("--close-after-job-ms", "100"), true, 300),
                new Drop("closes its connections every 700 ms, also during a poll",
                        List.of("--drop-every-ms", "700"), false, 0));
    }

    /**
     * A poll that has to connect again asks on the new connection and hands
     * Java that connection's answers: a callback on every poll.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("drops")
    void aPollAfterADropAsksOnTheNewConnection(Drop row) throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.startTcp(
                     Stream.concat(row.options().stream(), Stream.of("--scenario", "drawer-open")).toArray(String[]::new));
             BoundedCalls calls = new BoundedCalls()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            int polls = row.pauseMs() == 0 ? 6 : 3;
            for (int i = 0; i < polls; i++) {
                byte[] job = text("job " + i + "\n");
                if (row.jobFirst()) calls.expect("write " + i, 1, 4_000, () -> port.writeCOMData(job));
                VirtualPrinter.sleep(row.pauseMs() == 0 ? 250 : row.pauseMs());
                // The pause, a connect (3 s at most), the exchange.
                calls.expect("poll " + i, 0, 4_500, () -> port.readCOMData(new byte[4], new Object()));
            }
            port.closeCOMDevice();
            List<String> expected = new ArrayList<>();
            for (int i = 0; i < polls; i++) expected.add(DRAWER_OPEN);
            assertEquals(expected, handed(), "calls " + calls.timings());
        }
    }

    /**
     * A network printer that answers each status request 300 ms after it read
     * it (busy Wi-Fi) gets its status to Java on every poll, in order, and the
     * poll returns within its bound (the 200 ms pause and 1 s).
     */
    @Test
    void aLateNetworkPrinterGetsItsStatusToJava() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.startTcp("--scenario", "drawer-open");
             BoundedCalls calls = new BoundedCalls()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            printer.control("status-delay-ms=300");
            for (int i = 0; i < 4; i++)
                calls.expect("poll " + i, 0, 200 + 1_000 + 300, () -> port.readCOMData(new byte[4], new Object()));
            port.closeCOMDevice();
            assertEquals(List.of(DRAWER_OPEN, DRAWER_OPEN, DRAWER_OPEN, DRAWER_OPEN), handed(),
                    "calls " + calls.timings());
        }
    }

    /**
     * A printer that answers each request 60 ms after the one before (slow
     * firmware, a low rate) has its own identity strings, never its late
     * status answers, on a pty and over the network.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("slowPrinters")
    void aSlowPrintersLateAnswersAreNeverItsIdentity(String transport) throws Exception {
        String[] options = {"--answer-gap-ms", "60"};
        try (VirtualPrinter printer = transport.equals("tcp") ? VirtualPrinter.startTcp(options)
                                                              : VirtualPrinter.start(options)) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            assertAll(() -> assertEquals("_VP2026-0001", port.getSerialNo()),
                    () -> assertEquals("_VPFW 1.04", port.getFirmwareVer()));
            port.closeCOMDevice();
        }
    }

    static Stream<String> slowPrinters() {
        return Stream.of("pty", "tcp");
    }

    record SlowPrinter(String name, String readEveryMs, boolean everyJobTaken) {
        /** It reads less often than a begun request's writes may go on (the README: 600 ms in all). */
        boolean lastRequestMayStayPart() {
            return Integer.parseInt(readEveryMs) > 600;
        }

        @Override
        public String toString() {
            return name;
        }
    }

    /**
     * Printers that read 4 KiB at a time: once the line is full each read
     * frees room for about one job, and with 3,582-byte jobs the room runs
     * out 2 bytes into each status request. Every 450 ms: the rest usually
     * goes within the 600 ms a begun request gets. Every 1,000 ms: it does
     * not, and a write gets -1 with no byte of its job sent (the rest goes
     * first on the next write). Either way the record is what is judged: a
     * loaded machine that delays the printer's reads may turn a 1 into a -1,
     * never a half-sent request into a whole one.
     */
    static Stream<SlowPrinter> slowLines() {
        return Stream.of(new SlowPrinter("reads every 450 ms", "450", false),
                new SlowPrinter("reads every 1,000 ms", "1000", false));
    }

    /**
     * A slow printer's pty fills, and frees room only as the printer reads,
     * a block at a time: a status request the line had room for only the
     * start of goes on whole before anything else, so the printer never
     * takes a job's ESC for DLE EOT's parameter, and each job it was given
     * prints as sent.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("slowLines")
    void theStatusRequestIsNeverLeftHalfSentOnAPty(SlowPrinter row) throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start("--read-every-ms", row.readEveryMs(), "--read-bytes", "4096");
             BoundedCalls calls = new BoundedCalls()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            byte[] job = receipt(3_582);
            // Some 28 KiB fill the line; the jobs after them find it full.
            int jobs = 12;
            List<Integer> results = new ArrayList<>();
            for (int i = 0; i < jobs; i++) {
                // The README's bound: 2 x (10 ms a byte + 50 ms) + 2 s.
                long bound = 2 * (10L * job.length + 50) + 2_000;
                int result = calls.returned("write " + i, bound, () -> port.writeCOMData(job));
                results.add(result);
            }
            // A request left part sent has its rest sent first by the next
            // write or poll: a poll, before the port closes.
            calls.returned("the poll after", 5_000, () -> port.readCOMData(new byte[4], new Object()));
            port.closeCOMDevice();
            int taken = Collections.frequency(results, 1);
            // What the line holds is read at 4 KiB a read: some 10 s at most.
            byte[] record = printer.awaitJobs(job, taken, 20_000);
            String context = "calls " + calls.timings();
            List<String> totals = new ArrayList<>();
            for (String line : printer.render().split("\n"))
                if (line.contains("TOTAL")) totals.add(line.strip());
            List<Integer> unexpected = results.stream().filter(r -> r != 1 && (r != -1 || row.everyJobTaken())).toList();
            assertAll(() -> assertEquals(List.of(), unexpected,
                            "results other than 1" + (row.everyJobTaken() ? "" : " or -1") + "; " + context),
                    () -> assertEquals(taken, Bytes.count(record, job), "jobs the printer read whole; " + context),
                    () -> assertEquals(List.of(), halfSentRequests(record, row.lastRequestMayStayPart()), context),
                    () -> assertEquals(Collections.nCopies(taken, "TOTAL 12.50"), totals, context));
        }
    }

    /**
     * Where a DLE in the record does not start a whole status request: its
     * offset and the bytes from there. `lastMayStayPart`: the record may end
     * in the start of one (the poll's own, left part sent to a printer that
     * read nothing within its 600 ms; the close does not send the rest, the
     * next open of the port would), as long as nothing follows it.
     */
    private static List<String> halfSentRequests(byte[] record, boolean lastMayStayPart) {
        List<String> broken = new ArrayList<>();
        for (int i = 0; i < record.length; i++) {
            if (record[i] != Bytes.STATUS_REQUEST[0]) continue;
            if (Bytes.startsWithAt(record, i, Bytes.STATUS_REQUEST)) {
                i += Bytes.STATUS_REQUEST.length - 1;
                continue;
            }
            boolean endsTheRecord = record.length - i < Bytes.STATUS_REQUEST.length
                    && Bytes.startsWithAt(Bytes.STATUS_REQUEST, 0, Arrays.copyOfRange(record, i, record.length));
            if (lastMayStayPart && endsTheRecord) continue;
            int end = Math.min(record.length, i + Bytes.STATUS_REQUEST.length);
            broken.add("at " + i + ": " + Bytes.hex(Arrays.copyOfRange(record, i, end)));
        }
        return broken;
    }

    /** A receipt that starts as the one in the report did: ESC @, then text, padded to `size`. */
    private static byte[] receipt(int size) {
        byte[] head = "\u001b@TOTAL 12.50\n".getBytes(StandardCharsets.US_ASCII);
        byte[] data = new byte[size];
        for (int i = 0; i < size; i++) data[i] = i < head.length ? head[i] : (byte) ('a' + i % 26);
        data[size - 1] = '\n';
        return data;
    }

    private static byte[] text(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    record EndedReply(String name, List<String> options, String serial, String firmware) {
        @Override
        public String toString() {
            return name;
        }
    }

    /**
     * Serial reply 5F "SN-12" 00; the firmware reply is the printer's default, 5F "VPFW 1.04" 00.
     * The 80 ms stall counts from when the reply's start came, not from its read 50 ms later.
     */
    static Stream<EndedReply> endedReplies() {
        String fifty = "5F" + "53".repeat(49);
        return Stream.of(
                new EndedReply("a reply whose end comes 10 ms late is whole",
                        List.of("--serial-reply", "5F534E2D313200", "--reply-stall-ms", "10"), "_SN-12", "_VPFW 1.04"),
                new EndedReply("a reply that stops 80 ms before its end is cut there",
                        List.of("--serial-reply", "5F534E2D313200", "--reply-stall-ms", "80"), "_SN-1", "_VPFW 1.0"),
                new EndedReply("a 50-byte reply without NUL ends at its 50 bytes",
                        List.of("--serial-reply", fifty), "_" + "S".repeat(49), "_VPFW 1.04"));
    }

    /**
     * A network printer's identity reply ends at its NUL, at its 50th byte,
     * or once it stopped for 50 ms: the open gets that much of it, and the
     * polls after it get their own answers (drawer open), never a byte of
     * the reply or the answer the reply's end would have swallowed.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("endedReplies")
    void aNetworkReplyEndsWhereTheDocsSay(EndedReply row) throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.startTcp(
                     Stream.concat(row.options().stream(), Stream.of("--scenario", "drawer-open")).toArray(String[]::new));
             BoundedCalls calls = new BoundedCalls()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            assertAll(() -> assertEquals(row.serial(), port.getSerialNo()),
                    () -> assertEquals(row.firmware(), port.getFirmwareVer()));
            for (int i = 0; i < 2; i++)
                // The pause, a connect (3 s at most: a cut reply leaves the connection out of step), the exchange.
                calls.expect("poll " + i, 0, 4_500, () -> port.readCOMData(new byte[4], new Object()));
            port.closeCOMDevice();
            assertEquals(List.of(DRAWER_OPEN, DRAWER_OPEN), handed(), "calls " + calls.timings());
        }
    }

    /**
     * A printer that answers in time keeps its replies exactly as sent, also
     * unframed ones whose first bytes have an answer's shape ('2' is 0x32).
     */
    @Test
    void aPrinterThatAnswersInTimeKeepsItsRepliesAsSent() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start("--serial-reply", "32522D3030343200")) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            assertEquals("2R-0042", port.getSerialNo());
            port.closeCOMDevice();
        }
    }
}
