package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Print data over the serial port, and the reopen by remembered name after a close or an unplug. */
// A call that blocks fails its test within 20 s, on a thread of its own,
// instead of holding the suite.
@Timeout(value = 20, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class WriteTest {

    private final RecordingPort port = new RecordingPort();

    /** Text, every byte value 0x00..0xFF, a status request inside the data, a cut. */
    static byte[] receiptWithEveryByte() {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        out.writeBytes(new byte[] {0x1B, 0x40});                       // ESC @
        out.writeBytes("Receipt 0042\nTotal  12.50\n".getBytes());
        for (int b = 0; b < 256; b++) out.write(b);
        out.writeBytes(new byte[] {0x10, 0x04, 0x01});                 // DLE EOT 1 inside the job
        out.writeBytes(new byte[] {0x1D, 0x56, 0x42, 0x00});           // GS V B 0: cut
        return out.toByteArray();
    }

    @Test
    void dataArrivesUnchangedAfterExactlyOneStatusRequest() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            byte[] receipt = receiptWithEveryByte();
            for (int job = 0; job < 2; job++) {
                int mark = printer.awaitRecordFrom(0, 0).length;
                assertEquals(1, port.writeCOMData(receipt));
                assertEquals(Bytes.hex(Bytes.concat(Bytes.STATUS_REQUEST, receipt)),
                        Bytes.hex(printer.awaitRecordFrom(mark, 12 + receipt.length)), "job " + job);
            }
        }
    }

    /** The close is no barrier: a poll and a write reopen the remembered port in shared-read mode. */
    @Test
    void pollAndWriteAfterCloseReopenThePort() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            port.closeCOMDevice();
            assertEquals(0, OpenIdentityTest.handlesTo(printer));

            int mark = printer.record().length;
            byte[] status = new byte[4];
            assertEquals(0, port.readCOMData(status, new Object()));
            assertEquals(1, port.received().size());
            assertEquals("12 12 12 12", Bytes.hex(port.received().get(0)));

            byte[] data = "after close\n".getBytes();
            assertEquals(1, port.writeCOMData(data));
            assertEquals(Bytes.hex(Bytes.concat(Bytes.STATUS_REQUEST, Bytes.STATUS_REQUEST, data)),
                    Bytes.hex(printer.awaitRecordFrom(mark, 24 + data.length)));
            assertEquals(1, OpenIdentityTest.handlesTo(printer));
        }
    }

    @Test
    void writeFailsWhileUnpluggedAndWorksAfterReplug() throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start()) {
            assertEquals(1, port.openCOMDevice(printer.path()));
            byte[] data = "replug\n".getBytes();

            printer.control("plugged=0");
            assertEquals(-1, port.writeCOMData(data));
            assertEquals(-1, port.writeCOMData(data));

            printer.control("plugged=1");
            int mark = printer.record().length;
            assertEquals(1, port.writeCOMData(data));
            assertEquals(Bytes.hex(Bytes.concat(Bytes.STATUS_REQUEST, data)),
                    Bytes.hex(printer.awaitRecordFrom(mark, 12 + data.length)));
            assertEquals(1, OpenIdentityTest.handlesTo(printer));
        }
    }
}
