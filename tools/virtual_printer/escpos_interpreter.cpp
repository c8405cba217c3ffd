/*
 * Turns a stream of ESC/POS bytes into receipts made of blocks: text lines, images, feeds and
 * cuts. A three-state machine puts text in the line buffer, gathers a command's head until
 * findCommand can match it in kCommands, and sends any data after the head to a sink, with a
 * callback at its end. Finished lines and images pass through addBlock, which enforces the height
 * limit. A cut or endOfInput closes the receipt, and takeReceipts hands over the closed ones.
 * Parser state lives in the object, so input may be split between feed calls at any byte.
 */
#include "escpos_interpreter.h"

#include <algorithm>
#include <cstdio>

#include "barcodes.h"
#include "code_pages.h"

namespace vp::escpos {

namespace {

constexpr std::uint8_t HT = 0x09, LF = 0x0A, FF = 0x0C, CR = 0x0D, CAN = 0x18;
constexpr std::uint8_t DLE = 0x10, ESC = 0x1B, FS = 0x1C, GS = 0x1D;
constexpr std::uint8_t EOT = 0x04, ENQ = 0x05, DC4 = 0x14;

constexpr int kDefaultLineSpacing = 30;
constexpr std::size_t kMaxBarcodeData = 255;
constexpr std::size_t kMaxQrData = 7089;
constexpr std::size_t kMaxTabs = 32;

std::string byteName(std::uint8_t b) {
    switch (b) {
    case 0x00: return "NUL";
    case DLE: return "DLE";
    case ESC: return "ESC";
    case FS: return "FS";
    case GS: return "GS";
    case FF: return "FF";
    case CAN: return "CAN";
    case EOT: return "EOT";
    case ENQ: return "ENQ";
    case DC4: return "DC4";
    case 0x20: return "SP";
    default: break;
    }
    // The longest result is four characters, such as 0x9C, plus the terminator.
    char buf[8];
    if (b > 0x20 && b < 0x7F) std::snprintf(buf, sizeof buf, "%c", b);
    else std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

std::string nameOf(const std::uint8_t* bytes, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += byteName(bytes[i]);
    }
    return out;
}

// 0..3 for the four lead bytes, in the command table's index.
int leadIndex(std::uint8_t lead) { return lead == DLE ? 0 : lead == ESC ? 1 : lead == GS ? 2 : 3; }

// Parameters arrive low byte first: 0x2C 0x01 gives 44 + 256 = 300.
int le16(std::uint8_t lo, std::uint8_t hi) { return lo | hi << 8; }

// "0"/48 -> 0, "1"/49 -> 1, ...: many ESC/POS parameters take a digit or its value.
int digit(std::uint8_t n) { return n >= 48 ? n - 48 : n; }

// Used for labels: each byte outside printable ASCII becomes one dot, so control bytes in barcode
// or QR data cannot break the label and its length still matches the data.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    return out;
}

}  // namespace

int cellWidth(Font f) { return f == Font::A ? 12 : 9; }
int cellHeight(Font f) { return f == Font::A ? 24 : 17; }

// Five characters of font A at double width take 5 * 12 * 2 = 120 dots. An image piece was already
// scaled when it was built, so its own size counts and the style is not applied.
int Piece::width() const {
    return isImage ? image.width : static_cast<int>(text.size()) * cellWidth(style.font) * style.widthMul;
}
int Piece::height() const {
    return isImage ? image.height : cellHeight(style.font) * style.heightMul;
}

// Entries appear in the order their names were first counted, each followed by a multiplication
// sign and its count. With nothing counted the result is empty, without the heading.
std::string Receipt::notShownLine() const {
    if (notShown.empty()) return "";
    std::string out = "not shown: ";
    for (std::size_t i = 0; i < notShown.size(); ++i) {
        if (i) out += ", ";
        out += notShown[i].first + " \u00D7" + std::to_string(notShown[i].second);
    }
    return out;
}

Interpreter::Interpreter(InterpreterOptions options) : options_(options) {
    // The lower bound of 64 dots leaves room for at least one 9-dot cell of font B, which lineLeft
    // and lineArea subtract from the paper width.
    options_.paperWidth = std::max(options_.paperWidth, 64);
    options_.maxHeight = std::max(options_.maxHeight, 64);
    receipt_.paperWidth = options_.paperWidth;
    resetPrinter();
}

// Restores the printing modes only. The receipt so far, the line buffer and the parser state are
// left alone, so onReset has to clear the line itself.
void Interpreter::resetPrinter() {
    style_ = Style{};
    emphasized_ = doubleStrike_ = false;
    align_ = Align::Left;
    lineSpacing_ = kDefaultLineSpacing;
    leftMargin_ = 0;
    areaWidth_ = 0;
    // Without a converter for table 0 the pointer stays null, and putChar is then given the byte
    // value itself as the character.
    table_ = codeTable(0) ? codeTable(0)->data() : nullptr;
    tabs_.clear();
    // Stops are counted in character cells, not dots: 8, 16 and so on up to 256, which makes 32 of
    // them. tab() multiplies by the cell width in force when the tab arrives.
    for (int t = 8; t <= 256; t += 8) tabs_.push_back(t);
    barcodeHeight_ = 162;
    barcodeModule_ = 3;
    hriPosition_ = 0;
    hriFont_ = Font::A;
    qrModule_ = 3;
    // The level is stored as the digit received, 48 to 51; qrFunction subtracts 48 when it draws
    // the code.
    qrLevel_ = 48;
    qrData_.clear();
}

// ---------------------------------------------------------------------------------
// The commands

// A command's head as received: the lead byte, the command byte and its fixed parameters.
struct Interpreter::Head {
    // Points into a local array of headByte, so a Head is valid only while its handler runs. What
    // a callback needs later has to be copied into members such as command_ or image_.
    const std::uint8_t* b;
    std::size_t size;
    int nameBytes;
    std::uint8_t operator[](std::size_t i) const { return b[i]; }
    std::string name() const { return nameOf(b, std::min<std::size_t>(nameBytes, size)); }
};

// For a head whose length its own bytes give: the length the `have` bytes so far call for.
using HeadLength = std::size_t (*)(const std::uint8_t* head, std::size_t have);

// One row of the command table. Either length is the fixed size of the head, or parse works it out
// from the bytes received; data after the head is not included, since the handler asks for that
// with beginPart.
struct Interpreter::Command {
    std::uint8_t lead, code;
    int sub;                 // the byte after `code` this row is for, or kAny
    std::size_t length;      // head bytes, lead and code included (0: `parse` says)
    HeadLength parse;
    Handler run;
    int nameBytes;           // bytes that name it in the "not shown" line
    const char* what;
};

namespace {

// Negative, so it can never equal a received byte.
constexpr int kAny = -1;

// GS V m: m = 65, 66, 97, 98, 103, 104 take a feed amount n after m.
std::size_t gsVLength(const std::uint8_t* h, std::size_t have) {
    // The third byte decides the length, so three are asked for first. GS V 66 then needs a fourth
    // byte for the feed, while GS V 0 is complete at three.
    if (have < 3) return 3;
    const std::uint8_t m = h[2];
    return m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104 ? 4 : 3;
}

// GS k m: m = 0..6 is followed by data up to a NUL, m >= 65 by its length n.
std::size_t gsKLength(const std::uint8_t* h, std::size_t have) {
    // For m = 2 the head ends at m and the data runs to a NUL. For m = 73 the head has a fourth
    // byte, the data length.
    if (have < 3) return 3;
    return h[2] <= 6 ? 3 : 4;
}

}  // namespace

