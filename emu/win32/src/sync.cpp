// Events, waits and sleeping.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "handles.h"
#include "kavro/emu/win32/win32.h"

using namespace kavro::emu::win32;

namespace {

// Emulates Win32 events, waits on events and processes, sleeping, and process and thread ids. Each
// event is a shared object behind a handle; setting and resetting look it up by type and fail with
// ERROR_INVALID_HANDLE when the handle is no event. Event names and security attributes are
// ignored, so creating twice with one name gives two separate events.
HANDLE create_event(const char* function, BOOL manual_reset, BOOL initial_state) {
  if (api_fault(function)) return nullptr;
  auto ev = std::make_shared<EventObject>();
  ev->manual = manual_reset != FALSE;
  ev->signaled = initial_state != FALSE;
  return put_object(std::move(ev));
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR) {
  return create_event("CreateEventA", manual_reset, initial_state);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR) {
  return create_event("CreateEventW", manual_reset, initial_state);
}

BOOL SetEvent(HANDLE event) {
  auto ev = get_as<EventObject>(event);
  if (!ev) return fail_with(ERROR_INVALID_HANDLE);
  ev->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto ev = get_as<EventObject>(event);
  if (!ev) return fail_with(ERROR_INVALID_HANDLE);
  ev->reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto obj = get_object(handle);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (auto ev = std::dynamic_pointer_cast<EventObject>(obj)) return ev->wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  if (auto proc = std::dynamic_pointer_cast<ProcessObject>(obj)) {
    // INFINITE is the largest DWORD and would otherwise be taken as a finite deadline of about
    // 49.7 days.
    if (milliseconds == INFINITE) {
      proc->wait();
      return WAIT_OBJECT_0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Polls before looking at the clock, so a timeout of 0 checks once and returns without
    // sleeping.
    while (!proc->poll()) {
      if (std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WAIT_OBJECT_0;
  }
  // Reached by valid handles of other kinds, such as device sets, which cannot be waited on.
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }
