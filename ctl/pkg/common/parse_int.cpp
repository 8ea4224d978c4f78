#include "pkg/common/parse_int.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kavroctl::common {

Parsed<int64_t> parse_int(const std::string& text, int bits) {
  const char* s = text.c_str();
  char* end = nullptr;
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
    return Parsed<int64_t>::fail(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  errno = 0;
  long long n = std::strtoll(s, &end, 10);
  if (end == s || *end != '\0') return Parsed<int64_t>::fail(fmt::format("parsing \"{}\": invalid syntax", text));
  bool out = errno == ERANGE;
  if (!out && bits < 64) {
    long long max = (1LL << (bits - 1)) - 1;
    out = n > max || n < -max - 1;
  }
  if (out) return Parsed<int64_t>::fail(fmt::format("parsing \"{}\": value out of range", text));
  Parsed<int64_t> r;
  r.value = n;
  return r;
}

}  // namespace kavroctl::common
