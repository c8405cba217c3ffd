// The two renderings of a receipt: text (one line per printed line) and a PNG at the
// printer's dots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap_font.h"
#include "escpos_interpreter.h"

namespace vp::escpos {

// UTF-8 text, one line per printed line, each ending in '\n':
//   alignment applied to the paper's columns (12-dot font A cells: 48 on 80 mm paper,
//   32 on 58 mm); *bold*, _underlined_, [reversed]; a double-wide character is followed
//   by a space; images, barcodes and QR codes as a box naming them and their dot size;
//   a cut as "-- cut --"; then a "note: ..." line per limit reached and the
//   "not shown: ..." line.
std::string renderText(const Receipt& receipt);

// 1-bit grayscale PNG, paperWidth dots wide, one row per dot of paper (at least one);
// a raster image too large to show (a Box block) is a frame around its label.
// Returns false with a message on failure.
bool renderPng(const Receipt& receipt, const Fonts& fonts, std::vector<std::uint8_t>& png,
               std::string& error);

}  // namespace vp::escpos
