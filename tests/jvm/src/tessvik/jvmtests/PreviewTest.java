package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import demo.PrinterDemo;
import java.awt.image.BufferedImage;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import javax.imageio.ImageIO;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** The demo receipt end to end: the Java host writes it through the library, the printer's preview shows it. */
// A call that blocks fails its test within 20 s, on a thread of its own,
// instead of holding the suite.
@Timeout(value = 20, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class PreviewTest {

    private final RecordingPort port = new RecordingPort();

    @Test
    void theDemoReceiptShowsInThePreview() throws Exception {
        Path previews = Path.of("/tmp", "tvp" + ProcessHandle.current().pid());
        VirtualPrinter.deleteTree(previews);
        try {
            try (VirtualPrinter printer = VirtualPrinter.start("--preview-dir", previews.toString())) {
                assertEquals(1, port.openCOMDevice(printer.path()));
                assertEquals(1, port.writeCOMData(PrinterDemo.receipt()));
                Path text = previews.resolve("receipt-1.txt");
                for (int i = 0; i < 200 && !Files.exists(text); i++) VirtualPrinter.sleep(25);
                assertTrue(Files.exists(text), "no preview in " + previews);
                assertEquals(
                        " ".repeat(15) + "*TESSVIK DEMO STORE*\n"
                                + "Coffee              2.40\n"
                                + "Croissant           1.90\n"
                                + "------------------------\n"
                                + "TOTAL               4.30\n"
                                + "\n\n\n\n"
                                + "-- cut --\n",
                        Files.readString(text));

                // Another decoder than the printer's: the picture is a 576-dot receipt whose
                // header is centred.
                BufferedImage image = ImageIO.read(previews.resolve("receipt-1.png").toFile());
                assertEquals(576, image.getWidth());
                assertEquals(5 * 30 + 4 * 30, image.getHeight());
                int left = image.getWidth(), right = -1;
                for (int y = 0; y < 24; y++) {
                    for (int x = 0; x < image.getWidth(); x++) {
                        if ((image.getRGB(x, y) & 0xFF) < 128) {
                            left = Math.min(left, x);
                            right = Math.max(right, x);
                        }
                    }
                }
                assertTrue(Math.abs((left + right) / 2 - 288) <= 6, "header spans " + left + ".." + right);
                port.closeCOMDevice();
            }
        } finally {
            VirtualPrinter.deleteTree(previews);
        }
    }
}
