// A fresh install root holds what the installer lays down once it is first
// used: the service program, the localisation file, the LED configuration.

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kavro/base/event_catalogue.h"
#include "kavro/base/testing/test_support.h"
#include "kavro/emu/led_samples.h"
#include "kavro/os/install_paths.h"
#include "kavro/storage/identifiers.h"

namespace kavro::server {
namespace {

namespace fs = std::filesystem;
using kavro::testing::read_text;
using kavro::testing::TempDir;

class InstallRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("ProgramFiles");
    saved_ = saved ? saved : "";
    ::setenv("ProgramFiles", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty()) ::unsetenv("ProgramFiles");
    else ::setenv("ProgramFiles", saved_.c_str(), 1);
  }
  fs::path root() const { return dir_.path() / "Stellamarch"; }

  TempDir dir_;
  std::string saved_;
};

TEST_F(InstallRootTest, FirstUseLaysDownTheShippedFiles) {
  ASSERT_FALSE(fs::exists(root()));
  EXPECT_EQ(os::get_install_dir(), root().string());

  // The localisation file is the built-in catalogue, so kavroctl renders events
  // as the service records them.
  EXPECT_EQ(read_text((root() / "l10n" / "en-us.json").string()), std::string(builtin_event_catalogue));

  // The program kavroctl runs for the version while the service is down.
  const fs::path program = root() / "bin" / "kavro_server";
  ASSERT_TRUE(fs::exists(program));
  std::string command = "'" + program.string() + "' -v";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out, std::string(storage::kavro_version_text()) + "\n");

  // The LED configuration files the service reads at start.
  for (const char* file : {"vendor.yaml", "kavro/default.yaml"})
    EXPECT_EQ(read_text((root() / "led_conf" / file).string()), read_text(emu::led_samples_dir() + "/" + file)) << file;
}

TEST_F(InstallRootTest, FilesAlreadyInTheRootAreKept) {
  fs::create_directories(root() / "l10n");
  const std::string own = R"({"kt.only":{"code":1,"severity":"info","messages":{"0":"x"}}})";
  dir_.write("Stellamarch/l10n/en-us.json", own);
  os::get_install_dir();
  EXPECT_EQ(read_text((root() / "l10n" / "en-us.json").string()), own);
  EXPECT_TRUE(fs::exists(root() / "bin" / "kavro_server"));
}

}  // namespace
}  // namespace kavro::server
