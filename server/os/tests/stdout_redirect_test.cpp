#include "kavro/os/stdout_redirect.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "kavro/emu/temp_host.h"
#include "kavro/os/install_paths.h"

namespace {

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TEST(StdoutRedirectDeathTest, OutputLandsInTheLogAfterABannerPerStart) {
  kavro::emu::TempHost host({.nvme_count = 0});
  const std::string path = kavro::os::get_server_stdout_log_path();
  // Each start runs in a forked child: the redirect changes the process's
  // standard output for good.
  for (const char* text : {"first start\n", "second start\n"}) {
    EXPECT_EXIT(
        {
          kavro::os::StdoutRedirect redirect;
          std::fputs(text, stdout);
          std::fflush(stdout);
          std::exit(redirect.path() == path ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  const std::regex expected(
      "========\\[\\d{4}-\\d{2}-\\d{2}\\.[^\\]]+\\]========\nfirst start\n"
      "========\\[\\d{4}-\\d{2}-\\d{2}\\.[^\\]]+\\]========\nsecond start\n");
  EXPECT_TRUE(std::regex_match(slurp(path), expected)) << slurp(path);
}

// The redirected output is bounded like the main log: past the limit the file
// moves to ".1" (older files one number up, beyond the kept number dropped) and
// output goes on into a fresh file.
TEST(StdoutRedirectDeathTest, OutputRotatesPastItsLimitKeepingANumberOfFiles) {
  kavro::emu::TempHost host({.nvme_count = 0});
  const std::string path = kavro::os::get_server_stdout_log_path();
  const std::string dir = path.substr(0, path.rfind('/'));
  EXPECT_EXIT(
      {
        kavro::os::StdoutRedirect redirect;
        bool ok = redirect.rotated_path(2) == dir + "/kavro_server.stdout.2.log";
        for (const char* text : {"one\n", "two\n", "three\n", "four\n"}) {
          std::fputs(text, stdout);
          std::fflush(stdout);
          ok = ok && kavro::os::StdoutRedirect::rotate_active_if_over(4, 2) == 0;
        }
        std::fputs("five\n", stdout);
        std::fflush(stdout);
        ok = ok && kavro::os::StdoutRedirect::rotate_active_if_over(1000, 2) == 0;  // under the limit
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(slurp(path), "five\n");
  EXPECT_EQ(slurp(dir + "/kavro_server.stdout.1.log"), "four\n");
  EXPECT_EQ(slurp(dir + "/kavro_server.stdout.2.log"), "three\n");
  std::ifstream dropped(dir + "/kavro_server.stdout.3.log");
  EXPECT_FALSE(dropped.good());
}
