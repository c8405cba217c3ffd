package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Network printers that answer late, answer in pieces, send bytes of their
 * own, answer some requests or none, answer with bytes of another shape, or
 * stop taking data: a job is reported written only when the printer read it,
 * never twice merely because no answer came, and a poll hands Java only the
 * answers to its own requests. Each row is one such printer (the virtual
 * printer's modes, see its --help) and what the till must see: what
 * writeCOMData returns, how many copies of the job and how many bytes of
 * print data the printer read, and what one readCOMData after it hands Java.
 */
// A call that blocks fails its test within 45 s, on a thread of its own,
// instead of holding the suite; a write to a printer that stops taking data may take 2 x 5 s.
@Timeout(value = 45, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class MisbehavingNetworkPrinterTest {

    /**
     * The longest a write may take against a printer that takes no byte: 5 s
     * without progress on each of its two connections (the README's bound),
     * with room to spare on a loaded machine.
     */
    private static final long STALLED_WRITE_BOUND_MS = 2 * 5_000 + 3_000;

    /** A poll that hands Java nothing. */
    private static final String NOTHING = "";

    private final RecordingPort port = new RecordingPort();

    /**
     * A printer and what the till must see.
     *
     * @param afterOpen control lines applied once the open's identity query was answered
     * @param poll what one poll after the write hands Java (hex), or NOTHING
     */
    record Row(String name, List<String> options, List<String> afterOpen, int jobSize, int result, int copies,
               String poll) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Row> rows() {
        return Stream.of(
                // The answer to the request before the job comes after the job went out;
                // the printer resets that connection without reading the job. The poll
                // after it waits for its own answers, 200 ms late (within its 1 s).
                new Row("late answers, the first connection reset unread",
                        List.of("--tcp-vanish", "once"), List.of("status-delay-ms=200"), 65536, 1, 1, "12 12 12 12"),
                // After the open it reads nothing on that connection and sends a
                // status-shaped byte every 100 ms; the next connection reads normally.
                new Row("stops reading after the open, sends 0x12 every 100 ms",
                        List.of("--reading", "after-open", "--unsolicited-ms", "100"), List.of(), 8192, 1, 1,
                        "12 12 12 12"),
                // Automatic status back: groups of four are no answers.
                new Row("automatic status groups every 100 ms",
                        List.of("--asb-ms", "100"), List.of(), 8192, 1, 1, "12 12 12 12"),
                // Answers 1.5 s late: the write waits for its own answers; the poll gets none of its own in time.
                new Row("answers 1.5 s late",
                        List.of(), List.of("status-delay-ms=1500"), 4096, 1, 1, NOTHING),
                // Reads everything, never answers a status request: printed once, not twice.
                new Row("never answers status requests",
                        List.of("--status", "-,-,-,-"), List.of(), 4096, 1, 1, NOTHING),
                new Row("answers only requests 2 and 4",
                        List.of("--status", "-,12,-,12"), List.of(), 4096, 1, 1, "12 12"),
                // Bytes of another shape, one for each request.
                new Row("answers FF 00 FF 00",
                        List.of("--status", "FF,00,FF,00"), List.of(), 4096, 1, 1, "ff 00 ff 00"),
                // Takes nothing after the open on any connection: -1 within the bound, nothing read.
                new Row("stops taking data on every connection",
                        List.of("--tcp-small-window"), List.of("reading=0"), 4096, -1, 0, NOTHING));
    }

    /** Printable text with a name in it: no DLE or GS, so the printer answers nothing in it. */
    private static byte[] job(String name, int size) {
        byte[] head = ("job " + name + "\n").getBytes(StandardCharsets.US_ASCII);
        byte[] data = new byte[size];
        for (int i = 0; i < size; i++) data[i] = i < head.length ? head[i] : (byte) ('a' + (i * 7 + i / 64) % 26);
        return data;
    }

    /** The print data in a record: every byte that is not part of a status or identity request. */
    private static int printDataBytes(byte[] record) {
        int commands = 0;
        for (byte[] request : List.of(Bytes.STATUS_REQUEST, Bytes.SERIAL_REQUEST, Bytes.FIRMWARE_REQUEST))
            commands += Bytes.count(record, request) * request.length;
        return record.length - commands;
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("rows")
    void aJobIsReportedWrittenOnlyOnceThePrinterReadIt(Row row) throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.startTcp(row.options().toArray(String[]::new))) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            if (!row.afterOpen().isEmpty()) printer.control(row.afterOpen().toArray(String[]::new));
            byte[] data = job(row.name(), row.jobSize());

            long start = System.nanoTime();
            int result = port.writeCOMData(data);
            long writeMs = (System.nanoTime() - start) / 1_000_000;
            port.readCOMData(new byte[4], new Object());
            List<String> handed = new ArrayList<>();
            for (byte[] status : port.received()) handed.add(Bytes.hex(status));
            port.closeCOMDevice();

            VirtualPrinter.sleep(300);  // what is still under way reaches the record
            byte[] record = printer.record();
            int copies = Bytes.count(record, data);
            String seen = "result " + result + " after " + writeMs + " ms, " + copies + " copies, "
                    + printDataBytes(record) + " bytes of print data in " + record.length + " received, polls handed "
                    + handed;
            assertAll(seen,
                    () -> assertEquals(row.result(), result, "writeCOMData"),
                    () -> assertEquals(row.copies(), copies, "copies of the job"),
                    () -> assertEquals(row.copies() * data.length, printDataBytes(record), "bytes of print data"),
                    () -> assertEquals(row.poll().isEmpty() ? List.of() : List.of(row.poll()), handed, "readCOMData"),
                    () -> assertTrue(writeMs < STALLED_WRITE_BOUND_MS, "the write took " + writeMs + " ms"));
        }
    }

    /**
     * A printer that answers each request at once, each answer in
     * a segment of its own, in state 16 12 12 12 (drawer open). With one thread
     * writing and one polling, every poll hands Java 16 12 12 12, never
     * answers left over from a write's requests.
     */
    @Test
    void pollsBesideWritesHandJavaOnlyTheirOwnAnswers() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.startTcp("--answer-gap-ms", "1", "--scenario", "drawer-open")) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            byte[] data = job("beside polls", 1024);
            int writes = 12;
            List<Integer> results = Collections.synchronizedList(new ArrayList<>());
            Thread writer = new Thread(() -> {
                for (int i = 0; i < writes; i++) results.add(port.writeCOMData(data));
            }, "writer");
            writer.start();
            while (writer.isAlive()) port.readCOMData(new byte[4], new Object());
            writer.join();
            port.closeCOMDevice();

            List<String> handed = new ArrayList<>();
            for (byte[] status : port.received()) handed.add(Bytes.hex(status));
            VirtualPrinter.sleep(300);
            int copies = Bytes.count(printer.record(), data);
            assertAll("results " + results + ", " + copies + " copies, polls handed " + handed,
                    () -> assertEquals(Collections.nCopies(writes, 1), results),
                    () -> assertEquals(writes, copies),
                    () -> assertTrue(!handed.isEmpty(), "no poll got an answer"),
                    () -> assertEquals(Collections.nCopies(handed.size(), "16 12 12 12"), handed));
        }
    }
}
