#include "kavro/base/logger.h"

#include <cerrno>
#include <chrono>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "kavro/os/stdout_redirect.h"

namespace kavro {

namespace {

// Hands a sink every message within the bound; the console one also keeps the
// redirected standard output within its size.
class BoundedSink final : public spdlog::sinks::sink {
 public:
  BoundedSink(spdlog::sink_ptr inner, bool rotates_stdout) : inner_(std::move(inner)), rotates_stdout_(rotates_stdout) {}

  void log(const spdlog::details::log_msg& msg) override {
    if (msg.payload.size() <= SERVER_LOG_MESSAGE_MAX) {
      inner_->log(msg);
    } else {
      const std::string text = bounded_log_message(std::string_view(msg.payload.data(), msg.payload.size()));
      spdlog::details::log_msg cut = msg;
      cut.payload = spdlog::string_view_t(text.data(), text.size());
      inner_->log(cut);
    }
    if (rotates_stdout_) os::StdoutRedirect::rotate_active_if_over(SERVER_LOG_FILE_SIZE, SERVER_LOG_FILES);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  spdlog::sink_ptr inner_;
  bool rotates_stdout_;
};

}  // namespace

std::string bounded_log_message(std::string_view message) {
  if (message.size() <= SERVER_LOG_MESSAGE_MAX) return std::string(message);
  size_t keep = SERVER_LOG_MESSAGE_MAX;
  // Back up over continuation bytes so the kept text ends on a whole character.
  while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
  return std::string(message.substr(0, keep)) + fmt::format("... [{} bytes cut]", message.size() - keep);
}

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
  auto console = std::make_shared<BoundedSink>(
      std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic), true);
  console->set_level(spdlog::level::info);
  sinks.push_back(console);
  try {
    auto file = std::make_shared<BoundedSink>(
        std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file_path, SERVER_LOG_FILE_SIZE, SERVER_LOG_FILES,
                                                               false),
        false);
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
