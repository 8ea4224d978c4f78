// The running module's file name and handle duplication on the emulated platform.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "handles.h"
#include "kavro/emu/win32/win32_service.h"

using namespace kavro::emu::win32;

// Answers questions about the running program from Linux facilities and copies file handles by
// duplicating their descriptors. The address of a static stands for the running module, and only a
// null module name asks for it.
HMODULE GetModuleHandleW(LPCWSTR module_name) {
  static int self;
  if (module_name) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return &self;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size) {
  if (api_fault("GetModuleFileNameW")) return 0;
  if (module) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n < 0) {
    SetLastError(errno_to_win32(errno));
    return 0;
  }
  // readlink adds no terminator, so the string is built from the returned length.
  std::u16string wide = to_utf16(std::string(path, static_cast<size_t>(n)));
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Like Windows: a name that does not fit is cut, terminated, and the size returned.
  if (wide.size() >= size) {
    // Equality counts as too long because the terminator needs a unit: a 10-unit name with size 10
    // is cut to 9 and 10 is returned.
    wide.copy(file_name, size - 1);
    file_name[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  wide.copy(file_name, wide.size());
  file_name[wide.size()] = 0;
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(wide.size());
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, PHANDLE target, DWORD access,
                     BOOL inherit, DWORD options) {
  if (api_fault("DuplicateHandle")) return FALSE;
  if (source_process != GetCurrentProcess() || target_process != GetCurrentProcess() || !target)
    return fail_with(ERROR_INVALID_PARAMETER);
  auto file = get_as<FileObject>(source);
  if (!file) return fail_with(ERROR_INVALID_HANDLE);
  // The new descriptor shares the source's file offset, and close-on-exec is set unless the copy
  // is inheritable.
  int fd = ::fcntl(file->fd, inherit ? F_DUPFD : F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail_with(errno_to_win32(errno));
  auto copy = std::make_shared<FileObject>();
  copy->fd = fd;
  copy->pipe = file->pipe;
  *target = put_object(std::move(copy));
  // The source goes last, once its duplicate has a handle.
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  return TRUE;
}
