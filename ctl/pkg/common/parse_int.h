// Signed decimal integers as users type them (an optional sign, then digits),
// within a given number of bits. The error texts name the text:
// parsing "x": invalid syntax / parsing "99": value out of range.
#pragma once

#include "pkg/common/parsed.h"

#include <cstdint>
#include <string>

namespace kavroctl::common {

Parsed<int64_t> parse_int(const std::string& text, int bits);

}  // namespace kavroctl::common
