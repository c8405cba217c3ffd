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
    char buf[8];
    if (b > 0x20 && b < 0x7F) std::snprintf(buf, sizeof buf, "%c", b);
    else std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

std::string nameOf(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += byteName(bytes[i]);
    }
    return out;
}

int le16(std::uint8_t lo, std::uint8_t hi) { return lo | hi << 8; }

// "0"/48 -> 0, "1"/49 -> 1, ...: many ESC/POS parameters take a digit or its value.
int digit(std::uint8_t n) { return n >= 48 ? n - 48 : n; }

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    return out;
}

}  // namespace

int cellWidth(Font f) { return f == Font::A ? 12 : 9; }
int cellHeight(Font f) { return f == Font::A ? 24 : 17; }

int Piece::width() const {
    return isImage ? image.width : static_cast<int>(text.size()) * cellWidth(style.font) * style.widthMul;
}
int Piece::height() const {
    return isImage ? image.height : cellHeight(style.font) * style.heightMul;
}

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
    options_.paperWidth = std::max(options_.paperWidth, 64);
    options_.maxHeight = std::max(options_.maxHeight, 64);
    receipt_.paperWidth = options_.paperWidth;
    resetPrinter();
}

void Interpreter::resetPrinter() {
    style_ = Style{};
    emphasized_ = doubleStrike_ = false;
    align_ = Align::Left;
    lineSpacing_ = kDefaultLineSpacing;
    leftMargin_ = 0;
    areaWidth_ = 0;
    table_ = codeTable(0) ? codeTable(0)->data() : nullptr;
    tabs_.clear();
    for (int t = 8; t <= 256; t += 8) tabs_.push_back(t);
    barcodeHeight_ = 162;
    barcodeModule_ = 3;
    hriPosition_ = 0;
    hriFont_ = Font::A;
    qrModule_ = 3;
    qrLevel_ = 48;
    qrData_.clear();
}

void Interpreter::feed(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        if (state_ == State::Payload) {
            std::size_t n = std::min(payloadLeft_, size - i);
            payloadBytes(data + i, n);
            i += n;
            payloadLeft_ -= n;
            if (payloadLeft_ == 0) endPayload();
            continue;
        }
        byte(data[i++]);
    }
}

void Interpreter::byte(std::uint8_t b) {
    switch (state_) {
    case State::Command:
        cmd_.push_back(b);
        tryCommand();
        return;
    case State::UntilNul:
        untilNul(b);
        return;
    case State::Payload:  // feed() hands payload bytes over in bulk
    case State::Text:
        break;
    }
    if (b == ESC || b == GS || b == FS || b == DLE) {
        state_ = State::Command;
        cmd_.assign(1, b);
        return;
    }
    if (b == LF) {
        flushLine(lineSpacing_, 1);
    } else if (b == CR) {
        // Without auto line feed a printer ignores CR; hosts send CR LF.
    } else if (b == HT) {
        tab();
    } else if (b < 0x20) {
        count(byteName(b));
    } else {
        putChar(table_ ? table_[b] : static_cast<char32_t>(b));
    }
}

void Interpreter::count(const std::string& name) {
    for (auto& entry : receipt_.notShown)
        if (entry.first == name) {
            ++entry.second;
            return;
        }
    if (receipt_.notShown.size() >= static_cast<std::size_t>(kMaxNotShownNames)) {
        if (receipt_.notShown.back().first != "others") receipt_.notShown.push_back({"others", 0});
        ++receipt_.notShown.back().second;
        return;
    }
    receipt_.notShown.push_back({name, 1});
}

void Interpreter::note(const std::string& text) {
    if (receipt_.notes.size() < 16 &&
        std::find(receipt_.notes.begin(), receipt_.notes.end(), text) == receipt_.notes.end())
        receipt_.notes.push_back(text);
}

void Interpreter::skip(const std::string& name, std::size_t payload) {
    if (!name.empty()) count(name);
    cmd_.clear();
    beginPayload(Payload::Skip, payload);
}

void Interpreter::beginPayload(Payload kind, std::size_t length) {
    payload_ = kind;
    payloadLeft_ = length;
    payloadAt_ = 0;
    state_ = State::Payload;
    if (length == 0) endPayload();
}