// Every command this interpreter knows, by lead byte and command byte. A lead byte
// followed by a byte no row names: DLE and a lead followed by a control byte are the
// lone lead (counted; the next byte is read afresh), any other pair is a 2-byte unknown
// command. Rows of one pair stand together, those for a given third byte first.
// "Skipped" commands are passed over by their length and counted in "not shown".
using I = Interpreter;
// findCommand takes the first row that fits. If the kAny row of GS v stood before the '0' row, a
// raster image would count as unknown and its dots would be read as text and commands.
const Interpreter::Command Interpreter::kCommands[] = {
    // lead code  sub   head parse      handler              name  what
    {DLE, EOT,   kAny, 3, nullptr,   &I::onIgnore,         2, "real-time status request: printer_model answers it"},
    {DLE, ENQ,   kAny, 3, nullptr,   &I::onIgnore,         2, "real-time request: printer_model's business"},
    {DLE, DC4,   kAny, 5, nullptr,   &I::onSkip,           2, "real-time drawer pulse or buffer clear: skipped"},

    {ESC, '@',   kAny, 2, nullptr,   &I::onReset,          2, "initialise: drops the unprinted line, resets the modes"},
    {ESC, '!',   kAny, 3, nullptr,   &I::onPrintMode,      2, "print mode: font, bold, double height/width, underline"},
    {ESC, 'E',   kAny, 3, nullptr,   &I::onEmphasis,       2, "emphasized on/off (bold)"},
    {ESC, 'G',   kAny, 3, nullptr,   &I::onEmphasis,       2, "double strike on/off (bold)"},
    {ESC, '-',   kAny, 3, nullptr,   &I::onUnderline,      2, "underline 0, 1 or 2 dots"},
    {ESC, 'a',   kAny, 3, nullptr,   &I::onAlign,          2, "justification: left, centre, right"},
    {ESC, 'M',   kAny, 3, nullptr,   &I::onFont,           2, "font A or B (others skipped as ESC M n)"},
    {ESC, '2',   kAny, 2, nullptr,   &I::onDefaultSpacing, 2, "default line spacing (30 dots)"},
    {ESC, '3',   kAny, 3, nullptr,   &I::onSpacing,        2, "line spacing n dots"},
    {ESC, 'd',   kAny, 3, nullptr,   &I::onFeedLines,      2, "print and feed n lines"},
    {ESC, 'J',   kAny, 3, nullptr,   &I::onFeedDots,       2, "print and feed n dots"},
    {ESC, 't',   kAny, 3, nullptr,   &I::onCodeTable,      2, "code table (one this printer lacks: skipped as ESC t n)"},
    {ESC, '*',   kAny, 5, nullptr,   &I::onBitImage,       2, "bit image m nL nH, then its columns"},
    {ESC, 'D',   kAny, 2, nullptr,   &I::onTabs,           2, "tab positions, up to a NUL"},
    {ESC, 'i',   kAny, 2, nullptr,   &I::onCut,            2, "full cut"},
    {ESC, 'm',   kAny, 2, nullptr,   &I::onCut,            2, "partial cut"},
    {ESC, '&',   kAny, 5, nullptr,   &I::onDefineChars,    2, "user-defined characters y c1 c2, each x and y*x bytes: skipped"},
    {ESC, '(',   kAny, 5, nullptr,   &I::onSkipExtended,   3, "ESC ( fn pL pH and pL+256*pH bytes: skipped"},
    {ESC, 'c',   kAny, 4, nullptr,   &I::onSkip,           3, "panel keys, paper sensors: skipped"},
    {ESC, 'p',   kAny, 5, nullptr,   &I::onSkip,           2, "drawer kick pulse: skipped"},
    {ESC, 'W',   kAny, 10, nullptr,  &I::onSkip,           2, "page mode print area: skipped"},
    {ESC, '$',   kAny, 4, nullptr,   &I::onSkip,           2, "absolute position: skipped"},
    {ESC, '\\',  kAny, 4, nullptr,   &I::onSkip,           2, "relative position: skipped"},
    {ESC, 'f',   kAny, 4, nullptr,   &I::onSkip,           2, "cut sheet wait: skipped"},
    {ESC, ' ',   kAny, 3, nullptr,   &I::onSkip,           2, "character spacing: skipped"},
    {ESC, '%',   kAny, 3, nullptr,   &I::onSkip,           2, "user-defined character set on/off: skipped"},
    {ESC, '?',   kAny, 3, nullptr,   &I::onSkip,           2, "cancel a user-defined character: skipped"},
    {ESC, '=',   kAny, 3, nullptr,   &I::onSkip,           2, "peripheral device: skipped"},
    {ESC, 'T',   kAny, 3, nullptr,   &I::onSkip,           2, "page mode direction: skipped"},
    {ESC, 'V',   kAny, 3, nullptr,   &I::onSkip,           2, "90-degree rotation: skipped"},
    {ESC, 'r',   kAny, 3, nullptr,   &I::onSkip,           2, "print colour: skipped"},
    {ESC, 'R',   kAny, 3, nullptr,   &I::onSkip,           2, "international character set: skipped"},
    {ESC, 'U',   kAny, 3, nullptr,   &I::onSkip,           2, "unidirectional printing: skipped"},
    {ESC, '{',   kAny, 3, nullptr,   &I::onSkip,           2, "upside-down printing: skipped"},
    {ESC, 'e',   kAny, 3, nullptr,   &I::onSkip,           2, "reverse feed n lines: skipped"},
    {ESC, 'K',   kAny, 3, nullptr,   &I::onSkip,           2, "reverse feed n dots: skipped"},
    {ESC, 'u',   kAny, 3, nullptr,   &I::onSkip,           2, "peripheral status: skipped"},
    {ESC, 'j',   kAny, 3, nullptr,   &I::onSkip,           2, "reverse feed: skipped"},
    {ESC, 'g',   kAny, 3, nullptr,   &I::onSkip,           2, "maintenance counter: skipped"},
    {ESC, 'L',   kAny, 2, nullptr,   &I::onSkip,           2, "page mode: skipped"},
    {ESC, 'S',   kAny, 2, nullptr,   &I::onSkip,           2, "standard mode: skipped"},
    {ESC, '<',   kAny, 2, nullptr,   &I::onSkip,           2, "return home: skipped"},
    {ESC, 'v',   kAny, 2, nullptr,   &I::onSkip,           2, "paper sensor status: skipped"},
    {ESC, FF,    kAny, 2, nullptr,   &I::onSkip,           2, "print page mode data: skipped"},

    {GS,  '!',   kAny, 3, nullptr,   &I::onCharSize,       2, "character size: width and height 1..8"},
    {GS,  'B',   kAny, 3, nullptr,   &I::onReverse,        2, "white on black on/off"},
    {GS,  'V',   kAny, 0, gsVLength, &I::onCutGs,          2, "cut, m and for some m a feed n (other m skipped as GS V m)"},
    {GS,  'v',   '0',  8, nullptr,   &I::onRaster,         3, "raster image m xL xH yL yH, then xBytes*rows bytes"},
    {GS,  'v',   kAny, 3, nullptr,   &I::onUnknown,        2, "GS v with another function: unknown"},
    {GS,  'L',   kAny, 4, nullptr,   &I::onLeftMargin,     2, "left margin nL nH dots"},
    {GS,  'W',   kAny, 4, nullptr,   &I::onAreaWidth,      2, "print area width nL nH dots"},
    {GS,  'h',   kAny, 3, nullptr,   &I::onBarcodeHeight,  2, "barcode height n dots"},
    {GS,  'w',   kAny, 3, nullptr,   &I::onBarcodeModule,  2, "barcode module width 1..6"},
    {GS,  'H',   kAny, 3, nullptr,   &I::onHriPosition,    2, "barcode text: none, above, below, both"},
    {GS,  'f',   kAny, 3, nullptr,   &I::onHriFont,        2, "barcode text font"},
    {GS,  'k',   kAny, 0, gsKLength, &I::onBarcode,        2, "barcode: m data NUL (m 0..6), or m n data (m 65..)"},
    {GS,  '(',   'k',  5, nullptr,   &I::onQr,             3, "2D code functions pL pH cn fn ...: QR codes drawn"},
    {GS,  '(',   kAny, 5, nullptr,   &I::onSkipExtended,   3, "GS ( fn pL pH and pL+256*pH bytes: skipped"},
    {GS,  '8',   'L',  7, nullptr,   &I::onSkipGs8L,       3, "graphics data p1..p4 and that many bytes: skipped"},
    {GS,  '8',   kAny, 3, nullptr,   &I::onUnknown,        2, "GS 8 with another function: unknown"},
    {GS,  '*',   kAny, 4, nullptr,   &I::onSkipGsStar,     2, "downloaded bit image x y and x*y*8 bytes: skipped"},
    {GS,  'I',   kAny, 3, nullptr,   &I::onIgnore,         2, "identity request: printer_model answers it"},
    {GS,  'g',   kAny, 6, nullptr,   &I::onSkip,           3, "maintenance counter: skipped"},
    {GS,  '^',   kAny, 5, nullptr,   &I::onSkip,           2, "execute macro: skipped"},
    {GS,  'z',   kAny, 5, nullptr,   &I::onSkip,           2, "online recovery: skipped"},
    {GS,  '$',   kAny, 4, nullptr,   &I::onSkip,           2, "page mode vertical position: skipped"},
    {GS,  'P',   kAny, 4, nullptr,   &I::onSkip,           2, "motion units: skipped"},
    {GS,  '\\',  kAny, 4, nullptr,   &I::onSkip,           2, "page mode relative position: skipped"},
    {GS,  '/',   kAny, 3, nullptr,   &I::onSkip,           2, "print downloaded bit image: skipped"},
    {GS,  'a',   kAny, 3, nullptr,   &I::onSkip,           2, "automatic status back: skipped"},
    {GS,  'b',   kAny, 3, nullptr,   &I::onSkip,           2, "smoothing: skipped"},
    {GS,  'r',   kAny, 3, nullptr,   &I::onSkip,           2, "status request: skipped"},
    {GS,  'T',   kAny, 3, nullptr,   &I::onSkip,           2, "print position to line start: skipped"},
    {GS,  'j',   kAny, 3, nullptr,   &I::onSkip,           2, "automatic ink status back: skipped"},
    {GS,  'E',   kAny, 3, nullptr,   &I::onSkip,           2, "print density: skipped"},
    {GS,  ':',   kAny, 2, nullptr,   &I::onSkip,           2, "macro definition start/end: skipped"},
    {GS,  'c',   kAny, 2, nullptr,   &I::onSkip,           2, "print counter: skipped"},

    {FS,  '2',   kAny, 4, nullptr,   &I::onSkipFs2,        2, "user-defined kanji c1 c2 and its 72 bytes: skipped"},
    {FS,  '(',   kAny, 5, nullptr,   &I::onSkipExtended,   3, "FS ( fn pL pH and pL+256*pH bytes: skipped"},
    {FS,  'S',   kAny, 4, nullptr,   &I::onSkip,           2, "kanji spacing: skipped"},
    {FS,  'p',   kAny, 4, nullptr,   &I::onSkip,           2, "print NV bit image: skipped"},
    {FS,  '!',   kAny, 3, nullptr,   &I::onSkip,           2, "kanji print mode: skipped"},
    {FS,  '-',   kAny, 3, nullptr,   &I::onSkip,           2, "kanji underline: skipped"},
    {FS,  'C',   kAny, 3, nullptr,   &I::onSkip,           2, "kanji code system: skipped"},
    {FS,  'W',   kAny, 3, nullptr,   &I::onSkip,           2, "kanji quadruple size: skipped"},
    {FS,  '&',   kAny, 2, nullptr,   &I::onSkip,           2, "kanji mode on: skipped"},
    {FS,  '.',   kAny, 2, nullptr,   &I::onSkip,           2, "kanji mode off: skipped"},
};

