package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Opening serial and parallel ports, and the identity the printer answers on open. */
// A call that blocks fails its test within 20 s, on a thread of its own,
// instead of holding the suite.
@Timeout(value = 20, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class OpenIdentityTest {

    private final RecordingPort port = new RecordingPort();

    static Stream<Arguments> identityAnswers() {
        String fifty = "41".repeat(50);
        return Stream.of(
                // printer options, serial number, firmware version
                Arguments.of(List.of(), "_VP2026-0001", "_VPFW 1.04"),
                Arguments.of(List.of("--serial-reply", "5F414243005A5A", "--firmware-reply", "5F3200"), "_ABC", "_2"),
                Arguments.of(List.of("--serial-reply", fifty, "--firmware-reply", "42".repeat(50)),
                        "A".repeat(50), "B".repeat(50)),
                Arguments.of(List.of("--serial-reply", "5F80A9FF41C3A900", "--firmware-reply", "FE00"),
                        "_\u0080\u00A9\u00FFA\u00C3\u00A9", "\u00FE"),
                Arguments.of(List.of("--serial-reply", ""), "", "_VPFW 1.04"),
                Arguments.of(List.of("--firmware-reply", ""), "_VP2026-0001", ""));
    }

    @ParameterizedTest
    @MethodSource("identityAnswers")
    void serialOpenReadsIdentityAsAnswered(List<String> options, String serial, String firmware) throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start(options.toArray(String[]::new))) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            assertAll(
                    () -> assertEquals(serial, port.getSerialNo()),
                    () -> assertEquals(firmware, port.getFirmwareVer()),
                    () -> assertEquals(Bytes.hex(Bytes.IDENTITY_QUERY),
                            Bytes.hex(printer.awaitRecordFrom(0, Bytes.IDENTITY_QUERY.length))));
        }
    }

    @Test
    void fourByteSerialAnswerIsAskedAgainBoundedly() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start("--serial-reply", "5F313233")) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            assertEquals("_123", port.getSerialNo());
            assertEquals("_VPFW 1.04", port.getFirmwareVer());

            byte[] record = printer.awaitRecordFrom(0, 0);
            int asked = Bytes.count(record, Bytes.SERIAL_REQUEST);
            assertTrue(asked >= 2 && asked <= 10, "GS I D sent " + asked + " times");
            byte[] expected = Bytes.concat(Bytes.STATUS_REQUEST);
            for (int i = 0; i < asked; i++) expected = Bytes.concat(expected, Bytes.SERIAL_REQUEST);
            expected = Bytes.concat(expected, Bytes.STATUS_REQUEST, Bytes.FIRMWARE_REQUEST);
            assertEquals(Bytes.hex(expected), Bytes.hex(record));
        }
    }

    @Test
    void openingAnOpenPortAgainClosesTheOldHandle() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            assertEquals(1, port.openCOMDevice(printer.path()));
            assertEquals(1, handlesTo(printer), "handles this process holds on the printer's pty");
        }
    }

    /**
     * Serial names longer than 31 characters are refused (the remembered name
     * holds 31); a refused or failed open still replaces the name a later
     * write reopens, so the previous printer gets nothing.
     */
    @Test
    void serialNameIsRememberedEvenWhenTheOpenFails() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start()) {
            String dir = printer.dir().toString() + "/";
            Path longest = linkOfLength(printer, dir, 31);
            Path tooLong = linkOfLength(printer, dir, 32);
            record Case(String name, int open, int write) {}
            List<Case> cases = List.of(
                    new Case(longest.toString(), 1, 1),
                    new Case(tooLong.toString(), 0, -1),
                    new Case(dir + "absent", 0, -1));
            byte[] data = "name case\n".getBytes();
            for (Case c : cases) {
                assertEquals(1, port.openCOMDevice(printer.path()));
                int before = printer.record().length;
                assertEquals(c.open(), port.openCOMDevice(c.name()), c.name());
                int afterOpen = printer.awaitRecordFrom(0, 0).length;
                assertEquals(c.write(), port.writeCOMData(data), c.name());
                byte[] written = printer.awaitRecordFrom(afterOpen, c.write() == 1 ? 12 + data.length : 0);
                if (c.write() == 1) {
                    assertEquals(Bytes.hex(Bytes.concat(Bytes.STATUS_REQUEST, data)), Bytes.hex(written), c.name());
                } else {
                    assertEquals(before, afterOpen, "the refused open reached the printer: " + c.name());
                    assertEquals(0, written.length, "the write reached the previous printer: " + c.name());
                }
            }
        }
    }

    /**
     * A parallel port gets no timeouts, so every read waits for its full count:
     * this printer answers both identity requests with all 50 bytes.
     */
    @Test
    void parallelPortOpensWritesAndClosesWithoutReopening() throws Exception {
        String serial = "5F" + "53".repeat(48) + "00";
        String firmware = "5F" + "46".repeat(48) + "00";
        try (VirtualPrinter printer = VirtualPrinter.start("--serial-reply", serial, "--firmware-reply", firmware)) {
            assertEquals(1, port.openLPTDevice(printer.path()));
            assertEquals("_" + "S".repeat(48), port.getSerialNo());
            assertEquals("_" + "F".repeat(48), port.getFirmwareVer());
            assertEquals(Bytes.hex(Bytes.IDENTITY_QUERY), Bytes.hex(printer.awaitRecordFrom(0, Bytes.IDENTITY_QUERY.length)));

            byte[] data = "parallel\n".getBytes();
            int mark = printer.record().length;
            assertEquals(1, port.writeLPTData(data));
            assertEquals(Bytes.hex(Bytes.concat(Bytes.STATUS_REQUEST, data)), Bytes.hex(printer.awaitRecordFrom(mark, 12 + data.length)));

            byte[] status = new byte[4];
            assertEquals(0, port.readLPTData(status, new Object()));
            assertEquals(Bytes.hex(Bytes.hex("12121212")), Bytes.hex(status));
            assertEquals(1, port.received().size());

            assertTrue(port.closeLPTDevice() != 0);
            assertEquals(0, port.closeLPTDevice());
            assertEquals(0, handlesTo(printer));
            // Closing keeps the identity; a parallel port is never opened again.
            assertEquals("_" + "S".repeat(48), port.getSerialNo());
            mark = printer.record().length;
            assertEquals(-1, port.writeLPTData(data));
            assertEquals(0, port.readLPTData(status, new Object()));
            assertEquals(1, port.received().size());
            assertEquals(0, printer.awaitRecordFrom(mark, 0).length);
        }
    }

    private static Path linkOfLength(VirtualPrinter printer, String dir, int length) throws IOException {
        Path link = Path.of(dir + "n".repeat(length - dir.length()));
        assertEquals(length, link.toString().length());
        Files.createSymbolicLink(link, Path.of(printer.path()));
        return link;
    }

    /** How many of this process's file descriptors are open on the printer's pty. */
    static int handlesTo(VirtualPrinter printer) throws IOException {
        return UsbBed.handlesTo(Path.of(printer.path()).toRealPath().toString());
    }
}
