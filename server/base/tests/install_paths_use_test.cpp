// The options file and the event database at their places in the install folder.

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "kavro/base/event_db.h"
#include "kavro/base/server_config.h"
#include "kavro/base/testing/test_support.h"

namespace kavro {
namespace {

using testing::TempDir;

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
  EXPECT_EQ(db->event_catalogue().size(), 1u);
  db.reset();
  KavroEventDB::reset_instance();
}

}  // namespace
}  // namespace kavro
