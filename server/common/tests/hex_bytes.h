// Test helpers: byte strings written as hexadecimal text ("08 03"), so that
// expected encodings read like the wire format they describe.
#pragma once

#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavro::testing {

// Ten-byte varint of -1 (and of the all-ones 64-bit value).
inline constexpr const char* NEG1 = "FF FF FF FF FF FF FF FF FF 01";

// "08 03" -> "\x08\x03"; blanks between the pairs are ignored.
inline std::string bytes_from_hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("bad hex digit");
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// The inverse, upper case, one blank between bytes: used in failure messages
// and to compare against expected texts in the same form.
inline std::string hex_of(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    if (!out.empty()) out.push_back(' ');
    out += buf;
  }
  return out;
}

// Normalises a hex text to the form hex_of produces.
inline std::string canon_hex(std::string_view hex) { return hex_of(bytes_from_hex(hex)); }

// Joins hex texts of message parts into one ("08 03" "10 01" -> "08 03 10 01 ").
inline std::string cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p + " ";
  return out;
}

}  // namespace kavro::testing
