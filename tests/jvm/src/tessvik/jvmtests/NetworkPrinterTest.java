package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * A network printer through the serial natives: openCOMDevice("tcp:127.0.0.1:PORT")
 * against the virtual printer served on loopback. Every address here is a
 * loopback one; the one name that does not resolve is under ".invalid", and
 * run.sh points the resolver at 127.0.0.1, so even its lookup stays here.
 */
// A call that blocks fails its test within 45 s, on a thread of its own,
// instead of holding the suite; a write to a printer that stops taking data may take 2 x 5 s.
@Timeout(value = 45, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class NetworkPrinterTest {

    private final RecordingPort port = new RecordingPort();

    /** Identity query, then per job: status request, print data, the status request that confirms it. */
    private static byte[] identityAnd(byte[]... jobs) {
        byte[] out = Bytes.IDENTITY_QUERY;
        for (byte[] job : jobs) out = Bytes.concat(out, delivered(job));
        return out;
    }

    /** A job as a delivered write sends it: status request, print data, the confirming status request. */
    private static byte[] delivered(byte[] job) {
        return Bytes.concat(Bytes.STATUS_REQUEST, job, Bytes.STATUS_REQUEST);
    }

    private static byte[] job(int size, int seed) {
        byte[] data = new byte[size];
        for (int i = 0; i < size; i++) data[i] = (byte) (i * 31 + seed + (i >> 8));
        return data;
    }

    /** The prefix in any case, a host name as well as an address; the identity answers come over the connection; settings return 0. */
    @Test
    void openIdentityAndNoLineSettings() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.startTcp()) {
            String portNumber = printer.path().substring(printer.path().lastIndexOf(':') + 1);
            for (String name : new String[] {printer.path(), "TCP:localhost:" + portNumber}) {
                assertEquals(1, port.openCOMDevice(name), name);
                assertEquals("_VP2026-0001", port.getSerialNo(), name);
                assertEquals("_VPFW 1.04", port.getFirmwareVer(), name);

                assertEquals(0, port.setBaudRate(9600), name);
                assertEquals(0, port.setParity(0), name);
                assertEquals(0, port.setStopBit(0), name);
                assertEquals(0, port.setDataBit(8), name);
                assertEquals(0, port.setFlowControl("hardware"), name);
                port.closeCOMDevice();
            }
            assertArrayEquals(Bytes.concat(Bytes.IDENTITY_QUERY, Bytes.IDENTITY_QUERY), printer.awaitRecordFrom(0, 60));
        }
    }

    /** A 2 MiB job with every byte value arrives whole, after exactly one status request. */
    @Test
    void largeJobArrivesWhole() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.startTcp()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            byte[] data = job(2 << 20, 7);
            assertEquals(1, port.writeCOMData(data));
            byte[] expected = identityAnd(data);
            assertArrayEquals(expected, printer.awaitRecordFrom(0, expected.length));
        }
    }

    /**
     * A receipt to a printer that answers costs the 50 ms after the status
     * request and a round trip, not a delayed acknowledgement: once a
     * connection has carried answers both ways, Linux acknowledges what it
     * receives 40 ms or more later unless it has something to send, so a
     * write that waited for the acknowledgement before asking for the status
     * took 90 ms and more every time.
     */
    @Test
    void receiptToAnAnsweringPrinterWaitsNoAcknowledgementDelay() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.startTcp()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            long fastest = Long.MAX_VALUE;
            for (int i = 0; i < 5; i++) {
                long start = System.nanoTime();
                assertEquals(1, port.writeCOMData(job(1024, i)));
                fastest = Math.min(fastest, (System.nanoTime() - start) / 1_000_000);
            }
            assertTrue(fastest < 80, "the fastest of five 1 KiB writes took " + fastest + " ms");
        }
    }

    /** Polling delivers the printer's status through the callback, and follows its changes. */
    @Test
    void pollingDeliversStatus() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.startTcp()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            byte[] status = new byte[4];
            assertEquals(0, port.readCOMData(status, new Object()));
            printer.control("scenario=paper-out");
            assertEquals(0, port.readCOMData(status, new Object()));
            assertEquals(2, port.received().size());
            assertEquals("12 12 12 12", Bytes.hex(port.received().get(0)));
            assertEquals("1a 32 12 72", Bytes.hex(port.received().get(1)));
            assertEquals("1a 32 12 72", Bytes.hex(status));
        }
    }

    /**
     * The printer drops the connection right after the first job and its
     * confirming status request (answered first): the next
     * write connects again, and the printer has every byte once.
     */
    @Test
    void droppedConnectionIsReconnectedByTheNextWrite() throws Exception {
        byte[] first = "first job\n".getBytes();
        byte[] second = "second job\n".getBytes();
        int dropAt = Bytes.IDENTITY_QUERY.length + delivered(first).length;
        try (VirtualPrinter printer = VirtualPrinter.startTcp("--tcp-drop", Integer.toString(dropAt))) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            assertEquals(1, port.writeCOMData(first));
            printer.awaitLog("dropped the connection");

            assertEquals(1, port.writeCOMData(second));
            byte[] expected = identityAnd(first, second);
            assertArrayEquals(expected, printer.awaitRecordFrom(0, expected.length));

            // The reconnected connection keeps working: a poll answers.
            assertEquals(0, port.readCOMData(new byte[4], new Object()));
            assertEquals(1, port.received().size());
        }
    }

    /**
     * The printer drops the connection in the middle of a job larger than
     * what the connection can hold in flight: the write fails there, connects
     * again and sends the whole job once more, and only then reports success.
     */
    @Test
    void jobCutOffMidStreamArrivesWholeOnTheNewConnection() throws Exception {
        byte[] data = job(24 << 20, 3);
        int cut = 1 << 20;
        int dropAt = Bytes.IDENTITY_QUERY.length + Bytes.STATUS_REQUEST.length + cut;
        try (VirtualPrinter printer = VirtualPrinter.startTcp("--tcp-drop", Integer.toString(dropAt))) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            assertEquals(1, port.writeCOMData(data));
            byte[] expected = Bytes.concat(Bytes.IDENTITY_QUERY, Bytes.STATUS_REQUEST, java.util.Arrays.copyOf(data, cut),
                                           delivered(data));
            byte[] record = printer.awaitRecordFrom(0, expected.length);
            assertEquals(expected.length, record.length);
            assertArrayEquals(expected, record);
        }
    }

    /** Printer switched off (connects refused) and on again: writes fail, then work on a new connection. */
    @Test
    void printerSwitchedOffAndOn() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.startTcp()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            printer.control("plugged=0");
            byte[] data = "after power cycle\n".getBytes();
            assertEquals(-1, port.writeCOMData(data));
            printer.control("plugged=1");
            int mark = printer.record().length;
            assertEquals(1, port.writeCOMData(data));
            assertArrayEquals(delivered(data), printer.awaitRecordFrom(mark, delivered(data).length));
        }
    }

    /** A closed port refuses at once; a name that does not resolve fails without a wait for the connect limit. */
    @Test
    void refusedAndUnresolvableFailFast() throws Exception {
        int closedPort;
        try (ServerSocket probe = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            closedPort = probe.getLocalPort();
        }
        for (String name : new String[] {"tcp:nowhere.invalid:9100", "tcp:[::1]:" + closedPort,
                                         "tcp:127.0.0.1:" + closedPort}) {
            long start = System.nanoTime();
            assertEquals(0, port.openCOMDevice(name), name);
            long ms = (System.nanoTime() - start) / 1_000_000;
            assertTrue(ms < 2000, name + " took " + ms + " ms");
            assertEquals(0, port.setBaudRate(9600), name);
        }
        // A write to the remembered name tries again and fails the same way.
        assertEquals(-1, port.writeCOMData("x".getBytes()));
    }

    /**
     * A printer switched off just after the status exchange (it stops reading,
     * then resets the connection) on the first job's connection only: the job
     * of a few KiB is not acknowledged whole, so the write connects again,
     * sends the status request and the whole job, and reports 1 only then.
     */
    @Test
    void goneAfterTheStatusExchangeOnceArrivesWholeOnTheNextConnection() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.startTcp("--tcp-vanish", "once")) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            byte[] data = job(5103, 7);
            assertEquals(1, port.writeCOMData(data));
            printer.awaitLog("reset the connection");
            byte[] expected = Bytes.concat(Bytes.IDENTITY_QUERY, Bytes.STATUS_REQUEST, delivered(data));
            assertArrayEquals(expected, printer.awaitRecordFrom(0, expected.length));
        }
    }

    /** The same on every connection: nothing arrives, and the write says so (-1). */
    @Test
    void goneAfterTheStatusExchangeEveryTimeIsReportedNotWritten() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.startTcp("--tcp-vanish", "always")) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            long start = System.nanoTime();
            assertEquals(-1, port.writeCOMData(job(5103, 7)));
            long ms = (System.nanoTime() - start) / 1_000_000;
            assertTrue(ms < 5000, "the write took " + ms + " ms");
            byte[] expected = Bytes.concat(Bytes.IDENTITY_QUERY, Bytes.STATUS_REQUEST, Bytes.STATUS_REQUEST);
            assertArrayEquals(expected, printer.awaitRecordFrom(0, expected.length));
        }
    }

    /**
     * A receipt of a few KiB cut off after N bytes goes out again whole.
     * The printer reads what has arrived in chunks and closes at N, so from
     * 4,500 on it has read the whole job and the status request after it, and
     * closes in order without answering: that is no delivery either.
     */
    @ParameterizedTest(name = "cut after {0} bytes")
    @ValueSource(ints = {2000, 4500, 5000, 5103})
    void receiptCutOffAfterNBytesArrivesWhole(int cut) throws Exception {
        byte[] data = job(5103, 11);
        int dropAt = Bytes.IDENTITY_QUERY.length + Bytes.STATUS_REQUEST.length + cut;
        try (VirtualPrinter printer = VirtualPrinter.startTcp("--tcp-drop", Integer.toString(dropAt))) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            assertEquals(1, port.writeCOMData(data));
            byte[] expected = Bytes.concat(Bytes.IDENTITY_QUERY, Bytes.STATUS_REQUEST, java.util.Arrays.copyOf(data, cut),
                                           delivered(data));
            assertArrayEquals(expected, printer.awaitRecordFrom(0, expected.length));
        }
    }

    /**
     * A printer that accepts connections and never reads (its network stack
     * takes about 1 KiB): each of the write's two connections gives up once
     * the printer has taken nothing for 5 s, whatever the job's size (its
     * write timeout would be 655 s), and the write reports -1.
     */
    @Test
    void printerThatNeverReadsEndsWithinTheTimeouts() throws Exception {
        try (ServerSocket deaf = new ServerSocket()) {
            deaf.setReceiveBufferSize(1);
            deaf.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 4);
            String name = "tcp:127.0.0.1:" + deaf.getLocalPort();
            assertEquals(1, port.openCOMDevice(name));
            int size = 65536;
            long stall = 5000;
            long start = System.nanoTime();
            assertEquals(-1, port.writeCOMData(job(size, 5)));
            long ms = (System.nanoTime() - start) / 1_000_000;
            assertTrue(ms >= 2 * stall && ms < 2 * stall + 3000, "the write took " + ms + " ms");
        }
    }
}
