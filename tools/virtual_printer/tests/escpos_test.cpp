// The ESC/POS interpreter and its two renderings: a table of small jobs with the text
// each must show (fed whole, byte by byte and in uneven pieces), receipts and their
// limits, and facts read back from the PNGs with libpng.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bitmap_font.h"
#include "code_pages.h"
#include "escpos_interpreter.h"
#include "receipt_render.h"

namespace {

using namespace vp::escpos;
using Bytes = std::vector<std::uint8_t>;

// Builds a job from pieces: strings as they stand, integers as single bytes.
struct Job {
    Bytes bytes;
    // A literal passed here ends at its first NUL because it converts through a C string, so a
    // zero byte has to be given as B{0}. A std::string argument goes in by its length.
    Job& operator<<(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // Each integer keeps only its low 8 bits, so a two-byte parameter must be split by the caller:
    // a width of 288 is written as 0x20, 1. Taking int lets control codes, character literals and
    // numbers mix in one list.
    Job& operator<<(std::initializer_list<int> b) {
        for (int v : b) bytes.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Job& operator<<(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Lets a finished job, such as the one qr() returns, be chained into another; it goes through
    // the Bytes overload above.
    Job& operator<<(const Job& j) { return *this << j.bytes; }
};
using B = std::initializer_list<int>;

// These are constant expressions, which lets them stand in a braced list of bytes as well as in B;
// a plain int variable there would be a narrowing error.
constexpr int ESC = 0x1B, GS = 0x1D, FS = 0x1C, DLE = 0x10;

// Ends with finish(), as when the host falls silent, and not with endOfInput(). A command left
// incomplete at the end of the bytes is therefore not noted in the receipts returned here.
std::vector<Receipt> interpret(const Bytes& bytes, InterpreterOptions options = {},
                               std::size_t chunk = 0) {
    Interpreter interpreter(options);
    // A chunk of 0 means the whole job in one write. For an empty job it stays 0, but then the
    // loop body never runs, so the zero step cannot loop for ever.
    if (chunk == 0) chunk = bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        interpreter.feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
    interpreter.finish();
    return interpreter.takeReceipts();
}

// The separator makes receipt boundaries part of the compared text: the same lines split over two
// receipts give a different string, and no receipts at all give an empty one.
std::string textOf(const std::vector<Receipt>& receipts) {
    std::string out;
    for (const auto& r : receipts) out += renderText(r) + "=====\n";
    return out;
}

// The header holds the width in bytes of 8 dots, then the rows, both low byte first: 73 bytes is
// 584 dots, and 2001 rows go out as 0xD1, 0x07. Mode 1 doubles the width, 2 the height and 3 both.
// The data length is not checked against the header, so callers must pass xBytes * rows bytes for
// a complete image.
Bytes raster(int xBytes, int rows, const Bytes& data, int mode = 0) {
    Bytes b{GS, 'v', '0', static_cast<std::uint8_t>(mode), static_cast<std::uint8_t>(xBytes),
            static_cast<std::uint8_t>(xBytes >> 8), static_cast<std::uint8_t>(rows),
            static_cast<std::uint8_t>(rows >> 8)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Job qr(const std::string& data) {
    Job j;
    // The length counts the three bytes 49, 80, 48 as well as the data, so "hello" gives 8. The
    // first command stores the data and the second, function 81, prints it; the module size stays
    // whatever was set before.
    const int n = static_cast<int>(data.size()) + 3;
    j << B{GS, '(', 'k', n & 0xFF, n >> 8, 49, 80, 48} << data
      << B{GS, '(', 'k', 3, 0, 49, 81, 48};
    return j;
}

struct Case {
    const char* name;
    Bytes job;
    std::string text;  // every receipt's text, each followed by "=====\n"
    // In dots. Font A cells are 12 dots wide, so 576 gives 48 columns and 384 gives 32; the spaces
    // expected in the cases follow from these.
    int paper = 576;
};

std::vector<Case> cases() {
    const std::string pad15(15, ' ');
    std::vector<Case> c;
    auto add = [&](const char* name, Job job, std::string text, int paper = 576) {
        c.push_back(Case{name, job.bytes, std::move(text), paper});
    };
    add("plain lines, CR LF as LF",
        Job() << "Coffee 2.40\r\nTea 1.10\n", "Coffee 2.40\nTea 1.10\n=====\n");
    // The 18 letters of the header are centred in 48 columns, (48 - 18) / 2 = 15, and the
    // asterisks marking bold are not counted. ESC d 4 comes after a finished line, so it adds four
    // blank lines.
    add("the demo receipt: centred bold header, feed, cut",
        Job() << B{ESC, '@', ESC, 'a', 1, ESC, 'E', 1} << "TESSVIK DEMO STORE\n"
              << B{ESC, 'E', 0, ESC, 'a', 0} << "TOTAL               4.30\n"
              << B{ESC, 'd', 4, GS, 'V', 'B', 0},
        pad15 + "*TESSVIK DEMO STORE*\nTOTAL               4.30\n\n\n\n\n-- cut --\n=====\n");
    // Four characters at the right of 48 columns leave 44 spaces.
    add("right alignment on 80 and 58 mm",
        Job() << B{ESC, 'a', 2} << "4.30\n",
        std::string(44, ' ') + "4.30\n=====\n");
    add("right alignment on 58 mm", Job() << B{ESC, 'a', 2} << "4.30\n",
        std::string(28, ' ') + "4.30\n=====\n", 384);
    // In GS ! the high four bits set the width and the low four the height. 0x11 makes each letter
    // take two columns, the second shown as a space, while 0x01 changes only the height, which the
    // text cannot show.
    add("double width spreads, double height does not",
        Job() << B{GS, '!', 0x11} << "BIG" << B{GS, '!', 0x01}
              << "tall\n",
        "B I G tall\n=====\n");
    add("underline, reverse and bold runs",
        Job() << B{ESC, '-', 1} << "under" << B{ESC, '-', 0}
              << " " << B{GS, 'B', 1} << "rev" << B{GS, 'B', 0}
              << " " << B{ESC, 'G', 1} << "strike\n",
        "_under_ [rev] *strike*\n=====\n");
    // The bits are 0x08 bold, 0x20 double width and 0x80 underline. The markers nest with bold
    // outside, and the space after "i" is the second column of that letter. ESC ! 0 clears all of
    // them again.
    add("ESC ! sets font, bold, size and underline at once",
        Job() << B{ESC, '!', 0x08 | 0x20 | 0x80} << "Hi"
              << B{ESC, '!', 0} << " x\n",
        "*_H i _* x\n=====\n");
    add("ESC @ drops the unprinted line and resets the modes",
        Job() << B{ESC, 'E', 1} << "lost" << B{ESC, '@'} << "kept\n",
        "kept\n=====\n");
    // The zero ends the list of stops. With stops 4 and 20, "y" lands in column 4 and "z" in
    // column 20, counted from 0, so 15 spaces lie between them.
    add("tabs: every 8 columns, then as ESC D sets them",
        Job() << "a\tb\n" << B{ESC, 'D', 4, 20, 0} << "x\ty\tz\n",
        "a       b\nx   y               z\n=====\n");
    add("a line wraps at the paper's columns",
        Job() << std::string(50, 'w') << "\n", std::string(48, 'w') + "\nww\n=====\n");
    add("a line wraps at 32 columns on 58 mm",
        Job() << std::string(33, 'w') << "\n", std::string(32, 'w') + "\nw\n=====\n", 384);
    // ESC d 2 with "a" still unprinted prints that line and counts it as one of the two, leaving
    // one blank. ESC J 60 is two blanks at the default 30-dot spacing; once ESC 3 has set 60, it
    // takes ESC J 120 to give two.
    add("ESC d and ESC J feed lines, ESC 3 sets their height",
        Job() << "a" << B{ESC, 'd', 2} << "b\n" << B{ESC, 'J', 60}
              << B{ESC, '3', 60} << "c\n" << B{ESC, 'J', 120} << "d\n",
        "a\n\nb\n\n\nc\n\n\nd\n=====\n");
    // The margin of 120 dots is 10 columns and the area of 0x120 = 288 dots is 24. "mid" is
    // centred within the area and not the paper: (24 - 3) / 2 rounds down to 10, on top of the
    // margin's 10.
    add("left margin and print area width",
        Job() << B{GS, 'L', 120, 0, GS, 'W', 0x20, 1, ESC, 'a', 1} << "mid\n",
        std::string(10 + 10, ' ') + "mid\n=====\n");
    // The first line relies on table 0, PC437, being the default. Byte 0xD5 is sent under both 19
    // and 2 because it tells the two apart: the euro sign in PC858, the dotless i in PC850.
    add("code tables: PC437, WPC1252, PC858, PC850",
        Job() << B{0xC9, 0xCD, 0xBB, ' ', 0x9C, '\n', ESC, 't', 16, 0x80, 0xE9, '\n',
                                            ESC, 't', 19, 0xD5, 0xA9, '\n', ESC, 't', 2, 0xD5, '\n'},
        "\u2554\u2550\u2557 \u00A3\n\u20AC\u00E9\n\u20AC\u00AE\n\u0131\n=====\n");
    // 0xE9 is é only in table 16, so the output shows that the refused ESC t 99 did not fall back
    // to the default table.
    add("a code table this printer lacks is counted, the last one stays",
        Job() << B{ESC, 't', 16, ESC, 't', 99, 0xE9, '\n'},
        "\u00E9\nnot shown: ESC t 99 \u00D71\n=====\n");
    // The text box is as wide as its label, not as the image: 19 columns, centred at (48 - 19) / 2
    // = 14.
    add("raster image: a box with its dot size, aligned",
        Job() << B{ESC, 'a', 1} << raster(2, 3, Bytes(6, 0xFF)),
        std::string(14, ' ') + "+-----------------+\n" + std::string(14, ' ') + "| image 16x3 dots |\n" +
            std::string(14, ' ') + "+-----------------+\n=====\n");
    add("raster image at double size",
        Job() << raster(1, 2, Bytes(2, 0x80), 3),
        "+-----------------+\n| image 16x4 dots |\n+-----------------+\n=====\n");
    // Mode 33 sends 3 bytes for each 24-dot column, so 4 columns take 12 bytes. A line spacing of
    // 24 leaves no gap between the bands, and the two join into one image 48 dots high.
    add("ESC * bands, one per line, make one box",
        Job() << B{ESC, '3', 24, ESC, '*', 33, 4, 0} << std::string(12, '\xFF')
              << "\n" << B{ESC, '*', 33, 4, 0} << std::string(12, '\x0F') << "\n",
        "+---------------------+\n| bit image 4x48 dots |\n+---------------------+\n=====\n");
    // Form 73 gives its length, 7, and "{B" picks the code set, so neither appears in the label or
    // the text. The text is centred under the bars: (158 - 5 * 12) / 2 = 49 dots, or 4 columns.
    add("barcode with its text below",
        Job() << B{GS, 'H', 2, GS, 'h', 50, GS, 'w', 2, GS, 'k', 73, 7} << "{B12345",
        "+-------------------------------------+\n| barcode CODE128 12345 (158x50 dots) |\n"
        "+-------------------------------------+\n    12345\n=====\n");
    // "next" on its own line shows that the terminating zero is consumed with the data. With no GS
    // w sent, a module is 3 dots wide: 77 modules make 231.
    add("barcode in the NUL-terminated form, no text",
        Job() << B{GS, 'h', 40, GS, 'k', 4} << "AB12" << B{0} << "next\n",
        "+-----------------------------------+\n| barcode CODE39 AB12 (231x40 dots) |\n"
        "+-----------------------------------+\nnext\n=====\n");
    // The "x" that follows shows that refused data is still consumed by its length. The note is
    // put after the receipt's lines, not where the barcode would have stood.
    add("barcode data the symbology refuses: a note, nothing drawn",
        Job() << B{GS, 'k', 67, 3} << "abc" << "x\n",
        "x\nnote: barcode EAN13 abc: not drawn (digits only for EAN13)\n=====\n");
    // An EAN add-on ("+") once reached libzint, which overran its buffer on it.
    add("EAN data with an add-on: refused before it reaches the encoder",
        Job() << B{GS, 'k', 2} << "400638133393+1" << B{0} << "x\n",
        "x\nnote: barcode EAN13 400638133393+1: not drawn (digits only for EAN13)\n=====\n");
    // The wording after the colon is the encoder's own, so this case depends on that library's
    // message text.
    add("barcode data the encoder refuses: its reason in the note",
        Job() << B{GS, 'k', 69, 2} << "a~" << "x\n",
        "x\nnote: barcode CODE39 a~: Invalid character in data (alphanumerics, space and \"-.$/+%\" only)\n=====\n");
    // Function 67 sets 4 dots a module, and the smallest QR code has 21 modules a side: 84 dots.
    add("QR code",
        Job() << B{GS, '(', 'k', 3, 0, 49, 67, 4} << qr("hello"),
        "+----------------------------+\n| QR code hello (84x84 dots) |\n"
        "+----------------------------+\n=====\n");
    // Each skip must be exact or parameter bytes would print as text: the 72 letters after FS 2
    // are one 24 x 24 pattern, 24 * 24 / 8 bytes. Names are listed in the order first met, and
    // repeats are added up under one name.
    add("commands not drawn are skipped by their length and counted",
        Job() << B{GS, '(', 'L', 4, 0, '0', 'p', '0', '1'} << "a"
              << B{GS, '(', 'L', 2, 0, '0', '2', ESC, 'c', '5', 0} << "b\n"
              << B{ESC, 'p', 0, 25, 250, FS, '2', 0x21, 0x21} << std::string(72, 'Q')
              << "c\n",
        "ab\nc\nnot shown: GS ( L \u00D72, ESC c 5 \u00D71, ESC p \u00D71, FS 2 \u00D71\n=====\n");
    // ESC before a control byte is counted alone and does not swallow it, so 0x01 gets its own
    // entry. In the same way DLE does not take the "c" after it.
    add("unknown command: its two bytes skipped, the rest read as usual",
        Job() << "a" << B{ESC, 'y', ESC, 0x01} << "b" << B{DLE} << "c\n",
        "abc\nnot shown: ESC y (unknown) \u00D71, ESC \u00D71, 0x01 \u00D71, DLE \u00D71\n=====\n");
    add("real-time requests inside print data are not printed nor counted",
        Job() << "ab" << B{DLE, 4, 1, GS, 'I', 'D', DLE, 4, 4} << "cd\n",
        "abcd\n=====\n");
    // The last GS V 0 comes straight after a cut and must not produce an empty receipt. The 60-dot
    // feed of GS V 66 adds no blank lines to the text.
    add("cut forms: GS V 0, GS V 66 n, ESC i each end a receipt",
        Job() << "one\n" << B{GS, 'V', 0} << "two\n" << B{GS, 'V', 66, 60}
              << "three\n" << B{ESC, 'i'} << B{GS, 'V', 0},
        "one\n-- cut --\n=====\ntwo\n-- cut --\n=====\nthree\n-- cut --\n=====\n");
    // Font B is narrower in dots, 8 against 12, but in the text each of its characters still takes
    // one column.
    add("font B takes a column a character", Job() << B{ESC, 'M', 1} << "small\n",
        "small\n=====\n");
    // Each character starts with its own width and is followed by width * 3 bytes: 2 gives 6 and 1
    // gives 3. A single length for both would lose step and print or skip the wrong bytes.
    add("user-defined characters are skipped by their own lengths",
        Job() << B{ESC, '&', 3, 'A', 'B', 2, 1, 2, 3, 4, 5, 6, 1, 7, 8, 9} << "ok\n",
        "ok\nnot shown: ESC & \u00D71\n=====\n");
    return c;
}

TEST(EscPos, SmallJobsShowTheirText) {
    for (const Case& c : cases()) {
        InterpreterOptions options;
        options.paperWidth = c.paper;
        EXPECT_EQ(textOf(interpret(c.job, options)), c.text) << c.name;
        // The same bytes in any pieces: commands split across writes give the same result.
        EXPECT_EQ(textOf(interpret(c.job, options, 1)), c.text) << c.name << " (byte by byte)";
        // Single bytes split a command at every point; pieces of 5 also mix the end of one command
        // with the start of the next in the same write.
        EXPECT_EQ(textOf(interpret(c.job, options, 5)), c.text) << c.name << " (5-byte pieces)";
    }
}

TEST(EscPos, ReceiptsEndAtACutOrWhenFinished) {
    Interpreter interpreter;
    Job job;
    job << "first\n" << B{GS, 'V', 0} << "second\n";
    interpreter.feed(job.bytes.data(), job.bytes.size());
    auto receipts = interpreter.takeReceipts();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_TRUE(receipts[0].cut);
    // "second" has been printed but not cut, so it belongs to a receipt still in progress.
    EXPECT_TRUE(interpreter.hasPending());
    // The first call handed the finished receipt over, so it must not be returned twice.
    EXPECT_TRUE(interpreter.takeReceipts().empty());
    interpreter.finish();  // the host fell silent
    receipts = interpreter.takeReceipts();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_FALSE(receipts[0].cut);
    EXPECT_EQ(renderText(receipts[0]), "second\n");
    EXPECT_FALSE(interpreter.hasPending());

    // Status polls and initialisation alone make no receipt.
    Job quiet;
    quiet << B{DLE, 4, 1, DLE, 4, 2, ESC, '@', GS, 'I', 'A'};
    EXPECT_TRUE(interpret(quiet.bytes).empty());
}

// A command cut off between two writes is finished by the next write, even after the
// receipt in progress was ended by silence.
TEST(EscPos, CommandSplitAcrossAnIdleEnd) {
    Interpreter interpreter;
    Job a, b;
    a << "x\n" << B{GS, '(', 'L', 3};
    // The leading 0 is the high byte of the length begun in a, making it 3, and 1, 2, 3 are the
    // data. If finish() dropped the held bytes, these would be read as print data. The command is
    // counted in the second receipt, where it becomes complete.
    b << B{0, 1, 2, 3} << "y\n";
    interpreter.feed(a.bytes.data(), a.bytes.size());
    interpreter.finish();
    interpreter.feed(b.bytes.data(), b.bytes.size());
    interpreter.finish();
    auto receipts = interpreter.takeReceipts();
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(renderText(receipts[0]), "x\n");
    EXPECT_EQ(renderText(receipts[1]), "y\nnot shown: GS ( L \u00D71\n");
}

TEST(EscPos, CodeTablesMapToUnicodeAndTheFontsDrawThem) {
    const CodeTable* pc437 = codeTable(0);
    const CodeTable* wpc1252 = codeTable(16);
    const CodeTable* pc858 = codeTable(19);
    // The pointers are dereferenced below, so a missing table has to stop the test here.
    ASSERT_TRUE(pc437 && wpc1252 && pc858);
    EXPECT_EQ((*pc437)[0xB0], U'\u2591');
    EXPECT_EQ((*pc858)[0xD5], U'\u20AC');
    EXPECT_EQ((*wpc1252)[0x80], U'\u20AC');
    EXPECT_EQ((*wpc1252)[0x81], U'\uFFFD');  // undefined in the table
    EXPECT_EQ(codeTable(99), nullptr);

    std::string error;
    auto fonts = Fonts::load(error);
    ASSERT_TRUE(fonts) << error;
    for (const CodeTable* t : {pc437, wpc1252, pc858})
        for (int b = 0x20; b < 0x100; ++b) {
            const char32_t c = (*t)[b];
            // Bytes without a character in the table, and the control code 0x7F, need no glyph.
            // Every other byte from 0x20 up must have one in all four fonts, so that switching
            // font or bold never loses a character.
            if (c == U'\uFFFD' || c == 0x7F) continue;
            for (const BitmapFont* f : {&fonts->a, &fonts->aBold, &fonts->b, &fonts->bBold})
                EXPECT_TRUE(f->has(c)) << "byte " << b << " U+" << std::hex << static_cast<unsigned>(c);
        }
    // The column counts, line heights and dot positions expected elsewhere in these tests rest on
    // these cell sizes.
    EXPECT_EQ(fonts->a.width(), 12);
    EXPECT_EQ(fonts->a.height(), 24);
    EXPECT_EQ(fonts->b.width(), 8);
    EXPECT_EQ(fonts->b.height(), 16);
}

// ---------------------------------------------------------------------------------
// Bad input

TEST(EscPos, AHugeRasterHeaderIsNotAllocated) {
    // 65535 x 65535 dots claimed; 1 MiB of it sent.
    Bytes job{GS, 'v', '0', 0, 0xFF, 0xFF, 0xFF, 0xFF};
    // The width field counts bytes, so the header asks for 65535 * 65535 bytes, over 4 GB. Storage
    // has to follow what arrives, not what is claimed.
    job.resize(job.size() + (1u << 20), 0xAA);
    auto start = std::chrono::steady_clock::now();
    Interpreter interpreter(InterpreterOptions{576, 2000});
    interpreter.feed(job.data(), job.size());
    interpreter.finish();  // silence: the image may still come
    EXPECT_TRUE(interpreter.takeReceipts().empty());
    // The half-read command is held for later bytes, but it does not count as a receipt in
    // progress.
    EXPECT_FALSE(interpreter.hasPending());
    interpreter.endOfInput();  // it never will
    auto receipts = interpreter.takeReceipts();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(renderText(receipts[0]), "not shown: GS v 0 (cut off) \u00D71\n");
}

// A raster image that cannot be shown whole is a box stating its size, and what follows
// it is printed as usual; one that only runs past the end of the receipt is cut there.
TEST(EscPos, OversizeRasterImagesShowAsABox) {
    struct Row {
        const char* name;
        int paper, cap;
        Job job;
        std::string text;
        int height;  // of the receipt, dots
    };
    // 46 dashes and two corners fill the 48 columns of 80 mm paper; the next one does the same for
    // 32 columns.
    const std::string rule = "+" + std::string(46, '-') + "+\n";
    const std::string rule58 = "+" + std::string(30, '-') + "+\n";
    // Most rows pass a limit narrowly: 73 bytes is 584 dots against 576, 25 bytes doubled is 400
    // against 384, 31 bytes is 248 against an area of 240, and 1001 rows doubled is 2002 against
    // 2000. In the sixth the image itself fits, but the 30 dots of "x" come first, so it is cut
    // and the "a" is dropped with a note. The last meets both limits exactly and is drawn without
    // one.
    const std::vector<Row> rows = {
        {"wider than 80 mm paper", 576, 50000, Job() << raster(73, 2, Bytes(146, 0xFF)) << "a\n",
         rule + "| image 584x2 dots: wider than the paper, not  |\n| drawn                                        |\n" +
             rule + "a\n",
         48 + 30},
        {"double width beyond 58 mm paper", 384, 50000, Job() << raster(25, 1, Bytes(25, 0xFF), 1),
         rule58 + "| image 400x1 dots: wider than |\n| the paper, not drawn         |\n" + rule58, 48},
        {"narrower than the paper but wider than GS W's print area", 576, 50000,
         Job() << B{GS, 'W', 240, 0} << raster(31, 1, Bytes(31, 0xFF)),
         "+------------------+\n| image 248x1      |\n| dots: wider than |\n| the paper, not   |\n"
         "| drawn            |\n+------------------+\n",
         48},
        {"taller than a whole receipt", 576, 2000, Job() << raster(72, 2001, Bytes(72 * 2001, 0xFF)) << "a\n",
         rule + "| image 576x2001 dots: taller than the         |\n| 2000-dot receipt limit, not drawn            |\n" +
             rule + "a\n",
         48 + 30},
        {"double height taller than a whole receipt", 576, 2000, Job() << raster(1, 1001, Bytes(1001, 0x80), 2),
         rule + "| image 8x2002 dots: taller than the 2000-dot  |\n| receipt limit, not drawn                     |\n" +
             rule,
         48},
        {"fits a receipt but not what is left of it: cut at the cap", 576, 2000,
         Job() << "x\n" << raster(72, 2000, Bytes(72 * 2000, 0xFF)) << "a\n",
         "x\n" + rule + "| image 576x2000 dots                          |\n" + rule +
             "note: receipt longer than 2000 dots: the rest is not shown\n",
         2000},
        {"exactly the paper's width and the cap", 576, 2000, Job() << raster(72, 2000, Bytes(72 * 2000, 0xFF)),
         rule + "| image 576x2000 dots                          |\n" + rule, 2000},
    };
    for (const Row& row : rows) {
        auto receipts = interpret(row.job.bytes, InterpreterOptions{row.paper, row.cap});
        ASSERT_EQ(receipts.size(), 1u) << row.name;
        EXPECT_EQ(renderText(receipts[0]), row.text) << row.name;
        EXPECT_EQ(receipts[0].height, row.height) << row.name;
        for (const Block& b : receipts[0].blocks)
            if (b.kind == Block::Kind::Box) {
                // The height on paper is fixed however many lines the label takes in the text
                // rendering.
                EXPECT_EQ(b.height, Interpreter::kImageBoxDots) << row.name;
                EXPECT_TRUE(b.image.dots.empty()) << row.name;  // nothing of it is kept
            }
    }
}

// A command the end of the input cuts off is named in the "not shown" line, the same way
// for every kind of command, whether its head or its data was incomplete; fed whole or
// byte by byte. Until the input ends (silence alone), it is kept for the next bytes.
TEST(EscPos, CommandsCutOffByTheEndAreNotedAlike) {
    struct Row {
        Job job;
        const char* name;
    };
    // Data rows stop short of a known length: 71 of 72 bytes for FS 2, 3 of 4 for the 2 x 2
    // raster, 11 of 12 for ESC *. For GS k 4 and ESC D it is the closing zero that is missing. The
    // name carries as much as was read: "GS (" without its letter, "GS ( L" with it.
    const std::vector<Row> rows = {
        {Job() << B{ESC}, "ESC"},
        {Job() << B{DLE}, "DLE"},
        {Job() << B{DLE, 4}, "DLE EOT"},
        {Job() << B{ESC, '!'}, "ESC !"},
        {Job() << B{GS, '!'}, "GS !"},
        {Job() << B{GS, 'L', 5}, "GS L"},
        {Job() << B{GS, 'V', 66}, "GS V"},
        {Job() << B{ESC, 'p', 0, 25}, "ESC p"},
        {Job() << B{ESC, 'c', '5'}, "ESC c 5"},
        {Job() << B{GS, '('}, "GS ("},
        {Job() << B{GS, '(', 'L', 4}, "GS ( L"},
        {Job() << B{GS, '(', 'L', 4, 0, '0', 'p'}, "GS ( L"},
        {Job() << B{ESC, '(', 'A', 5, 0, 1}, "ESC ( A"},
        {Job() << B{FS, '2', 0x21, 0x21} << std::string(71, 'Q'), "FS 2"},
        {Job() << B{GS, '8', 'L', 9, 0, 0, 0, '0', 'p'}, "GS 8 L"},
        {Job() << B{GS, '*', 1, 1, 0}, "GS *"},
        {Job() << B{GS, 'v', '0', 0, 2, 0, 2}, "GS v 0"},
        {Job() << B{GS, 'v', '0', 0, 2, 0, 2, 0, 0xFF, 0xFF, 0xFF}, "GS v 0"},
        {Job() << B{GS, 'v', '0', 0, 200, 0, 2, 0, 0xFF}, "GS v 0"},  // one that would be a box
        {Job() << B{ESC, '*', 33, 4, 0} << std::string(11, '\xFF'), "ESC *"},
        {Job() << B{ESC, '*', 7, 4, 0, 1}, "ESC * 7"},
        {Job() << B{GS, 'k', 4} << "AB12", "GS k"},
        {Job() << B{GS, 'k', 73, 7} << "{B12", "GS k"},
        {Job() << B{GS, '(', 'k', 8, 0, 49, 80, 48} << "hel", "GS ( k"},
        {Job() << B{ESC, 'D', 4, 20}, "ESC D"},
        {Job() << B{ESC, '&', 3, 'A', 'B', 2, 1, 2, 3, 4, 5, 6}, "ESC &"},
        {Job() << B{ESC, '&', 3, 'A', 'B', 2, 1, 2, 3, 4, 5, 6, 1}, "ESC &"},
    };
    for (const Row& row : rows) {
        Job job;
        job << "a\n" << row.job;
        const std::string want = "a\nnot shown: " + std::string(row.name) + " (cut off) \u00D71\n";
        for (std::size_t chunk : {job.bytes.size(), std::size_t{1}}) {
            Interpreter interpreter;
            for (std::size_t at = 0; at < job.bytes.size(); at += chunk)
                interpreter.feed(job.bytes.data() + at, std::min(chunk, job.bytes.size() - at));
            // Called without finish() first: it both closes the receipt in progress and adds the
            // note.
            interpreter.endOfInput();
            EXPECT_EQ(textOf(interpreter.takeReceipts()), want + "=====\n") << row.name << ", " << chunk;
        }
        Interpreter idle;
        idle.feed(job.bytes.data(), job.bytes.size());
        // The same bytes with silence only: the receipt ends, and the held command is not
        // mentioned.
        idle.finish();
        EXPECT_EQ(textOf(idle.takeReceipts()), "a\n=====\n") << row.name << " (silence)";
    }

    // After a cut, the note makes a receipt of its own; a complete command is counted
    // once, when it is complete.
    Job job;
    // The first GS ( L has both of its data bytes and is counted under its plain name. The second
    // has one of two, so it gets a separate "(cut off)" entry instead of raising the first count.
    job << "x\n" << B{GS, 'V', 0, GS, '(', 'L', 2, 0, '0', '2', GS, '(', 'L', 2, 0, '0'};
    Interpreter interpreter;
    interpreter.feed(job.bytes.data(), job.bytes.size());
    interpreter.endOfInput();
    EXPECT_EQ(textOf(interpreter.takeReceipts()),
              "x\n-- cut --\n=====\nnot shown: GS ( L \u00D71, GS ( L (cut off) \u00D71\n=====\n");
}

TEST(EscPos, EndlessTextStopsAtTheHeightCap) {
    Bytes job;
    for (int i = 0; i < 20000; ++i) job.insert(job.end(), {'l', 'i', 'n', 'e', '\n'});
    auto receipts = interpret(job, InterpreterOptions{576, 3000});
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].blocks.size(), 100u);  // 3000 dots of 30-dot lines
    // Zero line spacing cannot make zero-height lines pile up either.
    Bytes flat{ESC, '3', 0};
    // With zero spacing a line with text still takes its 24-dot font height, while the second
    // newline feeds nothing. 3000 / 24 = 125 blocks, so the empty lines leave no blocks of their
    // own.
    for (int i = 0; i < 20000; ++i) flat.insert(flat.end(), {'x', '\n', '\n'});
    receipts = interpret(flat, InterpreterOptions{576, 3000});
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_LE(receipts[0].height, 3000);
    EXPECT_EQ(receipts[0].blocks.size(), 125u);  // 24-dot lines
}

TEST(EscPos, ManyDifferentUnknownCommandsKeepOneBoundedLine) {
    Bytes job;
    // 128 different second bytes, so each one is a new name for the list.
    for (int c = 0x80; c < 0x100; ++c) job.insert(job.end(), {ESC, static_cast<std::uint8_t>(c)});
    job.push_back('\n');
    auto receipts = interpret(job);
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].notShown.size(), static_cast<std::size_t>(Interpreter::kMaxNotShownNames) + 1);
    // The 64 here is the value of kMaxNotShownNames, so both must change together. Names past the
    // limit are added up in the one extra entry.
    EXPECT_EQ(receipts[0].notShown.back(), (std::pair<std::string, int>{"others", 128 - 64}));
}

TEST(EscPos, RandomBytesNeitherCrashNorGrow) {
    // The fixed seed, used with plain remainders and no library distribution, gives the same bytes
    // on every run and platform, so a failure can be repeated.
    std::mt19937 rng(14);
    std::string error;
    auto fonts = Fonts::load(error);
    ASSERT_TRUE(fonts) << error;
    for (int round = 0; round < 20; ++round) {
        Bytes job(64 << 10);
        // Mostly commands and small numbers, so that many commands are complete.
        for (auto& b : job) {
            int r = static_cast<int>(rng() % 8);
            // ESC, GS and newline each take one byte in eight on purpose; the other five are drawn
            // from the whole byte range.
            b = static_cast<std::uint8_t>(r == 0 ? ESC : r == 1 ? GS : r == 2 ? '\n' : rng() % 256);
        }
        Interpreter interpreter(InterpreterOptions{384, 4000});
        for (std::size_t at = 0; at < job.size();) {
            // Writes of 1 to 300 bytes, trimmed at the end, so commands are split at irregular
            // places.
            std::size_t n = std::min<std::size_t>(1 + rng() % 300, job.size() - at);
            interpreter.feed(job.data() + at, n);
            at += n;
        }
        interpreter.finish();
        for (const Receipt& r : interpreter.takeReceipts()) {
            EXPECT_LE(r.height, 4000);
            std::vector<std::uint8_t> png;
            // The result is ignored; the call only has to return for whatever blocks the noise
            // produced.
            renderText(r);
            EXPECT_TRUE(renderPng(r, *fonts, png, error)) << error;
        }
    }
}

// ---------------------------------------------------------------------------------
// PNG facts, read back with libpng

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> gray;  // 0 black .. 255 white
    // Rows are stored one after another without padding. There is no range check, so x and y must
    // lie inside the picture; several tests assert the size before they look at dots.
    bool dark(int x, int y) const { return gray[static_cast<std::size_t>(y) * width + x] < 128; }
    // Counts over a half-open rectangle: x1 and y1 are outside it, so (0, 0, 12, 24) is exactly
    // one font A cell.
    int darkIn(int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += dark(x, y);
        return n;
    }
    // Leftmost and rightmost dark column in rows [y0, y1), or {-1, -1}.
    std::pair<int, int> darkColumns(int y0, int y1) const {
        // -1 marks that nothing dark has been found yet. The right edge returned is the last dark
        // column itself, so the width is hi - lo + 1.
        int lo = -1, hi = -1;
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < width; ++x)
                if (dark(x, y)) {
                    if (lo < 0 || x < lo) lo = x;
                    hi = std::max(hi, x);
                }
        return {lo, hi};
    }
};

