// The handle table behind every emulated HANDLE, and the kernel objects it holds.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kavro/emu/win32/api_faults.h"
#include "kavro/emu/win32/device.h"
#include "kavro/emu/win32/win32.h"

namespace kavro::emu::win32 {

struct Object {
  virtual ~Object() = default;
};

// A plain file or a pipe end.
struct FileObject : Object {
  int fd = -1;
  bool pipe = false;
  bool own_fd = true;
  ~FileObject() override;
};

struct EventObject : Object {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;
  bool manual = false;
  void set();
  void reset();
  // Waits for the signal (consuming it when auto-reset); false on timeout.
  bool wait(DWORD ms);
};

// A handle on an emulated device. `done` is signalled on every completion so a
// wait on the handle itself (an OVERLAPPED without event) can see its request end.
struct DeviceObject : Object {
  std::shared_ptr<DeviceRegistry::Slot> slot;
  bool overlapped = false;
  bool write_through = false;  // FILE_FLAG_WRITE_THROUGH
  std::uint64_t position = 0;
  std::mutex mu;
  std::condition_variable done;
};

struct ProcessObject : Object {
  pid_t pid = -1;
  std::mutex mu;
  bool exited = false;
  int exit_code = 0;
  void wait();
  bool poll();
  ~ProcessObject() override;
};

struct ThreadObject : Object {};

HANDLE put_object(std::shared_ptr<Object> object);
std::shared_ptr<Object> get_object(HANDLE handle);
bool drop_object(HANDLE handle);

template <typename T>
std::shared_ptr<T> get_as(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(get_object(handle));
}

// Sets the last error and returns FALSE, for the common failure exit.
inline BOOL fail_with(DWORD error) {
  SetLastError(error);
  return FALSE;
}

DWORD errno_to_win32(int err);

// FlushFileBuffers on a device handle: a "flush" request through the registry
// (logged, failure rules applied) to the device.
BOOL flush_device(const std::shared_ptr<DeviceObject>& dev);

// True, with the injected error as the last error, when a test asked this
// emulated function to fail now.
inline bool api_fault(const char* function) {
  DWORD error = 0;
  if (!ApiFaults::instance().hit(function, &error)) return false;
  SetLastError(error);
  return true;
}

// UTF-16 <-> UTF-8 for paths and names (ill-formed input becomes U+FFFD).
std::string to_utf8(const std::u16string& text);
std::u16string to_utf16(const std::string& text);

}  // namespace kavro::emu::win32
