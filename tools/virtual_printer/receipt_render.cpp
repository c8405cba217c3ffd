/*
 * Turns a laid-out receipt, a list of blocks measured in dots, into UTF-8 text or a 1-bit PNG. The
 * text path rounds dots to 12-dot columns and appends block after block to one string. The PNG
 * path draws one block at a time into a reused band of dots and hands its rows to libpng, so the
 * drawing buffer grows with the tallest block, not with the receipt. libpng reports errors by a
 * long jump; small wrappers turn that into a false return, and the message travels in the sink
 * that also points to the output bytes.
 */
#include "receipt_render.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace vp::escpos {

namespace {

constexpr int kColumnDots = 12;  // a font A cell: one column of the text preview

// The first byte's high bits tell the length and each later byte carries six bits. U+20AC takes
// the three-byte branch: 0xE0|2, 0x80|0x02, 0x80|0x2C, giving E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Rounds to the nearest column: 17 dots give 1, 18 give 2.
int columns(int dots) { return (dots + kColumnDots / 2) / kColumnDots; }

// Columns before content `width` columns wide, for the block's alignment.
int indent(const Block& b, int width) {
    // The area is rounded down, so a partly available column is not counted. With 48 columns,
    // content 11 wide is centred after 18 spaces. Content wider than the area gets 0 extra, never
    // a negative indent.
    const int left = columns(b.left), area = b.area / kColumnDots;
    switch (b.align) {
    case Align::Center: return left + std::max(0, (area - width) / 2);
    case Align::Right: return left + std::max(0, area - width);
    case Align::Left: break;
    }
    return left;
}

// Stripping stops at the previous newline, so only the line being ended changes; a line of nothing
// but indent becomes an empty one.
void endLine(std::string& out) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out.push_back('\n');
}

// The style points into the block's pieces, so cells must not outlive the block they were made
// from.
struct Cell {
    char32_t c = U' ';
    const Style* style = nullptr;  // nullptr: a gap
};

// Places the pieces on a grid of columns first and writes the grid afterwards, since pieces are
// positioned by x and may leave gaps or overlap. Where two claim a column, the later piece wins.
void textLine(std::string& out, const Block& b) {
    std::vector<Cell> cells;
    auto put = [&](int col, Cell cell) {
        // The caller has already advanced its column, so dropping what lies left of the margin
        // does not shift the rest of the piece.
        if (col < 0) return;
        if (static_cast<std::size_t>(col) >= cells.size()) cells.resize(col + 1);
        cells[col] = cell;
    };
    for (const Piece& p : b.pieces) {
        int col = columns(p.x);
        if (p.isImage) {
            std::string tag = "[bit image " + std::to_string(p.image.width) + "x" +
                              std::to_string(p.image.height) + " dots]";
            for (char ch : tag) put(col++, Cell{static_cast<char32_t>(ch), nullptr});
            continue;
        }
        for (char32_t c : p.text) {
            put(col++, Cell{c, &p.style});
            // The filler cells carry the character's own style, so a bold double-wide AB comes out
            // as one run, "*A B *", not as two.
            for (int i = 1; i < p.style.widthMul; ++i) put(col++, Cell{U' ', &p.style});
        }
    }
    // The block's width is rounded up here, 100 dots to 9 columns, and the wider of it and the
    // grid decides the indent. The markers added below are not counted.
    const int width = std::max<int>(static_cast<int>(cells.size()), (b.width + kColumnDots - 1) / kColumnDots);
    out.append(indent(b, width), ' ');
    bool bold = false, under = false, rev = false;
    // Closes in the reverse of the opening order below, so that markers nest: [*_text_*].
    auto close = [&]() {
        if (under) out += '_';
        if (bold) out += '*';
        if (rev) out += ']';
        bold = under = rev = false;
    };
    for (const Cell& cell : cells) {
        const bool wantBold = cell.style && cell.style->bold;
        const bool wantUnder = cell.style && cell.style->underline > 0;
        const bool wantRev = cell.style && cell.style->reverse;
        // Any change of style closes every open marker and reopens the wanted ones. Bold "a"
        // followed by bold underlined "b" gives *a**_b_*.
        if (wantBold != bold || wantUnder != under || wantRev != rev) {
            close();
            if (wantRev) out += '[';
            if (wantBold) out += '*';
            if (wantUnder) out += '_';
            bold = wantBold;
            under = wantUnder;
            rev = wantRev;
        }
        appendUtf8(out, cell.c);
    }
    // A styled run may reach the end of the line. Closing it before the trailing spaces are
    // stripped also keeps a styled space at the end, as it then stands before the marker.
    close();
    endLine(out);
}

