// The options file and the event database at their places in the install folder.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kavro/base/event_db.h"
#include "kavro/base/server_config.h"
#include "kavro/base/testing/test_support.h"

namespace kavro {
namespace {

using testing::TempDir;

// Both objects are created without a path, so the ProgramFiles variable decides where they look
// and must be set first. The file turns tcc and hags off because both are on by default: reading
// false shows that the file was found.
TEST(InstallFolder, OptionsAndEventDatabaseLiveInTheConfFolder) {
  TempDir dir;
  ::setenv("ProgramFiles", dir.path().c_str(), 1);
  std::filesystem::path root = dir.path() / "Stellamarch";
  std::filesystem::create_directories(root / "conf");
  std::filesystem::create_directories(root / "l10n");
  std::ofstream(root / "conf" / "kavroserver.conf") << "[global]\ntcc=false\nhags=0\n";
  std::ofstream(root / "l10n" / "en-us.json") << R"({"kt.only":{"code":1,"severity":"info","messages":{"0":"x"}}})";

  KavroServerConfig config;
  EXPECT_FALSE(config.get_bool("tcc"));
  EXPECT_FALSE(config.get_bool("hags"));

  auto db = KavroEventDB::instance();
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(std::filesystem::exists(root / "conf" / "event.db"));
  // One entry matches the single key kt.only written above, so the catalogue came from this
  // folder's en-us.json.
  EXPECT_EQ(db->event_catalogue().size(), 1u);
  // Gives up the local hold and then the shared one, so that a later test opens a database under
  // its own folder.
  db.reset();
  KavroEventDB::reset_instance();
}

// The mask removes the file type bits and keeps the permission, setuid, setgid and sticky bits. If
// stat fails, the failure is recorded and the zeroed struct yields 0, which matches none of the
// expected modes.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A service starting on the install root: its paths resolved, its event database opened.
void start_on(const std::filesystem::path& program_files) {
  ::setenv("ProgramFiles", program_files.c_str(), 1);
  auto db = KavroEventDB::instance();
  // A failed ASSERT leaves only this helper; the calling test carries on with its mode checks.
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "1"}}), 0);
  db.reset();
  KavroEventDB::reset_instance();
}

TEST(InstallFolder, LogsAndEventsOfAFreshRootAreOwnerOnly) {
  TempDir dir;
  // With mask 022 an ordinary new folder gets 0755 and an ordinary new file 0644, so the stricter
  // modes below must come from the code and not from the environment of the test run. The mask
  // belongs to the whole process, so the old one is put back.
  const mode_t old_mask = ::umask(022);
  start_on(dir.path());
  ::umask(old_mask);
  const std::filesystem::path root = dir.path() / "Stellamarch";
  EXPECT_EQ(mode_of(root / "logs"), 0700u);
  EXPECT_EQ(mode_of(root / "conf" / "event.db"), 0600u);
  // 0777 without the bits of 022: the folder stays open to readers and only the database in it is
  // restricted.
  EXPECT_EQ(mode_of(root / "conf"), 0755u);
}

TEST(InstallFolder, LogsAndEventsLeftReadableAreTightenedAtStart) {
  TempDir dir;
  const std::filesystem::path root = dir.path() / "Stellamarch";
  std::filesystem::create_directories(root / "conf");
  std::filesystem::create_directories(root / "logs");
  std::ofstream(root / "logs" / "kavro_server.log") << "old lines\n";
  // An empty file is enough here: the start then meets an existing event.db and has to change its
  // mode, not just create it with the right one.
  std::ofstream(root / "conf" / "event.db").flush();
  std::ofstream(root / "conf" / "kavro.conf") << "x";
  ::chmod((root / "logs").c_str(), 0755);
  ::chmod((root / "logs" / "kavro_server.log").c_str(), 0644);
  ::chmod((root / "conf" / "event.db").c_str(), 0644);
  ::chmod((root / "conf" / "kavro.conf").c_str(), 0644);

  start_on(dir.path());
  EXPECT_EQ(mode_of(root / "logs"), 0700u);
  EXPECT_EQ(mode_of(root / "logs" / "kavro_server.log"), 0600u);
  EXPECT_EQ(mode_of(root / "conf" / "event.db"), 0600u);
  // The configuration file keeps the mode it was written with.
  EXPECT_EQ(mode_of(root / "conf" / "kavro.conf"), 0644u);
}

}  // namespace
}  // namespace kavro
