/*
 * Adds the service to the Windows service database, removes it from there, and writes start
 * failures to the event log. Installing logs its outcome, while uninstalling also prints it for
 * the person at the console. Each function opens and closes its own handles, so none depends on
 * another having run.
 */
#include "kavro/server/service_install.h"

#include <cstdio>
#include <string>

#include "kavro/base/logger.h"
#include "kavro/os/text_conv.h"

namespace kavro::server {

namespace {
constexpr size_t EVENT_TEXT_CHARS = 80;
}

void install_service() {
  auto log = logger();
  WCHAR path[MAX_PATH] = {};
  // On a path that is too long the call returns the buffer size, not 0, so both ends are checked
  // below.
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A cut-off path would install a service that cannot start.
  if (length == 0 || length >= MAX_PATH) {
    log->error("Cannot install service: {}", GetLastError());
    return;
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    log->error("OpenSCManager failed: {}", GetLastError());
    return;
  }
  // The quotes keep a path with spaces together; without them C:\Program Files\k.exe could be read
  // as C:\Program with arguments.
  os::wstring image = KAVRO_WIDE("\"");
  image += path;
  image += KAVRO_WIDE("\"");
  SC_HANDLE service = CreateServiceW(manager, SERVICE_NAME, SERVICE_NAME, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (service) {
    log->info("Service installed successfully");
    CloseServiceHandle(service);
  } else {
    log->error("CreateService failed: {}", GetLastError());
  }
  CloseServiceHandle(manager);
}

void uninstall_service() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = nullptr;
  if (!manager) {
    std::printf("OpenSCManager failed (%d)\n", static_cast<int>(GetLastError()));
  } else {
    service = OpenServiceW(manager, SERVICE_NAME, DELETE);
    if (!service) {
      // A service that is still running is only marked here; it disappears once it has stopped and
      // its handles are closed.
      std::printf("OpenService failed (%d)\n", static_cast<int>(GetLastError()));
    } else if (DeleteService(service)) {
      std::printf("Service deleted successfully\n");
    } else {
      std::printf("DeleteService failed (%d)\n", static_cast<int>(GetLastError()));
    }
  }
  std::fflush(stdout);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  logger()->info("Kavro service uninstalled");
}

void report_service_error(const WCHAR* operation) {
  // The error of the failed operation, before the event-log calls replace it.
  DWORD error = GetLastError();
  HANDLE source = RegisterEventSourceW(nullptr, SERVICE_NAME);
  // Without an event source the error is dropped, and the caller is not told.
  if (!source) return;
  char text[EVENT_TEXT_CHARS];
  // snprintf cuts the text at 79 characters and always terminates it.
  std::snprintf(text, sizeof(text), "%s failed with %d", os::wide_to_multibyte(operation, CP_UTF8).c_str(),
                static_cast<int>(error));
  os::wstring wide_text = os::multibyte_to_wide(text, CP_UTF8);
  const WCHAR* strings[2] = {SERVICE_NAME, wide_text.c_str()};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, SERVICE_ERROR_EVENT_ID, nullptr, 2, 0, strings, nullptr);
  DeregisterEventSource(source);
}

}  // namespace kavro::server
