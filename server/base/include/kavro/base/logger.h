#pragma once
// The service's one logger, "kavro_server".
//
// setup_server_logger() builds it over two sinks, console first: a colour
// console sink on standard output (level info) and a size-rotated file sink
// (level debug; 100 MiB a file, 7 files, no rotation on open). Every logger and
// the registry default log at debug, flush at once from info up and every 3 s;
// lines read "[YYYY-MM-DD HH:MM:SS.mmm] [kavro_server] [level] message" ended
// by "\r\n". It becomes the default logger. shutdown_server_logger() stops the
// periodic flush, flushes and drops every logger.
//
// Log lines quote what requests carry, and a request can carry megabytes: no
// sink gets more than SERVER_LOG_MESSAGE_MAX bytes of one message (the rest is
// replaced by a note of how much was cut). The console sink writes into the
// redirected standard output, which is size-rotated like the log file.
//
// logger() is what all code logs through: the "kavro_server" logger, or the
// default logger where none was set up (tests, tools).

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kavro {

inline constexpr const char* SERVER_LOGGER_NAME = "kavro_server";
inline constexpr size_t SERVER_LOG_FILE_SIZE = 104857600;
inline constexpr size_t SERVER_LOG_FILES = 7;
inline constexpr size_t SERVER_LOG_MESSAGE_MAX = 4096;

// The message as a sink gets it: unchanged up to the bound, else its first
// bytes (never half a UTF-8 character) and "... [<n> bytes cut]".
std::string bounded_log_message(std::string_view message);

std::shared_ptr<spdlog::logger> logger();

// Answers 0, or -EIO when the log file cannot be opened; the logger then has
// the console sink only.
int setup_server_logger(const std::string& log_file_path);
void shutdown_server_logger();

}  // namespace kavro
