package tessvik.jvmtests;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.Channels;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

/**
 * The umockdev test bed this JVM runs in (tests/usb_testbed/testbed.py,
 * started by run.sh): USB devices plugged and unplugged as the kernel would
 * announce them, libudev in the library enumerating them, each printer's
 * node connected to a virtual printer.
 */
final class UsbBed implements AutoCloseable {

    private final SocketChannel channel;
    private final BufferedReader in;
    private final OutputStream out;

    private UsbBed(SocketChannel channel) {
        this.channel = channel;
        this.in = new BufferedReader(new InputStreamReader(Channels.newInputStream(channel), StandardCharsets.UTF_8));
        this.out = Channels.newOutputStream(channel);
    }

    static UsbBed connect() throws IOException {
        String socket = System.getProperty("tessvik.usbbed");
        if (socket == null) throw new IllegalStateException("-Dtessvik.usbbed=<socket> is not set (run through tests/jvm/run.sh)");
        SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
        channel.connect(UnixDomainSocketAddress.of(socket));
        return new UsbBed(channel);
    }

    /** A printer's node (/dev/usb/lp3) and the pty behind it in the test bed. */
    record Node(String name, String pty) {}

    /**
     * A receipt printer at port path `port` (1-1.2), its node connected to
     * `printer` (or to nothing). Each plug gets a node number never used before.
     */
    Node plug(String port, String vendor, String product, VirtualPrinter printer) throws IOException {
        String[] answer = send("plug " + port + " " + vendor + " " + product + (printer != null ? " " + printer.path() : ""))
                .split(" ");
        return new Node(answer[0], answer[1]);
    }

    /** A USB device that is no printer. */
    void device(String port, String vendor, String product) throws IOException {
        send("device " + port + " " + vendor + " " + product);
    }

    void unplug(String port) throws IOException {
        send("unplug " + port);
    }

    /** The printer's node becomes root:lp 0660, as udev leaves it on a till. */
    void deny(String port) throws IOException {
        send("deny " + port);
    }

    void clear() throws IOException {
        send("clear");
    }

    /** Sends one command; returns what follows "ok" (the node's pty for a printer). */
    private synchronized String send(String command) throws IOException {
        out.write((command + "\n").getBytes(StandardCharsets.UTF_8));
        out.flush();
        String reply = in.readLine();
        if (reply == null || !reply.startsWith("ok")) throw new IOException("test bed: " + command + ": " + reply);
        return reply.substring(2).trim();
    }

    /** How many of this process's descriptors are open on `pty` (a node's pty from plug). */
    static int handlesTo(String pty) throws IOException {
        Path target = Path.of(pty);
        List<Path> fds = new ArrayList<>();
        try (Stream<Path> s = Files.list(Path.of("/proc/self/fd"))) {
            s.forEach(fds::add);
        }
        int n = 0;
        for (Path fd : fds) {
            try {
                if (Files.readSymbolicLink(fd).equals(target)) n++;
            } catch (IOException ignored) {
                // closed while listing
            }
        }
        return n;
    }

    @Override
    public void close() throws IOException {
        channel.close();
    }
}
