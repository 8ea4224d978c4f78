// The emulated console: shared with the parent (the shell of the console window)
// unless the program was started from the desktop.
#include <unistd.h>

#include <atomic>

#include "handles.h"
#include "kavro/emu/win32/emulated_console.h"
#include "kavro/emu/win32/win32_console.h"

namespace kavro::emu::win32 {

namespace {

std::atomic<bool> g_own_console{false};

}  // namespace

int start_from_desktop(const std::function<int()>& program) {
  struct GiveBack {
    bool before;
    ~GiveBack() { g_own_console = before; }
  } give_back{g_own_console.exchange(true)};
  return program();
}

}  // namespace kavro::emu::win32

using namespace kavro::emu::win32;

DWORD GetConsoleProcessList(LPDWORD process_list, DWORD count) {
  if (api_fault("GetConsoleProcessList")) return 0;
  if (!process_list || count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD ids[2];
  DWORD n = 0;
  ids[n++] = static_cast<DWORD>(::getpid());
  if (!g_own_console) ids[n++] = static_cast<DWORD>(::getppid());
  if (n > count) return n;
  for (DWORD i = 0; i < n; ++i) process_list[i] = ids[i];
  return n;
}
