/*
 * Takes the process from its arguments to its exit code. server_entry publishes the shared process
 * state, sets up the logger and hands the parsed command line to dispatch, which runs the chosen
 * action. The cleaner then undoes the setup in reverse order, so the logger outlives whatever was
 * registered after it.
 */
#include "kavro/server/entry.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "kavro/base/logger.h"
#include "kavro/base/process_state.h"
#include "kavro/os/install_paths.h"
#include "kavro/server/host_state.h"
#include "kavro/server/run_server.h"
#include "kavro/server/service_control.h"
#include "kavro/server/service_install.h"
#include "kavro/storage/identifiers.h"

namespace kavro::server {

namespace {

int run_service_dispatcher() {
  // The service table takes a non-const name pointer, hence the local copy; the null row ends the
  // table.
  os::wstring name(SERVICE_NAME);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  // This call blocks until the service has stopped, so the exit code is read only after it.
  if (!StartServiceCtrlDispatcherW(table)) {
    logger()->error("StartServiceCtrlDispatcher failed: {}", GetLastError());
    report_service_error(KAVRO_WIDE("StartServiceCtrlDispatcher"));
    return 0;
  }
  // A start the service refused must not look like success to whoever watches the process.
  return static_cast<int>(service_exit_code());
}

int run_console() {
  if (!SetConsoleCtrlHandler(console_ctrl_handler, TRUE)) {
    logger()->error("Failed to set control handler");
    return 1;
  }
  // Set before run_server because device registration picks its recipient by this flag.
  console_mode = true;
  service_state = SERVICE_START_PENDING;
  return run_server();
}

}  // namespace

void print_version() {
  std::string line = std::string(storage::kavro_version_text()) + "\n";
  DWORD written = 0;
  WriteFile(real_stdout(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

int dispatch(const CommandLine& command_line) {
  switch (command_line.action) {
    case EntryAction::INSTALL:
      install_service();
      logger()->info("Kavro service installed");
      return 0;
    case EntryAction::UNINSTALL:
      uninstall_service();
      return 0;
    case EntryAction::VERSION:
      print_version();
      return 0;
    case EntryAction::CONSOLE:
      return run_console();
    case EntryAction::SERVICE:
      // Without a port argument server_port keeps the value it had.
      if (command_line.port_given) server_port = command_line.port;
      return run_service_dispatcher();
  }
  return 0;
}

int server_entry(const std::vector<std::string>& args) {
  std::unique_ptr<ShutdownCleaner> cleaner(new (std::nothrow) ShutdownCleaner);
  if (!cleaner) {
    std::fputs("Failed to allocate shutdown cleaner\n", stderr);
    return -ENOMEM;
  }
  // Declared after the cleaner, so on return it would be destroyed first. The explicit reset at
  // the end runs the cleanup while this mutex, whose address is published, still exists.
  std::recursive_mutex singleton_mutex;
  publish_process_state(cleaner.get(), &singleton_mutex);
  cleaner->add([] { publish_process_state(nullptr, nullptr); });  // runs last

  setup_server_logger(os::get_server_log_path());
  cleaner->add([] { shutdown_server_logger(); });
  logger()->error(STARTUP_LINE);

  int rc = dispatch(parse_command_line(args));
  cleaner.reset();  // the singletons' resets, the logger, then the published pointers
  return rc;
}

}  // namespace kavro::server
