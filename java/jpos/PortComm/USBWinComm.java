package jpos.PortComm;

/**
 * The minimal host of the Tessvik printer port library: it loads the library
 * and declares its twenty natives. Status reads call back
 * {@link #sendArrayResults(byte[])} on the object they were called on, on the
 * polling thread, while the monitor passed to the read is held.
 *
 * <p>Every call holds the library's one lock, shared by all three ports, for
 * its whole length: a write or a status read on one port waits for a call on
 * another (a write to a stalled printer holds it up to its own bound). A
 * status read takes the monitor it was given only after that lock, to call
 * {@code sendArrayResults}. So a thread must never hold that monitor while it
 * calls the library when another thread may be polling with it: the poll
 * holds the lock and waits for the monitor, the caller holds the monitor and
 * waits for the lock, and neither returns. Holding it even for a while
 * without a call stalls every call behind that poll as long.
 *
 * <p>Results follow the library: opens return 1 or 0, writes 1 or -1, status
 * reads 0 (or 1 when the callback method is missing), the settings the value
 * applied or 0.
 */
public class USBWinComm {

    static {
        System.loadLibrary("Tessvik");
    }

    /** Receives the status bytes of each poll that got an answer. */
    public interface StatusListener {
        void statusReceived(byte[] status);
    }

    private volatile byte[] lastStatus = new byte[0];
    private volatile StatusListener listener;

    // USB: lookup by product ID and location text.
    public native String[] getUSBDevices(String productId);

    public native int openUSBDevice(String productId, String location);

    // Serial and parallel: opened by device name.
    public native int openCOMDevice(String name);

    public native int openLPTDevice(String name);

    public native int closeUSBDevice();

    /** Takes about two seconds when the port was open. */
    public native void closeCOMDevice();

    public native int closeLPTDevice();

    // Serial line settings; set the rate first, it resets the framing to 8N1.
    public native int setBaudRate(int rate);

    public native int setParity(int parity);

    public native int setStopBit(int stopBits);

    public native int setDataBit(int dataBits);

    /** "hardware" or "xon/xoff"; any other text changes nothing. */
    public native int setFlowControl(String mode);

    public native int writeUSBData(byte[] data);

    public native int writeCOMData(byte[] data);

    public native int writeLPTData(byte[] data);

    // Status polls: up to 4 bytes land in `status`; an answer whose first byte
    // is not zero is handed to sendArrayResults while `monitor` is held.
    public native int readUSBData(byte[] status, Object monitor);

    public native int readCOMData(byte[] status, Object monitor);

    public native int readLPTData(byte[] status, Object monitor);

    /** The serial number the printer opened last answered, or "". */
    public native String getSerialNo();

    /** The firmware version the printer opened last answered, or "". */
    public native String getFirmwareVer();

    /** Called by the library with the bytes of one status answer (1 to 4). */
    public void sendArrayResults(byte[] status) {
        lastStatus = status.clone();
        statusReceived(status);
    }

    /**
     * Hook for subclasses; by default hands the status to the listener.
     * Runs on the polling thread with the library's port lock held: it may
     * write to the printer, but must not wait for another thread that does.
     */
    protected void statusReceived(byte[] status) {
        StatusListener current = listener;
        if (current != null) current.statusReceived(status);
    }

    public void setStatusListener(StatusListener listener) {
        this.listener = listener;
    }

    /** The bytes of the last status delivered, empty before the first. */
    public byte[] getLastStatus() {
        return lastStatus.clone();
    }
}
