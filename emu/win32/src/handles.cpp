/*
 * Maps handle values to shared objects and implements waiting for events and child processes.
 * put_object issues a value, get_object returns a shared reference and drop_object takes the entry
 * out, so an object in use by one thread survives a CloseHandle from another. The last error is
 * kept per thread, as on Windows, and errno_to_win32 supplies its codes for failed system calls.
 */
#include "handles.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <unordered_map>

namespace kavro::emu::win32 {

namespace {

struct HandleTable {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
  // Values are never reused, so a stale handle cannot reach a newer object.
  std::uintptr_t next = 0x1000;
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // outlives static destructors that close handles
  return *t;
}

thread_local DWORD last_error = 0;

}  // namespace

FileObject::~FileObject() {
  if (own_fd && fd >= 0) ::close(fd);
}

void EventObject::set() {
  {
    std::scoped_lock lock(mu);
    signaled = true;
  }
  cv.notify_all();
}

void EventObject::reset() {
  std::scoped_lock lock(mu);
  signaled = false;
}

// With manual unset, the signal is consumed under the same lock that saw it, so one set lets one
// waiter through even though it wakes them all. A timeout of 0 just tests the state.
bool EventObject::wait(DWORD ms) {
  std::unique_lock lock(mu);
  auto ready = [this] { return signaled; };
  if (ms == INFINITE) {
    cv.wait(lock, ready);
  } else if (!cv.wait_for(lock, std::chrono::milliseconds(ms), ready)) {
    return false;
  }
  if (!manual) signaled = false;
  return true;
}

// A child can be reaped only once, so the result is kept and later calls return at once. The lock
// is held during the wait, so a poll from another thread blocks until the child ends.
void ProcessObject::wait() {
  std::scoped_lock lock(mu);
  if (exited) return;
  int status = 0;
  // A signal handler can interrupt waitpid before the child has ended; the call is then repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  exited = true;
  // A normal exit with 3 gives 3; death by signal 9 gives 128 + 9 = 137, as shells report it.
  exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ProcessObject::poll() {
  std::scoped_lock lock(mu);
  if (exited) return true;
  int status = 0;
  // With WNOHANG the result is 0 while the child still runs, which leaves exited false.
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    exited = true;
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exited;
}

// Tries once to reap a child that has ended, so it does not stay a zombie, but does not wait for
// one that is still running.
ProcessObject::~ProcessObject() {
  if (!exited && pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  }
}

HANDLE put_object(std::shared_ptr<Object> object) {
  auto& t = table();
  std::scoped_lock lock(t.mu);
  std::uintptr_t value = t.next;
  // Values go up in steps of 4, like Windows handles: 0x1000, 0x1004 and so on.
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> get_object(HANDLE handle) {
  auto& t = table();
  std::scoped_lock lock(t.mu);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

bool drop_object(HANDLE handle) {
  std::shared_ptr<Object> victim;  // destroyed outside the lock
  auto& t = table();
  // Locals are destroyed in reverse order, so this lock is released before victim goes. Declared
  // the other way round, a destructor that closes a descriptor would run under the table's lock.
  std::scoped_lock lock(t.mu);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == t.objects.end()) return false;
  victim = std::move(it->second);
  t.objects.erase(it);
  return true;
}

// Codes without an entry become ERROR_GEN_FAILURE. ENOENT always means the file here; open_error
// tells a missing folder apart.
DWORD errno_to_win32(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EIO: return ERROR_IO_DEVICE;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace kavro::emu::win32

using namespace kavro::emu::win32;

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD error) { last_error = error; }

BOOL CloseHandle(HANDLE handle) {
  if (!drop_object(handle)) return fail_with(ERROR_INVALID_HANDLE);
  return TRUE;
}
