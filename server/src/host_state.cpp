/*
 * Holds the state that start-up, the control handlers and the service thread share. Plain values
 * are atomics; the clock pointer sits behind a mutex instead, because one shared_ptr object must
 * not be copied and replaced at the same time.
 */
#include "kavro/server/host_state.h"

#include <mutex>

namespace kavro::server {

std::atomic<int> server_port{DEFAULT_SERVER_PORT};
std::atomic<bool> console_mode{false};
std::atomic<DWORD> service_state{SERVICE_STOPPED};
std::atomic<int> listening_port{0};

namespace {
std::mutex g_mutex;
std::shared_ptr<Clock> g_clock;
std::atomic<HANDLE> g_real_stdout{nullptr};
}  // namespace

std::shared_ptr<Clock> host_clock() {
  std::scoped_lock lock(g_mutex);
  return g_clock ? g_clock : system_clock();
}

void set_host_clock(std::shared_ptr<Clock> clock) {
  std::scoped_lock lock(g_mutex);
  g_clock = std::move(clock);
}

HANDLE real_stdout() {
  // Null means no handle was saved.
  HANDLE saved = g_real_stdout.load();
  return saved ? saved : GetStdHandle(STD_OUTPUT_HANDLE);
}

void set_real_stdout(HANDLE handle) { g_real_stdout.store(handle); }

}  // namespace kavro::server
