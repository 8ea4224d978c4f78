// The tool's log file: opened on the first entry, every entry written through at
// once. Before an entry that would take the file past `max_size` bytes the file is
// moved to "<base>-<UTC yyyy-mm-ddThh-mm-ss.mmm>.log" beside it and a new file
// starts; at most `max_backups` such backups stay (the oldest go). A file that
// cannot be opened or written loses the entry and nothing else happens.
// Thread-safe: one mutex guards the open file.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace kavroctl::kvlog {

class RotatingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  RotatingFile(std::filesystem::path path, uint64_t max_size, size_t max_backups, Clock clock = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  void write(const std::string& entry);
  void close();
  const std::filesystem::path& path() const { return path_; }

 private:
  bool open_locked(size_t next_entry);
  void rotate_locked();
  void prune_locked();
  std::string backup_name(std::chrono::system_clock::time_point t) const;

  std::mutex mutex_;
  std::filesystem::path path_;
  uint64_t max_size_;
  size_t max_backups_;
  Clock clock_;
  std::FILE* file_ = nullptr;  // guarded by mutex_
  uint64_t size_ = 0;          // guarded by mutex_
};

}  // namespace kavroctl::kvlog
