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