// The row for a head, once `have` bytes tell which: nullptr with `wait` set while the
// third byte is still to come, nullptr alone when no row names the pair.
const Interpreter::Command* Interpreter::findCommand(const std::uint8_t* head, std::size_t have,
                                                     bool& wait) {
    // Where each lead/code pair's rows start (-1: none), built once.
    static const std::vector<int> first = [] {
        // One slot for each lead and code: ESC '@' is found at 1 * 256 + 64 = 320.
        std::vector<int> index(4 * 256, -1);
        const int rows = static_cast<int>(sizeof kCommands / sizeof kCommands[0]);
        // Walking backwards lets earlier rows overwrite later ones, so each slot ends up holding
        // the first row of its pair.
        for (int i = rows - 1; i >= 0; --i) index[leadIndex(kCommands[i].lead) * 256 + kCommands[i].code] = i;
        return index;
    }();
    wait = false;
    if (have < 2) {
        wait = true;
        return nullptr;
    }
    const int at = first[leadIndex(head[0]) * 256 + head[1]];
    if (at < 0) return nullptr;
    const std::size_t rows = sizeof kCommands / sizeof kCommands[0];
    for (std::size_t i = static_cast<std::size_t>(at);
         i < rows && kCommands[i].lead == head[0] && kCommands[i].code == head[1]; ++i) {
        const Command& row = kCommands[i];
        // A row without a third-byte condition is settled at two bytes. ESC @ therefore runs at
        // once instead of waiting for a byte that may not come.
        if (row.sub == kAny) return &row;
        // Only pairs with a row for a particular third byte get here, such as GS ( or GS 8; the
        // choice is put off until that byte arrives.
        if (have < 3) {
            wait = true;
            return nullptr;
        }
        if (head[2] == row.sub) return &row;
    }
    return nullptr;
}

// May be called with pieces of any size: a head or a data part left unfinished is continued by the
// next call.
void Interpreter::feed(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        // Parts of known length are taken in runs, as far as this piece reaches. A part that ends
        // at a NUL has no known length, so each of its bytes has to be looked at in byte().
        if (state_ == State::Part && sink_ != Sink::KeepUntilNul) {
            std::size_t n = std::min(partLeft_, size - i);
            partBytes(data + i, n);
            i += n;
            // Must come before endPart, whose callback may open another part and set partLeft_
            // anew.
            partLeft_ -= n;
            if (partLeft_ == 0) endPart();
            continue;
        }
        byte(data[i++]);
    }
}

// Handles one byte according to the state. It is also called again from lone and untilNul, for a
// byte that turned out not to belong to what came before; both set the state to Text first.
void Interpreter::byte(std::uint8_t b) {
    switch (state_) {
    case State::Head:
        head_[headSize_++] = b;
        headByte();
        return;
    case State::Part:  // feed() hands the bytes of counted parts over in bulk
        if (sink_ == Sink::KeepUntilNul) {
            untilNul(b);
        } else {
            partBytes(&b, 1);
            if (--partLeft_ == 0) endPart();
        }
        return;
    case State::Text:
        break;
    }
    // Lead bytes are recognised only in the Text state. Inside a head or an image the same values
    // are parameters or dots.
    if (b == ESC || b == GS || b == FS || b == DLE) {
        state_ = State::Head;
        head_[0] = b;
        headSize_ = 1;
        return;
    }
    if (b == LF) {
        // With text waiting, this prints the line; with an empty buffer it becomes a feed of the
        // current line spacing.
        flushLine(lineSpacing_, 1);
    } else if (b == CR) {
        // Without auto line feed a printer ignores CR; hosts send CR LF.
    } else if (b == HT) {
        tab();
    } else if (b < 0x20) {
        // Other control bytes have no effect on the page but show up in the "not shown" line under
        // their name.
        count(byteName(b));
    } else {
        putChar(table_ ? table_[b] : static_cast<char32_t>(b));
    }
}

