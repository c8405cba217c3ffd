/*
 * Turns the number of an ESC t command into a 256-entry table from byte to Unicode, by having
 * iconv convert each byte value on its own. codeTable picks the converter name and calls build the
 * first time a number is asked for. The tables live in function statics behind a mutex, so a
 * returned pointer stays valid and calls from several threads share one table.
 */
#include "code_pages.h"

#include <iconv.h>

#include <memory>
#include <mutex>

namespace vp::escpos {

namespace {

const char* converterName(int n) {
    switch (n) {
    case 0: return "IBM437";
    case 2: return "IBM850";
    case 3: return "IBM860";
    case 4: return "IBM863";
    case 5: return "IBM865";
    case 16: return "CP1252";
    case 17: return "IBM866";
    case 18: return "IBM852";
    case 19: return "IBM858";
    default: return nullptr;
    }
}

std::unique_ptr<CodeTable> build(const char* name) {
    iconv_t cd = ::iconv_open("UTF-32LE", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    auto table = std::make_unique<CodeTable>();
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        unsigned char out[8] = {};
        char* inPtr = &in;
        char* outPtr = reinterpret_cast<char*>(out);
        std::size_t inLeft = 1, outLeft = sizeof out;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // One 4-byte UTF-32 unit leaves exactly 4 of the 8 output bytes; any other amount counts
        // as undefined.
        if (::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) ||
            outLeft != 4) {
            (*table)[b] = U'\uFFFD';
            continue;
        }
        (*table)[b] = static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 |
                                            static_cast<std::uint32_t>(out[3]) << 24);
    }
    ::iconv_close(cd);
    return table;
}

}  // namespace

const CodeTable* codeTable(int n) {
    static std::mutex lock;
    static std::array<std::unique_ptr<CodeTable>, 20> tables;
    static std::array<bool, 20> tried{};
    const char* name = converterName(n);
    if (!name) return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    // A failed build is remembered too, so a missing converter is looked up once.
    if (!tried[n]) {
        tables[n] = build(name);
        tried[n] = true;
    }
    return tables[n].get();
}

}  // namespace vp::escpos
