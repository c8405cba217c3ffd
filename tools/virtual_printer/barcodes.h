// Barcodes and QR codes for the previews, drawn by libzint: one dot per module here,
// scaled by the interpreter to the printer's module width and height.
#pragma once

#include <optional>
#include <string>

#include "escpos_interpreter.h"

namespace vp::escpos {

// ESC/POS barcode system m of GS k (65..73: UPC-A, UPC-E, EAN13, EAN8, CODE39, ITF,
// CODABAR, CODE93, CODE128) and its data as sent. Returns one row of modules
// (1 = bar), or nullopt with a reason. `name` is always set ("CODE128", "type 80").
// `text` gets the human-readable text (for CODE128, the data without its code-set
// selectors).
std::optional<Bitmap> linearBarcode(int system, const std::string& data, std::string& name,
                                    std::string& text, std::string& error);

// A QR code's module matrix; level is 0..3 for L, M, Q, H.
std::optional<Bitmap> qrCode(const std::string& data, int level, std::string& error);

}  // namespace vp::escpos
