#include "barcodes.h"

#include <zint.h>

#include <memory>

namespace vp::escpos {

namespace {

struct SymbolDeleter {
    void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};

// Encodes at one pixel per module with no text, then reads the pixels back.
std::optional<Bitmap> encode(int symbology, int option1, const std::string& data, bool linear,
                             std::string& error) {
    std::unique_ptr<zint_symbol, SymbolDeleter> s(ZBarcode_Create());
    if (!s) {
        error = "out of memory";
        return std::nullopt;
    }
    s->symbology = symbology;
    s->scale = 0.5f;
    s->show_hrt = 0;
    s->input_mode = DATA_MODE;
    if (option1 > 0) s->option_1 = option1;
    if (linear) s->height = 1;
    int rc = ZBarcode_Encode_and_Buffer(s.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                        static_cast<int>(data.size()), 0);
    if (rc >= ZINT_ERROR || !s->bitmap || s->bitmap_width <= 0 || s->bitmap_height <= 0) {
        error = s->errtxt[0] ? s->errtxt : "cannot encode";
        // "Error 284: Invalid character ...": the number is zint's, not the user's business.
        if (error.rfind("Error ", 0) == 0 && error.find(": ") != std::string::npos)
            error = error.substr(error.find(": ") + 2);
        return std::nullopt;
    }
    Bitmap out;
    out.width = s->bitmap_width;
    out.height = linear ? 1 : s->bitmap_height;
    out.dots.resize(static_cast<std::size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const unsigned char* px = &s->bitmap[(static_cast<std::size_t>(y) * out.width + x) * 3];
            out.dots[static_cast<std::size_t>(y) * out.width + x] = px[0] < 128 ? 1 : 0;
        }
    return out;
}

// CODE128 data names its code set with "{A", "{B" or "{C" ("{{" is a brace); in set C
// each byte is two digits.
std::string code128Text(const std::string& data) {
    std::string out;
    char set = 'B';
    for (std::size_t i = 0; i < data.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '{' && i + 1 < data.size()) {
            char next = data[i + 1];
            if (next == 'A' || next == 'B' || next == 'C') {
                set = next;
                ++i;
                continue;
            }
            if (next == '{') ++i;
            else { ++i; continue; }  // FNC and shift codes: not part of the text
        }
        if (set == 'C') {
            if (c < 100) {
                out.push_back(static_cast<char>('0' + c / 10));
                out.push_back(static_cast<char>('0' + c % 10));
            }
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

std::optional<Bitmap> linearBarcode(int system, const std::string& data, std::string& name,
                                    std::string& text, std::string& error) {
    struct Kind {
        const char* name;
        int symbology;
    };
    static const Kind kinds[] = {
        {"UPC-A", BARCODE_UPCA},   {"UPC-E", BARCODE_UPCE},      {"EAN13", BARCODE_EANX},
        {"EAN8", BARCODE_EANX},    {"CODE39", BARCODE_CODE39},   {"ITF", BARCODE_C25INTER},
        {"CODABAR", BARCODE_CODABAR}, {"CODE93", BARCODE_CODE93}, {"CODE128", BARCODE_CODE128},
    };
    if (system < 65 || system > 73) {
        name = "type " + std::to_string(system);
        text = data;
        error = "not drawn (barcode type not known here)";
        return std::nullopt;
    }
    const Kind& kind = kinds[system - 65];
    name = kind.name;
    text = system == 73 ? code128Text(data) : data;
    if (text.empty()) {
        error = "no data";
        return std::nullopt;
    }
    // UPC, EAN and ITF take digits only on a printer. Anything else is refused
    // here, before libzint: its EAN add-on path ("+") overruns its own buffer.
    const bool digitsOnly = system <= 68 || system == 70;
    if (digitsOnly && text.find_first_not_of("0123456789") != std::string::npos) {
        error = "not drawn (digits only for " + name + ")";
        return std::nullopt;
    }
    return encode(kind.symbology, 0, text, true, error);
}

std::optional<Bitmap> qrCode(const std::string& data, int level, std::string& error) {
    if (data.empty()) {
        error = "no data stored";
        return std::nullopt;
    }
    return encode(BARCODE_QRCODE, level + 1, data, false, error);
}

}  // namespace vp::escpos
