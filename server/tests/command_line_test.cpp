/*
 * Pins down how parse_command_line turns an argument list into a start action and an optional
 * port. One parameterized test parses each table row's arguments and compares the result with that
 * row's expectations. Words match whole and in either letter case, and an unknown, empty or absent
 * first argument falls back to SERVICE. Rows share no state, so their order doesn't matter.
 */
#include "kavro/server/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::server {
namespace {

struct Case {
  // Becomes part of the generated test's name, so it must be unique in the table and made of
  // characters GoogleTest accepts there, without blanks or dashes.
  const char* name;
  // Excludes the program name: element 0 is already the word that chooses the action.
  std::vector<std::string> args;
  EntryAction action;
  // Expected true only when -p comes first and a value follows, even an unusable one: {"-p"} gives
  // false, {"-p", ""} gives true with port 0.
  bool port_given;
  int port;
};

class ParseCommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(ParseCommandLine, ChoosesByTheFirstArgumentOnly) {
  const Case& c = GetParam();
  CommandLine parsed = parse_command_line(c.args);
  EXPECT_EQ(parsed.action, c.action);
  EXPECT_EQ(parsed.port_given, c.port_given);
  // Without a given port the row's 0 is only a filler, so the parser's port value is left
  // unchecked there.
  if (c.port_given) {
    EXPECT_EQ(parsed.port, c.port);
  }
}

// An oversized port is expected to clamp, not wrap: 99999999999 gives 2147483647, while -5 passes
// through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseCommandLine,
    ::testing::Values(Case{"NoArgument", {}, EntryAction::SERVICE, false, 0},
                      Case{"Install", {"install"}, EntryAction::INSTALL, false, 0},
                      Case{"InstallMixedCase", {"Install"}, EntryAction::INSTALL, false, 0},
                      Case{"InstallUpperCaseWithMore", {"INSTALL", "extra"}, EntryAction::INSTALL, false, 0},
                      Case{"Uninstall", {"uninstall"}, EntryAction::UNINSTALL, false, 0},
                      Case{"UninstallMixedCase", {"UnInstall"}, EntryAction::UNINSTALL, false, 0},
                      Case{"Version", {"-v"}, EntryAction::VERSION, false, 0},
                      Case{"VersionUpperCase", {"-V"}, EntryAction::VERSION, false, 0},
                      Case{"VersionBeforeDebug", {"-v", "debug"}, EntryAction::VERSION, false, 0},
                      Case{"Debug", {"debug"}, EntryAction::CONSOLE, false, 0},
                      Case{"DebugUpperCase", {"DEBUG"}, EntryAction::CONSOLE, false, 0},
                      Case{"DebugIgnoresPort", {"debug", "-p", "1"}, EntryAction::CONSOLE, false, 0},
                      Case{"PortWithoutValue", {"-p"}, EntryAction::SERVICE, false, 0},
                      Case{"Port", {"-p", "50057"}, EntryAction::SERVICE, true, 50057},
                      Case{"PortUpperCaseFlag", {"-P", "123"}, EntryAction::SERVICE, true, 123},
                      // only the first argument chooses: no console mode here
                      Case{"PortBeforeDebug", {"-p", "50057", "debug"}, EntryAction::SERVICE, true, 50057},
                      // the C runtime's conversion: no check
                      Case{"PortNotANumber", {"-p", "abc"}, EntryAction::SERVICE, true, 0},
                      Case{"PortWithLeadingBlanksAndTail", {"-p", "  42x"}, EntryAction::SERVICE, true, 42},
                      Case{"NegativePort", {"-p", "-5"}, EntryAction::SERVICE, true, -5},
                      Case{"EmptyPort", {"-p", ""}, EntryAction::SERVICE, true, 0},
                      Case{"PortPastIntRange", {"-p", "99999999999"}, EntryAction::SERVICE, true, 2147483647},
                      Case{"UnknownWord", {"bogus"}, EntryAction::SERVICE, false, 0},
                      Case{"WordStartingWithInstall", {"installx"}, EntryAction::SERVICE, false, 0},
                      Case{"DashDebug", {"-debug"}, EntryAction::SERVICE, false, 0},
                      Case{"EmptyArgument", {""}, EntryAction::SERVICE, false, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavro::server
