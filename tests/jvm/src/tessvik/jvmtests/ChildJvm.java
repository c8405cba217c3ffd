package tessvik.jvmtests;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * Runs a probe's main class in a JVM of its own, with -Xcheck:jni and the
 * library path of this run. Used where a case needs what one shared JVM cannot
 * give: a library that has never been used, a host class without the callback
 * method, or the library's lines on standard output.
 */
final class ChildJvm {

    record Result(int exitCode, String stdout, String stderr) {
        String all() {
            return stdout + stderr;
        }
    }

    private ChildJvm() {}

    /** The test classes plus the host class, as compiled by run.sh. */
    static String testClasspath() {
        return property("tessvik.test.classpath");
    }

    /** The test-only host class without sendArrayResults, plus its probe. */
    static String variantClasspath() {
        return property("tessvik.variant.classpath");
    }

    static Result run(String classpath, String mainClass, String... args) throws IOException, InterruptedException {
        return runAs(List.of(), classpath, mainClass, args);
    }

    /**
     * As run, the JVM started through `launcher` (e.g. setpriv and its
     * options, to run it as another user), which ends with the JVM's exit.
     */
    static Result runAs(List<String> launcher, String classpath, String mainClass, String... args)
            throws IOException, InterruptedException {
        Path java = Path.of(System.getProperty("java.home"), "bin", "java");
        List<String> command = new ArrayList<>(launcher);
        command.addAll(List.of(java.toString(), "-Xcheck:jni",
                "-Djava.library.path=" + property("tessvik.libdir"), "-cp", classpath, mainClass));
        command.addAll(List.of(args));
        Path out = Files.createTempFile("tvj-child", ".out");
        Path err = Files.createTempFile("tvj-child", ".err");
        try {
            // A child sees the USB test bed of this run too (its environment).
            ProcessBuilder builder = new ProcessBuilder(command).redirectOutput(out.toFile()).redirectError(err.toFile());
            // Another user may not enter this run's scratch folder.
            if (!launcher.isEmpty()) builder.directory(new java.io.File("/tmp"));
            Process process = builder.start();
            if (!process.waitFor(60, TimeUnit.SECONDS)) {
                process.destroyForcibly().waitFor();
                fail("child JVM " + mainClass + " did not finish:\n" + Files.readString(out) + Files.readString(err));
            }
            Result result = new Result(process.exitValue(),
                    new String(Files.readAllBytes(out), StandardCharsets.UTF_8),
                    new String(Files.readAllBytes(err), StandardCharsets.UTF_8));
            // Shown in this run's output too, so the run's own JNI check sees it.
            System.out.println("---- child JVM " + mainClass + " (exit " + result.exitCode() + ")");
            System.out.print(result.all());
            System.out.println("---- end of child JVM " + mainClass);
            assertNoJniWarning(result.all());
            return result;
        } finally {
            Files.deleteIfExists(out);
            Files.deleteIfExists(err);
        }
    }

    static void assertNoJniWarning(String output) {
        for (String marker : List.of("WARNING in native method", "FATAL ERROR in native method", "JNI local refs"))
            assertFalse(output.contains(marker), "JNI check reported a problem (" + marker + "):\n" + output);
    }

    private static String property(String name) {
        String value = System.getProperty(name);
        if (value == null) throw new IllegalStateException("-D" + name + " is not set (run through tests/jvm/run.sh)");
        return value;
    }
}
