// Captures what the platform layer logs: registers a "kavro_server" logger that
// writes into a string for the life of the object.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l %v");
    logger_ = std::make_shared<spdlog::logger>("kavro_server", sink_);
    logger_->set_level(spdlog::level::trace);
    spdlog::drop("kavro_server");
    spdlog::register_logger(logger_);
  }
  ~LogCapture() { spdlog::drop("kavro_server"); }
  std::string text() {
    logger_->flush();
    return out_.str();
  }
  bool has(const std::string& line) { return text().find(line) != std::string::npos; }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};
