// Sends the process's standard output to "kavro_server.stdout.log" in the logs
// folder, after a banner with the start time. The service program holds one
// static instance, built before its entry point runs; it owns the file handle and
// closes it at exit.
#pragma once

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

 private:
  HANDLE handle_;
  std::string path_;
};

}  // namespace kavro::os
