#pragma once
// Test helpers: a temporary folder (removed with its content) and a capture of
// what is logged through the "kavro_server" logger, as "level message" lines.

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace kavro::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavro_test_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps every formatted line. The sink owns its text, so a thread that still
// holds the logger after the capture ended writes into live memory.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::scoped_lock lock(mutex_);
    return text_;
  }
  void clear() {
    std::scoped_lock lock(mutex_);
    text_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    text_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

// Registers a "kavro_server" logger that writes "level message" lines (or the
// given pattern) into memory for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(const std::string& pattern = "%l %v") : sink_(std::make_shared<CaptureSink>()) {
    spdlog::drop("kavro_server");
    auto logger = std::make_shared<spdlog::logger>("kavro_server", sink_);
    logger->set_level(spdlog::level::trace);
    logger->set_pattern(pattern);
    spdlog::register_logger(logger);
  }
  ~LogCapture() { spdlog::drop("kavro_server"); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return sink_->text(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A whole logged line.
  bool has(const std::string& line) const { return ("\n" + text()).find("\n" + line + "\n") != std::string::npos; }
  // A part of any line.
  bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
  // Lines holding the fragment.
  int count(const std::string& fragment) const {
    int n = 0;
    for (const auto& l : lines())
      if (l.find(fragment) != std::string::npos) ++n;
    return n;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace kavro::testing
