// Bitmap fonts in the Linux console's PSF format (versions 1 and 2, gzip-compressed or
// not), as Debian ships them in /usr/share/consolefonts. The glyphs carry their own
// Unicode table, so any code page reaches them through Unicode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vp::escpos {

class BitmapFont {
public:
    // Reads a font file; on failure returns nullopt and says why in `error`.
    static std::optional<BitmapFont> load(const std::string& path, std::string& error);

    int width() const { return width_; }
    int height() const { return height_; }
    bool has(char32_t c) const { return map_.count(c) != 0; }

    // The glyph for c (the font's replacement glyph when it has none): `height()` rows,
    // dot x of a row is bit (31 - x).
    const std::uint32_t* glyph(char32_t c) const;

private:
    void addBlockElements();

    int width_ = 0, height_ = 0;
    std::vector<std::uint32_t> rows_;
    std::unordered_map<char32_t, std::uint32_t> map_;
    std::uint32_t fallback_ = 0;
};

// The four faces the printer draws with, Terminus from Debian's console fonts (its Uni2
// set covers PC437, PC858 and WPC1252 but for five block elements): font A 12x24 and
// font B (its 9x17 cell holds an 8x16 glyph), each regular and bold.
struct Fonts {
    BitmapFont a, aBold, b, bBold;

    // Loads them from `dir` (the console font directory unless given); nullopt with a
    // message when a file is missing or unreadable.
    static std::optional<Fonts> load(std::string& error, const std::string& dir = "");
};

}  // namespace vp::escpos
