package tessvik.jvmtests;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.Random;
import java.util.zip.CRC32;

/**
 * Print jobs a stress run sends: recognisable in the printer's record, and
 * rebuilt from (run seed, thread, sequence) alone, so a parser can compare
 * every byte without keeping the jobs.
 *
 * <pre>
 *   {JOB t3 s000123 n001234}   header, 24 bytes: thread, sequence, body length
 *   body                       varied bytes (see body())
 *   {END t3 s000123 c89abcdef} trailer, 26 bytes: thread, sequence, CRC-32 of the body
 * </pre>
 */
final class StressJobs {
    private StressJobs() {}

    record Id(int thread, int seq) {
        @Override
        public String toString() {
            return "t" + thread + "/s" + seq;
        }
    }

    static final int HEADER_SIZE = 24;
    static final byte[] HEADER_START = ascii("{JOB t");

    static byte[] encode(long runSeed, Id id) {
        byte[] body = body(runSeed, id);
        CRC32 crc = new CRC32();
        crc.update(body);
        return Bytes.concat(
                ascii(String.format("{JOB t%d s%06d n%06d}", id.thread(), id.seq(), body.length)),
                body,
                ascii(String.format("{END t%d s%06d c%08x}", id.thread(), id.seq(), crc.getValue())));
    }

    /**
     * The header at `at`, or null when the bytes there are not a whole header.
     * Returns {thread, seq, body length}.
     */
    static int[] parseHeader(byte[] record, int at, int end) {
        if (at + HEADER_SIZE > end) return null;
        String text = new String(record, at, HEADER_SIZE, StandardCharsets.ISO_8859_1);
        if (!text.matches("\\{JOB t\\d s\\d{6} n\\d{6}\\}")) return null;
        return new int[] {text.charAt(6) - '0', Integer.parseInt(text.substring(9, 15)),
                Integer.parseInt(text.substring(17, 23))};
    }

    /**
     * Mostly small jobs, some of a few kilobytes, a few large enough to need
     * several writes on the pty. Besides text and random bytes the body holds
     * what could confuse a reader of the record or the printer: DLE EOT n
     * (answered for n = 1..4), the whole 12-byte status request, and fake
     * job headers and trailers. GS I is left out: its answers are identity
     * bytes, which would land in a status poll's reply.
     */
    static byte[] body(long runSeed, Id id) {
        Random random = new Random(runSeed * 0x9E3779B97F4A7C15L + id.thread() * 1_000_003L + id.seq());
        int pick = random.nextInt(100);
        int size = pick < 60 ? random.nextInt(400) : pick < 92 ? 400 + random.nextInt(2600) : 3000 + random.nextInt(13000);
        ByteArrayOutputStream out = new ByteArrayOutputStream(size + 64);
        while (out.size() < size) {
            switch (random.nextInt(8)) {
                case 0 -> out.writeBytes(new byte[] {0x10, 0x04, (byte) random.nextInt(6)});
                case 1 -> out.writeBytes(Bytes.STATUS_REQUEST);
                case 2 -> out.writeBytes(ascii(random.nextBoolean() ? "{JOB t9 s999999 n000000}" : "{END t9 s999999 c00000000}"));
                case 3 -> out.writeBytes(new byte[] {0x1B, 0x40, 0x1D, 0x56, 0x42, 0x00});  // ESC @, GS V B 0
                case 4, 5 -> out.writeBytes(ascii("Item " + random.nextInt(1000) + " for t" + id.thread()
                        + " s" + id.seq() + "   " + random.nextInt(100000) / 100.0 + "\n"));
                default -> {
                    byte[] noise = new byte[1 + random.nextInt(64)];
                    random.nextBytes(noise);
                    out.writeBytes(noise);
                }
            }
        }
        byte[] body = out.toByteArray();
        for (int i = 1; i < body.length; i++)
            if (body[i - 1] == 0x1D && body[i] == 0x49) body[i] = 0x48;
        return body;
    }

    static byte[] ascii(String text) {
        return text.getBytes(StandardCharsets.ISO_8859_1);
    }
}
