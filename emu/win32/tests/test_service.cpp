// A service for the manager's tests, in a process of its own as the manager
// starts it: it reports RUNNING, and on a stop reports STOPPED, then stays
// until the file "release" appears in the folder given as its first argument
// (a process that outlives its stop), 30 s at most. With "abort" as its second
// argument it ends at the stop without reporting it, exiting 9.
// At its start it adds "<pid> <parent pid>" to the folder's file "runs"; it
// exits with its run's number, the lines "runs" then has.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "kavro/emu/win32/win32.h"
#include "kavro/emu/win32/win32_service.h"

namespace {

constexpr int ABORT_EXIT = 9;
const std::chrono::seconds BOUND(30);

std::mutex g_mutex;
std::condition_variable g_stopped;
bool g_stop = false;
bool g_abort = false;
SERVICE_STATUS_HANDLE g_handle = nullptr;
char16_t g_name[] = u"EmuTestService";

void report(DWORD state) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0u, 0, 0,
                        0, 0};
  SetServiceStatus(g_handle, &status);
}

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    if (g_abort) ::_exit(ABORT_EXIT);
    std::scoped_lock lock(g_mutex);
    g_stop = true;
    g_stopped.notify_all();
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  g_handle = RegisterServiceCtrlHandlerExW(g_name, handler, nullptr);
  if (!g_handle) return;
  report(SERVICE_RUNNING);
  {
    std::unique_lock lock(g_mutex);
    g_stopped.wait_for(lock, 4 * BOUND, [] { return g_stop; });
  }
  report(SERVICE_STOP_PENDING);
  report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string folder = argv[1];
  g_abort = argc > 2 && std::string(argv[2]) == "abort";
  { std::ofstream(folder + "/runs", std::ios::app) << ::getpid() << ' ' << ::getppid() << '\n'; }
  int run = 0;
  {
    std::ifstream runs(folder + "/runs");
    for (std::string line; std::getline(runs, line);) ++run;
  }
  SERVICE_TABLE_ENTRYW table[] = {{g_name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return 100;
  const auto end = std::chrono::steady_clock::now() + BOUND;
  while (!std::filesystem::exists(folder + "/release") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return run;
}
