/*
 * Reads sign, base prefix and digits in one pass into an unsigned magnitude, and applies the sign
 * and the bit size only at the end. That way the most negative value, whose magnitude has no
 * positive counterpart, is read like the others.
 */
#include "pkg/common/parse_int.h"

#include <fmt/format.h>

#include <cctype>

namespace kavroctl::common {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above any usual base, so the d >= base test turns the character into a syntax error.
  return 99;
}

}  // namespace

Parsed<int64_t> parse_int(const std::string& text, int base, int bits) {
  auto syntax = [&text] { return Parsed<int64_t>::fail(fmt::format("parsing \"{}\": invalid syntax", text)); };
  if (bits < 1 || bits > 64) bits = 64;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (base == 0) {
    base = 10;
    // A lone "0" has no prefix and stays decimal, while "0x" with nothing after it fails as
    // invalid syntax below.
    if (i + 1 < text.size() && text[i] == '0') {
      char p = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1])));
      if (p == 'x') {
        base = 16;
        i += 2;
      } else if (p == 'o') {
        base = 8;
        i += 2;
      } else if (p == 'b') {
        base = 2;
        i += 2;
      } else {
        base = 8;
        i += 1;
      }
    }
  }
  if (i >= text.size()) return syntax();

  // Magnitudes up to 2^63 are tracked exactly; anything beyond saturates.
  const uint64_t limit = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    int d = digit_value(text[i]);
    if (d >= base) return syntax();
    // The remaining characters are still checked, so a bad one gives "invalid syntax" even after
    // an overflow.
    if (overflow) continue;
    // Rearranged from magnitude * base + d > limit, which could itself overflow.
    if (magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }

  // For 8 bits the bounds are 127 and 128, so "-128" fits and "128" does not.
  const uint64_t max_pos = (uint64_t{1} << (bits - 1)) - 1;  // 2^(bits-1) - 1
  const uint64_t max_neg = uint64_t{1} << (bits - 1);        // |min|
  Parsed<int64_t> p;
  if (!negative) {
    if (overflow || magnitude > max_pos) {
      return Parsed<int64_t>::fail(fmt::format("parsing \"{}\": value out of range", text),
                                   static_cast<int64_t>(max_pos));
    }
    p.value = static_cast<int64_t>(magnitude);
    return p;
  }
  if (overflow || magnitude > max_neg) {
    return Parsed<int64_t>::fail(fmt::format("parsing \"{}\": value out of range", text),
                                 bits == 64 ? INT64_MIN : -static_cast<int64_t>(max_neg));
  }
  // 2^63 does not fit in int64_t, so it cannot be converted and then negated.
  p.value = magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return p;
}

}  // namespace kavroctl::common
