#include "kavro/server/run_server.h"

#include <condition_variable>
#include <mutex>

#include "kavro/base/logger.h"
#include "kavro/base/shutdown_cleaner.h"
#include "kavro/server/host_state.h"
#include "kavro/server/service_control.h"
#include "kavro/storage/identifiers.h"

namespace kavro::server {

namespace {

// Stands where the management API server will stand: set while it runs, and
// shutting it down ends the wait of run_server.
struct ServerStop {
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;
  bool shut_down = false;
};

ServerStop& server_stop() {
  static ServerStop stop;
  return stop;
}

void wait_for_server_shutdown() {
  auto& stop = server_stop();
  std::unique_lock lock(stop.mutex);
  stop.cv.wait(lock, [&] { return stop.shut_down; });
}

}  // namespace

bool running_service_can_stop() { return true; }

bool server_running() {
  auto& stop = server_stop();
  std::scoped_lock lock(stop.mutex);
  return stop.running;
}

void shutdown_running_server() {
  auto& stop = server_stop();
  std::scoped_lock lock(stop.mutex);
  if (!stop.running) return;
  stop.shut_down = true;
  stop.cv.notify_all();
}

int run_server() {
  auto log = logger();
  ShutdownCleaner cleanups;

  log->info("Kavro Server starting v{}... (PID: {})", storage::kavro_version_text(), GetCurrentProcessId());
  // The driver, the configuration, the service object and the management API
  // server start here; each step adds its undo to `cleanups`.
  {
    auto& stop = server_stop();
    std::scoped_lock lock(stop.mutex);
    stop.running = true;
    stop.shut_down = false;
  }
  cleanups.add([] {
    auto& stop = server_stop();
    std::scoped_lock lock(stop.mutex);
    stop.running = false;
  });

  // A stop that arrived during the start-up has moved the state on: no wait then.
  if (service_state == SERVICE_START_PENDING) {
    set_service_status(SERVICE_RUNNING, 0, 0);
    wait_for_server_shutdown();
  }

  log->info("Shutting down...");
  cleanups.run_all();
  set_service_status(SERVICE_STOPPED, 0, 0);
  return 0;
}

}  // namespace kavro::server
