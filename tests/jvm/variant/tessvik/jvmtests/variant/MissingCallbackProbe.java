package tessvik.jvmtests.variant;

import jpos.PortComm.USBWinComm;

/**
 * Run in a JVM of its own against the test-only host class that has no
 * sendArrayResults: opens the serial printer given as argument and polls it.
 * Prints "open=", then "result=" or "thrown=" and "status=".
 */
public final class MissingCallbackProbe {
    public static void main(String[] args) {
        USBWinComm port = new USBWinComm();
        System.out.println("open=" + port.openCOMDevice(args[0]));
        System.out.flush();
        byte[] status = new byte[4];
        try {
            System.out.println("result=" + port.readCOMData(status, new Object()));
        } catch (Throwable t) {
            System.out.println("thrown=" + t.getClass().getName() + ": " + t.getMessage());
        }
        System.out.println("status=" + java.util.Arrays.toString(status));
        // The port still works after the failed delivery.
        System.out.println("write=" + port.writeCOMData(new byte[] {0x0A}));
        System.out.flush();
    }
}
