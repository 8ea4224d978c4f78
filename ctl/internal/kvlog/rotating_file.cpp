/*
 * Appends entries to a log file and replaces it by size. write opens the file lazily through
 * open_locked, rotates when the next entry would not fit, then writes and flushes. write and close
 * take the mutex; the _locked helpers expect it held and must not call either, because the mutex
 * is not recursive. size_ tracks the length, so the file is not measured again for each entry.
 */
#include "internal/kvlog/rotating_file.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef _WIN32
#include <io.h>
#endif

namespace kavroctl::kvlog {

namespace fs = std::filesystem;

namespace {
// The log file's descriptor is never handed to a program the tool starts; on
// Windows the path is UTF-16.
int open_log(const fs::path& path, int flags) {
#ifdef _WIN32
  return ::_wopen(path.c_str(), flags | O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), flags | O_CLOEXEC, 0644);
#endif
}
}  // namespace

RotatingFile::RotatingFile(fs::path path, uint64_t max_size, size_t max_backups, Clock clock)
    : path_(std::move(path)), max_size_(max_size), max_backups_(max_backups), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

RotatingFile::~RotatingFile() { close(); }

void RotatingFile::close() {
  std::scoped_lock lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool RotatingFile::open_locked(size_t next_entry) {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  uint64_t existing = fs::exists(path_, ec) ? fs::file_size(path_, ec) : 0;
  if (ec) existing = 0;
  // The limit spans runs: with a limit of 100, a 95-byte file left from before and a 10-byte entry
  // make 105, so the old file is moved aside before it is opened.
  if (existing > 0 && existing + next_entry > max_size_) {
    rotate_locked();
    return file_ != nullptr;
  }
  int fd = open_log(path_, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return false;
  file_ = fdopen(fd, "a");
  // fdopen takes over the descriptor only on success, so a failure has to close it by hand.
  if (file_ == nullptr) {
    ::close(fd);
    return false;
  }
  size_ = existing;
  return true;
}

std::string RotatingFile::backup_name(std::chrono::system_clock::time_point t) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc = fmt::gmtime(secs);
  std::string stem = path_.stem().string();
  // Dashes replace the colons of the time, which Windows forbids in file names. Milliseconds are
  // padded to three digits so that names sort by time: 7 becomes ".007".
  return fmt::format("{}-{:%Y-%m-%dT%H-%M-%S}.{:03d}{}", stem, utc, ms, path_.extension().string());
}

void RotatingFile::rotate_locked() {
  // Closed before the rename, since Windows may refuse to move an open file.
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  if (fs::exists(path_, ec)) fs::rename(path_, path_.parent_path() / backup_name(clock_()), ec);
  int fd = open_log(path_, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd >= 0) {
    file_ = fdopen(fd, "w");
    if (file_ == nullptr) ::close(fd);
  }
  // If the reopening failed, file_ stays null and the next write tries open_locked again.
  size_ = 0;
  prune_locked();
}

void RotatingFile::prune_locked() {
  std::string prefix = path_.stem().string() + "-";
  std::string ext = path_.extension().string();
  std::vector<fs::path> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path_.parent_path(), ec)) {
    // Only names of the exact backup shape are collected, which spares the live log and unrelated
    // files. The stamp is 23 long: 10 for the date, 1 for the T, 8 for the time, 4 for the
    // milliseconds.
    std::string name = entry.path().filename().string();
    // "<stem>-" + "yyyy-mm-ddThh-mm-ss.mmm" + ext
    if (name.size() == prefix.size() + 23 + ext.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - ext.size(), ext.size(), ext) == 0 && name[prefix.size() + 10] == 'T') {
      backups.push_back(entry.path());
    }
  }
  if (backups.size() <= max_backups_) return;
  // The time stamp in the name sorts oldest first.
  std::sort(backups.begin(), backups.end());
  // With 9 backups and a maximum of 7, indexes 0 and 1 are removed. Adding on the left avoids an
  // unsigned subtraction.
  for (size_t i = 0; i + max_backups_ < backups.size(); ++i) fs::remove(backups[i], ec);
}

void RotatingFile::write(const std::string& entry) {
  std::scoped_lock lock(mutex_);
  if (file_ == nullptr && !open_locked(entry.size())) return;
  // An empty file is not rotated, so an entry larger than the limit is written whole into a file
  // of its own.
  if (size_ > 0 && size_ + entry.size() > max_size_) {
    rotate_locked();
    if (file_ == nullptr) return;
  }
  if (std::fwrite(entry.data(), 1, entry.size(), file_) == entry.size()) size_ += entry.size();
  std::fflush(file_);
}

}  // namespace kavroctl::kvlog
