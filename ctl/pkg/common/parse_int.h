// Whole-text signed integers as users type them, within a bit size.
//   base 10: an optional sign and decimal digits;
//   base 0:  the base from the prefix: "0x" hexadecimal, "0o" or a leading "0"
//            octal, "0b" binary, else decimal.
// A value outside the bit size fails with "value out of range" and keeps the
// nearest value of that size (what a selection prompt reports back).
#pragma once

#include "pkg/common/parsed.h"

#include <cstdint>
#include <string>

namespace kavroctl::common {

// Errors: "parsing \"<text>\": invalid syntax" or "parsing \"<text>\": value out of range".
Parsed<int64_t> parse_int(const std::string& text, int base, int bits);
// Decimal only.
inline Parsed<int64_t> parse_int(const std::string& text, int bits) { return parse_int(text, 10, bits); }

}  // namespace kavroctl::common
