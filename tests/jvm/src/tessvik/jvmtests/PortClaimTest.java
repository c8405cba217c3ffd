package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import jpos.PortComm.USBWinComm;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The exclusive claim an open makes on a port lasts as long as the program
 * that holds it, and no longer: while another JVM holds the port, an open
 * here fails; once that JVM has closed it, or ended without closing it
 * (killed, System.exit), the port opens here. The ports are ptys, whose
 * other end keeps the tty alive after the holder is gone.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class PortClaimTest {

    /** Another JVM holding a port through the library (PortHolderProbe). */
    private static final class Holder implements AutoCloseable {
        final Process process;
        final BufferedReader out;
        final Writer in;

        Holder(String kind, String port) throws IOException {
            Path java = Path.of(System.getProperty("java.home"), "bin", "java");
            process = new ProcessBuilder(java.toString(), "-Xcheck:jni",
                    "-Djava.library.path=" + System.getProperty("tessvik.libdir"), "-cp", ChildJvm.testClasspath(),
                    PortHolderProbe.class.getName(), kind, port)
                    .redirectError(ProcessBuilder.Redirect.INHERIT)
                    .start();
            out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
            in = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
        }

        /** The next line it prints, within 30 s. */
        String line() throws Exception {
            return CompletableFuture.supplyAsync(() -> {
                try {
                    return out.readLine();
                } catch (IOException e) {
                    return "read failed: " + e;
                }
            }).get(30, TimeUnit.SECONDS);
        }

        void send(String command) throws IOException {
            in.write(command + "\n");
            in.flush();
        }

        void awaitEnd() throws InterruptedException {
            assertTrue(process.waitFor(30, TimeUnit.SECONDS), "the holder did not end");
        }

        @Override
        public void close() {
            process.destroyForcibly();
            try {
                process.waitFor(30, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    static Stream<Arguments> ends() {
        // port, how the holder ends without closing the port
        return Stream.of(
                Arguments.of("COM", "SIGKILL"),
                Arguments.of("COM", "SIGTERM"),
                Arguments.of("COM", "System.exit"),
                Arguments.of("LPT", "SIGKILL"),
                Arguments.of("LPT", "System.exit"));
    }

    @ParameterizedTest(name = "{0}: a holder that ends by {1} without a close leaves the port free")
    @MethodSource("ends")
    void aClaimEndsWithItsHolder(String kind, String end) throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start(); Holder holder = new Holder(kind, printer.path())) {
            assertEquals("open=1", holder.line(), "the holder's open");
            USBWinComm port = new USBWinComm();
            assertEquals(0, open(port, kind, printer.path()), "an open while the holder lives");
            switch (end) {
                case "SIGKILL" -> holder.process.destroyForcibly();
                case "SIGTERM" -> holder.process.destroy();
                default -> holder.send("exit");
            }
            holder.awaitEnd();
            try {
                assertEquals(1, open(port, kind, printer.path()), "an open after the holder ended");
            } finally {
                close(port, kind);
            }
        }
    }

    @ParameterizedTest(name = "{0}: a living holder keeps the port until it closes it")
    @MethodSource("kinds")
    void aLivingHolderKeepsThePort(String kind) throws Exception {
        try (VirtualPrinter printer = VirtualPrinter.start(); Holder holder = new Holder(kind, printer.path())) {
            assertEquals("open=1", holder.line(), "the holder's open");
            USBWinComm port = new USBWinComm();
            for (int attempt = 0; attempt < 3; attempt++)
                assertEquals(0, open(port, kind, printer.path()), "open " + attempt + " while the holder holds it");
            holder.send("close");
            assertEquals("closed", holder.line(), "the holder's close");
            try {
                assertEquals(1, open(port, kind, printer.path()), "an open after the holder closed it");
            } finally {
                close(port, kind);
            }
        }
    }

    static List<String> kinds() {
        return List.of("COM", "LPT");
    }

    private static int open(USBWinComm port, String kind, String name) {
        return kind.equals("COM") ? port.openCOMDevice(name) : port.openLPTDevice(name);
    }

    private static void close(USBWinComm port, String kind) {
        if (kind.equals("COM")) port.closeCOMDevice(); else port.closeLPTDevice();
    }
}
