package tessvik.jvmtests;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Reads one life of the printer's record (from a plug-in to the unplug, or
 * to the end) as the library must have produced it: status requests, each
 * possibly followed directly by one whole stress job; after an open the
 * identity exchange first. Anything else (a job cut by another job or a
 * poll, a job not right after a status request, stray bytes) is a fault.
 * Only at the end of a life that ended by an unplug may something be cut
 * off: that tail is kept for the caller to judge against the write results.
 */
final class PrintRecord {

    record Found(StressJobs.Id id, int offset) {}

    final List<Found> jobs = new ArrayList<>();
    final List<String> faults = new ArrayList<>();
    /** Status requests outside the identity exchange. */
    int statusRequests;
    /** Offset where a cut-off tail starts, or -1. The tail is a prefix of a status request or of a job. */
    int tailOffset = -1;
    /** The job the cut-off tail belongs to, when its header is whole. */
    StressJobs.Id tailJob;
    /** Whether the last whole item before the end (or the tail) is a status request. */
    boolean endsWithStatusRequest;

    private final byte[] record;
    private final int end;

    private PrintRecord(byte[] record, int end) {
        this.record = record;
        this.end = end;
    }

    /**
     * @param afterOpen the life starts with the identity exchange of an open
     * @param mayBeCutOff the life ended by an unplug, so its last item may be incomplete
     */
    static PrintRecord parse(byte[] record, int from, int to, long runSeed, boolean afterOpen, boolean mayBeCutOff) {
        PrintRecord life = new PrintRecord(record, to);
        life.run(from, runSeed, afterOpen, mayBeCutOff);
        return life;
    }

    private void run(int from, long runSeed, boolean afterOpen, boolean mayBeCutOff) {
        int pos = from;
        if (afterOpen) {
            pos = identityExchange(pos);
            if (pos < 0) return;
        }
        boolean afterStatusRequest = false;
        while (pos < end) {
            if (Bytes.startsWithAt(record, pos, Bytes.STATUS_REQUEST)) {
                statusRequests++;
                afterStatusRequest = true;
                endsWithStatusRequest = true;
                pos += Bytes.STATUS_REQUEST.length;
                continue;
            }
            int[] header = StressJobs.parseHeader(record, pos, end);
            if (header != null) {
                StressJobs.Id id = new StressJobs.Id(header[0], header[1]);
                byte[] sent = StressJobs.encode(runSeed, id);
                int same = matching(pos, sent);
                if (!afterStatusRequest) fault("job " + id + " at " + pos + " does not follow a status request directly", pos);
                if (same < sent.length && pos + same == end && mayBeCutOff) {
                    tailOffset = pos;
                    tailJob = id;
                    return;
                }
                if (same < sent.length) {
                    fault("job " + id + " at " + pos + " differs from what was sent from its byte " + same
                            + (pos + same == end ? " (the record ends there)" : " (another job or a request cut into it?)"),
                            pos + same);
                    return;
                }
                jobs.add(new Found(id, pos));
                afterStatusRequest = false;
                endsWithStatusRequest = false;
                pos += sent.length;
                continue;
            }
            if (mayBeCutOff && isPrefixOfItem(pos)) {
                tailOffset = pos;
                return;
            }
            fault("bytes at " + pos + " are neither a status request nor a stress job", pos);
            return;
        }
    }

    /** The open's exchange: status request, GS I D one or more times, status request, GS I A. */
    private int identityExchange(int pos) {
        if (!Bytes.startsWithAt(record, pos, Bytes.STATUS_REQUEST)) return fault("no status request at the start of the open", pos);
        pos += Bytes.STATUS_REQUEST.length;
        int asked = 0;
        while (Bytes.startsWithAt(record, pos, Bytes.SERIAL_REQUEST)) {
            pos += Bytes.SERIAL_REQUEST.length;
            asked++;
        }
        if (asked == 0) return fault("no serial-number request after the open's status request", pos);
        if (!Bytes.startsWithAt(record, pos, Bytes.STATUS_REQUEST)) return fault("no second status request in the open", pos);
        pos += Bytes.STATUS_REQUEST.length;
        if (!Bytes.startsWithAt(record, pos, Bytes.FIRMWARE_REQUEST)) return fault("no firmware request in the open", pos);
        return pos + Bytes.FIRMWARE_REQUEST.length;
    }

    private int matching(int pos, byte[] sent) {
        int n = 0;
        while (n < sent.length && pos + n < end && record[pos + n] == sent[n]) n++;
        return n;
    }

    /** The rest of the life is a proper prefix of a status request or of a job header. */
    private boolean isPrefixOfItem(int pos) {
        int left = end - pos;
        if (left < Bytes.STATUS_REQUEST.length && Arrays.equals(record, pos, end, Bytes.STATUS_REQUEST, 0, left)) return true;
        if (left < StressJobs.HEADER_SIZE) {
            int n = Math.min(left, StressJobs.HEADER_START.length);
            return Arrays.equals(record, pos, pos + n, StressJobs.HEADER_START, 0, n);
        }
        return false;
    }

    private static final int MAX_LISTED = 5;

    private int fault(String what, int at) {
        if (faults.size() == MAX_LISTED) faults.add("(further faults not listed)");
        if (faults.size() > MAX_LISTED) return -1;
        int from = Math.max(0, at - 16);
        int to = Math.min(end, at + 32);
        faults.add(what + "; record " + from + ".." + to + ": " + Bytes.hex(Arrays.copyOfRange(record, from, to)));
        return -1;
    }
}
