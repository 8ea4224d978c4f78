// Windows service control of the service host: the service's main function, its
// control handler and status reports, and the console control handler.
//
// Status reports go out only in service mode with a registered status handle;
// service_state is kept in both modes. Controls arrive on the dispatcher's
// thread, console events on a thread of their own.
#pragma once

#include "kavro/server/win_service.h"

namespace kavro::server {

// Controls accepted while starting, stopping or running: stop, power event, pre-shutdown.
inline constexpr DWORD ACCEPTED_CONTROLS = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_PRESHUTDOWN;
inline constexpr DWORD START_WAIT_HINT_MS = 120000;
inline constexpr DWORD STOP_WAIT_HINT_MS = 120000;
inline constexpr DWORD PRESHUTDOWN_WAIT_HINT_MS = 60000;
inline constexpr DWORD PRESHUTDOWN_TIMEOUT_MS = 120000;
inline constexpr int PRESHUTDOWN_EXTRA_REPORTS = 20;

void WINAPI service_main(DWORD argc, LPWSTR* argv);
DWORD WINAPI service_ctrl_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);
void set_service_status(DWORD state, DWORD win32_exit_code, DWORD wait_hint);
BOOL WINAPI console_ctrl_handler(DWORD ctrl_type);

// The handle the status reports go to; null in console mode or before registration.
SERVICE_STATUS_HANDLE service_status_handle();

// The Win32 exit code of the service's last stop (or of a start that could not
// register its handler); 0 after an orderly stop. The process exits with it.
DWORD service_exit_code();

// Forgets the status handle and exit code (a test that ran a service leaves none behind).
void reset_service_status_handle();

}  // namespace kavro::server
