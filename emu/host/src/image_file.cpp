#include "kavro/emu/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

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

int ImageFile::read(std::uint64_t offset, void* buffer, std::uint64_t length) const {
  if (offset > size_ || length > size_ - offset) return -22;
  auto* p = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) {  // a hole past the file's end reads as zeros
      std::fill(p, p + length, 0);
      break;
    }
    p += n, offset += static_cast<std::uint64_t>(n), length -= static_cast<std::uint64_t>(n);
  }
  return 0;
}

std::string ImageFile::describe(const char* op, std::uint64_t offset, std::uint64_t length) const {
  return std::string(op) + " " + std::filesystem::path(path_).filename().string() + "@" + std::to_string(offset) +
         "+" + std::to_string(length);
}

int ImageFile::write(std::uint64_t offset, const void* buffer, std::uint64_t length) {
  if (offset > size_ || length > size_ - offset) return -22;
  if (win32::crash_points_armable()) win32::crash_point(describe("image write", offset, length));
  return write_at(offset, buffer, length);
}

int ImageFile::write_at(std::uint64_t offset, const void* buffer, std::uint64_t length) {
  const auto* p = static_cast<const char*>(buffer);
  while (length > 0) {
    ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    p += n, offset += static_cast<std::uint64_t>(n), length -= static_cast<std::uint64_t>(n);
  }
  return 0;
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
    if (int rc = write_at(offset, zeros, n); rc != 0) return rc;
    offset += n, length -= n;
  }
  return 0;
}

int ImageFile::flush() { return ::fdatasync(fd_) == 0 ? 0 : -errno; }

}  // namespace kavro::emu
