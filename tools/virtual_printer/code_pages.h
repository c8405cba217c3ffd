// The printer's character code tables (ESC t n) as Unicode, read from the C library's
// converters rather than typed in by hand.
#pragma once

#include <array>
#include <cstdint>

namespace vp::escpos {

using CodeTable = std::array<char32_t, 256>;

// The table ESC t n selects, or nullptr when this printer has no such table (or the C
// library lacks its converter). Bytes a table does not define map to U+FFFD.
// Known: 0 PC437, 2 PC850, 3 PC860, 4 PC863, 5 PC865, 16 WPC1252, 17 PC866, 18 PC852,
// 19 PC858.
const CodeTable* codeTable(int n);

}  // namespace vp::escpos