class Png : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        auto loaded = Fonts::load(error);
        // A fatal failure in SetUp keeps the test body from running, so picture() can rely on
        // fonts_ being set.
        ASSERT_TRUE(loaded) << error;
        fonts_ = std::make_unique<Fonts>(std::move(*loaded));
    }

    Picture picture(const Receipt& r) {
        std::vector<std::uint8_t> bytes;
        std::string error;
        Picture p;
        EXPECT_TRUE(renderPng(r, *fonts_, bytes, error)) << error;
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
            ADD_FAILURE() << "libpng: " << image.message;
            return p;
        }
        // The format must be set between the two read calls: PNG_IMAGE_SIZE and the final read
        // both depend on it. Gray gives one byte a dot whatever the file's own colour type is.
        image.format = PNG_FORMAT_GRAY;
        p.width = static_cast<int>(image.width);
        p.height = static_cast<int>(image.height);
        p.gray.resize(PNG_IMAGE_SIZE(image));
        // A row stride of 0 means tightly packed rows, which dark() depends on.
        if (!png_image_finish_read(&image, nullptr, p.gray.data(), 0, nullptr))
            ADD_FAILURE() << "libpng: " << image.message;
        return p;
    }

    Picture only(const Bytes& job, int paper = 576) {
        auto receipts = interpret(job, InterpreterOptions{paper});
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        // The next line therefore has to handle the case of no receipts itself.
        EXPECT_EQ(receipts.size(), 1u);
        return receipts.empty() ? Picture{} : picture(receipts[0]);
    }

    std::unique_ptr<Fonts> fonts_;
};

