/*
 * Checks that the tool, when started from the Windows desktop, refuses to run a command, prints a
 * hint and waits, while a console start works normally.
 */
#include "ctl_test_util.h"

#include "kavro/emu/win32/emulated_console.h"

#include <chrono>

namespace kavroctl::testing {
namespace {

using namespace std::chrono_literals;

class DesktopStartTest : public CtlTest {
 protected:
  RunOutput run_from_desktop(const std::vector<std::string>& args) {
    RunOutput r;
    // The callback can return only the exit code, so the full output leaves through the captured
    // r.
    int code = kavro::emu::win32::start_from_desktop([&] {
      r = run(args);
      return r.code;
    });
    EXPECT_EQ(code, r.code);
    return r;
  }
};

TEST_F(DesktopStartTest, FromTheDesktopItSaysItIsACommandLineToolWaitsAndEndsWithOne) {
  // No arguments, a harmless command and a service command must all be treated alike.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"version"}, {"list", "pd"}}) {
    // Clearing the recorded waits lets each round expect exactly one wait of five seconds.
    slept_.clear();
    RunOutput r = run_from_desktop(args);
    EXPECT_EQ(r.code, 1) << args.size();
    EXPECT_EQ(r.err, "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slept_, (std::vector<std::chrono::seconds>{5s}));
  }
  // No command ran, so none left its line in the log.
  EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(DesktopStartTest, FromAConsoleTheCommandRunsWithoutWaiting) {
  RunOutput r = run({});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Welcome to Stellamarch Management Tool"), std::string::npos);
  EXPECT_TRUE(slept_.empty());
  // The desktop start is over: the console is shared again.
  RunOutput after = run_from_desktop({});
  RunOutput again = run({});
  EXPECT_EQ(after.code, 1);
  EXPECT_EQ(again.code, 0);
}

}  // namespace
}  // namespace kavroctl::testing
