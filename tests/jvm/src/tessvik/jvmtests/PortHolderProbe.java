package tessvik.jvmtests;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import jpos.PortComm.USBWinComm;

/**
 * Run in a JVM of its own: opens a port (args: COM or LPT, its name), prints
 * "open=N", then follows one command a line on standard input: "exit" ends
 * the JVM with the port still open (System.exit, no close), "close" closes
 * it and prints "closed". At the end of its input it waits to be killed.
 */
public final class PortHolderProbe {
    public static void main(String[] args) throws Exception {
        boolean serial = args[0].equals("COM");
        USBWinComm port = new USBWinComm();
        System.out.println("open=" + (serial ? port.openCOMDevice(args[1]) : port.openLPTDevice(args[1])));
        System.out.flush();
        BufferedReader commands = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = commands.readLine()) != null; ) {
            if (line.equals("exit")) System.exit(0);
            if (line.equals("close")) {
                if (serial) port.closeCOMDevice(); else port.closeLPTDevice();
                System.out.println("closed");
                System.out.flush();
            }
        }
        Thread.sleep(Long.MAX_VALUE);
    }
}