// Four columns of the width go to "| " and " |", the rest to the label. The frame takes the
// block's width if that is larger than the label needs, but no more than the area allows.
void box(std::string& out, const Block& b, const std::string& label) {
    // At least 8 columns, so a label too long for a very narrow area still gets 4 per row.
    const int area = std::max(b.area / kColumnDots, 8);
    int width = std::max((b.width + kColumnDots - 1) / kColumnDots, static_cast<int>(label.size()) + 4);
    width = std::min(width, area);
    const std::size_t inner = static_cast<std::size_t>(width - 4);
    const std::string pad(indent(b, width), ' ');
    const std::string rule = pad + "+" + std::string(width - 2, '-') + "+";
    out += rule;
    endLine(out);
    // The label wraps at a space where it can.
    std::size_t at = 0;
    // The body runs once even for an empty label, which gives a box with one blank row.
    do {
        std::size_t len = std::min(inner, label.size() - at);
        // The search includes the position just after the row, so a word that fits exactly stays
        // whole. With 10 columns, "QR code: hello" breaks at the space at index 8 into "QR code:"
        // and "hello". A space at the row's start is not used, as the row would then be empty and
        // the loop would not advance.
        if (at + len < label.size()) {
            std::size_t space = label.rfind(' ', at + len);
            if (space != std::string::npos && space > at) len = space - at;
        }
        std::string part = label.substr(at, len);
        out += pad + "| " + part + std::string(inner - part.size(), ' ') + " |";
        endLine(out);
        // The spaces at the break are skipped as well, so the next row starts with a word.
        at += len;
        while (at < label.size() && label[at] == ' ') ++at;
    } while (at < label.size());
    out += rule;
    endLine(out);
}

bool imageOnly(const Block& b) {
    // A line without pieces is no image: it must stay a blank line and must end a run of bands.
    if (b.kind != Block::Kind::Line || b.pieces.empty()) return false;
    for (const Piece& p : b.pieces)
        if (!p.isImage) return false;
    return true;
}

}  // namespace

std::string renderText(const Receipt& receipt) {
    std::string out;
    const auto& blocks = receipt.blocks;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        switch (b.kind) {
        case Block::Kind::Line: {
            if (imageOnly(b)) {
                // Bands of ESC * images, one per line, make one picture: one box.
                Block merged = b;
                // A band followed by another counts its advance, the distance to the next one; the
                // last counts only its own height. Three bands 24 high with an advance of 30 make
                // 30 + 30 + 24 = 84 dots.
                int height = 0;
                std::size_t j = i;
                for (; j < blocks.size() && imageOnly(blocks[j]); ++j) {
                    merged.width = std::max(merged.width, blocks[j].width);
                    height += j + 1 < blocks.size() && imageOnly(blocks[j + 1]) ? blocks[j].advance
                                                                                : blocks[j].height;
                }
                // Left edge, area and alignment come from the run's first band, the width from its
                // widest.
                box(out, merged, "bit image " + std::to_string(merged.width) + "x" +
                                     std::to_string(height) + " dots");
                // j is one past the run and the loop's ++i brings i there. The first band always
                // matches, so i never goes back.
                i = j - 1;
                break;
            }
            textLine(out, b);
            // textLine has ended the line once already, so counting starts at 1: textLines of 3
            // adds two blank lines.
            for (int n = 1; n < b.textLines; ++n) out += '\n';
            break;
        }
        case Block::Kind::Image: {
            std::string label = b.label;
            // rfind from position 0 matches only at the start. Labels that begin with "image " are
            // left as they are; the others get the dot size added.
            if (label.rfind("image ", 0) != 0)
                label += " (" + std::to_string(b.width) + "x" + std::to_string(b.height) + " dots)";
            box(out, b, label);
            break;
        }
        case Block::Kind::Box:
            box(out, b, b.label);
            break;
        case Block::Kind::Feed:
            for (int n = 0; n < b.textLines; ++n) out += '\n';
            break;
        case Block::Kind::Cut:
            out += "-- cut --\n";
            break;
        }
    }
    for (const std::string& n : receipt.notes) out += "note: " + n + "\n";
    if (!receipt.notShown.empty()) out += receipt.notShownLine() + "\n";
    return out;
}

