/*
 * Puts an image file behind the disk interface: a call reaches the image at the same offset, and
 * any failure there becomes ERROR_IO_DEVICE, so the errno itself is not passed on.
 */
#include "kavro/emu/disk_backend.h"

#include "kavro/emu/win32/win32_errors.h"

namespace kavro::emu {

namespace {

class ImageBackend : public DiskBackend {
 public:
  explicit ImageBackend(std::shared_ptr<ImageFile> image) : image_(std::move(image)) {}
  DWORD read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
    return image_->read(offset, buffer, length) == 0 ? ERROR_SUCCESS : ERROR_IO_DEVICE;
  }
  DWORD write(std::uint64_t offset, const void* buffer, std::uint64_t length, bool write_through) override {
    if (image_->write(offset, buffer, length) != 0) return ERROR_IO_DEVICE;
    // The flush runs only after a successful write, and its failure fails the write, because
    // write_through promises stable media on return.
    return write_through ? flush() : ERROR_SUCCESS;
  }
  DWORD flush() override { return image_->flush() == 0 ? ERROR_SUCCESS : ERROR_IO_DEVICE; }
  DWORD trim(std::uint64_t offset, std::uint64_t length) override {
    return image_->discard(offset, length) == 0 ? ERROR_SUCCESS : ERROR_IO_DEVICE;
  }

 private:
  std::shared_ptr<ImageFile> image_;
};

}  // namespace

DWORD DiskBackend::trim(std::uint64_t, std::uint64_t) { return ERROR_NOT_SUPPORTED; }

std::shared_ptr<DiskBackend> image_backend(std::shared_ptr<ImageFile> image) {
  // A null image gives a null backend, so ImageBackend uses image_ without checking it.
  return image ? std::make_shared<ImageBackend>(std::move(image)) : nullptr;
}

}  // namespace kavro::emu
