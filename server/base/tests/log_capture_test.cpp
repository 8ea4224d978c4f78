// The log capture that every suite uses: lines as "level message", and a
// logger that outlives the capture (held by a thread of the code under test)
// must keep writing into live memory.
#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"

namespace kavro::testing {
namespace {

TEST(LogCaptureTest, WholeLinesPartsAndCounts) {
  LogCapture log;
  spdlog::get("kavro_server")->warn("PD3: state changed");
  spdlog::get("kavro_server")->info("PD4: state changed");
  EXPECT_TRUE(log.has("warning PD3: state changed"));
  EXPECT_FALSE(log.has("PD3: state changed"));
  EXPECT_TRUE(log.contains("PD3: state"));
  EXPECT_EQ(log.count("state changed"), 2);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning PD3: state changed", "info PD4: state changed"}));
  log.clear();
  EXPECT_EQ(log.text(), "");
}

TEST(LogCaptureTest, ALoggerHeldPastTheCaptureStillWritesSafely) {
  std::shared_ptr<spdlog::logger> held;
  {
    LogCapture log;
    held = spdlog::get("kavro_server");
  }
  EXPECT_EQ(spdlog::get("kavro_server"), nullptr);
  held->error("written after the capture ended");
  held->flush();
  ASSERT_EQ(held->sinks().size(), 1u);
  auto sink = std::dynamic_pointer_cast<CaptureSink>(held->sinks().front());
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->text(), "error written after the capture ended\n");
}

}  // namespace
}  // namespace kavro::testing
