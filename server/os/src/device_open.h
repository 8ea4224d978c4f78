// Opening a device by its UTF-8 path, as the storage queries of the platform
// layer do it: converted to UTF-16 at the call, shared reading and writing,
// existing devices only.
#pragma once

#include <string>

#include "kavro/os/text_conv.h"
#include "kavro/os/win.h"

namespace kavro::os {

inline HANDLE open_device(const std::string& path, DWORD access, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  wstring wide = multibyte_to_wide(path.c_str(), CP_UTF8);
  return CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                     nullptr);
}

// Closes the handle when the scope ends.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ~ScopedHandle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

}  // namespace kavro::os
