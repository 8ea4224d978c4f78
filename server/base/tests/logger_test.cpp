/*
 * Checks the server logger from set-up to shutdown, mostly by writing through it and reading the
 * file back. setup_server_logger registers kavro_server in spdlog's registry and makes it the
 * default logger, logger() hands it out, and shutdown_server_logger removes it again. The registry
 * is shared by the whole process, so the tests that set the logger up also shut it down. The rest
 * covers the cutting of long messages and what remains when the file cannot be opened or no logger
 * is registered.
 */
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
  // Trace lies below the logger's own debug level, so it is dropped before either sink sees it.
  // The debug line above passes the logger and the file sink, but not the console sink, which
  // starts at info.
  log->trace("never written");
  log->flush();

  std::string text = testing::read_text(path);
  // Matches one whole line up to its \r\n. A line in another format would not match and would be
  // missing from seen, so the comparison below checks the format as well as the messages.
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

// A request's text quoted into a line reaches neither log whole: 60 lines
// quoting 6 MB each stay within a few hundred KiB.
TEST(ServerLogger, MessagesAreBoundedInEverySink) {
  TempDir dir;
  std::string path = dir.file("kavro_server.log");
  ASSERT_EQ(setup_server_logger(path), 0);
  const std::string huge(6 * 1024 * 1024, 'A');
  for (int i = 0; i < 60; ++i) logger()->warn("PDCreate: Invalid device path {}", huge);
  logger()->info("short line {}", 1);
  logger()->flush();
  shutdown_server_logger();

  std::string text = testing::read_text(path);
  // The 200 spare bytes for each line leave room for the time stamp, name, level, cut notice and
  // line end.
  EXPECT_LT(text.size(), 60u * (SERVER_LOG_MESSAGE_MAX + 200));
  std::regex line(R"(\[warning\] (PDCreate: Invalid device path A+)\.\.\. \[(\d+) bytes cut\]\r\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, line)) << text.substr(0, 200);
  EXPECT_EQ(m[1].length(), static_cast<long>(SERVER_LOG_MESSAGE_MAX));
  // The bound applies to the whole formatted message: 30 bytes of fixed text plus 6291456 of A
  // make 6291486, and the notice gives that total less SERVER_LOG_MESSAGE_MAX.
  EXPECT_EQ(std::stoul(m[2]), std::string("PDCreate: Invalid device path ").size() + huge.size() - SERVER_LOG_MESSAGE_MAX);
  EXPECT_NE(text.find("] [info] short line 1\r\n"), std::string::npos);
}

TEST(ServerLogger, BoundedMessagesKeepShortTextAndWholeCharacters) {
  const std::string at_bound(SERVER_LOG_MESSAGE_MAX, 'x');
  EXPECT_EQ(bounded_log_message(at_bound), at_bound);
  EXPECT_EQ(bounded_log_message("short"), "short");
  // A two-byte character straddling the bound is dropped whole.
  std::string straddling(SERVER_LOG_MESSAGE_MAX - 1, 'x');
  // C3 takes the last byte within the bound and A9 the first beyond it. Dropping both, plus the 4
  // bytes of "tail", makes the 6 bytes reported, and the kept text ends one byte short of the
  // bound.
  straddling += "\xC3\xA9tail";
  EXPECT_EQ(bounded_log_message(straddling), std::string(SERVER_LOG_MESSAGE_MAX - 1, 'x') + "... [6 bytes cut]");
}

TEST(ServerLogger, UnopenableFileLeavesTheConsoleSink) {
  TempDir dir;
  testing::TempDir other;
  std::string blocked = dir.write("plainfile", "x");
  // The parent "plainfile" is a regular file, so nothing can be created beneath it, whatever
  // rights the test runs with. The negative result reports the lost file, yet the logger is still
  // registered with its console sink.
  EXPECT_LT(setup_server_logger(blocked + "/sub/kavro_server.log"), 0);
  auto log = spdlog::get("kavro_server");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->sinks().size(), 1u);
  shutdown_server_logger();
}

TEST(ServerLogger, FallsBackToTheDefaultLoggerWhenNoneIsSetUp) {
  spdlog::drop("kavro_server");
  auto fallback = std::make_shared<spdlog::logger>("fallback");
  // This logger has no sinks, and it stays spdlog's default after the test ends.
  spdlog::set_default_logger(fallback);
  EXPECT_EQ(logger(), fallback);
  EXPECT_EQ(logger(), spdlog::default_logger());
}

}  // namespace
}  // namespace kavro
