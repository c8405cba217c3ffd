package demo;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.HexFormat;
import jpos.PortComm.USBWinComm;

/**
 * A small host: opens a receipt printer on a serial port, shows who it is,
 * prints a receipt, polls its status a few times and closes.
 *
 *   java -Djava.library.path=<dir of libTessvik.so> -cp <classes> demo.PrinterDemo SERIAL [PARALLEL]
 *
 * SERIAL may be a network printer, "tcp:HOST:PORT", reached through the same natives.
 * With a second device it also prints a short slip on the parallel port.
 */
public final class PrinterDemo {
    private static final int POLLS = 3;

    public static void main(String[] args) {
        if (args.length < 1 || args.length > 2) {
            System.err.println("usage: PrinterDemo SERIAL_DEVICE [PARALLEL_DEVICE]");
            System.exit(2);
        }
        USBWinComm port = new USBWinComm();
        port.setStatusListener(status -> System.out.println(
                "  status " + HexFormat.ofDelimiter(" ").formatHex(status) + ": " + StatusText.describe(status)));

        if (port.openCOMDevice(args[0]) != 1) {
            System.err.println("cannot open serial printer " + args[0]);
            System.exit(1);
        }
        boolean network = args[0].regionMatches(true, 0, "tcp:", 0, 4);
        System.out.println((network ? "network" : "serial") + " printer " + args[0] + " open");
        System.out.println("  rate " + port.setBaudRate(9600) + (network ? " (a connection has no line settings)" : ""));
        identify(port);
        System.out.println("  receipt written: " + (port.writeCOMData(receipt()) == 1 ? "yes" : "no"));
        Object monitor = new Object();
        for (int i = 0; i < POLLS; i++) {
            byte[] status = new byte[4];
            port.readCOMData(status, monitor);
        }

        if (args.length == 2) {
            if (port.openLPTDevice(args[1]) == 1) {
                System.out.println("parallel printer " + args[1] + " open");
                identify(port);
                byte[] slip = "Parallel slip\n\n\n".getBytes(StandardCharsets.US_ASCII);
                System.out.println("  slip written: " + (port.writeLPTData(slip) == 1 ? "yes" : "no"));
                port.readLPTData(new byte[4], monitor);
                port.closeLPTDevice();
            } else {
                System.out.println("cannot open parallel printer " + args[1]);
            }
        }

        port.closeCOMDevice();
        System.out.println("closed");
    }

    private static void identify(USBWinComm port) {
        // The printer frames its ID answers with a leading '_' (0x5F).
        System.out.println("  serial number    " + port.getSerialNo());
        System.out.println("  firmware version " + port.getFirmwareVer());
    }

    /** An ESC/POS receipt: initialise, centred bold header, lines, total, feed and cut. */
    public static byte[] receipt() {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        out.writeBytes(new byte[] {0x1B, 0x40});                 // ESC @      initialise
        out.writeBytes(new byte[] {0x1B, 0x61, 0x01});           // ESC a 1    centre
        out.writeBytes(new byte[] {0x1B, 0x45, 0x01});           // ESC E 1    bold on
        text(out, "TESSVIK DEMO STORE\n");
        out.writeBytes(new byte[] {0x1B, 0x45, 0x00});           // ESC E 0    bold off
        out.writeBytes(new byte[] {0x1B, 0x61, 0x00});           // ESC a 0    left
        text(out, "Coffee              2.40\n");
        text(out, "Croissant           1.90\n");
        text(out, "------------------------\n");
        text(out, "TOTAL               4.30\n");
        out.writeBytes(new byte[] {0x1B, 0x64, 0x04});           // ESC d 4    feed 4 lines
        out.writeBytes(new byte[] {0x1D, 0x56, 0x42, 0x00});     // GS V B 0   cut
        return out.toByteArray();
    }

    private static void text(ByteArrayOutputStream out, String s) {
        out.writeBytes(s.getBytes(StandardCharsets.US_ASCII));
    }
}
