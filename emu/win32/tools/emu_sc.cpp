// emu_sc: the emulated host's service control command, what "sc" is on Windows:
// create, delete, start, stop and query an installed service through the
// emulated service control manager. start and stop wait until the service has
// left the pending state (a stop the service refuses: until it has plainly
// kept running) and exit non-zero when it ended up anything but running
// (start) or stopped cleanly (stop).

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "kavro/emu/win32/win32.h"
#include "kavro/emu/win32/win32_service.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_CALL_FAILED = 3;

const char* state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    default: return "UNKNOWN";
  }
}

std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void print_status(const std::string& name, const SERVICE_STATUS& status) {
  std::printf("SERVICE_NAME: %s\nSTATE: %u %s\nWIN32_EXIT_CODE: %u\n", name.c_str(),
              static_cast<unsigned>(status.dwCurrentState), state_name(status.dwCurrentState),
              static_cast<unsigned>(status.dwWin32ExitCode));
  const int process_exit = kavro::emu::win32::service_process_exit(name);
  if (status.dwCurrentState == SERVICE_STOPPED && process_exit >= 0) std::printf("PROCESS_EXIT_CODE: %d\n", process_exit);
}

int fail(const char* call) {
  std::printf("%s failed: %u\n", call, static_cast<unsigned>(GetLastError()));
  return EXIT_CALL_FAILED;
}

// Polls while the service stays in `state`, for at most `limit`.
SERVICE_STATUS wait_while(SC_HANDLE service, DWORD state, std::chrono::milliseconds limit) {
  SERVICE_STATUS status = {};
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (QueryServiceStatus(service, &status) && status.dwCurrentState == state &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return status;
}

// The longest wait hint the service gives.
constexpr std::chrono::milliseconds PENDING_LIMIT = std::chrono::minutes(2);
// How long a running service may take to take up a stop; one still running
// after that has refused it (a virtual drive in use, for one).
constexpr std::chrono::milliseconds STOP_TAKE_UP = std::chrono::seconds(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[1]) == "create" && argc < 4)) {
    std::fputs("usage: emu_sc create NAME \"COMMAND LINE\" | delete NAME | start NAME | stop NAME | query NAME\n",
               stderr);
    return EXIT_USAGE;
  }
  const std::string verb = argv[1];
  const std::string name = argv[2];
  const std::u16string wname = wide(name);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return fail("OpenSCManager");
  SC_HANDLE service = nullptr;
  int rc = 0;
  if (verb == "create") {
    const std::u16string command_line = wide(argv[3]);
    service = CreateServiceW(manager, wname.c_str(), wname.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr, nullptr,
                             nullptr, nullptr, nullptr);
    rc = service ? 0 : fail("CreateService");
  } else if (!(service = OpenServiceW(manager, wname.c_str(), SERVICE_ALL_ACCESS))) {
    rc = fail("OpenService");
  } else if (verb == "delete") {
    rc = DeleteService(service) ? 0 : fail("DeleteService");
  } else if (verb == "start") {
    if (!StartServiceW(service, 0, nullptr)) {
      rc = fail("StartService");
    } else {
      SERVICE_STATUS status = wait_while(service, SERVICE_START_PENDING, PENDING_LIMIT);
      print_status(name, status);
      rc = status.dwCurrentState == SERVICE_RUNNING ? 0 : 1;
    }
  } else if (verb == "stop") {
    SERVICE_STATUS status = {};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
      rc = fail("ControlService");
    } else {
      status = wait_while(service, SERVICE_RUNNING, STOP_TAKE_UP);
      status = wait_while(service, SERVICE_STOP_PENDING, PENDING_LIMIT);
      print_status(name, status);
      rc = status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode == 0 ? 0 : 1;
    }
  } else if (verb == "query") {
    SERVICE_STATUS status = {};
    if (QueryServiceStatus(service, &status)) print_status(name, status);
    else rc = fail("QueryServiceStatus");
  } else {
    std::fprintf(stderr, "emu_sc: unknown command %s\n", verb.c_str());
    rc = EXIT_USAGE;
  }
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return rc;
}
