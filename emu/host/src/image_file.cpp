#include "kavro/emu/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <vector>

#include "kavro/emu/win32/crash_point.h"

namespace kavro::emu {

std::shared_ptr<ImageFile> ImageFile::open(const std::string& path, std::uint64_t size) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Growing by truncate keeps the file sparse: a new drive costs no disk space.
  if (static_cast<std::uint64_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<ImageFile>(new ImageFile(fd, path, size));
}

ImageFile::~ImageFile() { ::close(fd_); }

namespace {

std::uint64_t total_length(const iovec* parts, int count) {
  std::uint64_t n = 0;
  for (int i = 0; i < count; ++i) n += parts[i].iov_len;
  return n;
}

// Moves every byte of `parts` with `op` (preadv or pwritev) from `offset`,
// through short transfers and EINTR. The caller's array is only copied when a
// transfer comes back short, so the common case allocates nothing. A read that
// meets the file's end fills the rest with zeros (a hole past the end).
template <class Op>
int move_all(Op op, int fd, const iovec* parts, int count, std::uint64_t offset, bool reading) {
  std::uint64_t length = total_length(parts, count);
  std::vector<iovec> left;  // what is left of `parts`, once a transfer came back short
  std::size_t first = 0;
  while (length > 0) {
    const iovec* at = left.empty() ? parts : left.data() + first;
    const int n_at = left.empty() ? count : static_cast<int>(left.size() - first);
    const ssize_t n = op(fd, at, std::min(n_at, IOV_MAX), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0 && !reading) return -EIO;
    if (n == 0) {
      for (int i = 0; i < n_at; ++i) std::memset(at[i].iov_base, 0, at[i].iov_len);
      return 0;
    }
    std::uint64_t done = static_cast<std::uint64_t>(n);
    offset += done, length -= done;
    if (length == 0) break;
    if (left.empty()) left.assign(parts, parts + count);
    while (done > 0) {
      const std::uint64_t k = std::min<std::uint64_t>(done, left[first].iov_len);
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + k;
      left[first].iov_len -= k;
      done -= k;
      if (left[first].iov_len == 0) ++first;
    }
  }
  return 0;
}

}  // namespace

int ImageFile::read(std::uint64_t offset, void* buffer, std::uint64_t length) const {
  const iovec part{buffer, length};
  return readv(offset, &part, 1);
}

int ImageFile::readv(std::uint64_t offset, const iovec* parts, int count) const {
  if (offset > size_ || total_length(parts, count) > size_ - offset) return -22;
  return move_all(::preadv, fd_, parts, count, offset, true);
}

std::string ImageFile::describe(const char* op, std::uint64_t offset, std::uint64_t length) const {
  return std::string(op) + " " + std::filesystem::path(path_).filename().string() + "@" + std::to_string(offset) +
         "+" + std::to_string(length);
}

int ImageFile::write(std::uint64_t offset, const void* buffer, std::uint64_t length) {
  const iovec part{const_cast<void*>(buffer), length};
  return writev(offset, &part, 1);
}

int ImageFile::writev(std::uint64_t offset, const iovec* parts, int count) {
  const std::uint64_t length = total_length(parts, count);
  if (offset > size_ || length > size_ - offset) return -22;
  if (win32::crash_points_armable()) win32::crash_point(describe("image write", offset, length));
  return write_at(offset, parts, count);
}

int ImageFile::write_at(std::uint64_t offset, const iovec* parts, int count) {
  return move_all(::pwritev, fd_, parts, count, offset, false);
}

int ImageFile::discard(std::uint64_t offset, std::uint64_t length) {
  if (offset > size_ || length > size_ - offset) return -22;
  if (length == 0) return 0;
  if (win32::crash_points_armable()) win32::crash_point(describe("image discard", offset, length));
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
    return 0;
  // A file system without hole punching: write the zeros.
  static const char zeros[65536] = {};
  while (length > 0) {
    std::uint64_t n = std::min<std::uint64_t>(length, sizeof(zeros));
    const iovec part{const_cast<char*>(zeros), n};
    if (int rc = write_at(offset, &part, 1); rc != 0) return rc;
    offset += n, length -= n;
  }
  return 0;
}

int ImageFile::flush() { return ::fdatasync(fd_) == 0 ? 0 : -errno; }

}  // namespace kavro::emu
