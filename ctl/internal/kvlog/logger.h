// The tool's levelled logger. Two outputs: the console (standard error; a coloured
// level tag, a blank, the message) and the log file kavroctl.log in the logs folder
// ("[yyyy-mm-dd hh:mm:ss.mmm] [INFO] kavroctl[<pid>] message", local time, size
// rotated). Three spdlog loggers route to them: console only, file only, both.
// Each output has its own level, changed atomically while the loggers run; both
// start at info.
#pragma once

#include "internal/kvlog/rotating_file.h"

#include <spdlog/logger.h>

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>

namespace kavroctl::kvlog {

inline constexpr uint64_t LOG_FILE_MAX_SIZE = 104857600;  // 100 MB
inline constexpr size_t LOG_FILE_MAX_BACKUPS = 7;

// "[INFO]" and the like; "\33[32m[INFO]\33[0m" with the console colour.
std::string level_tag(spdlog::level::level_enum level);
std::string colored_level_tag(spdlog::level::level_enum level);

class Logger {
 public:
  struct Options {
    std::ostream* console = nullptr;
    std::filesystem::path file;
    uint64_t max_size = LOG_FILE_MAX_SIZE;
    size_t max_backups = LOG_FILE_MAX_BACKUPS;
    RotatingFile::Clock clock;
    long pid = 0;  // 0: this process
  };

  // New(): the level settings, the two outputs and the three loggers.
  explicit Logger(const Options& options);
  ~Logger();

  void set_levels(spdlog::level::level_enum console, spdlog::level::level_enum file);
  spdlog::level::level_enum console_level() const;
  spdlog::level::level_enum file_level() const;

  spdlog::logger& console() { return *console_; }
  spdlog::logger& file() { return *file_; }
  spdlog::logger& combined() { return *combined_; }

  // FileInfof: one info entry in the file only.
  void file_info(const std::string& message);
  // Free(): flushes the loggers and closes the file.
  void free();

 private:
  std::shared_ptr<spdlog::sinks::sink> console_sink_;
  std::shared_ptr<spdlog::sinks::sink> file_sink_;
  std::shared_ptr<RotatingFile> rotating_;
  std::shared_ptr<spdlog::logger> console_;
  std::shared_ptr<spdlog::logger> file_;
  std::shared_ptr<spdlog::logger> combined_;
};

}  // namespace kavroctl::kvlog
