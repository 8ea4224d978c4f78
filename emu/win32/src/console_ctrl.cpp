// Console control events of the emulated platform: SIGINT is CTRL_C_EVENT. As on
// Windows, the handlers run on a thread of their own, newest first, until one
// answers TRUE; when none does, the process ends.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "handles.h"
#include "kavro/emu/win32/win32_service.h"

namespace kavro::emu::win32 {

namespace {

// Windows ends a process whose handlers leave Ctrl-C unhandled with this status.
constexpr int CTRL_C_EXIT_CODE = 130;

struct ConsoleCtrl {
  std::mutex mutex;
  std::vector<PHANDLER_ROUTINE> handlers;  // in order of registration
  bool ignore_ctrl_c = false;
  int wake[2] = {-1, -1};
};

// Never destroyed: a Ctrl-C arriving while the process exits still finds its
// handlers instead of a freed list.
ConsoleCtrl& console() {
  static auto* c = new ConsoleCtrl;
  return *c;
}

volatile sig_atomic_t g_console_fd = -1;

void on_sigint(int) {
  int fd = g_console_fd;
  if (fd >= 0) {
    char c = static_cast<char>(CTRL_C_EVENT);
    ssize_t ignored = ::write(fd, &c, 1);
    (void)ignored;
  }
}

void deliver(DWORD ctrl_type) {
  auto& c = console();
  std::vector<PHANDLER_ROUTINE> handlers;
  {
    std::scoped_lock lock(c.mutex);
    if (ctrl_type == CTRL_C_EVENT && c.ignore_ctrl_c) return;
    handlers = c.handlers;
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
    if ((*it)(ctrl_type)) return;
  std::_Exit(CTRL_C_EXIT_CODE);
}

// Set up once: the signal handler and the thread that runs the handlers.
bool start_console_thread(ConsoleCtrl& c) {
  if (c.wake[0] >= 0) return true;
  if (::pipe2(c.wake, O_CLOEXEC) != 0) return false;
  g_console_fd = c.wake[1];
  struct sigaction action = {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  int fd = c.wake[0];
  std::thread([fd] {
    char type;
    while (::read(fd, &type, 1) == 1) std::thread(deliver, static_cast<DWORD>(type)).detach();
  }).detach();
  return true;
}

}  // namespace

bool send_console_ctrl(DWORD ctrl_type) {
  auto& c = console();
  std::scoped_lock lock(c.mutex);
  if (c.wake[1] < 0) return false;
  char type = static_cast<char>(ctrl_type);
  return ::write(c.wake[1], &type, 1) == 1;
}

}  // namespace kavro::emu::win32

using namespace kavro::emu::win32;

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  if (api_fault("SetConsoleCtrlHandler")) return FALSE;
  auto& c = console();
  std::scoped_lock lock(c.mutex);
  if (!handler) {
    c.ignore_ctrl_c = add != FALSE;
    return TRUE;
  }
  if (add) {
    if (!start_console_thread(c)) return fail_with(errno_to_win32(errno));
    c.handlers.push_back(handler);
    return TRUE;
  }
  for (auto it = c.handlers.rbegin(); it != c.handlers.rend(); ++it)
    if (*it == handler) {
      c.handlers.erase(std::next(it).base());
      return TRUE;
    }
  return fail_with(ERROR_INVALID_PARAMETER);
}
