/*
 * Routes log entries through spdlog to a console stream and a rotating file. Two sinks format the
 * text themselves, without spdlog's pattern, and three loggers share them, so a level set on a
 * sink holds for each logger that writes to it. The loggers let everything through and the sinks
 * do the filtering.
 */
#include "internal/kvlog/logger.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <ostream>
#include <unistd.h>

namespace kavroctl::kvlog {

namespace {

// ANSI foreground codes: magenta for debug, green for info, yellow for warn; the remaining levels,
// trace included, come out red.
int level_color(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::debug:
      return 35;
    case spdlog::level::info:
      return 32;
    case spdlog::level::warn:
      return 33;
    default:
      return 31;
  }
}

class ConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The stream is borrowed and must outlive the sink; a null stream silences the console.
  explicit ConsoleSink(std::ostream* out) : out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (out_ == nullptr) return;
    *out_ << colored_level_tag(msg.level) << " " << std::string_view(msg.payload.data(), msg.payload.size()) << "\n";
  }
  void flush_() override {
    if (out_ != nullptr) out_->flush();
  }

 private:
  std::ostream* out_;
};

class FileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::shared_ptr<RotatingFile> file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Milliseconds within the second, which the time_t below cannot hold: 1700000000123 gives 123.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
    std::tm local = fmt::localtime(secs);
    file_->write(fmt::format("[{:%Y-%m-%d %H:%M:%S}.{:03d}] {} {} {}\n", local, ms, level_tag(msg.level),
                             std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                             std::string_view(msg.payload.data(), msg.payload.size())));
  }
  // Nothing is left to flush, since RotatingFile::write flushes after each entry.
  void flush_() override {}

 private:
  std::shared_ptr<RotatingFile> file_;
};

}  // namespace

std::string level_tag(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::debug:
      return "[DEBUG]";
    case spdlog::level::info:
      return "[INFO]";
    case spdlog::level::warn:
      return "[WARN]";
    case spdlog::level::err:
      return "[ERROR]";
    case spdlog::level::critical:
      return "[FATAL]";
    // Other spdlog levels use their upper-cased name padded to five characters: trace gives
    // "[TRACE]", off gives "[OFF  ]".
    default: {
      auto sv = spdlog::level::to_string_view(level);
      std::string name(sv.data(), sv.size());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
      while (name.size() < 5) name += ' ';
      return "[" + name + "]";
    }
  }
}

std::string colored_level_tag(spdlog::level::level_enum level) {
  return fmt::format("\33[{}m{}\33[0m", level_color(level), level_tag(level));
}

Logger::Logger(const Options& options) {
  // Built before the sinks because FileSink shares it; free() closes the same file through this
  // pointer.
  rotating_ = std::make_shared<RotatingFile>(options.file, options.max_size, options.max_backups, options.clock);
  console_sink_ = std::make_shared<ConsoleSink>(options.console);
  file_sink_ = std::make_shared<FileSink>(rotating_);
  console_sink_->set_level(spdlog::level::info);
  file_sink_->set_level(spdlog::level::info);
  std::string name = "kavroctl[" + std::to_string(options.pid != 0 ? options.pid : static_cast<long>(getpid())) + "]";
  console_ = std::make_shared<spdlog::logger>("", console_sink_);
  file_ = std::make_shared<spdlog::logger>(name, file_sink_);
  // Takes the same two sink objects, not copies, so set_levels reaches this logger too.
  combined_ = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{console_sink_, file_sink_});
  for (auto* l : {console_.get(), file_.get(), combined_.get()}) {
    // An spdlog logger starts at info and would drop debug entries before a sink set to debug
    // could see them.
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
  }
}

Logger::~Logger() { free(); }

void Logger::set_levels(spdlog::level::level_enum console, spdlog::level::level_enum file) {
  console_sink_->set_level(console);
  file_sink_->set_level(file);
}

spdlog::level::level_enum Logger::console_level() const { return console_sink_->level(); }
spdlog::level::level_enum Logger::file_level() const { return file_sink_->level(); }

// The message is an argument and not the format, so braces in it stay plain text.
void Logger::file_info(const std::string& message) { file_->info("{}", message); }

// May run more than once, as the destructor calls it again. An entry logged afterwards reopens the
// file.
void Logger::free() {
  console_->flush();
  file_->flush();
  combined_->flush();
  rotating_->close();
}

}  // namespace kavroctl::kvlog