TEST_F(Png, WidthIsThePapersDotsAndHeightTheFedPaper) {
    Job job;
    job << "a\nb\n" << B{ESC, 'd', 2};
    Picture p80 = only(job.bytes);
    EXPECT_EQ(p80.width, 576);
    // Two text lines and two fed lines, 30 dots each.
    EXPECT_EQ(p80.height, 4 * 30);
    Picture p58 = only(job.bytes, 384);
    EXPECT_EQ(p58.width, 384);
    EXPECT_EQ(p58.height, 4 * 30);
    EXPECT_GT(p80.darkIn(0, 0, 12, 24), 0);   // "a" in the first cell
    EXPECT_EQ(p80.darkIn(0, 60, 576, 120), 0);  // the feed is white
}

TEST_F(Png, BoldHasMoreDarkDotsThanPlain) {
    Job plain, bold;
    plain << "TOTAL 4.30\n";
    bold << B{ESC, 'E', 1} << "TOTAL 4.30\n";
    const int p = only(plain.bytes).darkIn(0, 0, 576, 30);
    const int b = only(bold.bytes).darkIn(0, 0, 576, 30);
    EXPECT_GT(p, 100);
    // Bold must add more than a fifth, so a few stray dots would not pass for it.
    EXPECT_GT(b, p + p / 5) << "plain " << p << ", bold " << b;
}

