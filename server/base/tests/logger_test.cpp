#include "kavro/base/logger.h"

#include <regex>

#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"

namespace kavro {
namespace {

using testing::TempDir;

TEST(ServerLogger, FileLinesCarryTheRegistryFormatAndWindowsLineEnds) {
  TempDir dir;
  std::string path = dir.file("kavro_server.log");
  ASSERT_EQ(setup_server_logger(path), 0);
  auto log = spdlog::get("kavro_server");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(spdlog::default_logger(), log);
  EXPECT_EQ(logger(), log);
  ASSERT_EQ(log->sinks().size(), 2u);
  EXPECT_EQ(log->sinks()[0]->level(), spdlog::level::info);   // console first
  EXPECT_EQ(log->sinks()[1]->level(), spdlog::level::debug);  // then the file
  EXPECT_EQ(log->level(), spdlog::level::debug);
  EXPECT_EQ(log->flush_level(), spdlog::level::info);

  log->error("========KavroServer startup!========");
  log->debug("a debug line {}", 7);
  log->warn("a warning");
  log->trace("never written");
  log->flush();

  std::string text = testing::read_text(path);
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[kavro_server\] \[(\w+)\] ([^\r\n]*)\r\n)");
  std::vector<std::string> seen;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    seen.push_back((*it)[1].str() + " " + (*it)[2].str());
  EXPECT_EQ(seen, (std::vector<std::string>{"error ========KavroServer startup!========", "debug a debug line 7",
                                            "warning a warning"}));

  shutdown_server_logger();
  EXPECT_EQ(spdlog::get("kavro_server"), nullptr);
  ASSERT_NE(logger(), nullptr);  // still safe to log through
  logger()->info("after shutdown");
}

TEST(ServerLogger, UnopenableFileLeavesTheConsoleSink) {
  TempDir dir;
  testing::TempDir other;
  std::string blocked = dir.write("plainfile", "x");
  EXPECT_LT(setup_server_logger(blocked + "/sub/kavro_server.log"), 0);
  auto log = spdlog::get("kavro_server");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->sinks().size(), 1u);
  shutdown_server_logger();
}

TEST(ServerLogger, FallsBackToTheDefaultLoggerWhenNoneIsSetUp) {
  spdlog::drop("kavro_server");
  auto fallback = std::make_shared<spdlog::logger>("fallback");
  spdlog::set_default_logger(fallback);
  EXPECT_EQ(logger(), fallback);
  EXPECT_EQ(logger(), spdlog::default_logger());
}

}  // namespace
}  // namespace kavro
