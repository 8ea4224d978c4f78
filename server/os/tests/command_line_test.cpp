#include "kavro/os/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kavro::os::build_command_line;

struct QuoteCase {
  std::string arg;
  std::string quoted;  // as it must appear after the program name and a space
};

// The C runtime's parser: a backslash run is literal unless a quote follows it;
// before a quote each backslash is doubled and the quote escaped; before the
// closing quote the run is doubled.
TEST(CommandLine, EachArgumentQuotedForTheRuntimeParser) {
  const std::vector<QuoteCase> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"new\nline", "\"new\nline\""},
      {"a\"b", "\"a\\\"b\""},
      {"x\\\"y", "\"x\\\\\\\"y\""},
      {"c:\\dir\\", "c:\\dir\\"},
      {"c:\\my dir\\", "\"c:\\my dir\\\\\""},
      {"back\\\\slash", "back\\\\slash"},
      {"; echo pwned", "\"; echo pwned\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_command_line("p", {c.arg}), "\"p\" " + c.quoted) << c.arg;
  }
}

TEST(CommandLine, ProgramAlwaysQuotedAndArgumentsInOrder) {
  EXPECT_EQ(build_command_line("C:\\Program Files\\x.exe", {}), "\"C:\\Program Files\\x.exe\"");
  EXPECT_EQ(build_command_line("diskperf.exe", {"-N", "a b", ""}), "\"diskperf.exe\" -N \"a b\" \"\"");
}

}  // namespace