TEST_F(Png, RasterBitsLandOnTheExactDots) {
    // After one 30-dot text line: a 16 x 3 image, left aligned, with a known pattern.
    const Bytes pattern{0xA5, 0x0F, 0xFF, 0x00, 0x81, 0x3C};
    Job job;
    job << "x\n";
    job << raster(2, 3, pattern);
    Picture p = only(job.bytes);
    ASSERT_EQ(p.height, 33);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 16; ++x) {
            // Two bytes a row, with the highest bit leftmost: 0xA5 in the first row makes dots 0,
            // 2, 5 and 7 dark.
            const bool bit = pattern[y * 2 + x / 8] & (0x80 >> (x % 8));
            EXPECT_EQ(p.dark(x, 30 + y), bit) << "dot " << x << "," << y;
        }
    EXPECT_EQ(p.darkIn(16, 30, 576, 33), 0);

    // Double width and height: each bit becomes a 2 x 2 square; centred as ESC a asks.
    Job scaled;
    scaled << B{ESC, 'a', 1};
    scaled << raster(1, 1, Bytes{0x80}, 3);
    Picture q = only(scaled.bytes);
    ASSERT_EQ(q.height, 2);
    // One byte doubled is 16 dots wide, so the image starts at 280. Its single set bit covers
    // columns 280 and 281 in both rows; the count over the whole picture shows there is nothing
    // else.
    const int x0 = (576 - 16) / 2;
    EXPECT_EQ(q.darkIn(x0, 0, x0 + 2, 2), 4);
    EXPECT_EQ(q.darkIn(0, 0, 576, 2), 4);
}

