package tessvik.jvmtests;

import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import jpos.PortComm.USBWinComm;

/** The host class with a callback that keeps every status it is given and can run an action. */
class RecordingPort extends USBWinComm {
    private final List<byte[]> received = new ArrayList<>();
    private volatile Consumer<byte[]> action = status -> {};

    @Override
    protected void statusReceived(byte[] status) {
        synchronized (received) {
            received.add(status.clone());
        }
        action.accept(status);
    }

    void onStatus(Consumer<byte[]> action) {
        this.action = action;
    }

    List<byte[]> received() {
        synchronized (received) {
            return new ArrayList<>(received);
        }
    }
}
