package tessvik.jvmtests;

import java.util.Arrays;
import jpos.PortComm.USBWinComm;

/**
 * Run in a JVM of its own: every native called on a library that has never
 * opened a port (no USB printer of product 0055 in the test bed). Prints one
 * "name=result" line each;
 * a callback prints "callback".
 */
public final class FreshLibraryProbe {
    public static void main(String[] args) {
        USBWinComm port = new USBWinComm() {
            @Override
            protected void statusReceived(byte[] status) {
                System.out.println("callback " + Arrays.toString(status));
            }
        };
        Object monitor = new Object();
        // Identity first: nothing may have filled the replies yet.
        print("getSerialNo", "\"" + port.getSerialNo() + "\"");
        print("getFirmwareVer", "\"" + port.getFirmwareVer() + "\"");
        print("setBaudRate", port.setBaudRate(9600));
        print("setParity", port.setParity(0));
        print("setStopBit", port.setStopBit(0));
        print("setDataBit", port.setDataBit(8));
        print("setFlowControl", port.setFlowControl("hardware"));
        print("closeUSBDevice", port.closeUSBDevice());
        print("closeLPTDevice", port.closeLPTDevice());
        print("writeUSBData", port.writeUSBData(new byte[] {0x41}));
        print("writeCOMData", port.writeCOMData(new byte[] {0x41}));
        print("writeLPTData", port.writeLPTData(new byte[] {0x41}));
        byte[] status = {0x55, 0x55, 0x55, 0x55};
        print("readUSBData", port.readUSBData(status, monitor));
        print("readCOMData", port.readCOMData(status, monitor));
        print("readLPTData", port.readLPTData(status, monitor));
        print("status", Arrays.toString(status));
        print("getUSBDevices", Arrays.toString(port.getUSBDevices("0055")));
        print("openUSBDevice", port.openUSBDevice("0055", "$"));
        print("getSerialNo.after", "\"" + port.getSerialNo() + "\"");
        System.out.flush();
    }

    private static void print(String name, Object value) {
        System.out.println(name + "=" + value);
    }
}
