package tessvik.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.Channels;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import jpos.PortComm.USBWinComm;

/**
 * Benchmarks of libTessvik.so (host build) against virtual printers on ptys.
 *
 *   java ... tessvik.bench.PortBench timing     items 1 to 4 and 7 (write, bulk, poll, lookup, network)
 *   java ... tessvik.bench.PortBench resources  item 5 (open/write/poll/close cycles)
 *   java ... tessvik.bench.PortBench write|bulk|poll|lookup|network   one item alone
 *
 * Every timed library call is paired with a floor call made in the same run
 * on the same pty through a descriptor of the bench's own (bench_native.c):
 * the same bytes and the same mandated waits, done by the shortest C
 * sequence. The two alternate, the order swapping each pair, so drift of the
 * machine hits both alike; the figure is the library's excess over the floor.
 *
 * Results go to $bench.dir: results.tsv (one line per figure: item, figure,
 * value, target, verdict) and one CSV of raw samples per item.
 */
public final class PortBench {

    private static final int WRITE_WAIT_MS = 50;
    private static final int POLL_WAIT_MS = 250;

    private final Path outDir;
    private final PrintWriter results;

    private PortBench(Path outDir) throws IOException {
        this.outDir = outDir;
        Files.createDirectories(outDir);
        this.results = new PrintWriter(Files.newBufferedWriter(outDir.resolve("results.tsv"), StandardCharsets.UTF_8,
                java.nio.file.StandardOpenOption.CREATE, java.nio.file.StandardOpenOption.APPEND), true);
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 1) {
            System.err.println("usage: PortBench timing|resources|write|bulk|poll|lookup|network|delivery");
            System.exit(2);
        }
        PortBench bench = new PortBench(Path.of(System.getProperty("bench.dir", "bench-results")));
        switch (args[0]) {
            case "timing" -> {
                bench.writeOverhead();
                bench.bulk();
                bench.poll();
                bench.network();
            }
            case "write" -> bench.writeOverhead();
            case "network" -> bench.network();
            case "delivery" -> bench.networkDelivery();
            case "bulk" -> bench.bulk();
            case "poll" -> bench.poll();
            case "lookup" -> bench.lookup();
            case "resources" -> bench.resources();
            default -> {
                System.err.println("unknown mode " + args[0]);
                System.exit(2);
            }
        }
        bench.results.close();
    }

    private static int intProperty(String name, int fallback) {
        return Integer.parseInt(System.getProperty(name, Integer.toString(fallback)));
    }

    // ---- output ----

    private void figure(String item, String figure, String value, String target, String verdict) {
        results.println(String.join("\t", item, figure, value, target, verdict));
        System.out.printf("  %-58s %-24s %s%n", figure, value, verdict.isEmpty() ? "" : "[" + verdict + "]");
    }

    private static String ms(double v) {
        return String.format(Locale.ROOT, "%.3f ms", v);
    }

    private static String verdict(boolean met) {
        return met ? "met" : "MISSED";
    }

    private void samples(String name, String header, List<double[]> columns) throws IOException {
        StringBuilder text = new StringBuilder(header).append('\n');
        for (int i = 0; i < columns.get(0).length; i++) {
            for (int c = 0; c < columns.size(); c++) {
                if (c > 0) text.append(',');
                text.append(String.format(Locale.ROOT, "%.4f", columns.get(c)[i]));
            }
            text.append('\n');
        }
        Files.writeString(outDir.resolve(name), text);
    }

    private static double nowMs() {
        return System.nanoTime() / 1e6;
    }

    /** Print data that carries no printer command (no DLE, no GS), so the printer answers nothing to it. */
    private static byte[] printData(int size) {
        byte[] line = "TESSVIK BENCH 0123456789 ITEM .......... 12.34\n".getBytes(StandardCharsets.US_ASCII);
        byte[] data = new byte[size];
        for (int i = 0; i < size; i++) data[i] = line[i % line.length];
        return data;
    }

    /**
     * Identity replies of the full 50 bytes: the identity reads after an open
     * then end at once instead of at the read timeouts (and a parallel port,
     * which has no timeouts, gets its full count).
     */
    private static String[] fullIdentityReplies() {
        return new String[] {"--serial-reply", "5F" + "53".repeat(48) + "00", "--firmware-reply", "5F" + "46".repeat(48) + "00"};
    }

    private static void check(boolean ok, String what) {
        if (!ok) throw new IllegalStateException("bench setup failed: " + what);
    }

    // ---- 1. write overhead ----

    private void writeOverhead() throws IOException {
        int calls = intProperty("bench.writes", 200);
        int warmup = 20;
        byte[] data = printData(1024);
        System.out.println("1. writeCOMData, 1 KiB, " + calls + " calls, each paired with a floor call");
        try (Printer printer = Printer.start(fullIdentityReplies())) {
            int fd = BenchNative.openFloor(printer.path());  // before the library's exclusive open
            check(fd >= 0, "floor open");
            USBWinComm port = new USBWinComm();
            check(port.openCOMDevice(printer.path()) == 1, "openCOMDevice");
            double[] lib = new double[calls];
            double[] floor = new double[calls];
            for (int i = -warmup; i < calls; i++) {
                double l, f;
                if ((i & 1) == 0) {
                    l = timeWrite(port, data);
                    f = timeFloorWrite(fd, data);
                } else {
                    f = timeFloorWrite(fd, data);
                    l = timeWrite(port, data);
                }
                if (i >= 0) {
                    lib[i] = l;
                    floor[i] = f;
                }
            }
            port.closeCOMDevice();
            BenchNative.closeFloor(fd);
            samples("write_1k.csv", "library_ms,floor_ms", List.of(lib, floor));

            Stats l = Stats.of(Stats.minus(lib, WRITE_WAIT_MS));
            Stats f = Stats.of(Stats.minus(floor, WRITE_WAIT_MS));
            Stats excess = Stats.of(Stats.minus(lib, floor));
            figure("1", "writeCOMData 1 KiB: wall - 50 ms, median", ms(l.median()), "", "");
            figure("1", "writeCOMData 1 KiB: wall - 50 ms, p99", ms(l.percentile(99)), "", "");
            figure("1", "floor (C: request, 50 ms, read, write): wall - 50 ms, median", ms(f.median()), "", "");
            figure("1", "floor: wall - 50 ms, p99", ms(f.percentile(99)), "", "");
            figure("1", "excess over floor, median of pairs", ms(excess.median()), "<= 0.050 ms",
                    verdict(excess.median() <= 0.05));
            figure("1", "excess over floor, p99 of pairs", ms(excess.percentile(99)), "", "");
            figure("1", "excess over floor, median(library) - median(floor)", ms(l.median() - f.median()), "", "");
        }
    }

    private static double timeWrite(USBWinComm port, byte[] data) {
        double t0 = nowMs();
        int r = port.writeCOMData(data);
        double t1 = nowMs();
        check(r == 1, "writeCOMData returned " + r);
        return t1 - t0;
    }

    private static double timeFloorWrite(int fd, byte[] data) {
        return timeFloorWrite(fd, data, false);
    }

    /** With `delivered`, the floor also confirms delivery as a network write must. */
    private static double timeFloorWrite(int fd, byte[] data, boolean delivered) {
        double t0 = nowMs();
        int r = delivered ? BenchNative.floorDeliveredWrite(fd, data) : BenchNative.floorWrite(fd, data);
        double t1 = nowMs();
        check(r == 1, "floor write");
        return t1 - t0;
    }

    // ---- 2. bulk ----

    private void bulk() throws IOException, InterruptedException {
        int reps = intProperty("bench.bulkReps", 6);
        byte[] data = printData(4 << 20);
        System.out.println("2. writeCOMData, 4 MiB job, " + reps + " rounds of {library, plain write, floor}");
        try (Printer printer = Printer.start(fullIdentityReplies())) {
            int fd = BenchNative.openFloor(printer.path());
            check(fd >= 0, "floor open");
            USBWinComm port = new USBWinComm();
            check(port.openCOMDevice(printer.path()) == 1, "openCOMDevice");
            // Each job is followed by 300 ms: the printer drains the pty before the next.
            double[][] times = bulkRounds(reps, 300, round -> {}, which -> {
                double t0 = nowMs();
                int r = switch (which) {
                    case 0 -> port.writeCOMData(data);
                    case 1 -> BenchNative.plainWrite(fd, data);
                    default -> BenchNative.floorWrite(fd, data);
                };
                check(r == 1, "bulk write " + which);
                return nowMs() - t0;
            });
            double[] lib = times[0], plain = times[1], floor = times[2];
            port.closeCOMDevice();
            BenchNative.closeFloor(fd);
            samples("bulk_4m.csv", "library_ms,plain_ms,floor_ms", List.of(lib, plain, floor));

            Stats l = Stats.of(lib), p = Stats.of(plain), f = Stats.of(floor);
            double mib = data.length / 1048576.0;
            figure("2", "writeCOMData 4 MiB, median wall", ms(l.median()), "", "");
            figure("2", "plain write 4 MiB (data only), median wall", ms(p.median()), "", "");
            figure("2", "floor (request, 50 ms, read, 4 MiB), median wall", ms(f.median()), "", "");
            figure("2", "throughput writeCOMData", String.format(Locale.ROOT, "%.1f MiB/s", mib / l.median() * 1000), "", "");
            figure("2", "throughput plain write", String.format(Locale.ROOT, "%.1f MiB/s", mib / p.median() * 1000), "", "");
            // Ratios within each round (the three jobs ran within about a
            // second of each other), then their median: the load of the
            // machine changes more between rounds than within one.
            // The plain write is a blocking write(2) loop of the data, as a
            // serial library without time limits writes (jSSC's writeBytes on
            // Linux); writeCOMData's status exchange before the data waits
            // 50 ms, which the plain write does not.
            double[] plainRatio = new double[reps];
            double[] floorRatio = new double[reps];
            for (int i = 0; i < reps; i++) {
                plainRatio[i] = (lib[i] - WRITE_WAIT_MS) / plain[i];
                floorRatio[i] = lib[i] / floor[i];
            }
            double ratioPlain = Stats.of(plainRatio).median();
            double ratioFloor = Stats.of(floorRatio).median();
            figure("2", "ratio (writeCOMData - 50 ms) / plain write, median of rounds",
                    String.format(Locale.ROOT, "%.3f", ratioPlain), "<= 1.05", verdict(ratioPlain <= 1.05));
            figure("2", "ratio writeCOMData / floor (same 50 ms wait), median of rounds",
                    String.format(Locale.ROOT, "%.3f", ratioFloor), "<= 1.05", verdict(ratioFloor <= 1.05));
            figure("2", "excess over floor, median(library) - median(floor)", ms(l.median() - f.median()), "", "");
        }
    }

    /** Sets up a bulk round; gets the round number, -1 for the warm-up. */
    private interface RoundSetup {
        void run(int round) throws IOException;
    }

    /** One job of a bulk round (0 library, 1 plain write, 2 floor); returns its time in ms. */
    private interface BulkJob {
        double run(int which) throws IOException, InterruptedException;
    }

    /**
     * One warm-up round, then `reps` rounds of the three jobs, the order
     * rotating each round so that drift of the machine hits all three alike,
     * `pauseMs` after each job. Returns the times {library, plain, floor}.
     */
    private static double[][] bulkRounds(int reps, long pauseMs, RoundSetup setup, BulkJob job)
            throws IOException, InterruptedException {
        double[][] times = new double[3][reps];
        for (int i = -1; i < reps; i++) {
            setup.run(i);
            for (int k = 0; k < 3; k++) {
                int which = (k + Math.max(i, 0)) % 3;
                double t = job.run(which);
                Thread.sleep(pauseMs);
                if (i >= 0) times[which][i] = t;
            }
        }
        return times;
    }

    // ---- 3. poll ----

    private void poll() throws IOException {
        int calls = intProperty("bench.polls", 200);
        int warmup = 10;
        System.out.println("3. readCOMData, " + calls + " polls, each paired with a floor poll");
        try (Printer printer = Printer.start(fullIdentityReplies())) {
            int fd = BenchNative.openFloor(printer.path());
            check(fd >= 0, "floor open");
            USBWinComm port = new USBWinComm();
            check(port.openCOMDevice(printer.path()) == 1, "openCOMDevice");
            Object monitor = new Object();
            byte[] status = new byte[4];
            double[] lib = new double[calls];
            double[] floor = new double[calls];
            for (int i = -warmup; i < calls; i++) {
                double l, f;
                if ((i & 1) == 0) {
                    l = timePoll(port, status, monitor);
                    f = timeFloorPoll(fd, status);
                } else {
                    f = timeFloorPoll(fd, status);
                    l = timePoll(port, status, monitor);
                }
                if (i >= 0) {
                    lib[i] = l;
                    floor[i] = f;
                }
            }
            check(port.getLastStatus().length == 4, "status delivered by the callback");
            port.closeCOMDevice();
            BenchNative.closeFloor(fd);
            samples("poll.csv", "library_ms,floor_ms", List.of(lib, floor));

            Stats l = Stats.of(Stats.minus(lib, POLL_WAIT_MS));
            Stats f = Stats.of(Stats.minus(floor, POLL_WAIT_MS));
            Stats excess = Stats.of(Stats.minus(lib, floor));
            figure("3", "readCOMData (with callback): wall - 250 ms, median", ms(l.median()), "", "");
            figure("3", "readCOMData: wall - 250 ms, p99", ms(l.percentile(99)), "", "");
            figure("3", "floor (C: 200 ms, flush, request, 50 ms, read): wall - 250 ms, median", ms(f.median()), "", "");
            figure("3", "floor: wall - 250 ms, p99", ms(f.percentile(99)), "", "");
            figure("3", "excess over floor, median of pairs", ms(excess.median()), "<= 0.200 ms",
                    verdict(excess.median() <= 0.2));
            figure("3", "excess over floor, p99 of pairs", ms(excess.percentile(99)), "", "");
            figure("3", "excess over floor, median(library) - median(floor)", ms(l.median() - f.median()), "", "");
        }
    }

    private static double timePoll(USBWinComm port, byte[] status, Object monitor) {
        double t0 = nowMs();
        int r = port.readCOMData(status, monitor);
        double t1 = nowMs();
        check(r == 0, "readCOMData returned " + r);
        return t1 - t0;
    }

    private static double timeFloorPoll(int fd, byte[] status) {
        double t0 = nowMs();
        int r = BenchNative.floorPoll(fd, status);
        double t1 = nowMs();
        check(r == 4, "floor poll read " + r);
        return t1 - t0;
    }

    // ---- 7. network printer beside a serial one ----

    /**
     * The serial slot holds one connection at a time, so the two alternate in
     * blocks: each round opens the serial printer and times a block of 1 KiB
     * writes and polls, then opens the network printer and times the same.
     * Every library call is paired with a floor call on the same transport
     * (bench_native.c): on the serial printer's pty, and on a connection to a
     * second network printer of the same kind (a printer serves one client),
     * where the floor's write also confirms delivery as the library's must.
     * Then a 4 MiB job over loopback against a plain write of the same bytes
     * and the floor, on a connection of the bench's own to another printer,
     * each timed until the printer has received the last byte (a socket write
     * returns once the kernel has taken the bytes: the 4 MiB fit in its
     * buffers).
     */
    private void network() throws IOException, InterruptedException {
        int rounds = intProperty("bench.netRounds", 6);
        int block = intProperty("bench.netBlock", 10);
        byte[] data = printData(1024);
        System.out.println("7. network printer: " + rounds + " rounds of " + block
                + " writes and polls on a serial, then a network connection, each paired with a floor call");
        int n = rounds * block;
        double[][] write = new double[4][n], poll = new double[4][n];  // serial lib, serial floor, net lib, net floor
        try (Printer serial = Printer.start(fullIdentityReplies());
             Printer net = Printer.startTcp(fullIdentityReplies());
             Printer netFloor = Printer.startTcp(fullIdentityReplies())) {
            int serialFd = BenchNative.openFloor(serial.path());  // before the library's exclusive open
            int netFd = BenchNative.connectFloor(netFloor.port());
            check(serialFd >= 0 && netFd >= 0, "floor open");
            USBWinComm port = new USBWinComm();
            Object monitor = new Object();
            byte[] status = new byte[4];
            for (int r = -1; r < rounds; r++) {  // one warm-up round
                for (Printer printer : r % 2 == 0 ? List.of(serial, net) : List.of(net, serial)) {
                    check(port.openCOMDevice(printer.path()) == 1, "openCOMDevice " + printer.path());
                    int column = printer == net ? 2 : 0;
                    int fd = printer == net ? netFd : serialFd;
                    for (int i = 0; i < block; i++) {
                        boolean libraryFirst = (i & 1) == 0;
                        double lw = 0, fw = 0, lp = 0, fp = 0;
                        for (int k = 0; k < 2; k++) {
                            if ((k == 0) == libraryFirst) {
                                lw = timeWrite(port, data);
                                lp = timePoll(port, status, monitor);
                            } else {
                                fw = timeFloorWrite(fd, data, printer == net);
                                fp = timeFloorPoll(fd, status);
                            }
                        }
                        if (r >= 0) {
                            int at = r * block + i;
                            write[column][at] = lw - WRITE_WAIT_MS;
                            write[column + 1][at] = fw - WRITE_WAIT_MS;
                            poll[column][at] = lp - POLL_WAIT_MS;
                            poll[column + 1][at] = fp - POLL_WAIT_MS;
                        }
                    }
                }
            }
            port.closeCOMDevice();
            BenchNative.closeFloor(serialFd);
            BenchNative.closeFloor(netFd);
        }
        samples("network_1k.csv", "serial_write_ms,serial_floor_write_ms,network_write_ms,network_floor_write_ms",
                List.of(write[0], write[1], write[2], write[3]));
        samples("network_poll.csv", "serial_poll_ms,serial_floor_poll_ms,network_poll_ms,network_floor_poll_ms",
                List.of(poll[0], poll[1], poll[2], poll[3]));
        transportFigures("writeCOMData 1 KiB", "wall - 50 ms", write);
        transportFigures("readCOMData", "wall - 250 ms", poll);
        networkBulk();
        networkDelivery();
    }

    /** Library and floor on each transport, and what the network adds to each. */
    private void transportFigures(String call, String over, double[][] t) {
        Stats sl = Stats.of(t[0]), sf = Stats.of(t[1]), nl = Stats.of(t[2]), nf = Stats.of(t[3]);
        double serialExcess = Stats.of(Stats.minus(t[0], t[1])).median();
        double networkExcess = Stats.of(Stats.minus(t[2], t[3])).median();
        figure("7", call + ", " + over + ", median: serial / network",
                ms(sl.median()) + " / " + ms(nl.median()), "", "");
        figure("7", call + ", " + over + ", p99: serial / network",
                ms(sl.percentile(99)) + " / " + ms(nl.percentile(99)), "", "");
        figure("7", "floor, " + over + ", median: serial / network", ms(sf.median()) + " / " + ms(nf.median()), "", "");
        figure("7", call + ": excess over its floor, median of pairs: serial / network",
                ms(serialExcess) + " / " + ms(networkExcess), "", "");
        figure("7", call + ": network excess - serial excess", ms(networkExcess - serialExcess), "<= 0.050 ms",
                verdict(networkExcess - serialExcess <= 0.05));
        figure("7", call + ": network - serial, library medians (transport included)",
                ms(nl.median() - sl.median()), "", "");
    }

    private void networkBulk() throws IOException, InterruptedException {
        int reps = intProperty("bench.bulkReps", 6);
        byte[] job = printData(4 << 20);
        System.out.println("7. writeCOMData, 4 MiB over loopback, " + reps + " rounds of {library, plain write, floor}");
        double[][] times = loopbackRounds(reps, job, BenchNative::plainWrite, BenchNative::floorWrite);
        double[] lib = times[0], plain = times[1], floor = times[2];
        samples("network_bulk_4m.csv", "library_ms,plain_ms,floor_ms", List.of(lib, plain, floor));
        Stats l = Stats.of(lib), p = Stats.of(plain), f = Stats.of(floor);
        figure("7", "4 MiB over loopback, until the printer has it, median: writeCOMData / plain write / floor",
                ms(l.median()) + " / " + ms(p.median()) + " / " + ms(f.median()), "", "");
        double[] dataPhase = new double[reps];
        for (int i = 0; i < reps; i++) dataPhase[i] = lib[i] - WRITE_WAIT_MS - plain[i];
        double pace = Stats.of(dataPhase).median();
        figure("7", "writeCOMData - 50 ms - plain write, median of rounds", ms(pace), "<= 5 ms", verdict(pace <= 5));
        double[] ratio = new double[reps];
        for (int i = 0; i < reps; i++) ratio[i] = floor[i] / lib[i];
        double r = Stats.of(ratio).median();
        figure("7", "ratio floor (same 50 ms wait, same copy) / writeCOMData, median of rounds",
                String.format(Locale.ROOT, "%.3f", r), ">= 0.95", verdict(r >= 0.95));
    }

    /**
     * A network job is written only once the printer has it: what that costs.
     * 1 KiB and 4 MiB, rounds of {writeCOMData, plain write + confirmation,
     * floor = status exchange + write + confirmation} in rotating order, each
     * timed from the call until it returned and the printer's record holds
     * the last byte; the confirmation is the library's (the unacknowledged
     * count reaching 0, looked at the same way).
     */
    private void networkDelivery() throws IOException, InterruptedException {
        int reps = intProperty("bench.deliveryReps", 15);
        for (int size : new int[] {1024, 4 << 20}) {
            byte[] job = printData(size);
            String name = size == 1024 ? "1 KiB" : "4 MiB";
            System.out.println("7. writeCOMData, " + name + " delivered, " + reps
                    + " rounds of {library, plain write + confirmation, floor with confirmation}");
            double[][] times = loopbackRounds(reps, job, BenchNative::plainDeliveredWrite,
                    BenchNative::floorDeliveredWrite);
            String file = size == 1024 ? "network_delivered_1k.csv" : "network_delivered_4m.csv";
            samples(file, "library_ms,plain_confirmed_ms,floor_confirmed_ms", List.of(times[0], times[1], times[2]));
            Stats l = Stats.of(times[0]), p = Stats.of(times[1]), f = Stats.of(times[2]);
            figure("7", name + " delivered, median: writeCOMData / plain write + confirmation / floor with confirmation",
                    ms(l.median()) + " / " + ms(p.median()) + " / " + ms(f.median()), "", "");
            double[] excess = new double[reps], ratio = new double[reps];
            for (int i = 0; i < reps; i++) {
                excess[i] = times[0][i] - WRITE_WAIT_MS - times[1][i];
                ratio[i] = times[0][i] / times[2][i];
            }
            figure("7", name + " delivered: writeCOMData - 50 ms - (plain write + confirmation), median of rounds",
                    ms(Stats.of(excess).median()), "", "");
            double r = Stats.of(ratio).median();
            if (size == 1024) {
                figure("7", name + " delivered: ratio writeCOMData / floor with confirmation, median of rounds",
                        String.format(Locale.ROOT, "%.3f", r), "", "");
            } else {
                figure("7", name + " delivered: ratio writeCOMData / floor with confirmation, median of rounds",
                        String.format(Locale.ROOT, "%.3f", r), "<= 1.05", verdict(r <= 1.05));
            }
        }
    }

    /** A bench write on a connected descriptor: 1 or -1. */
    private interface DescriptorWrite {
        int run(int fd, byte[] data);
    }

    /**
     * Rounds of {writeCOMData, `plain`, `floor`} of one job to loopback
     * printers, each timed until the printer's record holds the last byte.
     * Returns the times {library, plain, floor}.
     */
    private double[][] loopbackRounds(int reps, byte[] job, DescriptorWrite plain, DescriptorWrite floor)
            throws IOException, InterruptedException {
        try (Printer a = Printer.startTcp(fullIdentityReplies()); Printer b = Printer.startTcp(fullIdentityReplies())) {
            USBWinComm port = new USBWinComm();
            Printer[] forLibrary = {a}, forBench = {b};
            int[] fd = {-1};
            double[][] times = bulkRounds(reps, 100, round -> {
                // The two printers swap roles each round, so neither one's pace
                // goes to one side only; a printer serves one client at a time.
                forLibrary[0] = (round & 1) == 0 ? a : b;
                forBench[0] = forLibrary[0] == a ? b : a;
                if (fd[0] >= 0) BenchNative.closeFloor(fd[0]);
                check(port.openCOMDevice(forLibrary[0].path()) == 1, "openCOMDevice " + forLibrary[0].path());
                fd[0] = BenchNative.connectFloor(forBench[0].port());
                check(fd[0] >= 0, "floor connect");
            }, which -> {
                Printer printer = which == 0 ? forLibrary[0] : forBench[0];
                // The library and the floor send the four status queries (12 bytes) with the job.
                long until = printer.received() + job.length + (which == 1 ? 0 : 12);
                double t0 = nowMs();
                int r = switch (which) {
                    case 0 -> port.writeCOMData(job);
                    case 1 -> plain.run(fd[0], job);
                    default -> floor.run(fd[0], job);
                };
                while (printer.received() < until) {
                    check(nowMs() - t0 < 10_000, "the printer did not receive the job");
                    java.util.concurrent.locks.LockSupport.parkNanos(200_000);
                }
                check(r == 1, "write " + which);
                return nowMs() - t0;
            });
            port.closeCOMDevice();
            BenchNative.closeFloor(fd[0]);
            return times;
        }
    }

    // ---- 4. lookup (host build) ----

    private void lookup() throws IOException {
        int reps = intProperty("bench.lookups", 30);
        String socket = System.getProperty("bench.usbbed");
        check(socket != null, "-Dbench.usbbed set (the JVM runs in the USB test bed)");
        // Ten printers of product 0B10 and fifty other USB devices, as udev
        // shows them in the umockdev test bed (tests/usb_testbed).
        try (SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX)) {
            channel.connect(UnixDomainSocketAddress.of(socket));
            BufferedReader in = new BufferedReader(new InputStreamReader(Channels.newInputStream(channel), StandardCharsets.UTF_8));
            java.io.OutputStream out = Channels.newOutputStream(channel);
            java.util.function.Consumer<String> bed = command -> {
                try {
                    out.write((command + "\n").getBytes(StandardCharsets.UTF_8));
                    out.flush();
                    String reply = in.readLine();
                    check(reply != null && reply.startsWith("ok"), "test bed: " + command + ": " + reply);
                } catch (IOException e) {
                    throw new java.io.UncheckedIOException(e);
                }
            };
            for (int i = 1; i <= 10; i++) bed.accept("plug 1-" + i + " 0471 0b10");
            for (int i = 1; i <= 50; i++) bed.accept("device 2-" + i + " fff1 " + String.format("%04x", i));
            System.out.println("4. getUSBDevices (host build, udev in a umockdev test bed: 10 printers, 50 other devices), "
                    + reps + " lookups each");
            USBWinComm port = new USBWinComm();
            double[] missing = new double[reps];
            double[] steady = new double[reps];
            double[] changed = new double[reps];
            double[] floor = new double[reps];
            double[] ratio = new double[reps];
            bed.accept("plug 3-1 0471 0b11");
            for (int i = -4; i < reps; i++) {
                // A printer of another product comes or goes before each
                // round: the library reads the printers through libudev again,
                // as the floor does every time.
                bed.accept((i & 1) == 1 ? "plug 3-1 0471 0b11" : "unplug 3-1");
                double c = timeLookup(port, "0B10", 10);
                double u = timeLookup(port, "0B10", 10);
                double m = timeLookup(port, "0B99", 0);
                double t0 = nowMs();
                int opened = BenchNative.usbFloor("0471", "0b10");
                double f = nowMs() - t0;
                check(opened == 10, "the floor opens the ten printers");
                if (i >= 0) {
                    missing[i] = m;
                    changed[i] = c;
                    steady[i] = u;
                    floor[i] = f;
                    ratio[i] = c / f;
                }
            }
            samples("lookup_host.csv", "missing_ms,after_change_ms,unchanged_ms,floor_ms",
                    List.of(missing, changed, steady, floor));
            Stats m = Stats.of(missing), c = Stats.of(changed), u = Stats.of(steady), f = Stats.of(floor);
            double r = Stats.of(ratio).median();
            figure("4h", "host: product ID present nowhere (100 attempts), median", ms(m.median()), "<= 50 ms (Wine)",
                    m.median() <= 50 ? "met on host" : "MISSED on host");
            figure("4h", "host: 10 printers, 50 other devices, a printer came or went before, median", ms(c.median()), "", "");
            figure("4h", "host: the same, max", ms(c.max()), "", "");
            figure("4h", "host: 10 printers, nothing changed since the last lookup, median", ms(u.median()), "", "");
            figure("4h", "floor: the same libudev enumeration in C, each node opened and closed, median", ms(f.median()), "", "");
            figure("4h", "ratio getUSBDevices (after a change) / floor, median of rounds",
                    String.format(Locale.ROOT, "%.3f", r), "<= 1.2", verdict(r <= 1.2));
        }
    }

    private static double timeLookup(USBWinComm port, String productId, int expected) {
        double t0 = nowMs();
        String[] list = port.getUSBDevices(productId);
        double t1 = nowMs();
        check(list.length == 10 && Arrays.stream(list).filter(l -> !l.isEmpty()).count() == expected,
                "lookup lists " + expected + ": " + Arrays.toString(list));
        return t1 - t0;
    }

    // ---- 5. resources ----

    /** A host whose callback can count the JNI local references live on the polling thread. */
    static final class ProbingPort extends USBWinComm {
        volatile boolean probe;
        long localsInCallback = -1;

        @Override
        protected void statusReceived(byte[] status) {
            if (!probe) return;
            long[] refs = BenchNative.jniRefs(Thread.currentThread().getId());
            localsInCallback = refs == null ? -1 : refs[2];
        }
    }

    private void resources() throws IOException {
        int cycles = intProperty("bench.cycles", 300);
        int warmup = 20;
        byte[] data = printData(1024);
        System.out.println("5. resources: " + cycles + " cycles, alternately serial (open over the previous handle,"
                + " write, poll) and parallel (open, write, poll, closeLPTDevice)");
        long[] refsAtStart = BenchNative.jniRefs(Thread.currentThread().getId());
        check(refsAtStart != null, "JVMTI available");
        int fdsBefore = BenchNative.fdCount();
        try (Printer com = Printer.start(fullIdentityReplies()); Printer lpt = Printer.start(fullIdentityReplies())) {
            ProbingPort port = new ProbingPort();
            port.probe = true;
            Object monitor = new Object();
            byte[] status = new byte[4];
            int fdsWithPrinters = BenchNative.fdCount();
            double[] fds = new double[cycles];
            double[] heap = new double[cycles];
            double[] globals = new double[cycles];
            double[] localsCaller = new double[cycles];
            double[] localsCallback = new double[cycles];
            double started = nowMs();
            for (int i = 0; i < cycles; i++) {
                port.localsInCallback = -1;
                if (i % 2 == 0) {
                    check(port.openCOMDevice(com.path()) == 1, "openCOMDevice");
                    check(port.writeCOMData(data) == 1, "writeCOMData");
                    check(port.readCOMData(status, monitor) == 0, "readCOMData");
                } else {
                    check(port.openLPTDevice(lpt.path()) == 1, "openLPTDevice");
                    check(port.writeLPTData(data) == 1, "writeLPTData");
                    check(port.readLPTData(status, monitor) == 0, "readLPTData");
                    check(port.closeLPTDevice() == 1, "closeLPTDevice");
                }
                check(port.localsInCallback >= 0, "status delivered");
                long[] refs = BenchNative.jniRefs(Thread.currentThread().getId());
                fds[i] = BenchNative.fdCount();
                heap[i] = BenchNative.heapInUse();
                globals[i] = refs[0];
                localsCaller[i] = refs[2];
                localsCallback[i] = port.localsInCallback;
                // Nothing is printed inside the loop: the first use of the
                // formatter would load classes and allocate in the middle.
            }
            double seconds = (nowMs() - started) / 1000;
            port.closeCOMDevice();  // once, at the end: the serial close takes 2 s
            int fdsAfterClose = BenchNative.fdCount();
            double[] cycle = new double[cycles];
            for (int i = 0; i < cycles; i++) cycle[i] = i + 1;
            samples("resources.csv", "cycle,fds,heap_bytes,jni_globals,jni_locals_thread,jni_locals_in_callback",
                    List.of(cycle, fds, heap, globals, localsCaller, localsCallback));

            double[] h = Arrays.copyOfRange(heap, warmup - 1, cycles);
            figure("5", "cycles run (half serial, half parallel), seconds",
                    String.format(Locale.ROOT, "%d in %.0f s", cycles, seconds), ">= 300", verdict(cycles >= 300));
            figure("5", "open fds: after cycle " + warmup + " / min..max after / at end",
                    String.format(Locale.ROOT, "%d / %d..%d / %d", (long) fds[warmup - 1], (long) min(fds, warmup - 1),
                            (long) max(fds, warmup - 1), (long) fds[cycles - 1]), "flat",
                    verdict(min(fds, warmup - 1) == max(fds, warmup - 1)));
            figure("5", "open fds: before any open / after the final closeCOMDevice",
                    fdsWithPrinters + " / " + fdsAfterClose, "equal", verdict(fdsWithPrinters == fdsAfterClose));
            figure("5", "C heap in use: after cycle " + warmup + " -> at end",
                    String.format(Locale.ROOT, "%d -> %d B (%+d B)", (long) heap[warmup - 1], (long) heap[cycles - 1],
                            (long) (heap[cycles - 1] - heap[warmup - 1])), "", "");
            // A block lost in every cycle (or every cycle of one kind) changes
            // the bytes in use by at least one chunk (32 B) in each of those
            // cycles; the JVM's own allocations move them in rare steps.
            int unchanged = 0, run = 0, longestRun = 0;
            for (int i = 1; i < h.length; i++) {
                if (h[i] == h[i - 1]) {
                    unchanged++;
                    longestRun = Math.max(longestRun, ++run);
                } else {
                    run = 0;
                }
            }
            figure("5", "C heap in use: cycles after warm-up with no change at all",
                    String.format(Locale.ROOT, "%d of %d", unchanged, h.length - 1), "", "");
            figure("5", "C heap in use: longest run of cycles with no change", Integer.toString(longestRun),
                    ">= 50 (flat over 25 cycles of each kind)", verdict(longestRun >= 50));
            figure("5", "C heap in use: least-squares slope after warm-up",
                    String.format(Locale.ROOT, "%+.1f B/cycle", slope(h)), "", "");
            figure("5", "C heap in use: min..max after warm-up",
                    String.format(Locale.ROOT, "%d..%d B", (long) min(heap, warmup - 1), (long) max(heap, warmup - 1)), "", "");
            figure("5", "JNI global refs: start / min..max over cycles",
                    String.format(Locale.ROOT, "%d / %d..%d", refsAtStart[0], (long) min(globals, 0), (long) max(globals, 0)),
                    "flat", verdict(min(globals, warmup - 1) == max(globals, warmup - 1)));
            figure("5", "JNI local refs on the polling thread inside the callback: min..max",
                    String.format(Locale.ROOT, "%d..%d", (long) min(localsCallback, 0), (long) max(localsCallback, 0)), "flat",
                    verdict(min(localsCallback, 0) == max(localsCallback, 0)));
            figure("5", "JNI local refs on the thread between calls: min..max",
                    String.format(Locale.ROOT, "%d..%d", (long) min(localsCaller, 0), (long) max(localsCaller, 0)), "flat",
                    verdict(min(localsCaller, 0) == max(localsCaller, 0)));
        }
        System.out.println("  fds before the printers started: " + fdsBefore);
    }

    private static double min(double[] v, int from) {
        double m = Double.MAX_VALUE;
        for (int i = from; i < v.length; i++) m = Math.min(m, v[i]);
        return m;
    }

    private static double max(double[] v, int from) {
        double m = -Double.MAX_VALUE;
        for (int i = from; i < v.length; i++) m = Math.max(m, v[i]);
        return m;
    }

    /** Least-squares slope of v against its index. */
    private static double slope(double[] v) {
        int n = v.length;
        double mx = (n - 1) / 2.0, my = 0;
        for (double y : v) my += y;
        my /= n;
        double sxy = 0, sxx = 0;
        for (int i = 0; i < n; i++) {
            sxy += (i - mx) * (v[i] - my);
            sxx += (i - mx) * (i - mx);
        }
        return sxy / sxx;
    }
}
