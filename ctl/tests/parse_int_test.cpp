/*
 * Runs parse_int over a table of texts, bases and bit widths and compares the error text and,
 * unless the syntax is bad, the value.
 */
#include "pkg/common/parse_int.h"

#include <gtest/gtest.h>

namespace kavroctl::common {
namespace {

TEST(ParseInt, TableOfTexts) {
  struct Case {
    std::string text;
    // The width gives a signed range: 4 bits hold -8 to 7, 10 bits hold -512 to 511. Base 0 takes
    // the base from the prefix, so "017" is 15, and "09" fails because 9 is no octal digit.
    int base, bits;
    int64_t value;
    std::string error;  // empty, "syntax" or "range"
  };
  const std::vector<Case> cases = {
      {"0", 10, 32, 0, ""},
      {"-8", 10, 4, -8, ""},
      {"7", 10, 4, 7, ""},
      {"8", 10, 4, 7, "range"},
      {"-9", 10, 4, -8, "range"},
      {"+5", 10, 32, 5, ""},
      {"2147483647", 10, 32, 2147483647, ""},
      {"2147483648", 10, 32, 2147483647, "range"},
      {"99999999999999999999999", 10, 32, 2147483647, "range"},
      {"-99999999999999999999999", 10, 64, INT64_MIN, "range"},
      {"-9223372036854775808", 10, 64, INT64_MIN, ""},
      {"", 10, 32, 0, "syntax"},
      {"-", 10, 32, 0, "syntax"},
      {" 1", 10, 32, 0, "syntax"},
      {"1x", 10, 32, 0, "syntax"},
      {"0x1", 10, 32, 0, "syntax"},
      // Base from the prefix.
      {"0x1", 0, 10, 1, ""},
      {"0X1f", 0, 10, 31, ""},
      {"017", 0, 10, 15, ""},
      {"0o17", 0, 10, 15, ""},
      {"0b101", 0, 10, 5, ""},
      {"09", 0, 10, 0, "syntax"},
      {"0x", 0, 10, 0, "syntax"},
      {"512", 0, 10, 511, "range"},
      {"-600", 0, 10, -512, "range"},
      {"-0x10", 0, 10, -16, ""},
      {"0", 0, 10, 0, ""},
  };
  for (const auto& c : cases) {
    auto p = parse_int(c.text, c.base, c.bits);
    std::string want;
    if (c.error == "syntax") want = "parsing \"" + c.text + "\": invalid syntax";
    if (c.error == "range") want = "parsing \"" + c.text + "\": value out of range";
    EXPECT_EQ(p.error, want) << c.text;
    // A range error still delivers the nearest limit, such as 511 for "512" in 10 bits, so the
    // value is checked there too.
    if (c.error != "syntax") {
      EXPECT_EQ(p.value, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace kavroctl::common
