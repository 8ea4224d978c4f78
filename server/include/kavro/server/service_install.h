// Installing and removing the Windows service KavroServer, and the event-log
// report of a service start that cannot go on. Failures are logged or printed
// and never change the program's exit code.
#pragma once

#include "kavro/server/win_service.h"

namespace kavro::server {

inline constexpr DWORD SERVICE_ERROR_EVENT_ID = 0xC0020001;

// Creates the service: own process, demand start, the running executable quoted.
void install_service();
// Deletes the service; messages go to standard output.
void uninstall_service();
// Writes "<operation> failed with <last error>" into the event log under KavroServer.
void report_service_error(const WCHAR* operation);

}  // namespace kavro::server
