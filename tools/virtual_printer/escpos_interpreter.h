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
    // Box: a raster image too large to show, drawn as a frame around `label`.
    enum class Kind { Line, Image, Box, Feed, Cut };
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
    std::string label;          // Image, Box: what it is, e.g. "image", "barcode CODE128 12345"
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

    // Ends the receipt in progress without a cut (the host fell silent): its last
    // unfinished line is printed. A command still incomplete is kept, for the next feed().
    void finish();

    // The input has ended (the end of a recorded file, the printer stops): a command
    // still incomplete is dropped and counted as "NAME (cut off)", then as finish().
    void endOfInput();

    // Receipts completed so far (by a cut or finish()), oldest first; removes them.
    std::vector<Receipt> takeReceipts();

    // Whether the receipt in progress holds anything a preview would show.
    bool hasPending() const;

    static constexpr int kMaxNotShownNames = 64;
    // A raster image that cannot be shown whole is drawn as a frame this high, around
    // a label stating its size.
    static constexpr int kImageBoxDots = 48;

private:
    // One row of the command table (escpos_interpreter.cpp), and a head as received.
    struct Command;
    struct Head;
    using Handler = void (Interpreter::*)(const Head&);
    using Then = void (Interpreter::*)();
    static const Command kCommands[];
    static const Command* findCommand(const std::uint8_t* head, std::size_t have, bool& wait);

    // Text: print data. Head: a command's fixed bytes are arriving. Part: a run of bytes
    // that belongs to the command before it.
    enum class State { Text, Head, Part };
    // Where a part's bytes go.
    enum class Sink {
        Skip,          // nowhere
        Keep,          // payloadData_, up to payloadCap_ bytes
        KeepUntilNul,  // payloadData_ until a NUL; past payloadCap_ bytes the part ends
        RasterRows,    // image_, GS v 0 rows
        BitImageColumns,  // image_, ESC * columns
    };

    void byte(std::uint8_t b);
    void headByte();  // runs the head in head_ once it is complete
    void lone(std::uint8_t lead, std::uint8_t next);
    void beginPart(Sink sink, std::size_t length, Then then, std::size_t cap = 0);
    void partBytes(const std::uint8_t* p, std::size_t n);
    void endPart();
    void untilNul(std::uint8_t b);
    std::string headName() const;

    void skip(const std::string& name, std::size_t payload = 0);
    void countSkipped();
    void count(const std::string& name);
    void note(const std::string& text);
    void resetPrinter();

    // Command handlers: the table says which command runs which.
    void onIgnore(const Head& h);
    void onSkip(const Head& h);
    void onSkipExtended(const Head& h);
    void onUnknown(const Head& h);
    void onReset(const Head& h);
    void onPrintMode(const Head& h);
    void onEmphasis(const Head& h);
    void onUnderline(const Head& h);
    void onAlign(const Head& h);
    void onFont(const Head& h);
    void onDefaultSpacing(const Head& h);
    void onSpacing(const Head& h);
    void onFeedLines(const Head& h);
    void onFeedDots(const Head& h);
    void onCodeTable(const Head& h);
    void onBitImage(const Head& h);
    void onTabs(const Head& h);
    void onCut(const Head& h);
    void onDefineChars(const Head& h);
    void onCharSize(const Head& h);
    void onReverse(const Head& h);
    void onCutGs(const Head& h);
    void onRaster(const Head& h);
    void onLeftMargin(const Head& h);
    void onAreaWidth(const Head& h);
    void onBarcodeHeight(const Head& h);
    void onBarcodeModule(const Head& h);
    void onHriPosition(const Head& h);
    void onHriFont(const Head& h);
    void onBarcode(const Head& h);
    void onQr(const Head& h);
    void onSkipGs8L(const Head& h);
    void onSkipGsStar(const Head& h);
    void onSkipFs2(const Head& h);
    // What runs when a command's part is complete.
    void tabsDone();
    void charWidthDone();
    void charDataDone();
    void rasterDone();
    void rasterBoxDone();
    void bitImageDone();
    void barcodeDone();
    void qrDone();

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

    void finishBarcode(int type, std::string data);
    void qrFunction(const std::vector<std::uint8_t>& p);
    void placeCodeImage(Bitmap image, const std::string& label, const std::string& text);

    static constexpr std::size_t kMaxHead = 16;

    InterpreterOptions options_;
    State state_ = State::Text;
    std::uint8_t head_[kMaxHead] = {};
    std::size_t headSize_ = 0;
    std::string command_;  // the command whose part is arriving, as "not shown" names it
    Sink sink_ = Sink::Skip;
    Then then_ = nullptr;
    std::size_t partLeft_ = 0;  // bytes still to come
    std::size_t partAt_ = 0;    // bytes taken so far
    std::vector<std::uint8_t> payloadData_;  // kept bytes (barcode, QR, tabs), capped
    std::size_t payloadCap_ = 0;

    // Image being received (GS v 0, ESC *): source geometry and its kept part.
    struct PendingImage {
        int xBytes = 0, rows = 0;        // GS v 0 source size
        int columns = 0, bytesPerColumn = 0;  // ESC * source size
        int scaleX = 1, scaleY = 1;
        int keepWidth = 0, keepRows = 0;  // source dots kept (the rest falls off the paper)
        Bitmap src;
    } image_;
    // ESC & user-defined characters: their height, and how many are still to come.
    int userCharsLeft_ = 0, userCharHeight_ = 0;
    int barcodeSystem_ = 0;  // GS k m, in the m = 65.. numbering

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
