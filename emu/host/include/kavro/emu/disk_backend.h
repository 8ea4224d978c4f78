// What stores the bytes of an emulated Windows disk. The storage stack has one
// disk device; what lies behind it differs: a drive's disk moves bytes to and
// from its image file, a virtual drive's disk hands them to the kernel driver's
// drive-group queues. The disk checks range, sector alignment and its read-only
// attribute before it calls here.
// Every call answers 0 or the Windows error the disk reports. Called from
// several threads at once; implementations are thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "kavro/emu/image_file.h"
#include "kavro/emu/win32/win32_types.h"

namespace kavro::emu {

class DiskBackend {
 public:
  virtual ~DiskBackend() = default;
  virtual DWORD read(std::uint64_t offset, void* buffer, std::uint64_t length) = 0;
  // `write_through`: the bytes are on stable media when it returns.
  virtual DWORD write(std::uint64_t offset, const void* buffer, std::uint64_t length, bool write_through) = 0;
  // What was written before is on stable media.
  virtual DWORD flush() = 0;
  // A trim: the range reads back zeros from now on, and the store may free the
  // space that held it. A store that cannot answers ERROR_NOT_SUPPORTED.
  virtual DWORD trim(std::uint64_t offset, std::uint64_t length);
};

// A disk over an image file (ERROR_IO_DEVICE when the file fails).
std::shared_ptr<DiskBackend> image_backend(std::shared_ptr<ImageFile> image);

}  // namespace kavro::emu
