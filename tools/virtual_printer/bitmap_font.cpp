/*
 * Reads PSF1 and PSF2 console fonts into one common form: a flat array with a fixed number of
 * 32-bit rows per glyph, leftmost dot in the top bit, and a map from code point to glyph index.
 * BitmapFont::load unpacks the file, checks the header before trusting any offset, copies the rows
 * and reads the Unicode table. It then adds missing block characters and picks the fallback, in
 * that order, and glyph() afterwards only looks things up. Fonts::load gathers four such fonts, or
 * none.
 */
#include "bitmap_font.h"

#include <zlib.h>

#include <cstring>

#ifndef VP_CONSOLE_FONT_DIR
#define VP_CONSOLE_FONT_DIR "/usr/share/consolefonts"
#endif

namespace vp::escpos {

namespace {

// Whole file, gunzipped when it is gzip (gzread passes plain files through).
bool readFontFile(const std::string& path, std::vector<std::uint8_t>& out, std::string& error) {
    gzFile f = ::gzopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    out.clear();
    std::uint8_t buf[16384];
    int n;
    while ((n = ::gzread(f, buf, sizeof buf)) > 0) {
        out.insert(out.end(), buf, buf + n);
        // Leaving here keeps n above zero, so an oversized file is reported as unreadable instead
        // of being used cut short.
        if (out.size() > (64u << 20)) break;  // no console font is this large
    }
    bool ok = n == 0;
    ::gzclose(f);
    if (!ok) error = "cannot read " + path;
    return ok;
}

std::uint32_t le32(const std::uint8_t* p) {
    // Only the top byte needs the cast: shifted left by 24 as an int, a value of 0x80 or more
    // would not fit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One UTF-8 sequence at p (at most `left` bytes); 0 bytes consumed on a bad sequence.
std::size_t decodeUtf8(const std::uint8_t* p, std::size_t left, char32_t& c) {
    // The lead byte gives the length. E2 96 80 is three bytes: E2 keeps its low four bits, 2, and
    // the next two add six bits each, giving U+2580.
    std::size_t len = p[0] < 0x80 ? 1 : (p[0] & 0xE0) == 0xC0 ? 2 : (p[0] & 0xF0) == 0xE0 ? 3
                    : (p[0] & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || len > left) return 0;
    c = len == 1 ? p[0] : p[0] & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = c << 6 | (p[i] & 0x3F);
    }
    return len;
}

}  // namespace

std::optional<BitmapFont> BitmapFont::load(const std::string& path, std::string& error) {
    std::vector<std::uint8_t> d;
    if (!readFontFile(path, d, error)) return std::nullopt;
    BitmapFont font;
    std::size_t glyphs = 0, glyphBytes = 0, dataAt = 0, tableAt = 0;
    bool psf2 = false, hasTable = false;
    // PSF1 has a four-byte header and a fixed width of 8, so its bytes per glyph equal its height.
    if (d.size() >= 4 && d[0] == 0x36 && d[1] == 0x04) {
        glyphs = (d[2] & 0x01) ? 512 : 256;
        hasTable = (d[2] & 0x06) != 0;
        glyphBytes = d[3];
        font.width_ = 8;
        font.height_ = d[3];
        dataAt = 4;
    } else if (d.size() >= 32 && le32(d.data()) == 0x864AB572u) {
        psf2 = true;
        dataAt = le32(&d[8]);
        hasTable = le32(&d[12]) & 1;
        glyphs = le32(&d[16]);
        glyphBytes = le32(&d[20]);
        font.height_ = static_cast<int>(le32(&d[24]));
        font.width_ = static_cast<int>(le32(&d[28]));
    } else {
        error = path + ": not a PSF font";
        return std::nullopt;
    }
    // Rows are padded to whole bytes: a width of 12 takes 2 bytes, so a 12x24 glyph takes 48.
    const std::size_t rowBytes = (static_cast<std::size_t>(font.width_) + 7) / 8;
    // The order matters: the size match proves glyphBytes is not zero before it divides, and
    // dataAt is checked before the subtraction. Dividing instead of multiplying avoids overflow
    // with a forged glyph count.
    if (font.width_ < 1 || font.width_ > 32 || font.height_ < 1 || font.height_ > 64 ||
        glyphs == 0 || glyphs > 65536 || glyphBytes != rowBytes * font.height_ ||
        dataAt > d.size() || (d.size() - dataAt) / glyphBytes < glyphs) {
        error = path + ": damaged PSF header";
        return std::nullopt;
    }
    font.rows_.resize(glyphs * font.height_);
    for (std::size_t g = 0; g < glyphs; ++g)
        for (int y = 0; y < font.height_; ++y) {
            const std::uint8_t* src = &d[dataAt + g * glyphBytes + y * rowBytes];
            std::uint32_t row = 0;
            // The first byte lands in bits 31 to 24, the next in 23 to 16, so column x is bit 31 -
            // x whatever the width.
            for (std::size_t b = 0; b < rowBytes; ++b) row |= static_cast<std::uint32_t>(src[b]) << (24 - 8 * b);
            font.rows_[g * font.height_ + y] = row;
        }
    tableAt = dataAt + glyphs * glyphBytes;
    if (!hasTable) {
        for (std::size_t g = 0; g < glyphs && g < 256; ++g) font.map_[static_cast<char32_t>(g)] = g;
    } else {
        // Each glyph's entry lists the code points it draws, up to a terminator; after a
        // sequence-start marker come combining sequences, which a printer never needs.
        std::size_t p = tableAt;
        for (std::uint32_t g = 0; g < glyphs && p < d.size(); ++g) {
            bool inSequences = false;
            while (p < d.size()) {
                if (psf2) {
                    if (d[p] == 0xFF) { ++p; break; }
                    if (d[p] == 0xFE) { inSequences = true; ++p; continue; }
                    char32_t c = 0;
                    std::size_t len = decodeUtf8(&d[p], d.size() - p, c);
                    // A bad byte is skipped alone, so decoding picks up again at the next valid
                    // sequence and glyph numbering stays in step with the terminators.
                    if (len == 0) { ++p; continue; }
                    p += len;
                    // emplace keeps the first glyph that claims a code point; later duplicates are
                    // ignored.
                    if (!inSequences) font.map_.emplace(c, g);
                } else {
                    if (p + 1 >= d.size()) { p = d.size(); break; }
                    char32_t c = d[p] | d[p + 1] << 8;
                    p += 2;
                    if (c == 0xFFFF) break;
                    if (c == 0xFFFE) { inSequences = true; continue; }
                    if (!inSequences) font.map_.emplace(c, g);
                }
            }
        }
    }
    font.addBlockElements();
    for (char32_t c : {U'\uFFFD', U'?'}) {
        if (auto it = font.map_.find(c); it != font.map_.end()) {
            font.fallback_ = it->second;
            break;
        }
    }
    return font;
}

// Terminus lacks the half blocks and the dark shade that PC437 and PC858 carry (DC..DF,
// B2). They are plain geometry of the cell, so they are made from their definition.
void BitmapFont::addBlockElements() {
    // For a width of 12 this is 0xFFF00000, with halves 0xFC000000 and 0x03F00000.
    const std::uint32_t full = ~0u << (32 - width_);
    const std::uint32_t leftHalf = ~0u << (32 - width_ / 2) & full;
    const std::uint32_t rightHalf = full & ~leftHalf;
    auto add = [&](char32_t c, auto rowOf) {
        if (map_.count(c)) return;
        // The index must be taken before the rows are appended; it is then the number of glyphs
        // stored so far. A glyph supplied by the font itself is kept.
        map_[c] = static_cast<std::uint32_t>(rows_.size() / height_);
        for (int y = 0; y < height_; ++y) rows_.push_back(rowOf(y));
    };
    add(U'\u2580', [&](int y) { return y < height_ / 2 ? full : 0u; });
    add(U'\u2584', [&](int y) { return y >= height_ / 2 ? full : 0u; });
    add(U'\u258C', [&](int) { return leftHalf; });
    add(U'\u2590', [&](int) { return rightHalf; });
    // Dark shade: three dots of four.
    add(U'\u2593', [&](int y) { return full & ~((y % 2 ? 0x88888888u : 0x22222222u)); });
}

const std::uint32_t* BitmapFont::glyph(char32_t c) const {
    auto it = map_.find(c);
    std::uint32_t g = it == map_.end() ? fallback_ : it->second;
    // Points at height_ consecutive rows inside the font's own storage, so it must not outlive the
    // font.
    return &rows_[static_cast<std::size_t>(g) * height_];
}

std::optional<Fonts> Fonts::load(std::string& error, const std::string& dir) {
    const std::string base = (dir.empty() ? std::string(VP_CONSOLE_FONT_DIR) : dir) + "/";
    auto a = BitmapFont::load(base + "Uni2-Terminus24x12.psf.gz", error);
    // Each load runs only if the one before succeeded, so error keeps the message of the first
    // file that failed.
    auto aBold = a ? BitmapFont::load(base + "Uni2-TerminusBold24x12.psf.gz", error) : std::nullopt;
    auto b = aBold ? BitmapFont::load(base + "Uni2-Terminus16.psf.gz", error) : std::nullopt;
    auto bBold = b ? BitmapFont::load(base + "Uni2-TerminusBold16.psf.gz", error) : std::nullopt;
    if (!bBold) return std::nullopt;
    return Fonts{std::move(*a), std::move(*aBold), std::move(*b), std::move(*bBold)};
}

}  // namespace vp::escpos
