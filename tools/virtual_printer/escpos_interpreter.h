// The printer's print side: an ESC/POS interpreter that turns the bytes a host sends
// into receipts (a page model of printed lines, images, feeds and cuts), for the text and
// picture previews. It takes the same stream printer_model answers from and never
// answers anything itself; real-time requests (DLE EOT, DLE ENQ, GS I) are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vp::escpos {

enum class Align { Left, Center, Right };
enum class Font { A, B };

struct Style {
    Font font = Font::A;
    bool bold = false;
    int underline = 0;  // dots thick: 0, 1 or 2
    bool reverse = false;
    int widthMul = 1, heightMul = 1;  // 1..8
    bool operator==(const Style& o) const {
        return font == o.font && bold == o.bold && underline == o.underline &&
               reverse == o.reverse && widthMul == o.widthMul && heightMul == o.heightMul;
    }
    bool operator!=(const Style& o) const { return !(*this == o); }
};

// Cell of one character in dots, before GS ! scaling.
int cellWidth(Font f);
int cellHeight(Font f);

// Dots, row-major, one byte each (1 = black).
struct Bitmap {
    int width = 0, height = 0;
    std::vector<std::uint8_t> dots;
    bool at(int x, int y) const { return dots[static_cast<std::size_t>(y) * width + x] != 0; }
};

// A run on a printed line: text in one style, or a bit image (ESC *).
struct Piece {
    int x = 0;  // dots from the start of the line's content
    Style style;
    std::u32string text;
    bool isImage = false;
    Bitmap image;
    int width() const;   // dots
    int height() const;  // dots
};

struct Block {
    enum class Kind { Line, Image, Feed, Cut };
    Kind kind = Kind::Feed;
    Align align = Align::Left;
    int left = 0;       // left margin, dots
    int area = 0;       // printable width from the margin, dots
    int width = 0;      // dots the content takes
    int height = 0;     // dots the content takes
    int advance = 0;    // dots the paper moves for this block
    int textLines = 1;  // lines in the text preview (a Feed: empty lines; a Line: 1 + empty lines after it)
    std::vector<Piece> pieces;  // Line
    Bitmap image;               // Image: raster image, barcode or QR code
    std::string label;          // Image: what it is, e.g. "image", "barcode CODE128 12345"
};

struct Receipt {
    int paperWidth = 576;  // dots
    int height = 0;        // dots, the sum of the blocks' advances
    std::vector<Block> blocks;
    bool cut = false;  // ended by a cut (else by silence or the end of the data)
    // Commands not drawn, with how often, in the order first seen.
    std::vector<std::pair<std::string, int>> notShown;
    std::vector<std::string> notes;  // limits reached, unreadable barcodes

    // The "not shown: GS ( L ×2, ESC c 5 ×1" line, or "" when every command was drawn.
    std::string notShownLine() const;
};

struct InterpreterOptions {
    int paperWidth = 576;     // 576 dots for 80 mm paper, 384 for 58 mm
    int maxHeight = 50000;    // dots per receipt; what lies beyond is skipped, and noted
};

class Interpreter {
public:
    explicit Interpreter(InterpreterOptions options = {});

    // Takes the next bytes; a command split across calls is completed by later calls.
    void feed(const std::uint8_t* data, std::size_t size);
    void feed(const std::string& s) { feed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

    // Ends the receipt in progress without a cut (the host fell silent, or the stream
    // ended): its last unfinished line is printed. A command still incomplete is kept.
    void finish();

    // Receipts completed so far (by a cut or finish()), oldest first; removes them.
    std::vector<Receipt> takeReceipts();

    // Whether the receipt in progress holds anything a preview would show.
    bool hasPending() const;

    static constexpr int kMaxNotShownNames = 64;

private:
    enum class State { Text, Command, Payload, UntilNul };
    enum class Payload {
        Skip, Raster, BitImage, Barcode, Qr, UserChars, Tabs
    };

    void byte(std::uint8_t b);
    void startCommand(std::uint8_t b);
    bool tryCommand();  // true once cmd_ was handled (or handed to a payload state)
    void payloadBytes(const std::uint8_t* p, std::size_t n);
    void endPayload();
    void untilNul(std::uint8_t b);

    void skip(const std::string& name, std::size_t payload = 0);
    void beginPayload(Payload kind, std::size_t length);  // length 0 ends it at once
    void count(const std::string& name);
    void note(const std::string& text);
    void resetPrinter();

    void putChar(char32_t c);
    void tab();
    void flushLine(int minAdvance, int textLines);  // prints the line buffer
    void feedDots(int dots, int textLines);
    void addBlock(Block block);
    void cut(int feedDots);
    void endReceipt(bool cut);
    int lineArea() const;
    int lineLeft() const;
    bool room(int dots);  // whether the receipt can grow by `dots` (notes it once when not)
    void noteFull();

    void startRaster(int m, int xBytes, int rows);
    void startBitImage(int m, int columns);
    void finishBarcode(int type, std::string data);
    void qrFunction(const std::vector<std::uint8_t>& p);
    void placeCodeImage(Bitmap image, const std::string& label, const std::string& text);

    InterpreterOptions options_;
    State state_ = State::Text;
    std::vector<std::uint8_t> cmd_;
    Payload payload_ = Payload::Skip;
    std::size_t payloadLeft_ = 0;   // bytes still to come
    std::size_t payloadAt_ = 0;     // bytes taken so far
    std::vector<std::uint8_t> payloadData_;  // kept payload (barcode, QR, tabs), capped
    std::size_t payloadCap_ = 0;

    // Image being received (GS v 0, ESC *): source geometry and its kept part.
    struct PendingImage {
        int xBytes = 0, rows = 0;        // GS v 0 source size
        int columns = 0, bytesPerColumn = 0;  // ESC * source size
        int scaleX = 1, scaleY = 1;
        int keepWidth = 0, keepRows = 0;  // source dots kept (the rest falls off the paper)
        Bitmap src;
    } image_;
    // ESC & user-defined characters: chars left, and which part is next.
    int userCharsLeft_ = 0, userCharHeight_ = 0;
    bool userCharNeedsWidth_ = true;

    // Printer state (ESC @ restores it).
    Style style_;
    bool emphasized_ = false, doubleStrike_ = false;
    Align align_ = Align::Left;
    int lineSpacing_ = 30;
    int leftMargin_ = 0, areaWidth_ = 0;
    const char32_t* table_ = nullptr;
    std::vector<int> tabs_;  // in character widths
    int barcodeHeight_ = 162, barcodeModule_ = 3, hriPosition_ = 0;
    Font hriFont_ = Font::A;
    int qrModule_ = 3, qrLevel_ = 48;
    std::vector<std::uint8_t> qrData_;

    // The line being filled, and the receipt in progress.
    std::vector<Piece> line_;
    int lineX_ = 0;
    Receipt receipt_;
    bool full_ = false;  // the receipt reached maxHeight
    std::vector<Receipt> done_;
};

}  // namespace vp::escpos
