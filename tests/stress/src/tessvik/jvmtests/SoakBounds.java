package tessvik.jvmtests;

import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.LongUnaryOperator;

/**
 * How long each native may take, in one table, derived from the README and
 * the library's code. A call's time has three parts: what it waits before it
 * takes the library's lock (a poll's 200 ms pause, the serial close's
 * settles), the time it holds the lock ("held", a function of the job's
 * size n where there is one), and what it waits after it gave the lock back.
 * Every bound carries {@link #SLACK} for the system calls that return at once
 * on these devices (opening a pty or a usblp node, a close, a flush) and for
 * scheduling on a busy two-core machine.
 *
 * <p>The serial timeouts every port gets (portTimeouts): a read of k bytes
 * ends within 10 ms x k + 50 ms, a write of n bytes within 10 ms x n + 50 ms.
 * The status exchange before every write and poll is a 12-byte write, a
 * 50 ms pause and a 4-byte read. A network connect gives up after 3 s, a
 * close lets the printer finish for at most 1 s, a network job is given up
 * at its write limit with at least 2 s for its answer, then a 250 ms window.
 */
final class SoakBounds {
    private SoakBounds() {}

    static final long SLACK = 500;

    static long writeLimit(long bytes) {
        return 10 * bytes + 50;
    }

    static long readLimit(long bytes) {
        return 10 * bytes + 50;
    }

    /** DLE EOT 1..4 written, 50 ms, 4 answers read: 170 + 50 + 90 = 310 ms. */
    static final long EXCHANGE = writeLimit(12) + 50 + readLimit(4);
    /** One GS I request (3 bytes), 50 ms, a reply of up to 50 bytes: 680 ms. */
    static final long ID_REQUEST = writeLimit(3) + 50 + readLimit(50);
    /** After an open: exchange, GS I D up to 10 times, exchange, GS I A: 8,100 ms. */
    static final long IDENTITY = EXCHANGE + 10 * ID_REQUEST + EXCHANGE + ID_REQUEST;
    static final long CONNECT = 3000;
    static final long CLOSE_DRAIN = 1000;
    /** A network reconnect: the old connection's close, then the connect. */
    static final long RECONNECT = CLOSE_DRAIN + CONNECT;
    static final long ANSWER_LIMIT = 2000;
    static final long ANSWER_WINDOW = 250;
    /** The USB lookup gives up after 20 s. */
    static final long LOOKUP = 20_000;

    /** Sending a network job and confirming it: the write limit, 2 s for the answer after it, the window. */
    static long delivery(long bytes) {
        return writeLimit(bytes) + ANSWER_LIMIT + ANSWER_WINDOW;
    }

    /** One native (or probe command) and its bound. */
    record Bound(String name, long beforeLockMs, LongUnaryOperator heldMs, long afterLockMs, boolean takesLock,
                 String why) {
        long held(long bytes) {
            return heldMs.applyAsLong(bytes) + SLACK;
        }

        /** The whole call, not counting waits for the lock. */
        long alone(long bytes) {
            return beforeLockMs + held(bytes) + afterLockMs;
        }
    }

    private static Bound locking(String name, long before, LongUnaryOperator held, long after, String why) {
        return new Bound(name, before, held, after, true, why);
    }

    static final List<Bound> TABLE = List.of(
            locking("readUSBData", 200, n -> EXCHANGE, 0,
                    "200 ms pause before the lock; a reopen of the node if needed, a flush, the exchange"),
            locking("readCOMData serial", 200, n -> EXCHANGE, 0,
                    "as readUSBData, on the pty"),
            locking("readCOMData network", 200, n -> 2 * RECONNECT + EXCHANGE, 0,
                    "a reconnect when out of step or closed, the exchange, a reconnect when the request could not be sent"),
            locking("readLPTData", 200, n -> EXCHANGE, 0,
                    "the exchange; a parallel port is never reopened"),
            locking("writeUSBData", 0, n -> 3 * EXCHANGE + 2 * writeLimit(n), 0,
                    "exchange (again after a reopen), the job's write limit; once more after an exclusive reopen"),
            locking("writeCOMData serial", 0, n -> 3 * EXCHANGE + 2 * writeLimit(n), 0,
                    "as writeUSBData, on the pty"),
            locking("writeCOMData network", 0, n -> 3 * RECONNECT + 3 * EXCHANGE + 2 * delivery(n), 0,
                    "up to three reconnects (closed or out of step, request not sent, the second attempt), "
                            + "an exchange before each attempt, two deliveries"),
            locking("writeLPTData", 0, n -> EXCHANGE + writeLimit(n), 0,
                    "one exchange, one attempt"),
            locking("openCOMDevice serial", 0, n -> CLOSE_DRAIN + IDENTITY, 0,
                    "the previous connection closed, the exclusive open, the identity query"),
            locking("openCOMDevice network", 0, n -> CLOSE_DRAIN + CONNECT + IDENTITY, 0,
                    "the previous connection closed, the connect, the identity query (a numeric address: no lookup)"),
            locking("closeCOMDevice", 1000, n -> CLOSE_DRAIN, 1000,
                    "1 s settle, the close (a connection drains at most 1 s), 1 s settle"),
            locking("openLPTDevice", 0, n -> IDENTITY, 0, "the open and the identity query"),
            locking("closeLPTDevice", 0, n -> 0, 0, "the close"),
            locking("getUSBDevices", 0, n -> LOOKUP, 0, "the lookup's 20 s limit"),
            locking("setBaudRate", 0, n -> 0, 0, "read and write the line settings"),
            new Bound("getSerialNo", 0, n -> 0, 0, false, "a copy of 50 bytes; no port lock"),
            new Bound("getFirmwareVer", 0, n -> 0, 0, false, "a copy of 50 bytes; no port lock"),
            // The probe is a process of its own, with its own lock: its whole run
            // counts, 1 s of it for the process to start and end.
            new Bound("tessvik-probe info", 0, n -> 1000 + IDENTITY + 200 + EXCHANGE, 0, false,
                    "start, open and identity query, one poll, close"),
            new Bound("tessvik-probe print", 0, n -> 1000 + IDENTITY + 3 * EXCHANGE + 2 * writeLimit(n), 0, false,
                    "start, open and identity query, the job as the library writes it (n: the file's size), close"),
            new Bound("tessvik-probe watch --for 3", 0, n -> 1000 + IDENTITY + 3000 + 200 + EXCHANGE, 0, false,
                    "start, open and identity query, 3 s of polls (the last may start at 3 s), close"));

    static final Map<String, Bound> BY_NAME = new LinkedHashMap<>();

    static {
        for (Bound b : TABLE) BY_NAME.put(b.name(), b);
    }

    static Bound of(String name) {
        Bound b = BY_NAME.get(name);
        if (b == null) throw new IllegalArgumentException("no bound for " + name);
        return b;
    }
}