// Runs after each byte added to the head. It returns without doing anything until the row is known
// and the head is complete, then calls the handler once.
void Interpreter::headByte() {
    bool wait = false;
    const Command* row = findCommand(head_, headSize_, wait);
    if (wait) return;
    if (!row) {
        const std::uint8_t lead = head_[0], code = head_[1];
        // A lead byte followed by a control byte starts no command we know: the lead alone
        // is skipped and the control byte read afresh (it may be a line feed or a new
        // command). After DLE that holds for any byte.
        if (lead == DLE || code < 0x20) return lone(lead, code);
        state_ = State::Text;
        headSize_ = 0;
        count(nameOf(head_, 2) + " (unknown)");
        return;
    }
    // Worked out again for each byte, because a parse function knows more as bytes arrive: GS V 65
    // asks for 3 bytes at first and for 4 once m is there.
    const std::size_t need = row->parse ? row->parse(head_, headSize_) : row->length;
    // The second condition stops the wait for a head that head_ could not hold.
    if (headSize_ < need && need <= kMaxHead) return;
    std::uint8_t bytes[kMaxHead];
    std::copy(head_, head_ + headSize_, bytes);
    const Head h{bytes, headSize_, row->nameBytes};
    headSize_ = 0;
    // The state goes back to Text before the handler runs, because a handler with data to read
    // sets it to Part through beginPart. Doing this afterwards would undo that, and the data would
    // be printed as text.
    state_ = State::Text;
    (this->*row->run)(h);
}

// Counts the lead byte and then treats the next byte as fresh input. The head is emptied first,
// because that byte may itself be a lead: ESC ESC @ counts one ESC and then runs the reset.
void Interpreter::lone(std::uint8_t lead, std::uint8_t next) {
    count(byteName(lead));
    headSize_ = 0;
    state_ = State::Text;
    byte(next);
}

// The name of the command whose head is incomplete, as far as its bytes tell.
std::string Interpreter::headName() const {
    bool wait = false;
    const Command* row = findCommand(head_, headSize_, wait);
    // Without a settled row at most two bytes are named; with one, as many as the row says but no
    // more than have arrived.
    return nameOf(head_, std::min<std::size_t>(headSize_, row ? row->nameBytes : 2));
}

// Sends the next length bytes to a sink and calls then after the last one. For KeepUntilNul the
// length is not used and cap limits the data. Whatever the callback or the sink reads, such as
// command_ or image_, must be set before this call.
void Interpreter::beginPart(Sink sink, std::size_t length, Then then, std::size_t cap) {
    sink_ = sink;
    then_ = then;
    partLeft_ = length;
    partAt_ = 0;
    // Only the keeping sinks empty the payload. cap limits what is stored, not what is consumed.
    if (sink == Sink::Keep || sink == Sink::KeepUntilNul) {
        payloadData_.clear();
        payloadCap_ = cap;
    }
    state_ = State::Part;
    // A part of no bytes ends here, since feed would otherwise wait for a byte and swallow one
    // that belongs to the next command. The callback has then already run when beginPart returns.
    if (length == 0 && sink != Sink::KeepUntilNul) endPart();
}

// The state and then_ are cleared before the callback is called, because the callback may start
// the next part. ESC & relies on this to go from a width byte to the character data and back.
void Interpreter::endPart() {
    state_ = State::Text;
    const Then then = then_;
    then_ = nullptr;
    if (then) (this->*then)();
}

// Ends the part at a NUL, which is consumed, or at the first byte beyond the cap. For ESC D with
// 32 positions stored, a 33rd non-zero byte ends the list and is then handled as ordinary input.
void Interpreter::untilNul(std::uint8_t b) {
    if (b != 0 && payloadData_.size() < payloadCap_) {
        payloadData_.push_back(b);
        return;
    }
    // The finished command takes effect before the extra byte is read, so that byte already sees
    // the new settings.
    endPart();
    if (b != 0) byte(b);  // past the longest data: ordinary data again
}

// Handles a run of bytes from the current part. partAt_ holds how many bytes of the part came
// before p, so an image is put together correctly wherever the input was split.
void Interpreter::partBytes(const std::uint8_t* p, std::size_t n) {
    switch (sink_) {
    case Sink::Skip:
    case Sink::KeepUntilNul:
        break;
    case Sink::Keep: {
        // Bytes past the cap are dropped but still belong to the part, so the input after it stays
        // in step.
        std::size_t room = payloadCap_ > payloadData_.size() ? payloadCap_ - payloadData_.size() : 0;
        payloadData_.insert(payloadData_.end(), p, p + std::min(n, room));
        break;
    }
    case Sink::RasterRows: {
        PendingImage& im = image_;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t at = partAt_ + i;
            // With 48 bytes a row, byte 100 falls in row 2 as its fifth byte, so its leftmost dot
            // is x = 32.
            std::size_t row = at / im.xBytes;
            if (row >= static_cast<std::size_t>(im.keepRows)) break;
            int x0 = static_cast<int>(at % im.xBytes) * 8;
            // Dots start out as 0, so a blank byte has nothing to write.
            if (x0 >= im.keepWidth || p[i] == 0) continue;
            // The bitmap grows only as far as the last row with a black dot, so a header
            // announcing a large image takes no memory by itself. rasterDone adds the blank rows
            // at the end.
            std::size_t need = (row + 1) * im.keepWidth;
            if (im.src.dots.size() < need) im.src.dots.resize(need);
            for (int bit = 0; bit < 8 && x0 + bit < im.keepWidth; ++bit)
                if (p[i] & (0x80 >> bit)) im.src.dots[row * im.keepWidth + x0 + bit] = 1;
        }
        break;
    }
    case Sink::BitImageColumns: {
        PendingImage& im = image_;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t at = partAt_ + i;
            // Bytes run down a column before moving right. With 3 bytes per column, byte 7 belongs
            // to column 2 and covers rows 8 to 15. onBitImage has already allocated the dots.
            int col = static_cast<int>(at / im.bytesPerColumn);
            if (col >= im.keepWidth) break;
            int y0 = static_cast<int>(at % im.bytesPerColumn) * 8;
            for (int bit = 0; bit < 8; ++bit)
                if (p[i] & (0x80 >> bit))
                    im.src.dots[static_cast<std::size_t>(y0 + bit) * im.keepWidth + col] = 1;
        }
        break;
    }
    }
    // Advances by the whole run even where a loop above stopped early, because the bytes to the
    // right of or below the kept part were received too.
    partAt_ += n;
}

// Adds one to the count of a name in the current receipt, or starts a new entry for it.
void Interpreter::count(const std::string& name) {
    for (auto& entry : receipt_.notShown)
        if (entry.first == name) {
            ++entry.second;
            return;
        }
    // Once the list holds kMaxNotShownNames names, further new names share a single last entry,
    // "others". Names already listed go on being counted on their own, because they are found in
    // the loop above.
    if (receipt_.notShown.size() >= static_cast<std::size_t>(kMaxNotShownNames)) {
        if (receipt_.notShown.back().first != "others") receipt_.notShown.push_back({"others", 0});
        ++receipt_.notShown.back().second;
        return;
    }
    receipt_.notShown.push_back({name, 1});
}

