package tessvik.bench;

/**
 * The bench's own natives (bench/native/bench_native.c): the floor sequences
 * the library is measured against, on a descriptor of their own to the same
 * pty, and the process counters of the resource run.
 */
final class BenchNative {

    static {
        System.loadLibrary("tessvik_bench");
    }

    private BenchNative() {}

    /** Opens the device (O_RDWR | O_NOCTTY); the descriptor, or -1. */
    static native int openFloor(String path);

    /** A blocking TCP connection to 127.0.0.1:port (TCP_NODELAY); the descriptor, or -1. */
    static native int connectFloor(int port);

    static native void closeFloor(int fd);

    /** Status request, 50 ms, read the answer, write the data: 1 or -1. */
    static native int floorWrite(int fd, byte[] data);

    /** The data alone: 1 or -1. */
    static native int plainWrite(int fd, byte[] data);

    /** floorWrite, then the wait until the connection's unacknowledged count is 0 (as the library waits): 1 or -1. */
    static native int floorDeliveredWrite(int fd, byte[] data);

    /** The data alone, then the same wait: 1 or -1. */
    static native int plainDeliveredWrite(int fd, byte[] data);

    /** 200 ms, discard input (tcflush, or read and drop on a connection), status request, 50 ms, read up to 4 bytes: the count. */
    static native int floorPoll(int fd, byte[] status);

    /**
     * The floor of a USB lookup: libudev's usbmisc nodes of `vendor` and
     * `product` bound to usblp, enumerated once, each opened and closed; how
     * many opened.
     */
    static native int usbFloor(String vendor, String product);

    /** Entries in /proc/self/fd. */
    static native int fdCount();

    /** C heap bytes in use (mallinfo2: uordblks + hblkhd). */
    static native long heapInUse();

    /**
     * {JNI global references, JNI local references of all threads, JNI local
     * references of thread `threadId`}, or null when JVMTI is not available.
     */
    static native long[] jniRefs(long threadId);
}
