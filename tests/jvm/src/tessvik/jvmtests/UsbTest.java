package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * USB printers found through the registry tree under $TESSVIK_REGISTRY_ROOT
 * (a key is a folder, a value a file). A device path "\\.\NAME" is a
 * relative file name on Linux, so each instance's device is a symlink with
 * that name in the JVM's working directory, pointing at a virtual printer.
 */
class UsbTest {

    private static final String GUID = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    private static int serial;

    private final RecordingPort port = new RecordingPort();
    private final List<VirtualPrinter> printers = new ArrayList<>();
    private final List<Path> deviceLinks = new ArrayList<>();
    private Path registry;
    private String productId;

    @BeforeEach
    void emptyRegistry() throws IOException {
        String root = System.getenv("TESSVIK_REGISTRY_ROOT");
        if (root == null) throw new IllegalStateException("TESSVIK_REGISTRY_ROOT is not set (run through tests/jvm/run.sh)");
        registry = Path.of(root);
        VirtualPrinter.deleteTree(registry);
        Files.createDirectories(registry);
        // A product ID of its own per test, so device names never repeat.
        productId = String.format("%04d", 100 + ++serial);
    }

    @AfterEach
    void cleanUp() throws IOException {
        for (VirtualPrinter printer : printers) printer.close();
        for (Path link : deviceLinks) Files.deleteIfExists(link);
        VirtualPrinter.deleteTree(registry);
    }

    @Test
    void twoPrintersAreListedAndEachOpensByItsLocation() throws Exception {
        VirtualPrinter a = printer("--serial-text", "USB-A");
        VirtualPrinter b = printer("--serial-text", "USB-B");
        instance("5&1c2b&0&1", bytes("Port_#0001.Hub_#0002"), symbolic("a"), a);
        instance("5&1c2b&0&2", bytes("Port_#0002.Hub_#0002"), symbolic("b"), b);

        assertArrayEquals(list("Port_#0001.Hub_#0002", "Port_#0002.Hub_#0002"), port.getUSBDevices(productId));
        assertEquals(0, a.record().length + b.record().length, "listing only opens and closes");

        assertEquals(1, port.openUSBDevice(productId, "Port_#0002.Hub_#0002"));
        assertEquals("_USB-B", port.getSerialNo());
        assertEquals(Bytes.hex(Bytes.IDENTITY_QUERY), Bytes.hex(b.awaitRecordFrom(0, Bytes.IDENTITY_QUERY.length)));
        assertEquals(0, a.record().length);

        byte[] data = "usb job\n".getBytes(StandardCharsets.US_ASCII);
        int mark = b.record().length;
        assertEquals(1, port.writeUSBData(data));
        assertEquals(0, port.readUSBData(new byte[4], new Object()));
        assertEquals("12 12 12 12", Bytes.hex(port.getLastStatus()));
        assertEquals(Bytes.hex(Bytes.concat(Bytes.STATUS_REQUEST, data, Bytes.STATUS_REQUEST)),
                Bytes.hex(b.awaitRecordFrom(mark, 24 + data.length)));

        // Closed, the remembered device is opened again by the next write.
        assertNotEquals(0, port.closeUSBDevice());
        assertEquals(0, port.closeUSBDevice());
        mark = b.record().length;
        assertEquals(1, port.writeUSBData(data));
        assertEquals(Bytes.hex(Bytes.concat(Bytes.STATUS_REQUEST, data)), Bytes.hex(b.awaitRecordFrom(mark, 12 + data.length)));

        assertEquals(1, port.openUSBDevice(productId, "Port_#0001.Hub_#0002"));
        assertEquals("_USB-A", port.getSerialNo());
        assertEquals(0, OpenIdentityTest.handlesTo(b), "the lookup closed the previous USB handle");
    }

    /**
     * Instances with parts missing: no location lists as "$"; no "Device
     * Parameters" or no SymbolicName opens the built path; a printer that is
     * gone is not listed; a location with bytes above 0x7F comes back as
     * U+0080..U+00FF and opens by that text.
     */
    @Test
    void incompleteInstancesAsWindowsLeavesThem() throws Exception {
        VirtualPrinter p1 = printer("--serial-text", "P1");
        VirtualPrinter p2 = printer("--serial-text", "P2");
        VirtualPrinter p3 = printer("--serial-text", "P3");
        instance("a", bytes("Port_#0001"), symbolic("a"), p1);
        instance("b", null, symbolic("b"), p2);
        instance("c", bytes("Port_#0003"), null, p3);
        instance("d", bytes("Port_#0004"), symbolic("d"), null);
        instance("e", bytes("Port_#0005"), new byte[0], p1);
        instance("f", bytes("Hub_\u00E9"), symbolic("f"), p3);  // Latin-1: 48 75 62 5F E9 00

        assertArrayEquals(list("Port_#0001", "$", "Port_#0003", "Port_#0005", "Hub_\u00E9"), port.getUSBDevices(productId));

        record Case(String location, int opened, String serialNo) {}
        for (Case c : List.of(new Case("$", 1, "_P2"), new Case("Port_#0003", 1, "_P3"), new Case("Port_#0005", 1, "_P1"),
                new Case("Hub_\u00E9", 1, "_P3"), new Case("Port_#0004", 0, "_P3"), new Case("port_#0001", 0, "_P3"))) {
            assertEquals(c.opened(), port.openUSBDevice(productId, c.location()), c.location());
            assertEquals(c.serialNo(), port.getSerialNo(), c.location());
            if (c.opened() == 0) assertEquals(0, port.closeUSBDevice(), "USB port left open by a failed lookup");
        }
    }

