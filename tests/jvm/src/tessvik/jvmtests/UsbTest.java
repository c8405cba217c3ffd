package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * USB printers found through udev: the JVM runs in a umockdev test bed
 * (run.sh), whose devices libudev enumerates as it would real ones. Each
 * printer's node /dev/usb/lpN is connected to a virtual printer, so the
 * lookup's opens, the identity query, writes and polls reach it.
 * A location is the kernel's port path of the USB device (1-1.2).
 */
// A call that blocks fails its test within 90 s, on a thread of its own,
// instead of holding the suite; it starts JVMs of their own, each given 60 s.
@Timeout(value = 90, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class UsbTest {

    private static UsbBed bed;

    private final RecordingPort port = new RecordingPort();
    private final List<VirtualPrinter> printers = new ArrayList<>();

    @BeforeAll
    static void connect() throws IOException {
        bed = UsbBed.connect();
    }

    @AfterAll
    static void disconnect() throws IOException {
        bed.close();
    }

    @BeforeEach
    void emptyBed() throws IOException {
        bed.clear();
    }

    @AfterEach
    void cleanUp() throws IOException {
        port.closeUSBDevice();
        bed.clear();
        for (VirtualPrinter printer : printers) printer.close();
    }

    /**
     * Two printers of product 0055 at two ports (plugged in the other
     * order), one of product 0077, one of another vendor, a keyboard of
     * vendor 0471 with product ID 0055, and 50 other devices: the list holds
     * the two in port order; each opens by its location, answers the identity
     * query, takes a job and a poll; a closed port is reopened by the next write.
     */
    @Test
    void printersAreToldApartByPortPath() throws Exception {
        VirtualPrinter a = printer("--serial-text", "USB-A");
        VirtualPrinter b = printer("--serial-text", "USB-B");
        VirtualPrinter other = printer("--serial-text", "OTHER");
        bed.plug("1-3", "0471", "0055", b);
        String ptyA = bed.plug("1-1.2", "0471", "0055", a).pty();
        bed.plug("1-4", "0471", "0077", other);
        bed.plug("1-5", "fff0", "0055", null);
        bed.device("1-6", "0471", "0055");
        for (int i = 1; i <= 50; i++) bed.device("2-" + i, "fff1", String.format("%04x", i));

        record Case(String productId, String[] listed) {}
        for (Case c : List.of(new Case("0055", list("1-1.2", "1-3")), new Case("0077", list("1-4")),
                new Case("0078", list()))) {
            assertArrayEquals(c.listed(), port.getUSBDevices(c.productId()), c.productId());
        }
        assertEquals(0, a.record().length + b.record().length + other.record().length, "listing only opens and closes");
        assertEquals(0, port.openUSBDevice("0055", "1-4"), "product 0077's port");
        assertEquals(0, port.openUSBDevice("0055", "1-5"), "another vendor's printer");

        assertEquals(1, port.openUSBDevice("0055", "1-3"));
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

        // Closed, the remembered port is opened again by the next write.
        assertNotEquals(0, port.closeUSBDevice());
        assertEquals(0, port.closeUSBDevice());
        mark = b.record().length;
        assertEquals(1, port.writeUSBData(data));
        assertEquals(Bytes.hex(Bytes.concat(Bytes.STATUS_REQUEST, data)), Bytes.hex(b.awaitRecordFrom(mark, 12 + data.length)));

        assertEquals(1, port.openUSBDevice("0055", "1-1.2"));
        assertEquals("_USB-A", port.getSerialNo());
        assertEquals(1, UsbBed.handlesTo(ptyA), "the USB port holds one handle on 1-1.2's node");
        assertEquals(1, port.openUSBDevice("0077", "1-4"));
        assertEquals("_OTHER", port.getSerialNo());
        assertEquals(0, UsbBed.handlesTo(ptyA), "the lookup closed the previous USB handle");
    }

    /**
     * Unplugged, a printer is neither listed nor opened; plugged back into
     * the same port it comes back as another lpN, and the open port's next
     * write reaches it there (the remembered name names the port).
     */
    @Test
    void unplugAndReplugIntoTheSamePort() throws Exception {
        VirtualPrinter p = printer("--serial-text", "REPLUG");
        UsbBed.Node first = bed.plug("3-2", "0471", "0055", p);
        bed.plug("3-3", "0471", "0055", null);
        assertEquals(1, port.openUSBDevice("0055", "3-2"));
        bed.unplug("3-3");
        assertArrayEquals(list("3-2"), port.getUSBDevices("0055"));

        bed.unplug("3-2");
        assertArrayEquals(list(), port.getUSBDevices("0055"), "unplugged");
        byte[] data = "after replug\n".getBytes(StandardCharsets.US_ASCII);
        assertEquals(-1, port.writeUSBData(data), "nothing at the port");

        UsbBed.Node again = bed.plug("3-2", "0471", "0055", p);
        assertNotEquals(first.name(), again.name());
        int mark = p.record().length;
        assertEquals(1, port.writeUSBData(data), "the write reopens the port, now " + again.name());
        assertEquals(Bytes.hex(Bytes.concat(Bytes.STATUS_REQUEST, data)), Bytes.hex(p.awaitRecordFrom(mark, 12 + data.length)));
        assertEquals(0, port.readUSBData(new byte[4], new Object()));
        assertEquals("12 12 12 12", Bytes.hex(port.getLastStatus()));
        assertArrayEquals(list("3-2"), port.getUSBDevices("0055"));
        assertEquals(0, port.openUSBDevice("0055", "3-3"), "unplugged before");
    }

    /**
     * The USB printer unplugged and plugged back into its port, silent from
     * then on: every poll and write reopens it with timeouts and returns
     * within its bounds (see StatusPollTest for the serial port).
     */
    @Test
    void pollsAndWritesReturnInTimeAfterReplugWithSilentPrinter() throws Exception {
        VirtualPrinter p = printer();
        bed.plug("6-1", "0471", "0055", p);
        assertEquals(1, port.openUSBDevice("0055", "6-1"));
        byte[] data = "usb after replug\n".getBytes(StandardCharsets.US_ASCII);
        try (BoundedCalls calls = new BoundedCalls()) {
            bed.unplug("6-1");
            calls.expect("poll while unplugged", 0, 2000, () -> port.readUSBData(new byte[4], new Object()));
            calls.expect("write while unplugged", -1, 2000, () -> port.writeUSBData(data));

            p.control("silent=1");
            bed.plug("6-1", "0471", "0055", p);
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

    /**
     * Twelve printers: the first ten in port order are listed; the twelfth
     * still opens (only it is connected to a printer that answers).
     */
    @Test
    void onlyTheFirstTenPrintersAreListed() throws Exception {
        VirtualPrinter p = printer("--serial-text", "TWELVE");
        List<String> ports = new ArrayList<>();
        for (int i = 12; i >= 1; i--) bed.plug("4-" + i, "0471", "00ab", i == 12 ? p : null);
        for (int i = 1; i <= 10; i++) ports.add("4-" + i);
        assertArrayEquals(ports.toArray(String[]::new), port.getUSBDevices("00AB"), "4-10 after 4-9");
        assertArrayEquals(ports.toArray(String[]::new), port.getUSBDevices("00ab"), "hex digits in either case");
        assertEquals(1, port.openUSBDevice("00AB", "4-12"));
        assertEquals("_TWELVE", port.getSerialNo());
    }

    @Test
    void unknownOrOverlongProductIdFindsNothing() throws Exception {
        VirtualPrinter p = printer();
        bed.plug("1-1", "0471", "0055", p);
        for (String id : List.of("9999", "0055" + "x".repeat(23), "0055 ", "55", "")) {
            assertArrayEquals(list(), port.getUSBDevices(id), id);
            assertEquals(0, port.openUSBDevice(id, "1-1"), id);
        }
        assertEquals(0, port.openUSBDevice("0055", "1-1 "), "the location is compared exactly");
        assertEquals(0, p.record().length);
    }

    /**
     * A node the user may not open (root:lp 0660, the user not in group lp)
     * is not listed for that user and does not open; root opens both.
     */
    @Test
    void aNodeTheUserMayNotOpenIsNotListed() throws Exception {
        VirtualPrinter p = printer();
        bed.plug("5-1", "0471", "0055", p);
        bed.plug("5-2", "0471", "0055", null);
        bed.deny("5-2");
        assertArrayEquals(list("5-1", "5-2"), port.getUSBDevices("0055"), "root");

        ChildJvm.Result result = ChildJvm.runAs(List.of("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"),
                ChildJvm.testClasspath(), UsbListProbe.class.getName(), "0055", "5-1", "5-2");
        assertEquals(0, result.exitCode(), result.all());
        assertTrue(result.stdout().contains("list=[5-1, , , , , , , , , ]"), result.all());
        assertTrue(result.stdout().contains("open 5-1=1"), result.all());
        assertTrue(result.stdout().contains("open 5-2=0"), result.all());
    }

    private VirtualPrinter printer(String... options) throws IOException {
        VirtualPrinter printer = VirtualPrinter.start(options);
        printers.add(printer);
        return printer;
    }

    private static String[] list(String... locations) {
        String[] list = ArgumentsTest.emptyList();
        System.arraycopy(locations, 0, list, 0, locations.length);
        return list;
    }
}