// Examines cmd_ (a lead byte and what followed it so far). Returns false while the
// command is incomplete; otherwise carries it out (or starts its payload).
bool Interpreter::tryCommand() {
    const std::size_t k = cmd_.size();
    const std::uint8_t lead = cmd_[0];
    if (k < 2) return false;
    const std::uint8_t c = cmd_[1];
    auto done = [this]() {
        cmd_.clear();
        state_ = State::Text;
        return true;
    };
    auto fixed = [&](std::size_t length, std::size_t nameBytes = 2) {
        if (k < length) return false;
        skip(nameOf(cmd_, nameBytes));
        return true;
    };
    // A lead byte followed by a control byte starts no command we know: the lead alone is
    // skipped and the control byte read afresh (it may be a line feed or a new command).
    auto lone = [&]() {
        count(byteName(lead));
        cmd_.clear();
        state_ = State::Text;
        byte(c);
        return true;
    };
    auto unknown = [&]() {
        if (c < 0x20) return lone();
        skip(nameOf(cmd_, 2) + " (unknown)");
        return true;
    };
    auto extended = [&](std::size_t nameBytes) {  // lead ( fn pL pH data...
        if (k < 5) return false;
        std::size_t length = le16(cmd_[3], cmd_[4]);
        skip(nameOf(cmd_, nameBytes), length);
        return true;
    };

    if (lead == DLE) {
        if (c == EOT || c == ENQ) {
            if (k < 3) return false;
            return done();  // real-time requests: printer_model answers them
        }
        if (c == DC4) return fixed(5);
        return lone();
    }

    if (lead == ESC) {
        switch (c) {
        case '@':
            // Like the printer: what waits in the line buffer is discarded, not printed.
            line_.clear();
            lineX_ = 0;
            resetPrinter();
            return done();
        case '!': {
            if (k < 3) return false;
            std::uint8_t n = cmd_[2];
            style_.font = (n & 0x01) ? Font::B : Font::A;
            emphasized_ = n & 0x08;
            style_.bold = emphasized_ || doubleStrike_;
            style_.heightMul = (n & 0x10) ? 2 : 1;
            style_.widthMul = (n & 0x20) ? 2 : 1;
            style_.underline = (n & 0x80) ? 1 : 0;
            return done();
        }
        case 'E':
        case 'G':
            if (k < 3) return false;
            (c == 'E' ? emphasized_ : doubleStrike_) = cmd_[2] & 1;
            style_.bold = emphasized_ || doubleStrike_;
            return done();
        case '-': {
            if (k < 3) return false;
            int n = digit(cmd_[2]);
            if (n >= 0 && n <= 2) style_.underline = n;
            return done();
        }
        case 'a': {
            if (k < 3) return false;
            int n = digit(cmd_[2]);
            if (n == 0) align_ = Align::Left;
            else if (n == 1) align_ = Align::Center;
            else if (n == 2) align_ = Align::Right;
            return done();
        }
        case 'M': {
            if (k < 3) return false;
            int n = digit(cmd_[2]);
            if (n == 0 || n == 1) {
                style_.font = n == 0 ? Font::A : Font::B;
                return done();
            }
            skip("ESC M " + std::to_string(cmd_[2]));
            return true;
        }
        case '2':
            lineSpacing_ = kDefaultLineSpacing;
            return done();
        case '3':
            if (k < 3) return false;
            lineSpacing_ = cmd_[2];
            return done();
        case 'd': {
            if (k < 3) return false;
            int n = cmd_[2];
            flushLine(n * lineSpacing_, std::max(n, line_.empty() ? 0 : 1));
            return done();
        }
        case 'J': {
            if (k < 3) return false;
            int n = cmd_[2];
            int lines = lineSpacing_ > 0 ? (n + lineSpacing_ / 2) / lineSpacing_ : 0;
            flushLine(n, line_.empty() ? lines : 1);
            return done();
        }
        case 't': {
            if (k < 3) return false;
            if (const CodeTable* t = codeTable(cmd_[2])) {
                table_ = t->data();
                return done();
            }
            skip("ESC t " + std::to_string(cmd_[2]));
            return true;
        }
        case '*': {
            if (k < 5) return false;
            startBitImage(cmd_[2], le16(cmd_[3], cmd_[4]));
            return true;
        }
        case 'D':
            cmd_.clear();
            state_ = State::UntilNul;
            payload_ = Payload::Tabs;
            payloadData_.clear();
            payloadCap_ = kMaxTabs;
            return true;
        case 'i':
        case 'm':
            cmd_.clear();
            state_ = State::Text;
            cut(0);
            return true;
        case '&': {  // ESC & y c1 c2, then per character: x, y*x bytes
            if (k < 5) return false;
            int first = cmd_[3], last = cmd_[4];
            userCharHeight_ = cmd_[2];
            userCharsLeft_ = last >= first ? last - first + 1 : 0;
            skip("ESC &");
            if (userCharsLeft_ > 0) {
                userCharNeedsWidth_ = true;
                beginPayload(Payload::UserChars, 1);
            }
            return true;
        }
        case '(':
            return extended(3);
        case 'c':
            return fixed(4, 3);
        case 'p':
            return fixed(5);
        case 'W':
            return fixed(10);
        case '$':
        case '\\':
        case 'f':
            return fixed(4);
        case ' ': case '%': case '?': case '=': case 'T': case 'V': case 'r': case 'R':
        case 'U': case '{': case 'e': case 'K': case 'u': case 'j': case 'g':
            return fixed(3);
        case 'L': case 'S': case '<': case 'v': case FF:
            return fixed(2);
        default:
            return unknown();
        }
    }

    if (lead == GS) {
        switch (c) {
        case '!': {
            if (k < 3) return false;
            style_.widthMul = ((cmd_[2] >> 4) & 7) + 1;
            style_.heightMul = (cmd_[2] & 7) + 1;
            return done();
        }
        case 'B':
            if (k < 3) return false;
            style_.reverse = cmd_[2] & 1;
            return done();
        case 'V': {
            if (k < 3) return false;
            std::uint8_t m = cmd_[2];
            if (m == 0 || m == 1 || m == 48 || m == 49) {
                cmd_.clear();
                state_ = State::Text;
                cut(0);
                return true;
            }
            if (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) {
                if (k < 4) return false;
                int feed = cmd_[3];
                cmd_.clear();
                state_ = State::Text;
                cut(m == 65 || m == 66 ? feed : 0);
                return true;
            }
            skip("GS V " + std::to_string(m));
            return true;
        }
        case 'v': {
            if (k < 3) return false;
            if (cmd_[2] != '0') return unknown();
            if (k < 8) return false;
            startRaster(cmd_[3], le16(cmd_[4], cmd_[5]), le16(cmd_[6], cmd_[7]));
            return true;
        }
        case 'L':
            if (k < 4) return false;
            leftMargin_ = le16(cmd_[2], cmd_[3]);
            return done();
        case 'W':
            if (k < 4) return false;
            areaWidth_ = le16(cmd_[2], cmd_[3]);
            return done();
        case 'h':
            if (k < 3) return false;
            if (cmd_[2] >= 1) barcodeHeight_ = cmd_[2];
            return done();
        case 'w':
            if (k < 3) return false;
            if (cmd_[2] >= 1 && cmd_[2] <= 6) barcodeModule_ = cmd_[2];
            return done();
        case 'H':
            if (k < 3) return false;
            if (digit(cmd_[2]) >= 0 && digit(cmd_[2]) <= 3) hriPosition_ = digit(cmd_[2]);
            return done();
        case 'f':
            if (k < 3) return false;
            hriFont_ = digit(cmd_[2]) == 1 ? Font::B : Font::A;
            return done();
        case 'k': {
            if (k < 3) return false;
            std::uint8_t m = cmd_[2];
            payloadData_.clear();
            payloadCap_ = kMaxBarcodeData;
            payload_ = Payload::Barcode;
            if (m <= 6) {
                cmd_.assign(1, static_cast<std::uint8_t>(m + 65));
                state_ = State::UntilNul;
                return true;
            }
            if (k < 4) return false;
            std::size_t n = cmd_[3];
            cmd_.assign(1, m);
            beginPayload(Payload::Barcode, n);
            return true;
        }
        case '(': {
            if (k < 3) return false;
            if (cmd_[2] != 'k') return extended(3);
            if (k < 5) return false;
            std::size_t n = le16(cmd_[3], cmd_[4]);
            cmd_.clear();
            payloadData_.clear();
            payloadCap_ = kMaxQrData + 3;
            beginPayload(Payload::Qr, n);
            return true;
        }
        case '8': {
            if (k < 3) return false;
            if (cmd_[2] != 'L') return unknown();
            if (k < 7) return false;
            std::size_t n = cmd_[3] | cmd_[4] << 8 | cmd_[5] << 16 |
                            static_cast<std::size_t>(cmd_[6]) << 24;
            skip("GS 8 L", n);
            return true;
        }
        case '*': {
            if (k < 4) return false;
            skip("GS *", static_cast<std::size_t>(cmd_[2]) * cmd_[3] * 8);
            return true;
        }
        case 'I':
            if (k < 3) return false;
            return done();  // identity request: printer_model answers it
        case 'g':
            return fixed(6, 3);
        case '^': case 'z':
            return fixed(5);
        case '$': case 'P': case '\\':
            return fixed(4);
        case '/': case 'a': case 'b': case 'r': case 'T': case 'j': case 'E':
            return fixed(3);
        case ':': case 'c':
            return fixed(2);
        default:
            return unknown();
        }
    }

    // FS
    switch (c) {
    case '2': {  // FS 2 c1 c2 and a 24x24 character
        if (k < 4) return false;
        skip("FS 2", 72);
        return true;
    }
    case '(':
        return extended(3);
    case 'S': case 'p':
        return fixed(4);
    case '!': case '-': case 'C': case 'W':
        return fixed(3);
    case '&': case '.':
        return fixed(2);
    default:
        return unknown();
    }
}

