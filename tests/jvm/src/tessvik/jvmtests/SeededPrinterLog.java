package tessvik.jvmtests;

import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * What a seeded virtual printer (--seed N) logged: each request it answered
 * and how (late, another shape, missing, doubled, split, merged, a status
 * group before it), and where each connection ended. Every entry keeps its
 * offset in the log, so a test that noted the log's length before and after
 * a call can tell which entries came during it.
 */
final class SeededPrinterLog {

    /** One answered request: "seed 7: connection 2 request 5 (status n=1): 1361 ms late, doubled". */
    record Decision(int offset, int connection, int request, int statusN, String what, String how) {
        boolean isStatus() {
            return statusN > 0;
        }

        boolean missing() {
            return how.contains("missing");
        }

        boolean doubled() {
            return how.contains("doubled");
        }

        boolean otherShape() {
            return how.contains("another shape");
        }

        int lateMs() {
            Matcher m = LATE.matcher(how);
            return m.find() ? Integer.parseInt(m.group(1)) : 0;
        }

        /** Sent as asked, at once, whole, with nothing before it. */
        boolean clean() {
            return how.equals("as asked");
        }
    }

    /**
     * Something that happened at an offset of the log: a connection's end, a
     * pause that began; `connection` is the one the printer was serving then.
     */
    record Event(int offset, int connection, String line) {}

    private static final Pattern DECISION = Pattern.compile(
            "seed \\d+: connection (\\d+) request (\\d+) \\((status n=(\\d)|serial number|firmware)\\): (.*)");
    private static final Pattern LATE = Pattern.compile("(\\d+) ms late");
    /** Every line the printer logs about one connection: its draws ("connection 2: ...") and its decisions. */
    private static final Pattern CONNECTION = Pattern.compile("seed \\d+: connection (\\d+)[ :]");

    final String text;
    final List<Decision> decisions = new ArrayList<>();
    /**
     * Where a connection ended with bytes the printer may not have read:
     * "dropped the connection ...", "reset the connection ...", "closed the
     * idle connection (seed)", and a host's close while it was not reading.
     */
    final List<Event> ends = new ArrayList<>();
    /** "reading paused after byte K for M ms (seed)". */
    final List<Event> pauses = new ArrayList<>();
    /** Offsets where the printer began to log about another connection, and its number. */
    private final List<int[]> connectionStarts = new ArrayList<>();

    SeededPrinterLog(String text) {
        this.text = text;
        int offset = 0;
        for (String line : text.split("\n", -1)) {
            Matcher c = CONNECTION.matcher(line);
            if (c.find()) {
                int number = Integer.parseInt(c.group(1));
                if (connectionStarts.isEmpty() || connectionStarts.get(connectionStarts.size() - 1)[1] != number)
                    connectionStarts.add(new int[] {offset, number});
            }
            Matcher m = DECISION.matcher(line);
            if (m.find()) {
                int n = m.group(4) == null ? 0 : Integer.parseInt(m.group(4));
                decisions.add(new Decision(offset, Integer.parseInt(m.group(1)), Integer.parseInt(m.group(2)), n,
                        m.group(3), m.group(5)));
            } else if (line.contains("client closed the connection (not reading)")) {
                // The host closed while the printer was not reading: what it had not read is gone.
                ends.add(new Event(offset, connectionAt(offset), line));
            } else if (line.contains("(seed)")) {
                if (line.contains("dropped the connection") || line.contains("reset the connection")
                        || line.contains("closed the idle connection")) {
                    ends.add(new Event(offset, connectionAt(offset), line));
                } else if (line.contains("reading paused")) {
                    pauses.add(new Event(offset, connectionAt(offset), line));
                }
            }
            offset += line.length() + 1;
        }
    }

    /** The connection the printer logged about last before `offset` (0: none yet). */
    int connectionAt(int offset) {
        int number = 0;
        for (int[] start : connectionStarts) {
            if (start[0] >= offset) break;
            number = start[1];
        }
        return number;
    }

    /** Whether an event of `events` on `connection` lies in [from, to). */
    static boolean anyOnBetween(List<Event> events, int connection, int from, int to) {
        return events.stream().anyMatch(e -> e.connection() == connection && e.offset() >= from && e.offset() < to);
    }

    List<Decision> between(int from, int to) {
        return decisions.stream().filter(d -> d.offset() >= from && d.offset() < to).toList();
    }

    static boolean anyBetween(List<Event> events, int from, int to) {
        return events.stream().anyMatch(e -> e.offset() >= from && e.offset() < to);
    }

    /**
     * The status bytes the printer sent as answers, in the order it sent
     * them: `answers[n-1]` for each status request it answered, with the
     * other shape it drew in its place (bit 7 set, bit 4 clear, as its
     * --help says), twice when doubled, not at all when missing. Automatic
     * status groups are no answers and are not in it.
     */
    byte[] statusAnswersSent(byte[] answers) {
        List<Byte> sent = new ArrayList<>();
        for (Decision d : decisions) {
            if (!d.isStatus() || d.missing()) continue;
            byte b = answers[d.statusN() - 1];
            if (d.otherShape()) b = (byte) ((b | 0x80) & ~0x10);
            sent.add(b);
            if (d.doubled()) sent.add(b);
        }
        byte[] out = new byte[sent.size()];
        for (int i = 0; i < out.length; i++) out[i] = sent.get(i);
        return out;
    }
}