// Keeps at most 16 different notes for each receipt and drops repeats, so an error that occurs
// over and over takes one line.
void Interpreter::note(const std::string& text) {
    if (receipt_.notes.size() < 16 &&
        std::find(receipt_.notes.begin(), receipt_.notes.end(), text) == receipt_.notes.end())
        receipt_.notes.push_back(text);
}

// Skips a command: counted under `name` once its `payload` bytes have passed.
void Interpreter::skip(const std::string& name, std::size_t payload) {
    // The name is kept in a member because the head is gone by the time the payload has passed.
    // endOfInput uses it too, when the input stops inside the payload.
    command_ = name;
    beginPart(Sink::Skip, payload, &I::countSkipped);
}

void Interpreter::countSkipped() { count(command_); }

// The head has already been consumed, so nothing is left to do; unlike a skipped command, this one
// is not counted.
void Interpreter::onIgnore(const Head&) {}

void Interpreter::onSkip(const Head& h) { skip(h.name()); }

void Interpreter::onSkipExtended(const Head& h) { skip(h.name(), le16(h[3], h[4])); }

void Interpreter::onSkipGs8L(const Head& h) {
    // The top byte is widened before the shift, since 128 << 24 does not fit in an int.
    skip(h.name(), h[3] | h[4] << 8 | h[5] << 16 | static_cast<std::size_t>(h[6]) << 24);
}

void Interpreter::onSkipGsStar(const Head& h) {
    skip(h.name(), static_cast<std::size_t>(h[2]) * h[3] * 8);
}

void Interpreter::onSkipFs2(const Head& h) { skip(h.name(), 72); }

// No data length is known here, so what follows the head is read as ordinary input.
void Interpreter::onUnknown(const Head& h) { count(nameOf(h.b, 2) + " (unknown)"); }

void Interpreter::onReset(const Head&) {
    // Like the printer: what waits in the line buffer is discarded, not printed.
    line_.clear();
    // Blocks already added to the receipt stay; only the line under construction and the modes go
    // back to the start.
    lineX_ = 0;
    resetPrinter();
}

void Interpreter::onPrintMode(const Head& h) {
    const std::uint8_t n = h[2];
    style_.font = (n & 0x01) ? Font::B : Font::A;
    // Each bit sets or clears its mode, so one byte replaces them together: n = 0x38 gives font A,
    // emphasized, double height and double width, without underline. White on black and double
    // strike are not touched.
    emphasized_ = n & 0x08;
    style_.bold = emphasized_ || doubleStrike_;
    style_.heightMul = (n & 0x10) ? 2 : 1;
    style_.widthMul = (n & 0x20) ? 2 : 1;
    style_.underline = (n & 0x80) ? 1 : 0;
}

void Interpreter::onEmphasis(const Head& h) {
    (h[1] == 'E' ? emphasized_ : doubleStrike_) = h[2] & 1;
    // Emphasis and double strike are remembered apart, so switching one off leaves the text bold
    // while the other is still on.
    style_.bold = emphasized_ || doubleStrike_;
}

void Interpreter::onUnderline(const Head& h) {
    const int n = digit(h[2]);
    // Other values leave the current underline as it was; onAlign does the same with its setting.
    if (n >= 0 && n <= 2) style_.underline = n;
}

void Interpreter::onAlign(const Head& h) {
    const int n = digit(h[2]);
    if (n == 0) align_ = Align::Left;
    else if (n == 1) align_ = Align::Center;
    else if (n == 2) align_ = Align::Right;
}

void Interpreter::onFont(const Head& h) {
    const int n = digit(h[2]);
    if (n == 0 || n == 1) style_.font = n == 0 ? Font::A : Font::B;
    else skip("ESC M " + std::to_string(h[2]));
}

void Interpreter::onDefaultSpacing(const Head&) { lineSpacing_ = kDefaultLineSpacing; }

void Interpreter::onSpacing(const Head& h) { lineSpacing_ = h[2]; }

void Interpreter::onFeedLines(const Head& h) {
    const int n = h[2];
    // The n line spacings include the waiting line itself: with spacing 30 and n = 3 the paper
    // moves 90 dots in all, not 90 below the text. With n = 0 a waiting line is still printed and
    // counts as one line.
    flushLine(n * lineSpacing_, std::max(n, line_.empty() ? 0 : 1));
}

void Interpreter::onFeedDots(const Head& h) {
    const int n = h[2];
    // Rounds the feed to the nearest number of text lines: at spacing 30, 40 dots count as 1 line
    // and 50 dots as 2. ESC 3 0 makes the spacing zero, which must not be divided by.
    const int lines = lineSpacing_ > 0 ? (n + lineSpacing_ / 2) / lineSpacing_ : 0;
    flushLine(n, line_.empty() ? lines : 1);
}

void Interpreter::onCodeTable(const Head& h) {
    // A table that cannot be had leaves the current one in use.
    if (const CodeTable* t = codeTable(h[2])) table_ = t->data();
    else skip("ESC t " + std::to_string(h[2]));
}

void Interpreter::onCut(const Head&) { cut(0); }

void Interpreter::onCutGs(const Head& h) {
    const std::uint8_t m = h[2];
    // Four head bytes mean that gsVLength recognised m as a form with a feed. Only 65 and 66 pass
    // n on as dots to feed before the cut; for the other four n is read but has no effect.
    if (m == 0 || m == 1 || m == 48 || m == 49) cut(0);
    else if (h.size == 4) cut(m == 65 || m == 66 ? h[3] : 0);
    else skip("GS V " + std::to_string(m));
}

void Interpreter::onCharSize(const Head& h) {
    // The high half of the byte is the width, the low half the height, each stored one less than
    // the factor: 0x23 gives 3 times the width and 4 times the height.
    style_.widthMul = ((h[2] >> 4) & 7) + 1;
    style_.heightMul = (h[2] & 7) + 1;
}

void Interpreter::onReverse(const Head& h) { style_.reverse = h[2] & 1; }

// Stored as received. lineLeft limits it to the paper when it is used, so margin and area width
// may come in either order.
void Interpreter::onLeftMargin(const Head& h) { leftMargin_ = le16(h[2], h[3]); }

void Interpreter::onAreaWidth(const Head& h) { areaWidth_ = le16(h[2], h[3]); }

void Interpreter::onBarcodeHeight(const Head& h) {
    // Zero is ignored and the former height stays, so the bars are at least one dot high.
    if (h[2] >= 1) barcodeHeight_ = h[2];
}

void Interpreter::onBarcodeModule(const Head& h) {
    if (h[2] >= 1 && h[2] <= 6) barcodeModule_ = h[2];
}

void Interpreter::onHriPosition(const Head& h) {
    if (digit(h[2]) >= 0 && digit(h[2]) <= 3) hriPosition_ = digit(h[2]);
}

void Interpreter::onHriFont(const Head& h) { hriFont_ = digit(h[2]) == 1 ? Font::B : Font::A; }

// ESC D n1 ... nk NUL: at most kMaxTabs positions; a byte past them is print data again.
void Interpreter::onTabs(const Head& h) {
    command_ = h.name();
    // The 0 is not a length here: this sink runs until a NUL or until the cap is reached.
    beginPart(Sink::KeepUntilNul, 0, &I::tabsDone, kMaxTabs);
}

