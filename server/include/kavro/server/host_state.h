// Process-wide state of the service host, shared by the entry point, the
// service control handlers and the start-up sequence.
//
// server_port: TCP port of the management API (50056; only "-p" changes it).
// console_mode: set by "debug"; no service-control reports are sent while set.
// service_state: SERVICE_STOPPED .. SERVICE_RUNNING, kept in both modes.
// listening_port: the port the running server bound (the one the system chose
// when server_port is 0); 0 while no server runs.
// host_clock(): the clock the host waits on (pre-shutdown pacing); tests set it.
#pragma once

#include <atomic>
#include <memory>

#include "kavro/base/clock.h"
#include "kavro/server/win_service.h"

namespace kavro::server {

inline constexpr int DEFAULT_SERVER_PORT = 50056;

extern std::atomic<int> server_port;
extern std::atomic<bool> console_mode;
extern std::atomic<DWORD> service_state;
extern std::atomic<int> listening_port;

std::shared_ptr<Clock> host_clock();
void set_host_clock(std::shared_ptr<Clock> clock);

// The standard output the caller of the program sees, saved before the output is
// redirected into the log file ("-v" prints there).
HANDLE real_stdout();
void set_real_stdout(HANDLE handle);

}  // namespace kavro::server
