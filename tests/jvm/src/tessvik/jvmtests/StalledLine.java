package tessvik.jvmtests;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A serial line whose printer stops taking data (tests/jvm/stalled_line.py):
 * a pty that nobody reads until the test says so. {@link #path} is the link
 * the library opens.
 */
final class StalledLine implements AutoCloseable {

    private static final AtomicInteger counter = new AtomicInteger();

    private final Path link;
    private final Process process;
    private final BufferedReader answers;
    private final Writer commands;

    private StalledLine(Path link, Process process) {
        this.link = link;
        this.process = process;
        this.answers = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        this.commands = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
    }

    private static String script() {
        String script = System.getProperty("tessvik.stalledline");
        if (script == null) throw new IllegalStateException("-Dtessvik.stalledline=<stalled_line.py> is not set");
        return script;
    }

    /** Fills the line of `tty`, whose other end nobody reads; returns how many bytes it took. */
    static int fill(String tty) throws IOException, InterruptedException {
        Process process = new ProcessBuilder("python3", script(), "--fill", tty)
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        String answer = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        if (process.waitFor() != 0 || !answer.startsWith("filled "))
            throw new IOException("filling " + tty + " answered " + answer);
        return Integer.parseInt(answer.substring("filled ".length()));
    }

    static StalledLine start() throws IOException {
        String script = script();
        Path link = Path.of("/tmp", "tvs" + ProcessHandle.current().pid() + "-" + counter.incrementAndGet());
        Process process = new ProcessBuilder("python3", script, link.toString())
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        StalledLine line = new StalledLine(link, process);
        line.expect("ready");
        return line;
    }

    String path() {
        return link.toString();
    }

    /** Fills the line: no room is left for the library's bytes. Returns how many it took. */
    int fill() throws IOException {
        return Integer.parseInt(command("fill", "filled "));
    }

    /** The printer takes `count` bytes, then stops again. */
    void take(int count) throws IOException {
        command("take " + count, "took ");
    }

    /** The printer takes what is there now; returns how many of those bytes were 'x' (the tests' print data). */
    int drain() throws IOException {
        return Integer.parseInt(command("drain", "took ").split(" ")[1]);
    }

    private String command(String line, String answerPrefix) throws IOException {
        commands.write(line + "\n");
        commands.flush();
        String answer = answers.readLine();
        if (answer == null || !answer.startsWith(answerPrefix))
            throw new IOException("stalled line: '" + line + "' answered " + answer);
        return answer.substring(answerPrefix.length());
    }

    private void expect(String first) throws IOException {
        String answer = answers.readLine();
        if (!first.equals(answer)) throw new IOException("stalled line did not start: " + answer);
    }

    @Override
    public void close() throws IOException {
        commands.close();
        try {
            if (!process.waitFor(5, TimeUnit.SECONDS)) process.destroyForcibly().waitFor();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        Files.deleteIfExists(link);
    }
}