void Interpreter::tabsDone() {
    // The new list replaces the old one, so ESC D followed directly by a NUL removes every stop.
    // Values that do not rise are left out: 8 16 10 24 becomes 8 16 24. tab() depends on the
    // ascending order.
    tabs_.clear();
    for (std::uint8_t t : payloadData_)
        if (tabs_.empty() || t > tabs_.back()) tabs_.push_back(t);
}

// ESC & y c1 c2, then for each character c1..c2 its width x and y*x bytes: skipped,
// counted once the last character has passed.
void Interpreter::onDefineChars(const Head& h) {
    const int first = h[3], last = h[4];
    userCharHeight_ = h[2];
    // The range includes both ends: codes 32 to 34 make three characters. With last below first
    // there are none, and charDataDone counts the command at once.
    userCharsLeft_ = last >= first ? last - first + 1 : 0;
    command_ = h.name();
    charDataDone();
}

void Interpreter::charWidthDone() {
    const std::size_t width = payloadData_.empty() ? 0 : payloadData_[0];
    --userCharsLeft_;
    // The width byte gives the size of the data after it: y = 3 and x = 12 skip 36 bytes.
    // charDataDone then asks for the next width, and the two alternate until no characters are
    // left.
    beginPart(Sink::Skip, static_cast<std::size_t>(userCharHeight_) * width, &I::charDataDone);
}

void Interpreter::charDataDone() {
    if (userCharsLeft_ > 0) beginPart(Sink::Keep, 1, &I::charWidthDone, 1);
    else count(command_);
}

// GS k m d1..dk NUL (m 0..6, the same symbologies as m 65..71), or GS k m n d1..dn.
void Interpreter::onBarcode(const Head& h) {
    const std::uint8_t m = h[2];
    command_ = h.name();
    // Both forms end up with one numbering: m = 4 and m = 69 both give system 69.
    barcodeSystem_ = m <= 6 ? m + 65 : m;
    if (m <= 6) beginPart(Sink::KeepUntilNul, 0, &I::barcodeDone, kMaxBarcodeData);
    else beginPart(Sink::Keep, h[3], &I::barcodeDone, kMaxBarcodeData);
}

void Interpreter::barcodeDone() {
    std::string data(payloadData_.begin(), payloadData_.end());
    payloadData_.clear();
    finishBarcode(barcodeSystem_, data);
}

// GS ( k pL pH cn fn ...: the function's bytes are kept (up to a QR code's worth).
void Interpreter::onQr(const Head& h) {
    command_ = h.name();
    // The three extra bytes make room for cn, fn and the parameter that come before the QR data.
    beginPart(Sink::Keep, le16(h[3], h[4]), &I::qrDone, kMaxQrData + 3);
}

void Interpreter::qrDone() {
    std::vector<std::uint8_t> p;
    // The swap takes the bytes over without a copy and leaves the payload empty.
    p.swap(payloadData_);
    qrFunction(p);
}

// GS v 0 m xL xH yL yH: rows of xBytes bytes, 8 dots a byte, the first dot the high bit.
// An image wider than the print area or taller than a whole receipt may show is not
// drawn in part: it becomes a box stating its size. One that merely runs past the end
// of the receipt is drawn down to the cap.
void Interpreter::onRaster(const Head& h) {
    const int xBytes = le16(h[4], h[5]), rows = le16(h[6], h[7]);
    command_ = h.name();
    // Has to happen before the free height is worked out below, because the flushed line uses some
    // of it.
    if (!line_.empty()) flushLine(lineSpacing_, 1);
    PendingImage& im = image_;
    im = PendingImage{};
    const int mode = digit(h[3]);
    // Modes 0 to 3, or the digits '0' to '3', choose the scaling: 1 doubles the width, 2 the
    // height, 3 both.
    im.scaleX = (mode & 1) ? 2 : 1;
    im.scaleY = (mode & 2) ? 2 : 1;
    im.xBytes = xBytes;
    im.rows = rows;
    const std::size_t length = static_cast<std::size_t>(xBytes) * rows;
    // Compares the size after scaling: 48 bytes a row are 384 dots, or 768 at double width. The
    // data still has to be consumed, so it is skipped and the box added after it.
    if (xBytes * 8 * im.scaleX > lineArea() || rows * im.scaleY > options_.maxHeight) {
        beginPart(Sink::Skip, length, &I::rasterBoxDone);
        return;
    }
    im.keepWidth = xBytes * 8;
    const int left = full_ ? 0 : options_.maxHeight - receipt_.height;
    // Rows are counted before scaling: 100 dots left at double height hold 50 rows. In a full
    // receipt no rows are kept, yet the data is consumed all the same.
    im.keepRows = std::min(rows, left / im.scaleY);
    // Only the note is made here. Setting full_ now would make addBlock refuse the part that still
    // fits, so rasterDone sets it after adding the block.
    if (im.keepRows < rows && !full_) noteFull();  // the kept part fills the receipt
    im.src.width = im.keepWidth;
    im.src.height = im.keepRows;
    beginPart(Sink::RasterRows, length, &I::rasterDone);
}

void Interpreter::rasterDone() {
    PendingImage& im = image_;
    if (im.keepWidth > 0 && im.keepRows > 0) {
        // Fills in, as white, the rows below the last black dot, which partBytes never allocated.
        im.src.dots.resize(static_cast<std::size_t>(im.keepRows) * im.keepWidth);
        Block b;
        b.kind = Block::Kind::Image;
        b.image.width = im.keepWidth * im.scaleX;
        b.image.height = im.keepRows * im.scaleY;
        // An image drawn at its own size hands its dots over; otherwise each source dot is
        // repeated scaleX times across and scaleY times down.
        if (im.scaleX == 1 && im.scaleY == 1) {
            b.image.dots.swap(im.src.dots);
        } else {
            b.image.dots.assign(static_cast<std::size_t>(b.image.width) * b.image.height, 0);
            for (int y = 0; y < b.image.height; ++y)
                for (int x = 0; x < b.image.width; ++x)
                    b.image.dots[static_cast<std::size_t>(y) * b.image.width + x] =
                        im.src.at(x / im.scaleX, y / im.scaleY);
        }
        b.width = b.image.width;
        b.height = b.advance = b.image.height;
        b.textLines = 0;
        // States the size the host sent, even when only the upper rows were kept.
        b.label = "image " + std::to_string(im.xBytes * 8 * im.scaleX) + "x" +
                  std::to_string(im.rows * im.scaleY) + " dots";
        addBlock(std::move(b));
    }
    // The image ran past the end of the receipt, so anything after it is refused, even a block
    // that would be small enough.
    if (im.keepRows < im.rows) full_ = true;
    im.src = Bitmap{};
}

void Interpreter::rasterBoxDone() {
    const PendingImage& im = image_;
    const int width = im.xBytes * 8 * im.scaleX, height = im.rows * im.scaleY;
    Block b;
    b.kind = Block::Kind::Box;
    b.width = lineArea();
    // The box takes a fixed height, whatever the size of the image it stands for, and goes through
    // the height limit like any other block. An image both too wide and too tall is described as
    // too wide.
    b.height = b.advance = kImageBoxDots;
    b.textLines = 0;
    b.label = "image " + std::to_string(width) + "x" + std::to_string(height) + " dots: " +
              (width > lineArea() ? std::string("wider than the paper")
                                 : "taller than the " + std::to_string(options_.maxHeight) +
                                       "-dot receipt limit") +
              ", not drawn";
    addBlock(std::move(b));
}

