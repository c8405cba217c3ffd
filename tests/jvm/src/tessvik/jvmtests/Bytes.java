package tessvik.jvmtests;

import java.io.ByteArrayOutputStream;
import java.util.HexFormat;

/** The printer's command bytes and small byte-array helpers for assertions. */
final class Bytes {
    private Bytes() {}

    /** DLE EOT 1..4: the request that goes before every write and every poll. */
    static final byte[] STATUS_REQUEST = hex("100401 100402 100403 100404");
    static final byte[] SERIAL_REQUEST = hex("1D4944");   // GS I D
    static final byte[] FIRMWARE_REQUEST = hex("1D4941"); // GS I A

    /** What an open sends to a printer whose serial-number answer is not exactly 4 bytes. */
    static final byte[] IDENTITY_QUERY = concat(STATUS_REQUEST, SERIAL_REQUEST, STATUS_REQUEST, FIRMWARE_REQUEST);

    static byte[] hex(String text) {
        return HexFormat.of().parseHex(text.replaceAll("[\\s:]", ""));
    }

    static String hex(byte[] bytes) {
        return HexFormat.ofDelimiter(" ").formatHex(bytes);
    }

    static byte[] concat(byte[]... parts) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (byte[] part : parts) out.writeBytes(part);
        return out.toByteArray();
    }

    static byte[] repeat(int value, int count) {
        byte[] bytes = new byte[count];
        java.util.Arrays.fill(bytes, (byte) value);
        return bytes;
    }

    static boolean startsWithAt(byte[] haystack, int at, byte[] needle) {
        if (at < 0 || at + needle.length > haystack.length) return false;
        for (int i = 0; i < needle.length; i++) if (haystack[at + i] != needle[i]) return false;
        return true;
    }

    static int count(byte[] haystack, byte[] needle) {
        int n = 0;
        for (int i = 0; i + needle.length <= haystack.length; i++) if (startsWithAt(haystack, i, needle)) n++;
        return n;
    }
}
