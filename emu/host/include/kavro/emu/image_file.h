// A drive's backing image: a sparse file read and written at byte offsets.
// Positioned reads and writes only (preadv/pwritev), so one ImageFile may be
// used from several threads.
// Writes and deallocations are crash points of the emulation (crash_point.h).
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kavro::emu {

class ImageFile {
 public:
  // Opens (creating when missing) the image and makes it at least `size` bytes,
  // without writing data. Null on failure.
  static std::shared_ptr<ImageFile> open(const std::string& path, std::uint64_t size);
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // 0 or a negated errno; a transfer past the end is refused (-22).
  int read(std::uint64_t offset, void* buffer, std::uint64_t length) const;
  int write(std::uint64_t offset, const void* buffer, std::uint64_t length);
  // The same over `count` buffers that follow one another in the image from
  // `offset` (a controller's PRP segments), without a copy of their own.
  int readv(std::uint64_t offset, const iovec* parts, int count) const;
  int writev(std::uint64_t offset, const iovec* parts, int count);
  int flush();
  // Deallocates the range: it reads as zeros afterwards and costs no disk space.
  int discard(std::uint64_t offset, std::uint64_t length);
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  int write_at(std::uint64_t offset, const iovec* parts, int count);
  std::string describe(const char* op, std::uint64_t offset, std::uint64_t length) const;
  ImageFile(int fd, std::string path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_;
  std::string path_;
  std::uint64_t size_;
};

}  // namespace kavro::emu