TEST_F(Png, AnOversizeImageIsAFramedLabelNotItsDots) {
    // All black and wider than the paper: a 48-dot frame across the paper, its label
    // inside, the rest white.
    for (int paper : {576, 384}) {
        Picture p = only(raster(80, 40, Bytes(80 * 40, 0xFF)), paper);
        ASSERT_EQ(p.width, paper);
        ASSERT_EQ(p.height, Interpreter::kImageBoxDots);
        EXPECT_EQ(p.darkIn(0, 0, paper, 2), 2 * paper);                     // top
        EXPECT_EQ(p.darkIn(0, 46, paper, 48), 2 * paper);                   // bottom
        // Each side is 2 dots wide over all 48 rows, corners included: 96 dots, and 192 for both.
        EXPECT_EQ(p.darkIn(0, 0, 2, 48) + p.darkIn(paper - 2, 0, paper, 48), 4 * 48);  // sides
        const int inside = p.darkIn(2, 2, paper - 2, 46);
        EXPECT_GT(inside, 100) << paper;                                  // the label
        // Less than a fifth of the inside may be dark; the all-black image would fill it.
        EXPECT_LT(inside, (paper - 4) * 44 / 5) << paper;                 // not the image
    }
}

TEST_F(Png, CentredTextIsCentred) {
    Job job;
    job << B{ESC, 'a', 1} << "TESSVIK DEMO STORE\n";
    Picture p = only(job.bytes);
    auto [lo, hi] = p.darkColumns(0, 30);
    ASSERT_GE(lo, 0);
    // 18 cells of 12 dots run from 180 to 396, centred on 288. The tolerance of half a cell allows
    // for the blank dots at the sides of the first and last letters.
    EXPECT_NEAR((lo + hi) / 2.0, 288.0, 6.0) << lo << ".." << hi;

    Job right;
    right << B{ESC, 'a', 2} << "4.30\n";
    auto [rlo, rhi] = only(right.bytes, 384).darkColumns(0, 30);
    EXPECT_GE(rhi, 384 - 12);
    // Four cells against the right edge start at 336, so nothing dark may lie to the left of that.
    EXPECT_GE(rlo, 384 - 4 * 12);
}

