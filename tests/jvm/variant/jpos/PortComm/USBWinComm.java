package jpos.PortComm;

/**
 * Test-only stand-in for the host class: the same natives, but no
 * sendArrayResults, as a host built against another callback name would be.
 * Compiled apart from the real class and put first on a child JVM's classpath.
 */
public class USBWinComm {
    static {
        System.loadLibrary("Tessvik");
    }

    public native String[] getUSBDevices(String productId);
    public native int openUSBDevice(String productId, String location);
    public native int openCOMDevice(String name);
    public native int openLPTDevice(String name);
    public native int closeUSBDevice();
    public native void closeCOMDevice();
    public native int closeLPTDevice();
    public native int setBaudRate(int rate);
    public native int setParity(int parity);
    public native int setStopBit(int stopBits);
    public native int setDataBit(int dataBits);
    public native int setFlowControl(String mode);
    public native int writeUSBData(byte[] data);
    public native int writeCOMData(byte[] data);
    public native int writeLPTData(byte[] data);
    public native int readUSBData(byte[] status, Object monitor);
    public native int readCOMData(byte[] status, Object monitor);
    public native int readLPTData(byte[] status, Object monitor);
    public native String getSerialNo();
    public native String getFirmwareVer();

    /** Same name, wrong signature: the library looks for ([B)V only. */
    public void sendArrayResults(int[] status) {}
}
