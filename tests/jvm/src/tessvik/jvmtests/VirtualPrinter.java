package tessvik.jvmtests;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;

/**
 * One simulated printer on a pty, in a directory of its own under /tmp with a
 * short name (the library refuses serial names longer than 31 characters).
 * Files in that directory: prn (the link the library opens), rec (every byte
 * the printer received), ctl (control file), log, err. A network printer
 * ({@link #startTcp}) has no link: it listens on a free port of 127.0.0.1.
 */
final class VirtualPrinter implements AutoCloseable {

    private static final AtomicInteger counter = new AtomicInteger();
    private static final long READY_TIMEOUT_MS = 10_000;

    private final Path dir;
    private final Path link;
    private final Path record;
    private final Path control;
    private final Process process;
    private String networkName;

    private VirtualPrinter(Path dir, Process process) {
        this.dir = dir;
        this.link = dir.resolve("prn");
        this.record = dir.resolve("rec");
        this.control = dir.resolve("ctl");
        this.process = process;
    }

    static Path binary() {
        String path = System.getProperty("tessvik.printer");
        if (path == null) throw new IllegalStateException("-Dtessvik.printer=<virtual_printer binary> is not set");
        return Path.of(path);
    }

    /** Starts a printer with extra options (e.g. "--status", "12,12,-,-") and waits until it is ready. */
    static VirtualPrinter start(String... options) throws IOException {
        return start(List.of("--link", "prn"), options);
    }

    /** A network printer on a free port of 127.0.0.1; {@link #path} is then its "tcp:127.0.0.1:PORT". */
    static VirtualPrinter startTcp(String... options) throws IOException {
        return start(List.of("--tcp", "0"), options);
    }

    private static VirtualPrinter start(List<String> line, String... options) throws IOException {
        Path dir = Path.of("/tmp", "tvj" + ProcessHandle.current().pid() + "-" + counter.incrementAndGet());
        deleteTree(dir);
        Files.createDirectories(dir);
        List<String> command = new ArrayList<>(List.of(binary().toString(),
                line.get(0), line.get(0).equals("--link") ? dir.resolve(line.get(1)).toString() : line.get(1),
                "--record", dir.resolve("rec").toString(),
                "--control", dir.resolve("ctl").toString(),
                "--log", dir.resolve("log").toString()));
        command.addAll(Arrays.asList(options));
        Process process = new ProcessBuilder(command)
                .redirectError(dir.resolve("err").toFile())
                .start();
        VirtualPrinter printer = new VirtualPrinter(dir, process);
        printer.awaitReady();
        return printer;
    }

    private void awaitReady() throws IOException {
        BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        Thread reader = new Thread(() -> {
            try {
                String line;
                while ((line = out.readLine()) != null) {
                    if (line.startsWith("virtual_printer: ready")) {
                        int tcp = line.indexOf("tcp:");
                        synchronized (this) {
                            if (tcp >= 0) networkName = line.substring(tcp);
                            ready = true;
                            notifyAll();
                        }
                    }
                }
            } catch (IOException ignored) {
                // the printer went away; awaitReady reports it
            }
            synchronized (this) {
                ended = true;
                notifyAll();
            }
        }, "printer-stdout");
        reader.setDaemon(true);
        reader.start();
        long deadline = System.currentTimeMillis() + READY_TIMEOUT_MS;
        synchronized (this) {
            while (!ready && !ended && System.currentTimeMillis() < deadline) {
                try {
                    wait(100);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    break;
                }
            }
            if (!ready) {
                process.destroy();
                throw new IOException("virtual printer did not get ready: " + readText(dir.resolve("err")));
            }
        }
    }

    private boolean ready;
    private boolean ended;

    /** The name the library is given: the link to the printer's pty, or "tcp:127.0.0.1:PORT". */
    synchronized String path() {
        return networkName != null ? networkName : link.toString();
    }

    /** Waits until the printer's log has a line containing `text`. */
    void awaitLog(String text) throws IOException {
        long deadline = System.currentTimeMillis() + 5000;
        while (!readText(dir.resolve("log")).contains(text)) {
            if (System.currentTimeMillis() > deadline) throw new IOException("no log line with: " + text);
            sleep(20);
        }
    }

    Path dir() {
        return dir;
    }