// ESC * m nL nH: n columns of 1 byte (m 0, 1) or 3 bytes (m 32, 33), printed in the line.
void Interpreter::onBitImage(const Head& h) {
    const int m = h[2], columns = le16(h[3], h[4]);
    PendingImage& im = image_;
    im = PendingImage{};
    im.bytesPerColumn = (m & 32) ? 3 : 1;
    const bool known = m == 0 || m == 1 || m == 32 || m == 33;
    // The factors make each known mode 24 dots high: modes 0 and 1 stretch 8 dots by 3, modes 32
    // and 33 have 24 dots already. Modes 0 and 32 also double the width.
    im.scaleX = (m == 0 || m == 32) ? 2 : 1;
    im.scaleY = m < 32 ? 3 : 1;
    // Worked out before the mode is checked, so the data of an unknown mode can be passed over
    // rather than printed.
    const std::size_t length = static_cast<std::size_t>(columns) * im.bytesPerColumn;
    if (!known) {
        skip("ESC * " + std::to_string(m), length);
        return;
    }
    command_ = h.name();
    const int width = columns * im.scaleX;
    // An image too wide for the rest of the line moves to a new line as a whole; it is cut off
    // only if a full line is not enough.
    if (lineX_ + width > lineArea() && !line_.empty()) flushLine(lineSpacing_, 1);
    // In an area of 576 dots, 300 columns at double width would need 600, so 288 columns are kept.
    im.keepWidth = std::min(columns, (lineArea() - lineX_) / im.scaleX);
    if (im.keepWidth < columns) note("an image wider than the paper: its right part is not shown");
    // lineX_ can lie beyond the area when a margin or width command came after a tab. The negative
    // result must not reach the allocation below.
    im.keepWidth = std::max(im.keepWidth, 0);
    im.src.width = im.keepWidth;
    im.src.height = im.bytesPerColumn * 8;
    // Allocated at once, unlike a raster image: the size is bounded by the line width and 24 rows.
    im.src.dots.assign(static_cast<std::size_t>(im.src.width) * im.src.height, 0);
    beginPart(Sink::BitImageColumns, length, &I::bitImageDone);
}

void Interpreter::bitImageDone() {
    PendingImage& im = image_;
    // The image joins the line buffer as a piece, so text can stand before and after it and one
    // flush prints them together.
    if (im.keepWidth > 0) {
        Piece piece;
        piece.isImage = true;
        piece.x = lineX_;
        piece.image.width = im.keepWidth * im.scaleX;
        piece.image.height = im.bytesPerColumn * 8 * im.scaleY;
        piece.image.dots.assign(static_cast<std::size_t>(piece.image.width) * piece.image.height, 0);
        for (int y = 0; y < piece.image.height; ++y)
            for (int x = 0; x < piece.image.width; ++x)
                piece.image.dots[static_cast<std::size_t>(y) * piece.image.width + x] =
                    im.src.at(x / im.scaleX, y / im.scaleY);
        lineX_ += piece.image.width;
        line_.push_back(std::move(piece));
    }
    im.src = Bitmap{};
}

// ---------------------------------------------------------------------------------
// The page

int Interpreter::lineLeft() const {
    // However large the margin, one cell of font B stays on the paper: at 576 dots the left edge
    // is at most 567.
    return std::min(leftMargin_, options_.paperWidth - cellWidth(Font::B));
}

// The usable width in dots. A width of 0 means all the paper right of the margin, and a larger one
// is cut to that. The result is at least one font B cell, so an area of 3 dots counts as 9.
int Interpreter::lineArea() const {
    int left = lineLeft();
    int area = areaWidth_ > 0 ? std::min(areaWidth_, options_.paperWidth - left)
                              : options_.paperWidth - left;
    return std::max(area, cellWidth(Font::B));
}

// Tells whether a block of this many dots still fits. The first refusal writes the note and marks
// the receipt full; from then on everything is refused, so no later, smaller block can slip in
// after a gap.
bool Interpreter::room(int dots) {
    if (!full_ && receipt_.height + dots <= options_.maxHeight) return true;
    if (!full_) noteFull();
    full_ = true;
    return false;
}

void Interpreter::noteFull() {
    note("receipt longer than " + std::to_string(options_.maxHeight) + " dots: the rest is not shown");
}

// Adds a block with the alignment and margins in force now, not those at the time its text
// arrived. A block that does not fit is dropped whole.
void Interpreter::addBlock(Block block) {
    if (!room(block.advance)) return;
    block.align = align_;
    block.left = lineLeft();
    block.area = lineArea();
    receipt_.height += block.advance;
    receipt_.blocks.push_back(std::move(block));
}

void Interpreter::putChar(char32_t c) {
    Style s = style_;
    const int w = cellWidth(s.font) * s.widthMul;
    // Wraps before a character that would cross the right edge: with font A in 576 dots, the 48th
    // ends exactly at 576 and stays, the 49th starts a new line. On an empty line a character is
    // placed even if it is wider than the area, since wrapping could not help.
    if (lineX_ + w > lineArea() && !line_.empty()) flushLine(lineSpacing_, 1);
    if (!line_.empty()) {
        Piece& last = line_.back();
        // Consecutive characters of one style share a piece. A style change, an image or the gap
        // left by a tab starts a new one.
        if (!last.isImage && last.style == s && last.x + last.width() == lineX_) {
            last.text.push_back(c);
            lineX_ += w;
            return;
        }
    }
    Piece piece;
    piece.x = lineX_;
    piece.style = s;
    piece.text.push_back(c);
    line_.push_back(std::move(piece));
    lineX_ += w;
}

void Interpreter::tab() {
    const int unit = cellWidth(style_.font) * style_.widthMul;
    for (int t : tabs_) {
        int x = t * unit;
        // Takes the first stop to the right of the position: in font A, stop 8 is at 96 dots. If
        // that stop is outside the area, or there is none, the position does not change.
        if (x > lineX_) {
            if (x <= lineArea()) lineX_ = x;
            return;
        }
    }
}

// Turns the line buffer into a block, or into a plain feed when it is empty. minAdvance is the
// paper movement asked for, textLines the number of text lines it stands for.
void Interpreter::flushLine(int minAdvance, int textLines) {
    if (line_.empty()) {
        // A tab may have moved the position without printing anything.
        lineX_ = 0;
        feedDots(minAdvance, textLines);
        return;
    }
    Block b;
    b.kind = Block::Kind::Line;
    for (const Piece& p : line_) {
        b.height = std::max(b.height, p.height());
        b.width = std::max(b.width, p.x + p.width());
    }
    // Tall text pushes the paper further than the spacing: double-height font A needs 48 dots even
    // if the spacing is 30.
    b.advance = std::max(minAdvance, b.height);
    b.textLines = std::max(textLines, 1);
    b.pieces.swap(line_);
    line_.clear();
    lineX_ = 0;
    addBlock(std::move(b));
}

void Interpreter::feedDots(int dots, int textLines) {
    // Spacing 0 or ESC J 0 leaves no block behind.
    if (dots <= 0) return;
    Block b;
    b.kind = Block::Kind::Feed;
    b.advance = dots;
    b.textLines = textLines;
    addBlock(std::move(b));
}

// Prints what is waiting, feeds, marks the cut and closes the receipt. The modes carry over to the
// next one.
void Interpreter::cut(int feed) {
    if (!line_.empty()) flushLine(lineSpacing_, 1);
    feedDots(feed, 0);
    Block b;
    b.kind = Block::Kind::Cut;
    b.textLines = 1;
    b.left = lineLeft();
    b.area = lineArea();
    // Added directly rather than through addBlock, so the cut is recorded even when the receipt is
    // full; it takes no height.
    receipt_.blocks.push_back(std::move(b));
    endReceipt(true);
}

