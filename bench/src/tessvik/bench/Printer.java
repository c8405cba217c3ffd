package tessvik.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * One virtual printer on a pty, in a short directory of its own under /tmp
 * (serial names are limited to 31 characters): prn is the link the library
 * opens, log its event log. Started and stopped by the bench. A network
 * printer ({@link #startTcp}) listens on a free port of 127.0.0.1 instead.
 */
final class Printer implements AutoCloseable {

    private static int counter;

    private final Path dir;
    private final Process process;
    private final String networkName;

    private Printer(Path dir, Process process, String networkName) {
        this.dir = dir;
        this.process = process;
        this.networkName = networkName;
    }

    static Printer start(String... options) throws IOException {
        return start(false, options);
    }

    /** A network printer; {@link #path} is its "tcp:127.0.0.1:PORT". */
    static Printer startTcp(String... options) throws IOException {
        return start(true, options);
    }

    private static Printer start(boolean tcp, String... options) throws IOException {
        String binary = System.getProperty("tessvik.printer");
        if (binary == null) throw new IllegalStateException("-Dtessvik.printer=<virtual_printer> is not set");
        Path dir = Path.of("/tmp", "tvb" + ProcessHandle.current().pid() + "-" + ++counter);
        deleteTree(dir);
        Files.createDirectories(dir);
        List<String> command = new ArrayList<>(List.of(binary, tcp ? "--tcp" : "--link",
                tcp ? "0" : dir.resolve("prn").toString(), "--log", dir.resolve("log").toString()));
        // A network printer keeps a record: the bench times a job until the printer has it.
        if (tcp) command.addAll(List.of("--record", dir.resolve("rec").toString()));
        command.addAll(Arrays.asList(options));
        Process process = new ProcessBuilder(command).redirectError(dir.resolve("err").toFile()).start();
        BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        String line = out.readLine();  // the one line it prints: "virtual_printer: ready ..."
        if (line == null || !line.startsWith("virtual_printer: ready")) {
            process.destroyForcibly();
            throw new IOException("virtual printer did not start: " + Files.readString(dir.resolve("err")));
        }
        // An interrupted bench (Ctrl-C) leaves no printer behind.
        Runtime.getRuntime().addShutdownHook(new Thread(process::destroy));
        return new Printer(dir, process, tcp ? line.substring(line.indexOf("tcp:")) : null);
    }

    /** What the library opens: the pty's link, or "tcp:127.0.0.1:PORT". */
    String path() {
        return networkName != null ? networkName : dir.resolve("prn").toString();
    }

    /** Bytes a network printer has received so far. */
    long received() throws IOException {
        Path record = dir.resolve("rec");
        return Files.exists(record) ? Files.size(record) : 0;
    }

    /** A network printer's port. */
    int port() {
        return Integer.parseInt(networkName.substring(networkName.lastIndexOf(':') + 1));
    }

    @Override
    public void close() throws IOException {
        process.destroy();
        try {
            if (!process.waitFor(5, TimeUnit.SECONDS)) process.destroyForcibly().waitFor();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        deleteTree(dir);
    }

    static void deleteTree(Path root) throws IOException {
        if (!Files.exists(root, java.nio.file.LinkOption.NOFOLLOW_LINKS)) return;
        try (Stream<Path> paths = Files.walk(root)) {
            for (Path p : paths.sorted(Comparator.reverseOrder()).toList()) Files.deleteIfExists(p);
        }
    }
}
