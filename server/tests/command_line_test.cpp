#include "kavro/server/command_line.h"

#include <gtest/gtest.h>

namespace kavro::server {
namespace {

struct Case {
  std::vector<std::string> args;
  EntryAction action;
  bool port_given;
  int port;
};

class ParseCommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(ParseCommandLine, ChoosesByTheFirstArgumentOnly) {
  const Case& c = GetParam();
  CommandLine parsed = parse_command_line(c.args);
  EXPECT_EQ(parsed.action, c.action);
  EXPECT_EQ(parsed.port_given, c.port_given);
  if (c.port_given) {
    EXPECT_EQ(parsed.port, c.port);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseCommandLine,
    ::testing::Values(Case{{}, EntryAction::SERVICE, false, 0},
                      Case{{"install"}, EntryAction::INSTALL, false, 0},
                      Case{{"Install"}, EntryAction::INSTALL, false, 0},
                      Case{{"INSTALL", "extra"}, EntryAction::INSTALL, false, 0},
                      Case{{"uninstall"}, EntryAction::UNINSTALL, false, 0},
                      Case{{"UnInstall"}, EntryAction::UNINSTALL, false, 0},
                      Case{{"-v"}, EntryAction::VERSION, false, 0},
                      Case{{"-V"}, EntryAction::VERSION, false, 0},
                      Case{{"-v", "debug"}, EntryAction::VERSION, false, 0},
                      Case{{"debug"}, EntryAction::CONSOLE, false, 0},
                      Case{{"DEBUG"}, EntryAction::CONSOLE, false, 0},
                      Case{{"debug", "-p", "1"}, EntryAction::CONSOLE, false, 0},
                      Case{{"-p"}, EntryAction::SERVICE, false, 0},
                      Case{{"-p", "50057"}, EntryAction::SERVICE, true, 50057},
                      Case{{"-P", "123"}, EntryAction::SERVICE, true, 123},
                      // only the first argument chooses: no console mode here
                      Case{{"-p", "50057", "debug"}, EntryAction::SERVICE, true, 50057},
                      // the C runtime's conversion: no check
                      Case{{"-p", "abc"}, EntryAction::SERVICE, true, 0},
                      Case{{"-p", "  42x"}, EntryAction::SERVICE, true, 42},
                      Case{{"-p", "-5"}, EntryAction::SERVICE, true, -5},
                      Case{{"-p", ""}, EntryAction::SERVICE, true, 0},
                      Case{{"-p", "99999999999"}, EntryAction::SERVICE, true, 2147483647},
                      Case{{"bogus"}, EntryAction::SERVICE, false, 0},
                      Case{{"installx"}, EntryAction::SERVICE, false, 0},
                      Case{{"-debug"}, EntryAction::SERVICE, false, 0},
                      Case{{""}, EntryAction::SERVICE, false, 0}));

}  // namespace
}  // namespace kavro::server
