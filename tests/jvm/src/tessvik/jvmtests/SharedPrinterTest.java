package tessvik.jvmtests;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;

/** Test classes whose tests share one printer that is well, started once per class. */
abstract class SharedPrinterTest {

    static VirtualPrinter printer;
    final RecordingPort port = new RecordingPort();

    @BeforeAll
    static void startPrinter() throws Exception {
        printer = VirtualPrinter.start();
    }

    @AfterAll
    static void stopPrinter() throws Exception {
        printer.close();
    }
}
