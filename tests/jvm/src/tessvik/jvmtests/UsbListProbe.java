package tessvik.jvmtests;

import java.util.Arrays;
import jpos.PortComm.USBWinComm;

/**
 * Run in a child JVM as a user who is not root: the USB lookup of one
 * product as that user sees it. Prints "list=[...]" and, for each location
 * given after the product ID, "open LOCATION=result".
 */
public final class UsbListProbe {
    public static void main(String[] args) {
        USBWinComm port = new USBWinComm();
        System.out.println("list=" + Arrays.toString(port.getUSBDevices(args[0])));
        for (int i = 1; i < args.length; i++) {
            System.out.println("open " + args[i] + "=" + port.openUSBDevice(args[0], args[i]));
            port.closeUSBDevice();
        }
        System.out.flush();
    }
}
