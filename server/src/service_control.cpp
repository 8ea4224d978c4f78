/*
 * Connects the server to the Windows service manager and to Ctrl+C. service_main registers the
 * control handler, reports START_PENDING and runs the server; stop controls go through
 * request_stop, which ends the server's wait so that run_server can clean up and report STOPPED.
 * Reports share one status record under g_status_mutex, and service_state is kept up to date even
 * when nothing is reported.
 */
#include "kavro/server/service_control.h"

#include <chrono>
#include <mutex>

#include "kavro/base/logger.h"
#include "kavro/server/device_notifications.h"
#include "kavro/server/host_state.h"
#include "kavro/server/run_server.h"
#include "kavro/server/service_install.h"

namespace kavro::server {

namespace {

// The status record every report sends and the handle it goes to; the mutex keeps
// reports from the control thread and the service thread whole.
std::mutex g_status_mutex;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
// Grows with each pending report, which is how the service manager sees progress: a first start
// sends 1, and a stop after it sends 2, then 3.
DWORD g_checkpoint = 1;
// The Win32 exit code the service stopped with (or could not start with).
DWORD g_exit_code = 0;

// Reads g_status_handle without locking, so the caller must hold g_status_mutex.
bool reporting() { return !console_mode && g_status_handle; }

// A STOP_PENDING report with its own wait hint; the Win32 exit code stays.
void report_stop_pending(DWORD wait_hint) {
  std::scoped_lock lock(g_status_mutex);
  // Recorded before the reporting check, because run_server compares this state with START_PENDING
  // to decide whether to wait at all.
  service_state = SERVICE_STOP_PENDING;
  if (!reporting()) return;
  g_status.dwCheckPoint = g_checkpoint++;
  g_status.dwCurrentState = SERVICE_STOP_PENDING;
  g_status.dwControlsAccepted = ACCEPTED_CONTROLS;
  g_status.dwWaitHint = wait_hint;
  SetServiceStatus(g_status_handle, &g_status);
}

// request_stop runs the callback under the mutex of run_server, and only if the service agrees to
// stop. The state therefore leaves START_PENDING before the server is shut down. This also fixes
// the lock order: the mutex of run_server first, then g_status_mutex, never the reverse.
void handle_stop() {
  // A refusal has been logged by the service.
  request_stop([] {
    report_stop_pending(STOP_WAIT_HINT_MS);
    unregister_device_notifications();
  });
}

void set_current_preshutdown_timeout() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager ? OpenServiceW(manager, SERVICE_NAME, SERVICE_ALL_ACCESS) : nullptr;
  SERVICE_PRESHUTDOWN_INFO info = {PRESHUTDOWN_TIMEOUT_MS};
  // A failure is only logged, and the service start goes on.
  if (!service || !ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info))
    logger()->error("ChangeServiceConfig2 failed, LastError={}", GetLastError());
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
}

}  // namespace

SERVICE_STATUS_HANDLE service_status_handle() {
  std::scoped_lock lock(g_status_mutex);
  return g_status_handle;
}

// After this, reporting() is false until service_main registers again, so state changes are
// recorded but not sent.
void reset_service_status_handle() {
  std::scoped_lock lock(g_status_mutex);
  g_status_handle = nullptr;
  g_checkpoint = 1;
  g_exit_code = 0;
}

DWORD service_exit_code() {
  std::scoped_lock lock(g_status_mutex);
  return g_exit_code;
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  set_current_preshutdown_timeout();

  {
    // Held from the registration to the first report: a stop that is already
    // queued reaches the handler at once, and its STOP_PENDING must follow
    // this START_PENDING, never be overwritten by it.
    std::scoped_lock lock(g_status_mutex);
    g_exit_code = 0;
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(SERVICE_NAME, service_ctrl_handler, nullptr);
    if (!handle) {
      const DWORD error = GetLastError();
      g_exit_code = error;
      logger()->error("RegisterServiceCtrlHandlerEx failed: {}", error);
      // Logging may have changed the last error, and report_service_error reads it again.
      SetLastError(error);
      report_service_error(KAVRO_WIDE("RegisterServiceCtrlHandlerEx"));
      return;
    }
    g_status_handle = handle;
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwServiceSpecificExitCode = 0;
    service_state = SERVICE_START_PENDING;
    g_status.dwCurrentState = SERVICE_START_PENDING;
    g_status.dwCheckPoint = g_checkpoint++;
    g_status.dwControlsAccepted = ACCEPTED_CONTROLS;
    g_status.dwWin32ExitCode = 0;
    g_status.dwWaitHint = START_WAIT_HINT_MS;
    SetServiceStatus(g_status_handle, &g_status);
  }
  // Blocks until the server has stopped. The status mutex must be free by now, since run_server
  // reports through set_service_status, which takes the same non-recursive mutex.
  run_server();
}

