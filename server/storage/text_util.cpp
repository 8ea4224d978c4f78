/*
 * Small helpers for lowercasing text, cutting it into tokens and mixing a seeded byte stream into
 * a buffer; none keeps state between calls.
 */
#include "kavro/storage/text_util.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kavro::storage {

std::string to_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Runs of delimiters count as one, so ",a,,b" split on "," appends "a" and "b". Existing entries
// in out are kept.
void split_string(const std::string& text, const std::string& delims, std::vector<std::string>& out) {
  size_t added = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find_first_not_of(delims, pos);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(delims, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    ++added;
    pos = end;
  }
  // Empty or delimiter-only text is appended whole, so each call adds at least one entry.
  if (added == 0) out.push_back(text);
}

void fill_random(void* buf, size_t len, uint64_t seed) {
  auto* p = static_cast<uint8_t*>(buf);
  uint64_t x = seed;
  auto step = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  };
  const size_t words = len / 8;
  for (size_t i = 0; i < words; ++i) {
    step();
    for (int b = 0; b < 8; ++b) p[i * 8 + b] ^= static_cast<uint8_t>(x >> (8 * b));
  }
  const size_t tail = len % 8;
  if (tail) {
    step();
    // The tail takes the high bytes first: with len 11, bytes 8 to 10 are XORed with bits 56, 48
    // and 40 upwards.
    for (size_t j = 0; j < tail; ++j) p[words * 8 + j] ^= static_cast<uint8_t>(x >> (8 * (7 - j)));
  }
}

}  // namespace kavro::storage
