package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.function.Executable;

/** Every native before any open, and null or odd arguments on an open port. */
// A call that blocks fails its test within 90 s, on a thread of its own,
// instead of holding the suite; it starts JVMs of their own, each given 60 s.
@Timeout(value = 90, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class ArgumentsTest extends SharedPrinterTest {

    @Test
    void everyNativeFailsQuietlyBeforeAnyOpen() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.testClasspath(), FreshLibraryProbe.class.getName());
        assertEquals(0, result.exitCode(), result.all());
        Map<String, String> lines = new LinkedHashMap<>();
        for (String line : result.stdout().split("\n")) {
            int eq = line.indexOf('=');
            if (eq > 0) lines.put(line.substring(0, eq), line.substring(eq + 1));
        }
        String empty10 = Arrays.toString(emptyList());
        Map<String, String> expected = new LinkedHashMap<>();
        expected.put("getSerialNo", "\"\"");
        expected.put("getFirmwareVer", "\"\"");
        for (String setting : new String[] {"setBaudRate", "setParity", "setStopBit", "setDataBit", "setFlowControl"})
            expected.put(setting, "0");
        expected.put("closeUSBDevice", "0");
        expected.put("closeLPTDevice", "0");
        expected.put("writeUSBData", "-1");
        expected.put("writeCOMData", "-1");
        expected.put("writeLPTData", "-1");
        expected.put("readUSBData", "0");
        expected.put("readCOMData", "0");
        expected.put("readLPTData", "0");
        expected.put("status", "[85, 85, 85, 85]");
        expected.put("getUSBDevices", empty10);
        expected.put("openUSBDevice", "0");
        expected.put("getSerialNo.after", "\"\"");
        assertEquals(expected, lines);
        assertTrue(!result.stdout().contains("callback"), result.stdout());
    }

    @Test
    void nullArgumentsGiveFailureResultsAndTouchNothing() throws Exception {
        assertEquals(1, port.openCOMDevice(printer.path()));
        String serial = port.getSerialNo();
        int mark = printer.awaitRecordFrom(0, 0).length;
        Object monitor = new Object();
        byte[] status = {0x55, 0x55, 0x55, 0x55};

        assertAll(
                check(0, () -> port.openCOMDevice(null)),
                check(0, () -> port.openLPTDevice(null)),
                check(0, () -> port.openUSBDevice(null, "$")),
                check(0, () -> port.openUSBDevice("0055", null)),
                check(0, () -> port.setFlowControl(null)),
                check(-1, () -> port.writeCOMData(null)),
                check(-1, () -> port.writeLPTData(null)),
                check(-1, () -> port.writeUSBData(null)),
                check(0, () -> port.readCOMData(null, monitor)),
                check(0, () -> port.readCOMData(status, null)),
                () -> assertArrayEquals(emptyList(), port.getUSBDevices(null)));
        assertArrayEquals(new byte[] {0x55, 0x55, 0x55, 0x55}, status);
        assertEquals(0, port.received().size());
        assertEquals(0, printer.awaitRecordFrom(mark, 0).length, "a call with a null argument reached the printer");

        // The serial port the null open did not replace is still the one in use.
        assertEquals(serial, port.getSerialNo());
        byte[] data = "still here\n".getBytes();
        assertEquals(1, port.writeCOMData(data));
        assertEquals(Bytes.hex(Bytes.concat(Bytes.STATUS_REQUEST, data)),
                Bytes.hex(printer.awaitRecordFrom(mark, 12 + data.length)));
    }

    @Test
    void emptyArraysAreAZeroLengthWriteAndAnEmptyPoll() throws Exception {
        assertEquals(1, port.openCOMDevice(printer.path()));
        int mark = printer.awaitRecordFrom(0, 0).length;
        assertEquals(1, port.writeCOMData(new byte[0]));
        assertEquals(Bytes.hex(Bytes.STATUS_REQUEST), Bytes.hex(printer.awaitRecordFrom(mark, 12)));

        mark = printer.record().length;
        assertEquals(0, port.readCOMData(new byte[0], new Object()));
        assertEquals(0, port.received().size());
        assertEquals(Bytes.hex(Bytes.STATUS_REQUEST), Bytes.hex(printer.awaitRecordFrom(mark, 12)));
        assertEquals(0, port.openCOMDevice(""));
    }

    private static Executable check(int expected, java.util.function.IntSupplier call) {
        return () -> assertEquals(expected, call.getAsInt());
    }

    static String[] emptyList() {
        String[] list = new String[10];
        Arrays.fill(list, "");
        return list;
    }
}
