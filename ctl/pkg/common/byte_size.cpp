#include "pkg/common/byte_size.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <map>

namespace kavroctl::common {

namespace {

constexpr const char* SIZE_FORMS =
    "a size is a number of digits 0-9 (with \".\" and \",\") and an optional unit: "
    "B, kB MB GB TB PB EB (powers of 1000) or KiB MiB GiB TiB PiB EiB (powers of 1024), for example 64MiB";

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
  // Powers of 1000 and 1024 up to the sixth; 1024^6 = 2^60 keeps every product
  // below in 64 bits.
  static const std::map<std::string, uint64_t> units = {
      {"", 1},
      {"b", 1},
      {"k", 1000ULL},
      {"kb", 1000ULL},
      {"ki", 1ULL << 10},
      {"kib", 1ULL << 10},
      {"m", 1000000ULL},
      {"mb", 1000000ULL},
      {"mi", 1ULL << 20},
      {"mib", 1ULL << 20},
      {"g", 1000000000ULL},
      {"gb", 1000000000ULL},
      {"gi", 1ULL << 30},
      {"gib", 1ULL << 30},
      {"t", 1000000000000ULL},
      {"tb", 1000000000000ULL},
      {"ti", 1ULL << 40},
      {"tib", 1ULL << 40},
      {"p", 1000000000000000ULL},
      {"pb", 1000000000000000ULL},
      {"pi", 1ULL << 50},
      {"pib", 1ULL << 50},
      {"e", 1000000000000000000ULL},
      {"eb", 1000000000000000000ULL},
      {"ei", 1ULL << 60},
      {"eib", 1ULL << 60},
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
  const size_t point = number.find('.');
  const std::string whole = number.substr(0, point);
  const std::string fraction = point == std::string::npos ? std::string() : number.substr(point + 1);
  // The number as scanned is often empty ("-5MiB", full-width digits), which
  // would tell the administrator nothing: the whole text and the forms are named.
  if ((whole.empty() && fraction.empty()) || fraction.find('.') != std::string::npos) {
    return Parsed<uint64_t>::fail(fmt::format("parsing \"{}\": invalid syntax; {}", text, SIZE_FORMS));
  }

  std::string unit = text.substr(last);
  size_t b = unit.find_first_not_of(" \t\r\n");
  size_t e = unit.find_last_not_of(" \t\r\n");
  unit = b == std::string::npos ? std::string() : unit.substr(b, e - b + 1);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = units.find(unit);
  if (it == units.end()) return Parsed<uint64_t>::fail(fmt::format("unhandled size name: {}", unit));
  const uint64_t scale = it->second;

  // Exact decimal arithmetic on the digits: a binary floating point value of
  // "0.064" lies just below it, and 0.064 kB came out as 63 bytes.
  // Bytes of the fraction: floor(scale * 0.d1d2...dn), from the last digit up;
  // each step is floor((d * scale + carry) / 10), which never exceeds 10 * 2^60.
  uint64_t carry = 0;
  for (auto d = fraction.rbegin(); d != fraction.rend(); ++d) {
    carry = (static_cast<uint64_t>(*d - '0') * scale + carry) / 10;
  }
  uint64_t bytes = carry;
  // Then the whole units, refusing 2^64 bytes and more.
  bool too_large = false;
  uint64_t units_whole = 0;
  for (char d : whole) {
    const uint64_t digit = static_cast<uint64_t>(d - '0');
    if (units_whole > (UINT64_MAX - digit) / 10) {
      too_large = true;
      break;
    }
    units_whole = units_whole * 10 + digit;
  }
  if (!too_large && units_whole > 0) {
    if (units_whole > (UINT64_MAX - bytes) / scale) {
      too_large = true;
    } else {
      bytes += units_whole * scale;
    }
  }
  if (too_large) return Parsed<uint64_t>::fail(fmt::format("too large: {}", text));
  Parsed<uint64_t> p;
  p.value = bytes;
  return p;
}

}  // namespace kavroctl::common