TEST_F(Png, SizeUnderlineAndReverse) {
    Job big;
    big << B{GS, '!', 0x11} << "H\n";
    Picture b = only(big.bytes);
    EXPECT_EQ(b.height, 48);  // a 48-dot line is taller than the 30-dot spacing
    auto [lo, hi] = b.darkColumns(0, 48);
    EXPECT_GT(hi - lo, 12);  // wider than one 12-dot cell

    Job under;
    under << B{ESC, '-', 2} << "ab\n";
    Picture u = only(under.bytes);
    // A thickness of 2 fills the last two rows of the 24-dot cell, across both cells without a
    // gap.
    EXPECT_EQ(u.darkIn(0, 22, 24, 24), 2 * 24);  // two full rows under two cells

    Job reversed;
    reversed << B{GS, 'B', 1} << "i\n";
    Picture r = only(reversed.bytes);
    // The thin letter leaves most of its 288-dot cell as background, so more than 216 dark dots
    // means the background was inverted.
    EXPECT_GT(r.darkIn(0, 0, 12, 24), 12 * 24 * 3 / 4);
}

TEST_F(Png, ACutStartsANewPicture) {
    Job job;
    job << "first\n" << B{GS, 'V', 0} << B{ESC, 'a', 2}
        << "second\n" << B{GS, 'V', 0};
    auto receipts = interpret(job.bytes);
    ASSERT_EQ(receipts.size(), 2u);
    Picture a = picture(receipts[0]), b = picture(receipts[1]);
    EXPECT_EQ(a.height, 30);
    EXPECT_EQ(b.height, 30);
    EXPECT_LT(a.darkColumns(0, 30).second, 5 * 12);   // "first" at the left
    // Six cells at the right edge start at column 504, and the first dark column must be 504 or
    // later. The alignment set after the cut applies to the second receipt alone.
    EXPECT_GT(b.darkColumns(0, 30).first, 576 - 6 * 12 - 1);  // "second" at the right
}