void Interpreter::untilNul(std::uint8_t b) {
    if (b != 0 && payloadData_.size() < payloadCap_) {
        payloadData_.push_back(b);
        return;
    }
    state_ = State::Text;
    if (payload_ == Payload::Tabs) {
        tabs_.clear();
        for (std::uint8_t t : payloadData_)
            if (tabs_.empty() || t > tabs_.back()) tabs_.push_back(t);
        if (b != 0) byte(b);  // past the last tab position: ordinary data again
        return;
    }
    // GS k m d1..dk NUL: cmd_ holds the barcode system.
    int system = cmd_.empty() ? 0 : cmd_[0];
    cmd_.clear();
    std::string data(payloadData_.begin(), payloadData_.end());
    payloadData_.clear();
    finishBarcode(system, data);
    if (b != 0) byte(b);
}

void Interpreter::payloadBytes(const std::uint8_t* p, std::size_t n) {
    switch (payload_) {
    case Payload::Skip:
        break;
    case Payload::UserChars:
        if (userCharNeedsWidth_ && n > 0) {
            // x for the next character: its y*x bytes follow (endPayload sets that up)
            payloadData_.assign(1, p[0]);
        }
        break;
    case Payload::Barcode:
    case Payload::Qr:
    case Payload::Tabs: {
        std::size_t room = payloadCap_ > payloadData_.size() ? payloadCap_ - payloadData_.size() : 0;
        payloadData_.insert(payloadData_.end(), p, p + std::min(n, room));
        break;
    }
    case Payload::Raster: {
        PendingImage& im = image_;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t at = payloadAt_ + i;
            std::size_t row = at / im.xBytes;
            if (row >= static_cast<std::size_t>(im.keepRows)) break;
            int x0 = static_cast<int>(at % im.xBytes) * 8;
            if (x0 >= im.keepWidth || p[i] == 0) continue;
            std::size_t need = (row + 1) * im.keepWidth;
            if (im.src.dots.size() < need) im.src.dots.resize(need);
            for (int bit = 0; bit < 8 && x0 + bit < im.keepWidth; ++bit)
                if (p[i] & (0x80 >> bit)) im.src.dots[row * im.keepWidth + x0 + bit] = 1;
        }
        break;
    }
    case Payload::BitImage: {
        PendingImage& im = image_;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t at = payloadAt_ + i;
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
    payloadAt_ += n;
}

void Interpreter::endPayload() {
    state_ = State::Text;
    switch (payload_) {
    case Payload::Skip:
    case Payload::Tabs:
        break;
    case Payload::UserChars:
        if (userCharNeedsWidth_) {
            std::size_t bytes = static_cast<std::size_t>(userCharHeight_) *
                                (payloadData_.empty() ? 0 : payloadData_[0]);
            --userCharsLeft_;
            userCharNeedsWidth_ = false;
            if (bytes > 0) {
                state_ = State::Payload;
                payloadLeft_ = bytes;
                return;
            }
        }
        if (userCharsLeft_ > 0) {
            state_ = State::Payload;
            userCharNeedsWidth_ = true;
            payloadLeft_ = 1;
        }
        return;
    case Payload::Barcode: {
        int system = cmd_.empty() ? 0 : cmd_[0];
        cmd_.clear();
        std::string data(payloadData_.begin(), payloadData_.end());
        payloadData_.clear();
        finishBarcode(system, data);
        break;
    }
    case Payload::Qr: {
        std::vector<std::uint8_t> p;
        p.swap(payloadData_);
        qrFunction(p);
        break;
    }
    case Payload::Raster: {
        PendingImage& im = image_;
        if (im.keepWidth > 0 && im.keepRows > 0) {
            im.src.dots.resize(static_cast<std::size_t>(im.keepRows) * im.keepWidth);
            Block b;
            b.kind = Block::Kind::Image;
            b.image.width = std::min(im.keepWidth * im.scaleX, lineArea());
            b.image.height = im.keepRows * im.scaleY;
            if (im.scaleX == 1 && im.scaleY == 1 && b.image.width == im.keepWidth) {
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
            b.label = "image " + std::to_string(im.xBytes * 8 * im.scaleX) + "x" +
                      std::to_string(im.rows * im.scaleY) + " dots";
            addBlock(std::move(b));
        }
        if (im.keepRows < im.rows) full_ = true;
        im.src = Bitmap{};
        break;
    }
    case Payload::BitImage: {
        PendingImage& im = image_;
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
        break;
    }
    }
}

int Interpreter::lineLeft() const {
    return std::min(leftMargin_, options_.paperWidth - cellWidth(Font::B));
}

int Interpreter::lineArea() const {
    int left = lineLeft();
    int area = areaWidth_ > 0 ? std::min(areaWidth_, options_.paperWidth - left)
                              : options_.paperWidth - left;
    return std::max(area, cellWidth(Font::B));
}

bool Interpreter::room(int dots) {
    if (!full_ && receipt_.height + dots <= options_.maxHeight) return true;
    if (!full_) noteFull();
    full_ = true;
    return false;
}

void Interpreter::noteFull() {
    note("receipt longer than " + std::to_string(options_.maxHeight) + " dots: the rest is not shown");
}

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
    if (lineX_ + w > lineArea() && !line_.empty()) flushLine(lineSpacing_, 1);
    if (!line_.empty()) {
        Piece& last = line_.back();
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
        if (x > lineX_) {
            if (x <= lineArea()) lineX_ = x;
            return;
        }
    }
}

void Interpreter::flushLine(int minAdvance, int textLines) {
    if (line_.empty()) {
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
    b.advance = std::max(minAdvance, b.height);
    b.textLines = std::max(textLines, 1);
    b.pieces.swap(line_);
    line_.clear();
    lineX_ = 0;
    addBlock(std::move(b));
}

void Interpreter::feedDots(int dots, int textLines) {
    if (dots <= 0) return;
    Block b;
    b.kind = Block::Kind::Feed;
    b.advance = dots;
    b.textLines = textLines;
    addBlock(std::move(b));
}

void Interpreter::cut(int feed) {
    if (!line_.empty()) flushLine(lineSpacing_, 1);
    feedDots(feed, 0);
    Block b;
    b.kind = Block::Kind::Cut;
    b.textLines = 1;
    b.left = lineLeft();
    b.area = lineArea();
    receipt_.blocks.push_back(std::move(b));
    endReceipt(true);
}

void Interpreter::endReceipt(bool cut) {
    const bool onlyCut = receipt_.blocks.size() == 1 && receipt_.blocks[0].kind == Block::Kind::Cut;
    if (!(receipt_.blocks.empty() || onlyCut) || !receipt_.notShown.empty() ||
        !receipt_.notes.empty()) {
        receipt_.cut = cut;
        done_.push_back(std::move(receipt_));
    }
    receipt_ = Receipt{};
    receipt_.paperWidth = options_.paperWidth;
    full_ = false;
}

void Interpreter::finish() {
    if (!line_.empty()) flushLine(lineSpacing_, 1);
    endReceipt(false);
}

std::vector<Receipt> Interpreter::takeReceipts() {
    std::vector<Receipt> out;
    out.swap(done_);
    return out;
}

bool Interpreter::hasPending() const {
    return !line_.empty() || !receipt_.blocks.empty() || !receipt_.notShown.empty() ||
           !receipt_.notes.empty();
}

void Interpreter::startRaster(int m, int xBytes, int rows) {
    cmd_.clear();
    if (!line_.empty()) flushLine(lineSpacing_, 1);
    PendingImage& im = image_;
    im = PendingImage{};
    const int mode = digit(static_cast<std::uint8_t>(m));
    im.scaleX = (mode & 1) ? 2 : 1;
    im.scaleY = (mode & 2) ? 2 : 1;
    im.xBytes = xBytes;
    im.rows = rows;
    const int area = lineArea();
    im.keepWidth = std::min(xBytes * 8, (area + im.scaleX - 1) / im.scaleX);
    if (xBytes * 8 * im.scaleX > area) note("an image wider than the paper: its right part is not shown");
    const int left = full_ ? 0 : options_.maxHeight - receipt_.height;
    im.keepRows = std::min(rows, left / im.scaleY);
    if (im.keepRows < rows && !full_) noteFull();  // the kept part fills the receipt
    im.src.width = im.keepWidth;
    im.src.height = im.keepRows;
    beginPayload(Payload::Raster, static_cast<std::size_t>(xBytes) * rows);
}

void Interpreter::startBitImage(int m, int columns) {
    cmd_.clear();
    PendingImage& im = image_;
    im = PendingImage{};
    im.bytesPerColumn = (m & 32) ? 3 : 1;
    const bool known = m == 0 || m == 1 || m == 32 || m == 33;
    im.scaleX = (m == 0 || m == 32) ? 2 : 1;
    im.scaleY = m < 32 ? 3 : 1;
    const std::size_t length = static_cast<std::size_t>(columns) * im.bytesPerColumn;
    if (!known) {
        skip("ESC * " + std::to_string(m), length);
        return;
    }
    const int width = columns * im.scaleX;
    if (lineX_ + width > lineArea() && !line_.empty()) flushLine(lineSpacing_, 1);
    im.keepWidth = std::min(columns, (lineArea() - lineX_) / im.scaleX);
    if (im.keepWidth < columns) note("an image wider than the paper: its right part is not shown");
    im.keepWidth = std::max(im.keepWidth, 0);
    im.src.width = im.keepWidth;
    im.src.height = im.bytesPerColumn * 8;
    im.src.dots.assign(static_cast<std::size_t>(im.src.width) * im.src.height, 0);
    beginPayload(Payload::BitImage, length);
}

void Interpreter::placeCodeImage(Bitmap image, const std::string& label, const std::string& text) {
    if (!line_.empty()) flushLine(lineSpacing_, 1);
    const int area = lineArea();
    auto hri = [&](int width) {
        Block line;
        line.kind = Block::Kind::Line;
        Piece p;
        p.style.font = hriFont_;
        for (unsigned char ch : text) p.text.push_back(table_ ? table_[ch] : ch);
        int w = std::min(p.width(), area);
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
    const int width = b.width;
    if (!text.empty() && (hriPosition_ & 1)) hri(width);
    addBlock(std::move(b));
    if (!text.empty() && (hriPosition_ & 2)) hri(width);
}

void Interpreter::finishBarcode(int system, std::string data) {
    std::string name, text, error;
    auto modules = linearBarcode(system, data, name, text, error);
    const std::string label = "barcode " + name + " " + printable(text);
    if (!modules) {
        note(label + ": " + error);
        return;
    }
    const int area = lineArea();
    if (static_cast<long>(modules->width) * barcodeModule_ > area) {
        // A printer refuses a barcode that does not fit rather than cutting it.
        note(label + ": wider than the paper, not printed");
        return;
    }
    Bitmap bars;
    bars.width = modules->width * barcodeModule_;
    bars.height = barcodeHeight_;
    if (full_ || receipt_.height + bars.height > options_.maxHeight) {
        room(bars.height);
        return;
    }
    bars.dots.resize(static_cast<std::size_t>(bars.width) * bars.height);
    for (int x = 0; x < bars.width; ++x)
        if (modules->at(x / barcodeModule_, 0))
            for (int y = 0; y < bars.height; ++y) bars.dots[static_cast<std::size_t>(y) * bars.width + x] = 1;
    placeCodeImage(std::move(bars), label, printable(text));
}

void Interpreter::qrFunction(const std::vector<std::uint8_t>& p) {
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
        if (p.size() >= 3 && p[2] >= 1 && p[2] <= 16) qrModule_ = p[2];
        return;
    case 69:
        if (p.size() >= 3 && p[2] >= 48 && p[2] <= 51) qrLevel_ = p[2];
        return;
    case 80:
        qrData_.assign(p.begin() + std::min<std::size_t>(3, p.size()), p.end());
        return;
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