void set_service_status(DWORD state, DWORD win32_exit_code, DWORD wait_hint) {
  std::scoped_lock lock(g_status_mutex);
  service_state = state;
  // Only a stop sets the exit code, so service_exit_code() still gives the reason after run_server
  // returns, for example 6 when the port could not be bound.
  if (state == SERVICE_STOPPED) g_exit_code = win32_exit_code;
  if (!reporting()) return;
  g_status.dwWin32ExitCode = win32_exit_code;
  g_status.dwCurrentState = state;
  g_status.dwWaitHint = state == SERVICE_RUNNING ? 0 : wait_hint;
  // Settled states carry checkpoint 0, pending ones a rising number. A stopped service accepts no
  // controls.
  switch (state) {
    case SERVICE_STOPPED:
      g_status.dwCheckPoint = 0;
      g_status.dwControlsAccepted = 0;
      break;
    case SERVICE_START_PENDING:
    case SERVICE_STOP_PENDING:
      g_status.dwCheckPoint = g_checkpoint++;
      g_status.dwControlsAccepted = ACCEPTED_CONTROLS;
      break;
    case SERVICE_RUNNING:
      g_status.dwCheckPoint = 0;
      g_status.dwControlsAccepted = ACCEPTED_CONTROLS;
      break;
    default:
      g_status.dwCheckPoint = g_checkpoint++;
      g_status.dwControlsAccepted = 0;
      break;
  }
  SetServiceStatus(g_status_handle, &g_status);
}

DWORD WINAPI service_ctrl_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  logger()->debug("Service control: {}", control);
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE: {
      std::scoped_lock lock(g_status_mutex);
      if (!reporting()) break;
      // Answers from service_state, not from the record, which holds only what was last sent.
      DWORD state = service_state;
      g_status.dwCurrentState = state;
      g_status.dwWin32ExitCode = 0;
      g_status.dwWaitHint = state == SERVICE_RUNNING ? 0 : 60000;
      if (state == SERVICE_STOPPED) {
        g_status.dwCheckPoint = 0;
        g_status.dwControlsAccepted = 0;
      } else if (state == SERVICE_RUNNING) {
        g_status.dwCheckPoint = 0;
        g_status.dwControlsAccepted = ACCEPTED_CONTROLS;
      } else {
        g_status.dwCheckPoint = g_checkpoint++;
        g_status.dwControlsAccepted =
            state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? ACCEPTED_CONTROLS : 0;
      }
      SetServiceStatus(g_status_handle, &g_status);
      break;
    }
    case SERVICE_CONTROL_DEVICEEVENT:
      HandleDeviceEvent(event_type, event_data);
      break;
    case SERVICE_CONTROL_POWEREVENT:
      HandlePowerEvent(event_type, event_data);
      break;
    case SERVICE_CONTROL_PRESHUTDOWN: {
      // Keep Windows waiting while the machine shuts down, then stop as usual.
      report_stop_pending(PRESHUTDOWN_WAIT_HINT_MS);
      auto clock = host_clock();
      // Each round waits one second and reports again with a higher checkpoint, so the service
      // manager does not take the service for hung. The wait uses host_clock(), so a clock set
      // with set_host_clock() decides how long it really takes.
      for (int i = 0; i < PRESHUTDOWN_EXTRA_REPORTS; ++i) {
        clock->sleep_for(std::chrono::milliseconds(1000));
        report_stop_pending(PRESHUTDOWN_WAIT_HINT_MS);
      }
      handle_stop();
      break;
    }
    case SERVICE_CONTROL_STOP:
      handle_stop();
      break;
    default:
      break;
  }
  return NO_ERROR;
}

BOOL WINAPI console_ctrl_handler(DWORD ctrl_type) {
  // TRUE marks the event as handled; for Ctrl+Break this keeps the default handler from ending the
  // process.
  if (ctrl_type != CTRL_C_EVENT) return TRUE;
  if (!request_stop(nullptr)) logger()->warn("prepare shutdown failed");
  return TRUE;
}

}  // namespace kavro::server