TEST_F(Png, CodesAreDrawn) {
    Job job;
    job << B{GS, 'h', 40, GS, 'w', 2, GS, 'k', 73, 4} << "{B42" << qr("x");
    auto receipts = interpret(job.bytes);
    ASSERT_EQ(receipts.size(), 1u);
    Picture p = picture(receipts[0]);
    ASSERT_EQ(receipts[0].blocks.size(), 2u);
    const int barsWidth = receipts[0].blocks[0].width;
    // A barcode's column is all dark or all light over its height.
    for (int x = 0; x < barsWidth; ++x) {
        const int dark = p.darkIn(x, 0, x + 1, 40);
        // A mixed column would mean that the bars are slanted, broken or shorter than the 40 dots
        // set by GS h.
        EXPECT_TRUE(dark == 0 || dark == 40) << "column " << x;
    }
    EXPECT_GT(p.darkIn(0, 0, barsWidth, 40), 40 * barsWidth / 3);
    // A QR code starts with a finder pattern: a dark 7-module square border.
    const int qrTop = 40, module = 3;
    // The top border of the finder pattern is 21 x 3 dots, all dark from column 0, so no quiet
    // zone is drawn to the left of the code or above it.
    EXPECT_EQ(p.darkIn(0, qrTop, 7 * module, qrTop + module), 7 * module * module);
}

}  // namespace