    @Test
    void onlyTheFirstTenPrintersAreListed() throws Exception {
        VirtualPrinter p = printer();
        List<String> locations = new ArrayList<>();
        for (int i = 1; i <= 12; i++) {
            String location = String.format("Port_#%04d", i);
            instance(String.format("inst%02d", i), bytes(location), symbolic("i" + i), p);
            locations.add(location);
        }
        assertArrayEquals(locations.subList(0, 10).toArray(String[]::new), port.getUSBDevices(productId));
        assertEquals(1, port.openUSBDevice(productId, "Port_#0012"), "the eleventh and later still open");
    }

    @Test
    void unknownOrOverlongProductIdFindsNothing() throws Exception {
        VirtualPrinter p = printer();
        instance("a", bytes("Port_#0001"), symbolic("a"), p);
        String overlong = productId + "x".repeat(27 - productId.length());
        for (String id : List.of("9999", overlong, productId.toLowerCase() + " ")) {
            assertArrayEquals(list(), port.getUSBDevices(id), id);
            assertEquals(0, port.openUSBDevice(id, "Port_#0001"), id);
        }
        assertEquals(0, p.record().length);
    }

    /**
     * The USB printer unplugged and plugged back, silent from then on: every
     * poll and write reopens it with timeouts and returns within its bounds
     * (see StatusPollTest for the serial port).
     */
    @Test
    void pollsAndWritesReturnInTimeAfterReplugWithSilentPrinter() throws Exception {
        VirtualPrinter p = printer();
        instance("a", bytes("Port_#0001"), symbolic("a"), p);
        assertEquals(1, port.openUSBDevice(productId, "Port_#0001"));
        byte[] data = "usb after replug\n".getBytes(StandardCharsets.US_ASCII);
        try (BoundedCalls calls = new BoundedCalls()) {
            p.control("plugged=0");
            calls.expect("poll while unplugged", 0, 2000, () -> port.readUSBData(new byte[4], new Object()));
            calls.expect("write while unplugged", -1, 2000, () -> port.writeUSBData(data));

            p.control("plugged=1", "silent=1");
            int mark = p.record().length;
            for (int round = 1; round <= 2; round++) {
                calls.expect("poll " + round, 0, 1500, () -> port.readUSBData(new byte[4], new Object()));
                calls.expect("write " + round, 1, 1500, () -> port.writeUSBData(data));
            }
            System.out.println("USB replug with a silent printer: " + calls.timings());
            byte[] round = Bytes.concat(Bytes.STATUS_REQUEST, Bytes.STATUS_REQUEST, data);
            assertEquals(Bytes.hex(Bytes.concat(round, round)), Bytes.hex(p.awaitRecordFrom(mark, 2 * round.length)));
            assertEquals(0, port.received().size());
        }
    }

    // ---- the registry tree and the device links ----

    private VirtualPrinter printer(String... options) throws IOException {
        VirtualPrinter printer = VirtualPrinter.start(options);
        printers.add(printer);
        return printer;
    }

    /** A symbolic name as Windows writes it: backslash ?? backslash usb#vid_0471&pid_ID#TAG#{guid}, NUL-terminated. */
    private byte[] symbolic(String tag) {
        return bytes("\\??\\usb#vid_0471&pid_" + productId + "#" + tag + "#" + GUID);
    }

    /**
     * Adds instance `name` under VID_0471&PID_<id>. `location` null: no
     * LocationInformation; `symbolicName` null: no "Device Parameters", empty:
     * the key without the value. The device (symlink in the working directory)
     * points at `printer`, or at nothing when it is null. Returns the link.
     */
    private Path instance(String name, byte[] location, byte[] symbolicName, VirtualPrinter printer) throws IOException {
        Path key = registry.resolve("SYSTEM/CurrentControlSet/Enum/USB/VID_0471&PID_" + productId).resolve(name);
        Files.createDirectories(key);
        if (location != null) Files.write(key.resolve("LocationInformation"), location);
        String devicePath;
        if (symbolicName != null && symbolicName.length > 4) {
            Files.createDirectories(key.resolve("Device Parameters"));
            Files.write(key.resolve("Device Parameters/SymbolicName"), symbolicName);
            String text = new String(symbolicName, StandardCharsets.ISO_8859_1).replace("\0", "");
            devicePath = "\\\\.\\" + text.substring(4);
        } else {
            if (symbolicName != null) Files.createDirectories(key.resolve("Device Parameters"));
            devicePath = "\\\\.\\USB#Vid_0471&Pid_" + productId + "#" + name + "#" + GUID;
        }
        Path link = Path.of(System.getProperty("user.dir")).resolve(devicePath);
        Files.deleteIfExists(link);
        Files.createSymbolicLink(link, printer != null ? Path.of(printer.path()) : link.resolveSibling("no-such-printer"));
        deviceLinks.add(link);
        return link;
    }

    private static byte[] bytes(String text) {
        return (text + "\0").getBytes(StandardCharsets.ISO_8859_1);
    }

    private static String[] list(String... locations) {
        String[] list = ArgumentsTest.emptyList();
        System.arraycopy(locations, 0, list, 0, locations.length);
        return list;
    }
}
