// The kernel driver's control handle and the one routine that sends it requests.
//
// `open_kavro_interface` finds the driver's control device through its device
// interface class and opens it for overlapped I/O. The handle lives in a
// `KavroWinHandle` under a shared pointer that every user copies; the Windows
// handle closes with the last copy. No lock guards it: `win_ioctl` gives each
// request its own OVERLAPPED and event, so concurrent callers each wait for their
// own request only.
#pragma once

#include <cstdint>
#include <memory>

#include "kavro/os/win.h"

namespace kavro::os {

// {952826E2-F467-4F78-BB22-A3EFC86C4A1D}
inline constexpr GUID GUID_DEVINTERFACE_KAVRO = {
    0x952826E2, 0xF467, 0x4F78, {0xBB, 0x22, 0xA3, 0xEF, 0xC8, 0x6C, 0x4A, 0x1D}};

// The error code win_ioctl reports when it could not create the request's event:
// the request is not sent.
inline constexpr std::int32_t WIN_IOCTL_NO_EVENT = -12;

// Owner of one operating-system handle.
class KavroHandle {
 public:
  virtual HANDLE native_handle() = 0;
  virtual ~KavroHandle() = default;
};

// Owns a Windows HANDLE and closes it (whatever its value) when destroyed.
class KavroWinHandle : public KavroHandle {
 public:
  explicit KavroWinHandle(HANDLE handle) : handle_(handle) {}
  ~KavroWinHandle() override;
  KavroWinHandle(const KavroWinHandle&) = delete;
  KavroWinHandle& operator=(const KavroWinHandle&) = delete;
  HANDLE native_handle() override { return handle_; }

 private:
  HANDLE handle_;
};

// The opened control device, or an empty pointer (logged) when none opens.
std::shared_ptr<KavroHandle> open_kavro_interface();

// True when the handle is neither null nor INVALID_HANDLE_VALUE.
bool is_valid_handle(std::shared_ptr<KavroHandle> handle);

// Sends one overlapped DeviceIoControl and waits for it. Nonzero on success.
// `error` is set to 0, the Windows error of a failed request, or
// WIN_IOCTL_NO_EVENT. `returned` may be null.
int win_ioctl(HANDLE handle, std::uint32_t code, void* in, std::uint32_t in_size, void* out,
              std::uint32_t out_size, std::uint32_t* returned, std::int32_t* error);

// Closes a usable handle and sets the variable to INVALID_HANDLE_VALUE; other
// values are left alone.
void close_handle(HANDLE& handle);

}  // namespace kavro::os
