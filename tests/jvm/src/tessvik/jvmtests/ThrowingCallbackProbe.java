package tessvik.jvmtests;

import jpos.PortComm.USBWinComm;

/**
 * Run in a JVM of its own (the library's lines go to this process's standard
 * output): opens the serial printer given as argument and polls it once with a
 * callback that throws. Prints "open=", "callbacks=", "result=" and "thrown=".
 */
public final class ThrowingCallbackProbe {
    static int callbacks;

    public static void main(String[] args) {
        USBWinComm port = new USBWinComm() {
            @Override
            public void sendArrayResults(byte[] status) {
                callbacks++;
                throw new IllegalStateException("callback refuses status");
            }
        };
        System.out.println("open=" + port.openCOMDevice(args[0]));
        System.out.flush();
        String thrown = "none";
        int result = -99;
        try {
            result = port.readCOMData(new byte[4], new Object());
        } catch (Throwable t) {
            thrown = t.getClass().getName();
        }
        System.out.println("callbacks=" + callbacks);
        System.out.println("result=" + result);
        System.out.println("thrown=" + thrown);
        System.out.flush();
    }
}
