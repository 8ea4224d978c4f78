#include "pkg/common/byte_size.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

namespace kavroctl::common {

namespace {

std::string humanate(uint64_t bytes, uint64_t base, const char* const* units) {
  if (bytes < 10) return fmt::format("{} B", bytes);
  int e = 0;
  long double scale = 1;
  while (e < 6 && static_cast<long double>(bytes) >= scale * base) {
    scale *= base;
    ++e;
  }
  long double v = std::floor(static_cast<long double>(bytes) / scale * 10 + 0.5L) / 10;
  if (v < 10) return fmt::format("{:.1f} {}", static_cast<double>(v), units[e]);
  return fmt::format("{:.0f} {}", static_cast<double>(v), units[e]);
}

}  // namespace

std::string human_size_1000(uint64_t bytes) {
  static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return humanate(bytes, 1000, units);
}

std::string human_size_1024(uint64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  return humanate(bytes, 1024, units);
}

Parsed<uint64_t> parse_size(const std::string& text) {
  static const std::map<std::string, long double> units = {
      {"", 1},
      {"b", 1},
      {"k", 1e3L},
      {"kb", 1e3L},
      {"ki", 1024.0L},
      {"kib", 1024.0L},
      {"m", 1e6L},
      {"mb", 1e6L},
      {"mi", 1048576.0L},
      {"mib", 1048576.0L},
      {"g", 1e9L},
      {"gb", 1e9L},
      {"gi", 1073741824.0L},
      {"gib", 1073741824.0L},
      {"t", 1e12L},
      {"tb", 1e12L},
      {"ti", 1099511627776.0L},
      {"tib", 1099511627776.0L},
      {"p", 1e15L},
      {"pb", 1e15L},
      {"pi", 1125899906842624.0L},
      {"pib", 1125899906842624.0L},
      {"e", 1e18L},
      {"eb", 1e18L},
      {"ei", 1152921504606846976.0L},
      {"eib", 1152921504606846976.0L},
  };
  size_t last = 0;
  while (last < text.size() && (std::isdigit(static_cast<unsigned char>(text[last])) || text[last] == '.' ||
                                text[last] == ',')) {
    ++last;
  }
  std::string number;
  for (size_t i = 0; i < last; ++i) {
    if (text[i] != ',') number += text[i];
  }
  // Digits with at most one point; strtold alone would also take "1e5" or "inf".
  bool digit = false;
  int points = 0;
  for (char c : number) {
    if (c == '.') ++points;
    if (std::isdigit(static_cast<unsigned char>(c))) digit = true;
  }
  if (!digit || points > 1) return Parsed<uint64_t>::fail(fmt::format("parsing \"{}\": invalid syntax", number));
  long double value = std::strtold(number.c_str(), nullptr);

  std::string unit = text.substr(last);
  size_t b = unit.find_first_not_of(" \t\r\n");
  size_t e = unit.find_last_not_of(" \t\r\n");
  unit = b == std::string::npos ? std::string() : unit.substr(b, e - b + 1);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = units.find(unit);
  if (it == units.end()) return Parsed<uint64_t>::fail(fmt::format("unhandled size name: {}", unit));
  value *= it->second;
  if (value >= 18446744073709551616.0L) return Parsed<uint64_t>::fail(fmt::format("too large: {}", text));
  Parsed<uint64_t> p;
  p.value = static_cast<uint64_t>(value);
  return p;
}

}  // namespace kavroctl::common
