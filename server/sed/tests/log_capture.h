// Captures what the library logs through the service logger during a test.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace kavro::testing {

class LogCapture {
 public:
  LogCapture() {
    spdlog::drop("kavro_server");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern("%l %v");
    logger_ = std::make_shared<spdlog::logger>("kavro_server", sink);
    logger_->set_level(spdlog::level::trace);
    spdlog::register_logger(logger_);
  }
  ~LogCapture() { spdlog::drop("kavro_server"); }

  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace kavro::testing
