package tessvik.jvmtests;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

/**
 * What this process holds: descriptors (/proc/self/fd), threads
 * (/proc/self/task: the JVM's own and any the library might start), resident
 * memory (VmRSS) and the Java heap in use after a full collection.
 */
record ProcessResources(int descriptors, int threads, long rssKiB, long heapKiB, List<String> descriptorTargets) {

    static ProcessResources sample() throws IOException {
        for (int i = 0; i < 3; i++) {
            System.gc();
            VirtualPrinter.sleep(50);
        }
        long heap = ManagementFactory.getMemoryMXBean().getHeapMemoryUsage().getUsed() / 1024;
        List<String> targets = new ArrayList<>();
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            for (Path fd : fds.toList()) {
                try {
                    targets.add(Files.readSymbolicLink(fd).toString());
                } catch (IOException gone) {
                    // the listing's own descriptor, closed by now
                }
            }
        }
        int threads;
        try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
            threads = (int) tasks.count();
        }
        long rss = 0;
        for (String line : Files.readAllLines(Path.of("/proc/self/status")))
            if (line.startsWith("VmRSS:")) rss = Long.parseLong(line.replaceAll("[^0-9]", ""));
        targets.sort(null);
        return new ProcessResources(targets.size(), threads, rss, heap, targets);
    }

    String describe() {
        return String.format("%d descriptors, %d threads, RSS %d KiB, heap after GC %d KiB", descriptors, threads,
                rssKiB, heapKiB);
    }

    /** The descriptor targets in `later` that are not in this sample (as often as they are not). */
    List<String> newDescriptors(ProcessResources later) {
        List<String> left = new ArrayList<>(descriptorTargets);
        List<String> added = new ArrayList<>();
        for (String t : later.descriptorTargets)
            if (!left.remove(t)) added.add(t);
        return added;
    }
}
