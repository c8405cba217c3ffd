// Loads the host's own class the way the host does (System.loadLibrary in its
// static initializer, no -Djava.library.path) and calls one native.
public class LoadCheck {
    public static void main(String[] args) {
        String[] devices = new jpos.PortComm.USBWinComm().getUSBDevices("0055");
        System.out.println(devices.length);
    }
}
