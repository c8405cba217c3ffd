package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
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
 * the one before, and a pty that frees room in blocks. What the host must
 * see: a poll's callback with the printer's status, identity strings that
 * are the printer's, and every status request whole in what it received.
 * Up to 90 s a test: eight jobs to a pty that pauses take up to about 20 s,
 * a case of drops six polls of up to 4.5 s.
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

    /**
     * A pty frees room in blocks as the printer reads (at least 256 bytes at
     * a time): to a printer that pauses its reading, with 3,582-byte jobs,
     * each status request arrives whole before the job after it, so the
     * printer never takes a job's ESC for DLE EOT's parameter.
     */
    @Test
    void theStatusRequestIsNeverLeftHalfSentOnAPty() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start("--pause-every-ms", "500", "--pause-ms", "300");
             BoundedCalls calls = new BoundedCalls()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            byte[] job = receipt(3_582);
            List<Integer> results = new ArrayList<>();
            for (int i = 0; i < 8; i++) {
                // The README's bound: 2 x (10 ms a byte + 50 ms) + 2 s.
                long bound = 2 * (10L * job.length + 50) + 2_000;
                int[] result = new int[1];
                calls.expect("write " + i, 1, bound, () -> result[0] = port.writeCOMData(job));
                results.add(result[0]);
            }
            port.closeCOMDevice();
            VirtualPrinter.sleep(500);
            byte[] record = printer.record();
            // Every DLE EOT the printer received has its parameter 1 to 4 after it.
            List<String> broken = new ArrayList<>();
            for (int i = 0; i + 1 < record.length; i++) {
                if (record[i] != 0x10 || record[i + 1] != 0x04) continue;
                int n = i + 2 < record.length ? record[i + 2] : -1;
                if (n < 1 || n > 4) broken.add("at " + i + ": 10 04 " + (n < 0 ? "(end)" : String.format("%02x", n & 0xFF)));
            }
            assertEquals(List.of(), broken, "results " + results + ", calls " + calls.timings());
            assertNotEquals(0, Bytes.count(record, job), "no job arrived whole");
        }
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
