package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** What a status poll hands to the callback and writes back into the status array. */
// A call that blocks fails its test within 20 s, on a thread of its own,
// instead of holding the suite.
@Timeout(value = 20, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class StatusPollTest {

    private final RecordingPort port = new RecordingPort();

    static Stream<Arguments> answers() {
        return Stream.of(
                // printer options, callback bytes ("" = no callback), status array afterwards (was 55 55 55 55)
                Arguments.of(List.of(), "12 12 12 12", "12 12 12 12"),
                Arguments.of(List.of("--scenario", "paper-out"), "1a 32 12 72", "1a 32 12 72"),
                Arguments.of(List.of("--status", "12,12,-,-"), "12 12", "12 12 55 55"),
                Arguments.of(List.of("--status", "-,12,12,12"), "12 12 12", "12 12 12 55"),
                Arguments.of(List.of("--status", "00,12,12,12"), "", "00 12 12 12"),
                Arguments.of(List.of("--silent"), "", "55 55 55 55"));
    }

    @ParameterizedTest
    @MethodSource("answers")
    void callbackGetsExactlyTheBytesThePrinterSent(List<String> options, String delivered, String statusAfter)
            throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start(options.toArray(String[]::new))) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            int mark = printer.awaitRecordFrom(0, 0).length;
            byte[] status = Bytes.repeat(0x55, 4);
            assertEquals(0, port.readCOMData(status, new Object()));
            assertEquals(statusAfter, Bytes.hex(status));
            assertEquals(delivered.isEmpty() ? List.of() : List.of(delivered), hexes(port.received()));
            if (!delivered.isEmpty()) assertEquals(delivered, Bytes.hex(port.getLastStatus()));
            assertEquals(Bytes.hex(Bytes.STATUS_REQUEST), Bytes.hex(printer.awaitRecordFrom(mark, 12)));
        }
    }

    /** A short status array limits the read; what the printer sent beyond it is dropped before the next poll. */
    @Test
    void shortStatusArrayReadsOnlyItsLength() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start("--status", "12,16,1a,1e")) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            byte[] one = {0x55};
            byte[] two = {0x55, 0x55};
            assertEquals(0, port.readCOMData(two, new Object()));
            assertEquals(0, port.readCOMData(one, new Object()));
            byte[] four = new byte[4];
            assertEquals(0, port.readCOMData(four, new Object()));
            assertEquals("12 16", Bytes.hex(two));
            assertEquals("12", Bytes.hex(one));
            assertEquals(List.of("12 16", "12", "12 16 1a 1e"), hexes(port.received()));
        }
    }

    /** Each poll reports the printer's state at that moment; a printer gone silent gives no callback. */
    @Test
    void pollsFollowTheStatusAsItChanges() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start("--scenario", "cover-open")) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            Object monitor = new Object();
            assertEquals(0, port.readCOMData(new byte[4], monitor));
            printer.control("scenario=paper-near-end");
            assertEquals(0, port.readCOMData(new byte[4], monitor));
            printer.control("silent=1");
            assertEquals(0, port.readCOMData(new byte[4], monitor));
            printer.control("status=16,12,12,12");
            assertEquals(0, port.readCOMData(new byte[4], monitor));
            assertEquals(List.of("12 16 12 12", "12 12 12 1e", "16 12 12 12"), hexes(port.received()));
        }
    }

    /**
     * An adapter unplugged and plugged back is a new device with the driver's
     * defaults (no read timeout), and here its printer stays silent. Every poll
     * and write after the replug returns within its bounds: a poll 200 ms +
     * 50 ms + the read's 90 ms, a write 50 ms + 90 ms + the data, each with
     * room for a loaded machine. Without timeouts on the reopened port the
     * first poll's read would wait for ever, holding the lock every write needs.
     */
    @Test
    void pollsAndWritesReturnInTimeAfterReplugWithSilentPrinter() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start(); BoundedCalls calls = new BoundedCalls()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            byte[] data = "after replug\n".getBytes();
            printer.control("plugged=0");
            calls.expect("poll while unplugged", 0, 2000, () -> port.readCOMData(new byte[4], new Object()));
            calls.expect("write while unplugged", -1, 2000, () -> port.writeCOMData(data));

            printer.control("plugged=1", "silent=1");
            int mark = printer.record().length;
            for (int round = 1; round <= 3; round++) {
                calls.expect("poll " + round, 0, 1500, () -> port.readCOMData(new byte[4], new Object()));
                calls.expect("write " + round, 1, 1500, () -> port.writeCOMData(data));
            }
            System.out.println("replug with a silent printer: " + calls.timings());
            assertEquals(List.of(), hexes(port.received()));
            byte[] round = Bytes.concat(Bytes.STATUS_REQUEST, Bytes.STATUS_REQUEST, data);
            assertEquals(Bytes.hex(Bytes.concat(round, round, round)),
                    Bytes.hex(printer.awaitRecordFrom(mark, 3 * round.length)));
        }
    }

    static List<String> hexes(List<byte[]> arrays) {
        return arrays.stream().map(Bytes::hex).collect(Collectors.toList());
    }
}