void Interpreter::endReceipt(bool cut) {
    // Two cuts in a row would otherwise give an empty receipt. One without anything to print is
    // still kept if it has skipped commands or notes to report.
    const bool onlyCut = receipt_.blocks.size() == 1 && receipt_.blocks[0].kind == Block::Kind::Cut;
    if (!(receipt_.blocks.empty() || onlyCut) || !receipt_.notShown.empty() ||
        !receipt_.notes.empty()) {
        receipt_.cut = cut;
        done_.push_back(std::move(receipt_));
    }
    receipt_ = Receipt{};
    receipt_.paperWidth = options_.paperWidth;
    // The next receipt starts with the whole height available again.
    full_ = false;
}

void Interpreter::finish() {
    if (!line_.empty()) flushLine(lineSpacing_, 1);
    endReceipt(false);
}

// For the end of a job. A command broken off in its head or data is counted as cut off and its
// callback never runs, so a half-received image is not drawn. The waiting line is still printed,
// and the receipt closes without a cut.
void Interpreter::endOfInput() {
    if (state_ == State::Head) count(headName() + " (cut off)");
    else if (state_ == State::Part) count(command_ + " (cut off)");
    state_ = State::Text;
    headSize_ = 0;
    then_ = nullptr;
    payloadData_.clear();
    image_ = PendingImage{};
    finish();
}

// Hands over the closed receipts and leaves the list empty; the one in progress stays.
std::vector<Receipt> Interpreter::takeReceipts() {
    std::vector<Receipt> out;
    out.swap(done_);
    return out;
}

// Looks at the line buffer and the open receipt only; a command still being read does not count.
bool Interpreter::hasPending() const {
    return !line_.empty() || !receipt_.blocks.empty() || !receipt_.notShown.empty() ||
           !receipt_.notes.empty();
}

void Interpreter::placeCodeImage(Bitmap image, const std::string& label, const std::string& text) {
    // The waiting line goes first: the code stands on its own and must come below it.
    if (!line_.empty()) flushLine(lineSpacing_, 1);
    const int area = lineArea();
    auto hri = [&](int width) {
        Block line;
        line.kind = Block::Kind::Line;
        Piece p;
        p.style.font = hriFont_;
        for (unsigned char ch : text) p.text.push_back(table_ ? table_[ch] : ch);
        int w = std::min(p.width(), area);
        // Centres the text on the bars: 120 dots of text under 200 dots of bars start at 40. Text
        // wider than the bars starts at 0.
        p.x = std::max(0, (width - w) / 2);
        line.height = line.advance = p.height();
        line.width = std::max(width, p.x + w);
        line.pieces.push_back(std::move(p));
        addBlock(std::move(line));
    };
    Block b;
    b.kind = Block::Kind::Image;
    b.label = label;
    b.width = std::min(image.width, area);
    b.height = b.advance = image.height;
    b.textLines = 0;
    // Keeps the left part that fits, row by row, since a row's dots depend on the bitmap's width.
    if (b.width < image.width) {
        note("a code wider than the paper: its right part is not shown");
        Bitmap cropped;
        cropped.width = b.width;
        cropped.height = image.height;
        cropped.dots.resize(static_cast<std::size_t>(b.width) * image.height);
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < b.width; ++x)
                cropped.dots[static_cast<std::size_t>(y) * b.width + x] = image.at(x, y);
        image = std::move(cropped);
    }
    b.image = std::move(image);
    // Remembered because b is moved into the receipt before the text below is made.
    const int width = b.width;
    // Bit 0 stands for text above and bit 1 for text below, so position 3 prints both. The calls
    // are in paper order.
    if (!text.empty() && (hriPosition_ & 1)) hri(width);
    addBlock(std::move(b));
    if (!text.empty() && (hriPosition_ & 2)) hri(width);
}

void Interpreter::finishBarcode(int system, std::string data) {
    std::string name, text, error;
    auto modules = linearBarcode(system, data, name, text, error);
    const std::string label = "barcode " + name + " " + printable(text);
    // Data that cannot be encoded leaves a note with the reason in the receipt, and no block.
    if (!modules) {
        note(label + ": " + error);
        return;
    }
    const int area = lineArea();
    // With a module of 3 dots, an EAN-13 of 95 modules needs 285 dots.
    if (static_cast<long>(modules->width) * barcodeModule_ > area) {
        // A printer refuses a barcode that does not fit rather than cutting it.
        note(label + ": wider than the paper, not printed");
        return;
    }
    Bitmap bars;
    bars.width = modules->width * barcodeModule_;
    bars.height = barcodeHeight_;
    if (full_ || receipt_.height + bars.height > options_.maxHeight) {
        // Called for its effect: it writes the note and marks the receipt full. The height is
        // checked before the dots are allocated.
        room(bars.height);
        return;
    }
    bars.dots.resize(static_cast<std::size_t>(bars.width) * bars.height);
    // A linear code has the same pattern in each row, so row 0 decides whether a whole column is
    // black.
    for (int x = 0; x < bars.width; ++x)
        if (modules->at(x / barcodeModule_, 0))
            for (int y = 0; y < bars.height; ++y) bars.dots[static_cast<std::size_t>(y) * bars.width + x] = 1;
    placeCodeImage(std::move(bars), label, printable(text));
}

void Interpreter::qrFunction(const std::vector<std::uint8_t>& p) {
    // Too short to hold cn and fn, so no function can be told.
    if (p.size() < 2) {
        count("GS ( k");
        return;
    }
    const int cn = p[0], fn = p[1];
    if (cn != 49) {
        count("GS ( k cn=" + std::to_string(cn));
        return;
    }
    switch (fn) {
    case 65:  // model
        return;
    case 67:
        // A size outside 1 to 16 keeps the former one; the level below is treated alike.
        if (p.size() >= 3 && p[2] >= 1 && p[2] <= 16) qrModule_ = p[2];
        return;
    case 69:
        if (p.size() >= 3 && p[2] >= 48 && p[2] <= 51) qrLevel_ = p[2];
        return;
    case 80:
        // Stores what follows cn, fn and one parameter byte. The minimum keeps the start within
        // the data when that byte is missing, which stores nothing.
        qrData_.assign(p.begin() + std::min<std::size_t>(3, p.size()), p.end());
        return;
    // Printing leaves the stored data in place, so function 81 can draw the same code again until
    // new data or a reset comes.
    case 81: {
        std::string data(qrData_.begin(), qrData_.end());
        std::string error;
        const std::string label = "QR code " + printable(data);
        auto modules = qrCode(data, qrLevel_ - 48, error);
        if (!modules) {
            note(label + ": " + error);
            return;
        }
        Bitmap img;
        img.width = modules->width * qrModule_;
        img.height = modules->height * qrModule_;
        if (full_ || receipt_.height + img.height > options_.maxHeight) {
            // As for barcodes, this leaves the note and marks the receipt full before any dots are
            // allocated.
            room(img.height);
            return;
        }
        img.dots.resize(static_cast<std::size_t>(img.width) * img.height);
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x)
                img.dots[static_cast<std::size_t>(y) * img.width + x] = modules->at(x / qrModule_, y / qrModule_);
        const int hri = hriPosition_;
        hriPosition_ = 0;  // a QR code has no human-readable line
        placeCodeImage(std::move(img), label, "");
        hriPosition_ = hri;
        return;
    }
    default:
        count("GS ( k fn=" + std::to_string(fn));
        return;
    }
}

}  // namespace vp::escpos
