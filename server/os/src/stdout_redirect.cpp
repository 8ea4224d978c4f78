/*
 * Points the process's standard output handle at a log file and rotates that file by size. The
 * constructor opens the log, appends a dated banner and publishes the instance in g_active, where
 * rotate_active_if_over finds it. The mutex covers the handle while a rotation closes and reopens
 * it and while the destructor closes it.
 */
#include "kavro/os/stdout_redirect.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "kavro/os/install_paths.h"

namespace kavro::os {

namespace {
std::atomic<StdoutRedirect*> g_active{nullptr};
}

StdoutRedirect::StdoutRedirect() : handle_(INVALID_HANDLE_VALUE), path_(get_server_stdout_log_path()) {
  handle_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0,
                        nullptr);
  char banner[256] = {};
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  std::strftime(banner, sizeof(banner), "========[%Y-%m-%d.%X]========\n", &local);
  if (handle_ != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // OPEN_ALWAYS keeps the text of earlier runs, so the banner has to go after it.
    SetFilePointerEx(handle_, zero, nullptr, FILE_END);
    DWORD n = 0;
    WriteFile(handle_, banner, static_cast<DWORD>(std::strlen(banner)), &n, nullptr);
  }
  SetStdHandle(STD_OUTPUT_HANDLE, handle_);
  g_active.store(this);
}

StdoutRedirect::~StdoutRedirect() {
  // Clears the pointer only if it still names this instance; one constructed later stays active.
  StdoutRedirect* self = this;
  g_active.compare_exchange_strong(self, nullptr);
  std::scoped_lock lock(mutex_);
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

// The number goes before the last dot: "out.log" with n = 2 becomes "out.2.log", and 0 is the live
// file.
std::string StdoutRedirect::rotated_path(std::size_t n) const {
  if (n == 0) return path_;
  const std::size_t dot = path_.rfind('.');
  return path_.substr(0, dot) + "." + std::to_string(n) + path_.substr(dot);
}

int StdoutRedirect::rotate_if_over(std::uint64_t limit, std::size_t files) {
  std::scoped_lock lock(mutex_);
  LARGE_INTEGER size;
  if (handle_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle_, &size) ||
      static_cast<std::uint64_t>(size.QuadPart) < limit)
    return 0;
  // Windows renames no file that is open without delete sharing: close it first.
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  DeleteFileA(rotated_path(files).c_str());
  // Counts down so that no move overwrites a file still to be moved: with 3 files, 2 goes to 3, 1
  // to 2, and the live log to 1.
  for (std::size_t n = files; n > 0; --n)
    MoveFileExA(rotated_path(n - 1).c_str(), rotated_path(n).c_str(), MOVEFILE_REPLACE_EXISTING);
  handle_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                        nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) return -static_cast<int>(GetLastError());
  SetStdHandle(STD_OUTPUT_HANDLE, handle_);
  return 0;
}

int StdoutRedirect::rotate_active_if_over(std::uint64_t limit, std::size_t files) {
  StdoutRedirect* active = g_active.load();
  return active ? active->rotate_if_over(limit, files) : 0;
}

}  // namespace kavro::os
