#include "kavro/base/logger.h"

#include <cerrno>
#include <chrono>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace kavro {

std::shared_ptr<spdlog::logger> logger() {
  if (auto log = spdlog::get(SERVER_LOGGER_NAME)) return log;
  if (auto log = spdlog::default_logger()) return log;
  // After the registry has been shut down nothing is registered any more.
  static auto discard = std::make_shared<spdlog::logger>("discard");
  return discard;
}

int setup_server_logger(const std::string& log_file_path) {
  int rc = 0;
  std::vector<spdlog::sink_ptr> sinks;
  auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  console->set_level(spdlog::level::info);
  sinks.push_back(console);
  try {
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file_path, SERVER_LOG_FILE_SIZE,
                                                                       SERVER_LOG_FILES, false);
    file->set_level(spdlog::level::debug);
    sinks.push_back(file);
  } catch (const spdlog::spdlog_ex&) {
    rc = -EIO;
  }
  auto log = std::make_shared<spdlog::logger>(SERVER_LOGGER_NAME, sinks.begin(), sinks.end());

  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::info);
  spdlog::flush_every(std::chrono::seconds(3));
  // "%+" is the registry's full format; the line end is the Windows one.
  spdlog::set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%+", spdlog::pattern_time_type::local, "\r\n"));
  spdlog::drop(SERVER_LOGGER_NAME);
  spdlog::initialize_logger(log);  // takes the registry's formatter, level and flush level
  spdlog::set_default_logger(log);
  if (rc != 0) log->error("Failed to open log file {}", log_file_path);
  return rc;
}

void shutdown_server_logger() { spdlog::shutdown(); }

}  // namespace kavro
