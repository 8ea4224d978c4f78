/*
 * Kills the process with SIGKILL at a chosen call of crash_point. The count comes from a file
 * named by an environment variable: the first call that finds a positive number there deletes the
 * file and arms the countdown, and later calls count up until the target is reached.
 */
#include "kavro/emu/win32/crash_point.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace kavro::emu::win32 {

namespace {

struct CrashState {
  std::mutex mu;
  long target = 0;  // 0: not armed
  long seen = 0;
};

CrashState& crash_state() {
  static CrashState s;
  return s;
}

const char* crash_file() {
  const char* file = std::getenv(CRASH_FILE_ENV);
  return file && *file ? file : nullptr;
}

}  // namespace

bool crash_points_armable() { return crash_file() != nullptr; }

void crash_point(const std::string& what) {
  const char* file = crash_file();
  if (!file) return;
  CrashState& s = crash_state();
  std::scoped_lock lock(s.mu);
  if (s.target == 0) {
    std::ifstream in(file);
    long n = 0;
    if (!(in >> n) || n <= 0) return;
    in.close();
    ::unlink(file);
    s.target = n;
    s.seen = 0;
  }
  // The arming call counts too: with 3 in the file, that call makes seen 1 and returns, the next
  // makes it 2, and the third falls through to the kill.
  if (++s.seen < s.target) return;
  const std::string line = std::to_string(s.seen) + " " + what + "\n";
  const std::string hit = std::string(file) + ".hit";
  int fd = ::open(hit.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::fsync(fd);
    ::close(fd);
  }
  // Nothing of this process may run after the cut: no destructors, no flush.
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace kavro::emu::win32