// ---------------------------------------------------------------------------------
// PNG

namespace {

// Rows of 1-bit dots (1 = black), the height of one block at a time.
class Band {
public:
    // Rows are padded to whole bytes: 580 dots take 73.
    explicit Band(int width) : width_(width), rowBytes_((width + 7) / 8) {}
    void reset(int rows) {
        rows_ = rows;
        // Clears every dot to white, which matters because drawing only ORs or XORs into the band.
        // The vector keeps its capacity from block to block.
        bits_.assign(static_cast<std::size_t>(rowBytes_) * rows, 0);
    }
    int rows() const { return rows_; }
    const std::uint8_t* row(int y) const { return &bits_[static_cast<std::size_t>(y) * rowBytes_]; }

    // Dots outside the band are ignored, so the drawing functions need not clip.
    void set(int x, int y) {
        if (x < 0 || x >= width_ || y < 0 || y >= rows_) return;
        // The leftmost dot is the byte's highest bit, as in a PNG row: x = 10 is bit 0x20 of byte
        // 1.
        bits_[static_cast<std::size_t>(y) * rowBytes_ + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
    void flip(int x, int y) {
        if (x < 0 || x >= width_ || y < 0 || y >= rows_) return;
        bits_[static_cast<std::size_t>(y) * rowBytes_ + x / 8] ^= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
    // ORs (or XORs) up to 32 dots, dot i being bit 31-i of `bits`, at (x, y).
    void row32(int x, int y, std::uint32_t bits, bool exclusive) {
        if (y < 0 || y >= rows_ || x >= width_ || bits == 0) return;
        if (x < 0) {
            // Nothing would be visible, and shifting a 32-bit value by 32 or more is undefined.
            if (x <= -32) return;
            bits <<= -x;
            x = 0;
        }
        // Cuts what passes the right edge, which would otherwise land in the padding bits. With 16
        // dots left the mask is 0xFFFF0000.
        if (width_ - x < 32) bits &= ~0u << (32 - (width_ - x));
        // The dots sit in the upper half of 64 bits and move right by at most 7, so they touch at
        // most 39 bits, or five bytes.
        std::uint64_t v = static_cast<std::uint64_t>(bits) << 32 >> (x % 8);
        std::uint8_t* p = &bits_[static_cast<std::size_t>(y) * rowBytes_ + x / 8];
        // Near the row's end fewer than five bytes remain; writing on would spill into the next
        // row or past the buffer.
        const int n = std::min(5, rowBytes_ - x / 8);
        for (int k = 0; k < n; ++k) {
            auto byte = static_cast<std::uint8_t>(v >> (56 - 8 * k));
            if (exclusive) p[k] ^= byte;
            else p[k] |= byte;
        }
    }

private:
    int width_, rowBytes_, rows_ = 0;
    std::vector<std::uint8_t> bits_;
};

const BitmapFont& face(const Fonts& fonts, const Style& s) {
    if (s.font == Font::A) return s.bold ? fonts.aBold : fonts.a;
    return s.bold ? fonts.bBold : fonts.b;
}

// (x0, y0) is the top left of the first cell, and characters advance by a fixed cell width. A
// reversed cell is filled black first and its glyph then XORed in, which leaves the glyph white.
void drawText(Band& band, const Fonts& fonts, const Piece& p, int x0, int y0) {
    const Style& s = p.style;
    const BitmapFont& f = face(fonts, s);
    const int cw = cellWidth(s.font), ch = cellHeight(s.font);
    const int w = cw * s.widthMul, h = ch * s.heightMul;
    // A 20-row glyph in a 24-row cell starts at row 4; a glyph taller than the cell starts at 0
    // and loses its last rows.
    const int gy = std::max(0, ch - f.height());  // glyph sits on the cell's bottom
    for (std::size_t i = 0; i < p.text.size(); ++i) {
        const int x = x0 + static_cast<int>(i) * w;
        if (s.reverse)
            for (int y = 0; y < h; ++y)
                for (int dx = 0; dx < w; dx += 32) {
                    // A full 32 is a case of its own because shifting by 32 is undefined; n = 8
                    // gives 0xFF000000.
                    const int n = std::min(w - dx, 32);
                    band.row32(x + dx, y0 + y, n == 32 ? ~0u : ~(~0u >> n), false);
                }
        const std::uint32_t* g = f.glyph(p.text[i]);
        // Keeps stray bits right of the cell or glyph from reaching the next character: 12 columns
        // give 0xFFF00000.
        const std::uint32_t mask = ~0u << (32 - std::min(cw, f.width()));
        for (int gyRow = 0; gyRow < f.height() && gyRow + gy < ch; ++gyRow) {
            const std::uint32_t bits = g[gyRow] & mask;
            if (!bits) continue;
            // Unscaled text goes in a whole row at a time; only enlarged text needs the loop over
            // single dots.
            if (s.widthMul == 1 && s.heightMul == 1) {
                band.row32(x, y0 + gy + gyRow, bits, s.reverse);
                continue;
            }
            for (int gx = 0; gx < cw; ++gx) {
                if (!(bits & (0x80000000u >> gx))) continue;
                for (int sy = 0; sy < s.heightMul; ++sy)
                    for (int sx = 0; sx < s.widthMul; ++sx) {
                        // With widthMul 2, glyph column 3 covers dots x+6 and x+7.
                        const int px = x + gx * s.widthMul + sx, py = y0 + (gy + gyRow) * s.heightMul + sy;
                        if (s.reverse) band.flip(px, py);
                        else band.set(px, py);
                    }
            }
        }
        // Grows upward from the cell's bottom row, its thickness in dots whatever the height
        // multiplier.
        for (int u = 0; u < s.underline; ++u)
            for (int dx = 0; dx < w; ++dx) band.set(x + dx, y0 + h - 1 - u);
    }
}

void drawBitmap(Band& band, const Bitmap& img, int x0, int y0) {
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (img.at(x, y)) band.set(x0 + x, y0 + y);
}

// The same rule as indent, but in dots: 200 in an area of 576 starts 188 after the left edge.
int alignOffset(const Block& b) {
    switch (b.align) {
    case Align::Center: return b.left + std::max(0, (b.area - b.width) / 2);
    case Align::Right: return b.left + std::max(0, b.area - b.width);
    case Align::Left: break;
    }
    return b.left;
}

// A frame two dots thick around the block, and its label in font B, centred: on one
// line, or broken after its ": " onto two when one is too narrow.
void drawBox(Band& band, const Fonts& fonts, const Block& b, int x0) {
    const int w = b.width, h = b.height;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (y < 2 || y >= h - 2 || x < 2 || x >= w - 2) band.set(x0 + x, y);
    std::vector<std::string> lines{b.label};
    // Eight dots are kept free, on each side two for the frame and two of margin. In a very narrow
    // box the result can be zero or negative, hence the max where the line is cut.
    const int cell = cellWidth(Font::B), fit = (w - 8) / cell;
    if (static_cast<int>(b.label.size()) > fit)
        if (auto colon = b.label.find(": "); colon != std::string::npos)
            lines = {b.label.substr(0, colon + 1), b.label.substr(colon + 2)};
    const int lineHeight = cellHeight(Font::B);
    int y = std::max(2, (h - lineHeight * static_cast<int>(lines.size())) / 2);
    for (const std::string& line : lines) {
        Piece p;
        p.style.font = Font::B;
        // The cast to unsigned char keeps a byte above 0x7F from being sign-extended into a huge
        // code point.
        for (char c : line.substr(0, static_cast<std::size_t>(std::max(fit, 0))))
            p.text.push_back(static_cast<unsigned char>(c));
        drawText(band, fonts, p, x0 + std::max(4, (w - p.width()) / 2), y);
        y += lineHeight;
    }
}

// Coordinates are relative to the block's top, as the band holds only this block. Kinds other than
// Box and Image draw their pieces, so a block without pieces leaves the band white.
void drawBlock(Band& band, const Fonts& fonts, const Block& b) {
    const int x0 = alignOffset(b);
    if (b.kind == Block::Kind::Box) {
        drawBox(band, fonts, b, x0);
        return;
    }
    if (b.kind == Block::Kind::Image) {
        drawBitmap(band, b.image, x0, 0);
        return;
    }
    for (const Piece& p : b.pieces) {
        const int y = b.height - p.height();  // pieces of one line share their bottom
        if (p.isImage) drawBitmap(band, p.image, x0 + p.x, y);
        else drawText(band, fonts, p, x0 + p.x, y);
    }
}

// The message is a fixed array, so storing it just before the long jump allocates nothing.
struct PngSink {
    std::vector<std::uint8_t>* memory = nullptr;
    char message[200] = {};
};

// libpng requires that this handler does not return. The jump lands in the setjmp of the wrapper
// now running, and a longer message is cut to 199 characters.
void pngError(png_structp png, png_const_charp msg) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", msg);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngWrite(png_structp png, png_bytep data, png_size_t size) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->memory->insert(sink->memory->end(), data, data + size);
}

void pngFlush(png_structp) {}

// Each libpng call that may fail gets its own setjmp frame, free of C++ objects.
bool pngHeader(png_structp png, png_infop info, int width, int height) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 1,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);  // receipts are mostly white: fast is small enough
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_write_info(png, info);
    png_set_invert_mono(png);  // ours: 1 = black; PNG gray: 0 = black
    return true;
}

bool pngRow(png_structp png, const std::uint8_t* row) {
    // Set anew for every row: a jump into the frame of a wrapper that has returned would be
    // undefined.
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_row(png, row);
    return true;
}

bool pngEnd(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_end(png, info);
    return true;
}

bool encode(const Receipt& receipt, const Fonts& fonts, PngSink& sink, std::string& error) {
    const int width = receipt.paperWidth;
    // PNG does not allow a height of zero, so an empty receipt becomes one white row.
    const int height = std::max(receipt.height, 1);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Covers both failures: if the first struct could not be created, png is null and info stays
    // null too.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        error = "libpng: out of memory";
        return false;
    }
    png_set_write_fn(png, &sink, pngWrite, pngFlush);
    bool ok = pngHeader(png, info, width, height);
    Band band(width);
    int written = 0;
    for (const Block& b : receipt.blocks) {
        // A block that advances the paper by nothing has no rows of its own; after an error the
        // remaining blocks are passed over.
        if (!ok || b.advance <= 0) continue;
        band.reset(b.advance);
        drawBlock(band, fonts, b);
        for (int y = 0; y < band.rows() && ok; ++y, ++written) ok = pngRow(png, band.row(y));
    }
    // The header has already promised `height` rows, so whatever the blocks did not fill is
    // written as white ones.
    band.reset(1);
    for (; ok && written < height; ++written) ok = pngRow(png, band.row(0));
    ok = ok && pngEnd(png, info);
    if (!ok) error = std::string("libpng: ") + sink.message;
    png_destroy_write_struct(&png, &info);
    return ok;
}

}  // namespace

bool renderPng(const Receipt& receipt, const Fonts& fonts, std::vector<std::uint8_t>& png,
               std::string& error) {
    // Bytes are appended as libpng produces them, so after a failure the vector may hold the start
    // of an image; only a true return makes it usable.
    png.clear();
    PngSink sink;
    sink.memory = &png;
    return encode(receipt, fonts, sink, error);
}

}  // namespace vp::escpos
