/*
 * Wraps the Windows and POSIX descriptor calls in helpers of the same shape, so that one sequence
 * serves both: create, write, flush, close, rename. The flush has to precede the rename, or a
 * crash could leave the target's name on data that never reached the device. A failure after the
 * open removes the temporary file, and the target is untouched until the rename.
 */
#include "pkg/common/atomic_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kavroctl::common {

namespace {

#ifdef _WIN32
// _O_BINARY keeps Windows from turning each "\n" into "\r\n".
int open_new(const std::string& p) { return ::_open(p.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE); }
long write_some(int fd, const char* p, size_t n) { return ::_write(fd, p, static_cast<unsigned>(n)); }
int flush_fd(int fd) { return ::_commit(fd); }
int close_fd(int fd) { return ::_close(fd); }
#else
int open_new(const std::string& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The mode must not depend on the caller's umask: readers of these files
  // (systemd, the service) are not always their writer.
  if (fd >= 0 && ::fchmod(fd, 0644) != 0) {
    // close and unlink may change errno, and the caller builds its message from it.
    const int err = errno;
    ::close(fd);
    ::unlink(p.c_str());
    errno = err;
    return -1;
  }
  return fd;
}
long write_some(int fd, const char* p, size_t n) { return static_cast<long>(::write(fd, p, n)); }
int flush_fd(int fd) { return ::fsync(fd); }
int close_fd(int fd) { return ::close(fd); }
#endif

}  // namespace

std::string write_file_atomic(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  int fd = open_new(tmp);
  if (fd < 0) return fmt::format("open {}: {}", tmp, std::strerror(errno));
  // For failures while the descriptor is open. The message is built first because the cleanup may
  // change errno.
  auto fail = [&](const char* step) {
    std::string why = fmt::format("{} {}: {}", step, tmp, std::strerror(errno));
    close_fd(fd);
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return why;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part: if 4 of 10 bytes go out, the next round starts at offset 4 with
    // 6 left.
    long n = write_some(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (flush_fd(fd) != 0) return fail("sync");
  // Doesn't use fail(), which would close the descriptor a second time.
  if (close_fd(fd) != 0) {
    std::string why = fmt::format("close {}: {}", tmp, std::strerror(errno));
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return why;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::string why = fmt::format("rename {}: {}", path, ec.message());
    std::filesystem::remove(tmp, ec);
    return why;
  }
#ifndef _WIN32
  // The rename itself lasts only once the folder is on the device too.
  int dir = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
#endif
  return "";
}

}  // namespace kavroctl::common
