package demo;

import java.util.ArrayList;
import java.util.List;

/**
 * The printer's answers to DLE EOT 1..4 in words. Each answer byte has bit 1
 * and bit 4 set and bits 0 and 7 clear; the other bits are flags.
 */
public final class StatusText {
    private StatusText() {}

    /** "drawer closed, online, cover closed, paper adequate" and so on, for 1 to 4 bytes in request order. */
    public static String describe(byte[] status) {
        List<String> words = new ArrayList<>();
        for (int i = 0; i < status.length && i < 4; i++) {
            int b = status[i] & 0xFF;
            if ((b & 0x93) != 0x12) {
                words.add("byte " + (i + 1) + " is no status byte");
                continue;
            }
            switch (i) {
                case 0 -> { // DLE EOT 1: printer status
                    words.add(bit(b, 2) ? "drawer open" : "drawer closed");
                    words.add(bit(b, 3) ? "offline" : "online");
                    if (bit(b, 5)) words.add("waiting for online recovery");
                    if (bit(b, 6)) words.add("feed button pressed");
                }
                case 1 -> { // DLE EOT 2: off-line cause
                    words.add(bit(b, 2) ? "cover open" : "cover closed");
                    if (bit(b, 3)) words.add("paper fed by the feed button");
                    if (bit(b, 5)) words.add("stopped at paper end");
                    if (bit(b, 6)) words.add("error");
                }
                case 2 -> { // DLE EOT 3: error cause
                    if (bit(b, 2)) words.add("mechanical error");
                    if (bit(b, 3)) words.add("autocutter error");
                    if (bit(b, 5)) words.add("unrecoverable error");
                    if (bit(b, 6)) words.add("auto-recoverable error");
                    if ((b & 0x6C) == 0) words.add("no error");
                }
                default -> { // DLE EOT 4: roll paper sensor
                    if ((b & 0x60) != 0) words.add("paper out");
                    else if ((b & 0x0C) != 0) words.add("paper near end");
                    else words.add("paper adequate");
                }
            }
        }
        if (status.length < 4) words.add("(" + (4 - status.length) + " of 4 answers missing)");
        return String.join(", ", words);
    }

    private static boolean bit(int b, int n) {
        return (b & (1 << n)) != 0;
    }
}
