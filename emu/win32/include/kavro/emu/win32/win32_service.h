// The service control manager, the console control handler, the event log and
// the module/handle calls of the service host, on the emulated platform.
//
// The emulated manager keeps its installed services in the file ".emulated_scm"
// in the Program Files folder, so install and uninstall persist across runs, and
// the status of each started service beside it (".emulated_scm.<name>.status",
// written by the manager's start and by the service's status reports), so
// another process can query and stop it. Each start has a token of its own:
// its process's exit status goes to a file of that start
// (".emulated_scm.<name>.<token>.exit"), and a process that outlives its stop
// neither ends nor reports into the run of a later start.
// StartServiceW starts the installed command line as a detached process, as the
// manager does; only a process started that way connects its dispatcher (any
// other call fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as a program
// started from a console does on Windows). Tests that run a service inside
// their own process grant that start with emulate_service_start().
// StartServiceCtrlDispatcherW runs the service's main function on a thread of its
// own and delivers controls on the calling thread, as Windows does: a SIGTERM is
// a stop request (ControlService sends it), and tests queue any control with
// send_service_control().
// SetConsoleCtrlHandler turns SIGINT into CTRL_C_EVENT, delivered on a thread of
// its own. Reported states and event-log entries are kept for tests to read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kavro/emu/win32/win32_types.h"

#ifndef WINAPI
#define WINAPI
#endif

// Service control manager
struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

#define DELETE 0x00010000u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_INTERROGATE 0x0080u
#define SC_MANAGER_ALL_ACCESS 0x000F003Fu
#define SERVICE_ALL_ACCESS 0x000F01FFu

#define SERVICE_WIN32_OWN_PROCESS 0x10u
#define SERVICE_DEMAND_START 0x3u
#define SERVICE_ERROR_NORMAL 0x1u

#define SERVICE_STOPPED 0x1u
#define SERVICE_START_PENDING 0x2u
#define SERVICE_STOP_PENDING 0x3u
#define SERVICE_RUNNING 0x4u

#define SERVICE_ACCEPT_STOP 0x1u
#define SERVICE_ACCEPT_POWEREVENT 0x40u
#define SERVICE_ACCEPT_PRESHUTDOWN 0x100u

#define SERVICE_CONTROL_STOP 0x1u
#define SERVICE_CONTROL_INTERROGATE 0x4u
#define SERVICE_CONTROL_DEVICEEVENT 0xBu
#define SERVICE_CONTROL_POWEREVENT 0xDu
#define SERVICE_CONTROL_PRESHUTDOWN 0xFu

#define SERVICE_CONFIG_PRESHUTDOWN_INFO 7u

#define ERROR_INVALID_SERVICE_CONTROL 1052u
#define ERROR_SERVICE_REQUEST_TIMEOUT 1053u
#define ERROR_SERVICE_ALREADY_RUNNING 1056u
#define ERROR_SERVICE_NOT_ACTIVE 1062u
#define ERROR_PROCESS_ABORTED 1067u
#define ERROR_SERVICE_DOES_NOT_EXIST 1060u
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072u
#define ERROR_SERVICE_EXISTS 1073u
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063u

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_PRESHUTDOWN_INFO {
  DWORD dwPreshutdownTimeout;
};

using LPSERVICE_MAIN_FUNCTIONW = void(WINAPI*)(DWORD argc, LPWSTR* argv);
struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
using LPHANDLER_FUNCTION_EX = DWORD(WINAPI*)(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD access, DWORD service_type,
                         DWORD start_type, DWORD error_control, LPCWSTR binary_path, LPCWSTR load_order_group,
                         LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR account, LPCWSTR password);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info);
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler, LPVOID context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

// Console control
#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u

using PHANDLER_ROUTINE = BOOL(WINAPI*)(DWORD ctrl_type);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// Event log
using PSID = void*;
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
BOOL ReportEventW(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user, WORD num_strings,
                  DWORD data_size, LPCWSTR* strings, LPVOID raw_data);
BOOL DeregisterEventSource(HANDLE source);

// Module and process handles
using HMODULE = void*;
#define DUPLICATE_CLOSE_SOURCE 0x1u
#define DUPLICATE_SAME_ACCESS 0x2u

DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size);
// Only the running program's own module (a null name) is known.
HMODULE GetModuleHandleW(LPCWSTR module_name);
HANDLE GetCurrentProcess();
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, PHANDLE target, DWORD access,
                     BOOL inherit, DWORD options);

namespace kavro::emu::win32 {

// What the emulated manager saw, for tests.
struct EventLogEntry {
  std::string source;
  WORD type = 0;
  WORD category = 0;
  DWORD event_id = 0;
  std::vector<std::string> strings;  // UTF-8
};

std::vector<SERVICE_STATUS> service_status_reports();
// Grants this process one dispatcher connection for the service `name`, as a
// start by the manager would; the next StartServiceCtrlDispatcherW takes it.
void emulate_service_start(const std::string& name);
// For a test harness that starts the service process itself (so that it holds
// the process and can end it): records a start of `name` in the manager's
// database under `program_files`, as the manager's own start does, and returns
// the environment entry ("NAME=VALUE") that lets that child's dispatcher
// connect; empty when the record cannot be written.
std::string grant_child_service_start(const std::string& program_files, const std::string& name);
// Withdraws a grant no dispatcher has taken.
void clear_service_start();
// The exit status of the last process the manager started for `name` (0-255),
// or -1 while it runs or when none was started.
int service_process_exit(const std::string& name);
void clear_service_status_reports();
// Queues a control for the running dispatcher, with the event type and the
// bytes of the event record the handler gets (none: a null pointer); false
// when no dispatcher runs.
bool send_service_control(DWORD control, DWORD event_type = 0, std::vector<std::uint8_t> data = {});
// Delivers a console control event as a console would; false when no handler is set.
bool send_console_ctrl(DWORD ctrl_type);
std::vector<EventLogEntry> event_log_entries();
void clear_event_log();

}  // namespace kavro::emu::win32
