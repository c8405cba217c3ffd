package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Serial line settings as the pty shows them. A Linux pty keeps 8 data bits
 * and no parity whatever it is asked, so parity and data bits are proven in
 * the unit tests; here: rate, stop bits, flow control.
 */
// A call that blocks fails its test within 20 s, on a thread of its own,
// instead of holding the suite.
@Timeout(value = 20, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class SerialSettingsTest extends SharedPrinterTest {

    @BeforeEach
    void openAt9600() {
        assertEquals(1, port.openCOMDevice(printer.path()));
        assertEquals(9600, port.setBaudRate(9600));
    }

    @ParameterizedTest(name = "setBaudRate({0}) -> {1}")
    @CsvSource({
        "110, 110", "300, 300", "600, 600", "1200, 1200", "2400, 2400", "4800, 4800", "9600, 9600",
        "19200, 19200", "38400, 38400", "57600, 57600", "115200, 115200",
        // not in the list: replaced by 19200
        "56000, 19200", "256000, 19200", "230400, 19200", "0, 19200", "-9600, 19200",
    })
    void rateIsAppliedOrReplaced(int asked, int applied) throws Exception {
        assertEquals(applied, port.setBaudRate(asked));
        Map<String, String> s = printer.settings();
        assertEquals(String.valueOf(applied), s.get("speed"));
        assertEquals("8", s.get("csize"));
        assertEquals("0", s.get("cstopb"));
    }

    @Test
    void stopBitsAndTheRateResettingThem() throws Exception {
        assertNotEquals(0, port.setStopBit(2));
        assertEquals("1", printer.settings().get("cstopb"));
        assertNotEquals(0, port.setStopBit(5), "an unknown value is written back unchanged");
        assertEquals("1", printer.settings().get("cstopb"));
        assertEquals(38400, port.setBaudRate(38400));
        assertEquals("0", printer.settings().get("cstopb"), "setting the rate resets to one stop bit");
        assertNotEquals(0, port.setStopBit(2));
        assertNotEquals(0, port.setStopBit(0));
        assertEquals("0", printer.settings().get("cstopb"));
        assertEquals("38400", printer.settings().get("speed"));
    }

    @Test
    void flowControlByExactName() throws Exception {
        record Step(String mode, String crtscts, String ixon, String ixoff) {}
        Step[] steps = {
            new Step("hardware", "1", "0", "0"),
            new Step("Xon/Xoff", "1", "0", "0"),
            new Step("xon/xoff", "0", "1", "1"),
            new Step("Hardware", "0", "1", "1"),
            new Step("", "0", "1", "1"),
            new Step("hardware", "1", "0", "0"),
        };
        for (Step step : steps) {
            assertNotEquals(0, port.setFlowControl(step.mode()), step.mode());
            Map<String, String> s = printer.settings();
            assertEquals(step.crtscts() + step.ixon() + step.ixoff(), s.get("crtscts") + s.get("ixon") + s.get("ixoff"),
                    "after setFlowControl(\"" + step.mode() + "\"): " + s);
            assertEquals("9600", s.get("speed"));
        }
        // The rate leaves the flow control alone.
        assertEquals(9600, port.setBaudRate(9600));
        assertEquals("1", printer.settings().get("crtscts"));
        assertNotEquals(0, port.setFlowControl("xon/xoff"));
    }

    /** The settings live in the driver: a port reopened by a write after a close keeps them. */
    @Test
    void settingsSurviveTheReopenOfAWrite() throws Exception {
        assertEquals(57600, port.setBaudRate(57600));
        assertNotEquals(0, port.setStopBit(2));
        port.closeCOMDevice();
        assertEquals(0, port.setBaudRate(9600), "settings while the port is closed");
        assertEquals(1, port.writeCOMData("x\n".getBytes()));
        Map<String, String> s = printer.settings();
        assertEquals("57600", s.get("speed"));
        assertEquals("1", s.get("cstopb"));
        assertEquals(115200, port.setBaudRate(115200), "settings apply to the reopened port");
        assertEquals("115200", printer.settings().get("speed"));
    }
}
