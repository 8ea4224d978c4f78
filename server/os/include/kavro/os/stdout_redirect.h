// Sends the process's standard output to "kavro_server.stdout.log" in the logs
// folder, after a banner with the start time. The service program holds one
// static instance, built before its entry point runs; it owns the file handle and
// closes it at exit.
//
// The file is size-bounded like the main log: once it has grown to a limit it
// moves to "kavro_server.stdout.1.log" (older ones one number up, the oldest
// beyond `files` dropped) and a fresh file becomes the standard output. The
// console log sink asks for that after each line (rotate_active_if_over), so
// rotation and the check are serialised by the object's own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "kavro/os/win.h"

namespace kavro::os {

class StdoutRedirect {
 public:
  StdoutRedirect();
  ~StdoutRedirect();
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

  const std::string& path() const { return path_; }

  // 0, or minus the Windows error of a rotation that could not open the fresh file.
  int rotate_if_over(std::uint64_t limit, std::size_t files);
  // The same on the program's redirect, when one exists.
  static int rotate_active_if_over(std::uint64_t limit, std::size_t files);
  // "kavro_server.stdout.<n>.log" beside the file; n = 0 is the file itself.
  std::string rotated_path(std::size_t n) const;

 private:
  std::mutex mutex_;
  HANDLE handle_;
  std::string path_;
};

}  // namespace kavro::os
