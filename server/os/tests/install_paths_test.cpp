/*
 * Compares the path functions with fixed suffixes under the program files folder, then checks the
 * fallback below the home folder. The functions depend on environment variables, so a machine is
 * set up first and its values are changed afterwards.
 */
#include "kavro/os/install_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "kavro/emu/temp_host.h"

namespace {

// A path that cannot be examined counts as no folder.
bool is_dir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(InstallPaths, EveryPathIsProgramFilesAndItsSuffix) {
  kavro::emu::TempHost host({.nvme_count = 0});
  const std::string pf = host.program_files();
  // The two folder paths for logs and led_conf end in a slash while the install folder does not;
  // code that appends a file name depends on that difference.
  struct Case {
    std::string (*fn)();
    const char* suffix;
  } cases[] = {
      {kavro::os::get_install_dir, "/Stellamarch"},
      {kavro::os::get_kavro_conf_path, "/Stellamarch/conf/kavro.conf"},
      {kavro::os::get_server_conf_path, "/Stellamarch/conf/kavroserver.conf"},
      {kavro::os::get_event_db_path, "/Stellamarch/conf/event.db"},
      {kavro::os::get_log_dir, "/Stellamarch/logs/"},
      {kavro::os::get_server_log_path, "/Stellamarch/logs/kavro_server.log"},
      {kavro::os::get_server_stdout_log_path, "/Stellamarch/logs/kavro_server.stdout.log"},
      {kavro::os::get_l10n_path, "/Stellamarch/l10n/en-us.json"},
      {kavro::os::get_led_conf_dir, "/Stellamarch/led_conf/"},
      {kavro::os::get_led_vendor_conf_path, "/Stellamarch/led_conf/vendor.yaml"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(), pf + c.suffix);
  // The emulated machine has the product installed: its folders exist.
  for (const char* sub : {"conf", "logs", "l10n", "led_conf"}) EXPECT_TRUE(is_dir(pf + "/Stellamarch/" + sub)) << sub;
}

TEST(InstallPaths, WithoutProgramFilesTheHomeFolderIsUsed) {
  kavro::emu::TempHost host({.nvme_count = 0});
  // Copied into a string before HOME changes, because the pointer from getenv may not survive
  // setenv.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", host.root().c_str(), 1);
  ::unsetenv("ProgramFiles");
  EXPECT_EQ(kavro::os::get_kavro_conf_path(), host.root() + "/.kavro/ProgramFiles/Stellamarch/conf/kavro.conf");
  ::setenv("HOME", old_home.c_str(), 1);
}
