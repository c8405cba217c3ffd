// Fuzzes the virtual printer's ESC/POS interpreter and both renderings with any bytes,
// in pieces of any size: nothing may crash, hang or grow past the receipt height cap,
// and every receipt must render as text and as a PNG.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bitmap_font.h"
#include "escpos_interpreter.h"
#include "receipt_render.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

const vp::escpos::Fonts& fonts() {
    static const std::unique_ptr<vp::escpos::Fonts> loaded = [] {
        std::string error;
        auto f = vp::escpos::Fonts::load(error);
        check(f.has_value());
        return std::make_unique<vp::escpos::Fonts>(std::move(*f));
    }();
    return *loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte: piece size (1..128) and paper width.
    const std::size_t piece = (data[0] & 0x7F) + 1;
    const int paper = (data[0] & 0x80) ? 384 : 576;
    ++data;
    --size;
    constexpr int kCap = 3000;
    vp::escpos::Interpreter interpreter(vp::escpos::InterpreterOptions{paper, kCap});
    std::vector<vp::escpos::Receipt> receipts;
    for (std::size_t at = 0; at < size; at += piece) {
        interpreter.feed(data + at, std::min(piece, size - at));
        for (auto& r : interpreter.takeReceipts()) receipts.push_back(std::move(r));
    }
    // Silence first (a command still incomplete is kept), then the end of the input.
    interpreter.finish();
    interpreter.endOfInput();
    for (auto& r : interpreter.takeReceipts()) receipts.push_back(std::move(r));
    std::vector<std::uint8_t> png;
    std::string error;
    for (const auto& r : receipts) {
        check(r.paperWidth == paper);
        check(r.height >= 0 && r.height <= kCap);
        check(r.notShown.size() <= vp::escpos::Interpreter::kMaxNotShownNames + 1);
        int height = 0;
        for (const auto& b : r.blocks) {
            check(b.height >= 0 && b.height <= b.advance);
            check(b.image.dots.size() == static_cast<std::size_t>(b.image.width) * b.image.height);
            if (b.kind == vp::escpos::Block::Kind::Box)
                check(b.image.dots.empty() && b.height == vp::escpos::Interpreter::kImageBoxDots);
            height += b.advance;
        }
        check(height == r.height);
        const std::string text = vp::escpos::renderText(r);
        check(text.size() < 64u * 1024 * 1024);
        check(vp::escpos::renderPng(r, fonts(), png, error));
        check(png.size() > 8);
    }
    return 0;
}