    /** Every byte the printer has received so far. */
    byte[] record() throws IOException {
        return Files.exists(record) ? Files.readAllBytes(record) : new byte[0];
    }

    /**
     * Waits until the record holds at least `length` bytes (the printer writes
     * it after reading each chunk, a little after the library's write returned)
     * and returns it.
     */
    byte[] awaitRecord(int length) throws IOException {
        long deadline = System.currentTimeMillis() + 3000;
        byte[] bytes = record();
        while (bytes.length < length && System.currentTimeMillis() < deadline) {
            sleep(20);
            bytes = record();
        }
        return bytes;
    }

    /** The record from `offset` on, once it has `length` bytes there, plus a short settle to catch extras. */
    byte[] awaitRecordFrom(int offset, int length) throws IOException {
        awaitRecord(offset + length);
        sleep(100);
        byte[] bytes = record();
        return Arrays.copyOfRange(bytes, Math.min(offset, bytes.length), bytes.length);
    }

    /**
     * Waits until the record holds `count` copies of `job` or `timeoutMs`
     * passed (a slow printer reads what the line holds long after the last
     * write returned), and returns it.
     */
    byte[] awaitJobs(byte[] job, int count, long timeoutMs) throws IOException {
        long deadline = System.currentTimeMillis() + timeoutMs;
        byte[] bytes = record();
        while (Bytes.count(bytes, job) < count && System.currentTimeMillis() < deadline) {
            sleep(50);
            bytes = record();
        }
        return bytes;
    }

    /** The text preview of everything the printer received so far (`virtual_printer render` of the record). */
    String render() throws IOException, InterruptedException {
        Path text = dir.resolve("preview.txt");
        Process render = new ProcessBuilder(binary().toString(), "render", record.toString(), "--txt", text.toString())
                .redirectErrorStream(true).start();
        String output = new String(render.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        if (!render.waitFor(10, java.util.concurrent.TimeUnit.SECONDS)) {
            render.destroyForcibly();
            throw new IOException("render did not finish");
        }
        if (render.exitValue() != 0) throw new IOException("render failed: " + output);
        return Files.readString(text);
    }

    /** Applies control lines ("plugged=0", "status=12,12,-,-") and waits for the printer's ack. */
    void control(String... lines) throws IOException {
        String text = String.join("\n", lines) + "\n";
        Path tmp = dir.resolve("ctl.tmp");
        Files.writeString(tmp, text);
        Files.move(tmp, control, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        Path ack = dir.resolve("ctl.ack");
        long deadline = System.currentTimeMillis() + 5000;
        while (System.currentTimeMillis() < deadline) {
            String acked = readText(ack);
            if (acked.equals(text)) return;
            if (acked.startsWith("error=")) throw new IOException("control refused: " + acked);
            sleep(20);
        }
        throw new IOException("printer did not acknowledge control lines " + Arrays.toString(lines));
    }

    /** The pty's current line settings, e.g. {speed=9600, csize=8, cstopb=0, crtscts=0, ...}. */
    Map<String, String> settings() throws IOException, InterruptedException {
        Process show = new ProcessBuilder(binary().toString(), "--show-settings", path())
                .redirectErrorStream(true).start();
        String output = new String(show.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        if (show.waitFor() != 0) throw new IOException("--show-settings failed: " + output);
        Map<String, String> settings = new LinkedHashMap<>();
        for (String pair : output.split("\\s+")) {
            int eq = pair.indexOf('=');
            settings.put(pair.substring(0, eq), pair.substring(eq + 1));
        }
        return settings;
    }

    @Override
    public void close() throws IOException {
        process.destroy();
        try {
            if (!process.waitFor(5, java.util.concurrent.TimeUnit.SECONDS)) process.destroyForcibly().waitFor();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        deleteTree(dir);
    }

    static String readText(Path path) {
        try {
            return Files.readString(path);
        } catch (IOException e) {
            return "";
        }
    }

    static void sleep(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    static void deleteTree(Path root) throws IOException {
        if (!Files.exists(root, java.nio.file.LinkOption.NOFOLLOW_LINKS)) return;
        try (Stream<Path> paths = Files.walk(root)) {
            for (Path p : paths.sorted(Comparator.reverseOrder()).toList()) Files.deleteIfExists(p);
        }
    }
}
