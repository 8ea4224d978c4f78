/*
 * Decides whether text is well-formed UTF-8 and makes malformed text printable. One helper judges
 * the character at a position; the validity check stops at its first 0, while the escaper writes
 * that byte as \xNN and goes on, so both agree on what is malformed. The device-name check uses
 * the first to find a bad name and the second to show it.
 */
#include "pkg/common/utf8_text.h"

#include <fmt/format.h>

namespace kavroctl::common {

namespace {

// Length of the well-formed character at `i`, 0 when there is none.
size_t char_length(std::string_view s, size_t i) {
  const auto b = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Has to precede the reads below, which have no bounds check of their own; a character cut short
  // by the end of the text is malformed.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = char_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string escape_invalid_utf8(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = char_length(text, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      // Only one byte is passed over, so a good character after a bad lead byte survives: byte E2
      // followed by "A" becomes "\xe2A".
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string check_utf8_device_names(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!is_valid_utf8(name)) return fmt::format("Invalid UTF-8 in device name: {}", escape_invalid_utf8(name));
  }
  return "";
}

}  // namespace kavroctl::common
