/*
 * Keeps a second server off the same install root through an exclusive lock on a file. The lock
 * lasts as long as the open handle, so the destructor gives it up by closing that handle.
 */
#include "kavro/server/install_root_lock.h"

#include <cerrno>

#include "kavro/os/install_paths.h"

namespace kavro::server {

namespace {
constexpr DWORD ALL_BYTES = 0xFFFFFFFFu;  // low and high halves of the locked length
}

InstallRootLock::~InstallRootLock() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

int InstallRootLock::acquire() {
  if (handle_ != INVALID_HANDLE_VALUE) return 0;
  path_ = os::get_server_lock_path();
  // Sharing lets a second process open the file, so it fails at the lock below and gets -EBUSY.
  HANDLE file = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -EIO;
  OVERLAPPED whole = {};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, ALL_BYTES, ALL_BYTES, &whole)) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    // CloseHandle may replace the error that run_server reads.
    SetLastError(error);
    return error == ERROR_LOCK_VIOLATION ? -EBUSY : -EIO;
  }
  handle_ = file;
  return 0;
}

}  // namespace kavro::server
