// The service host driven in-process on the emulated service control manager:
// install and removal, service mode with its status reports, console mode,
// version output, and the failures of each.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kavroapi.grpc.pb.h"

#include "kavro/base/testing/test_support.h"
#include "kavro/grpc_test_server.h"
#include "kavro/base/process_state.h"
#include "kavro/base/shutdown_cleaner.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/storage/storage_stack.h"
#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/win32_window.h"
#include "kavro/led/kavro_led_manager.h"
#include "kavro/emu/win32/api_faults.h"
#include "kavro/emu/win32/device.h"
#include "kavro/driver_records.h"
#include "kavro/os/install_paths.h"
#include "kavro/server/device_notifications.h"
#include "kavro/server/entry.h"
#include "kavro/server/host_state.h"
#include "kavro/server/install_root_lock.h"
#include "kavro/server/run_server.h"
#include "kavro/server/service_control.h"
#include "kavro/server/service_install.h"
#include "kavro/storage/identifiers.h"
#include "kavro/storage/meta_header.h"
#include "host_test_state.h"

namespace kavro::server {
namespace {

using emu::win32::ApiFaults;
using kavro::testing::LogCapture;
using kavro::testing::TempDir;

using testing::eventually;

// The parts of a service status that differ between reports. The service type and the
// service-specific code are the same in each, so reports() checks them instead of storing them.
struct Report {
  DWORD state, accepted, exit_code, checkpoint, wait_hint;
  bool operator==(const Report&) const = default;
};

// Lets a failed comparison print readable values. The accepted mask is shown in hex, and std::dec
// switches back so that the fields after it stay decimal.
std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{state " << r.state << " accepted 0x" << std::hex << r.accepted << std::dec << " exit "
             << r.exit_code << " cp " << r.checkpoint << " hint " << r.wait_hint << "}";
}

// Turns the emulated manager's recorded statuses into comparable values, keeping their order. A
// wrong service type or specific code marks the test as failed here but does not cut the list
// short.
std::vector<Report> reports() {
  std::vector<Report> out;
  for (const auto& s : emu::win32::service_status_reports()) {
    EXPECT_EQ(s.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
    out.push_back({s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwCheckPoint, s.dwWaitHint});
  }
  return out;
}

// Captures what the process writes to its standard output descriptor.
class StdoutCapture {
 public:
  // Flushes first, so that text buffered before the capture still goes to the old output. The old
  // descriptor is kept in saved_ for the way back, and closing the stream leaves descriptor 1 open
  // on the file.
  explicit StdoutCapture(const std::string& path) : path_(path) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    FILE* f = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(f), 1);
    std::fclose(f);
  }
  // Gives the output back even when a failed assertion leaves the scope before text() was called.
  ~StdoutCapture() { restore(); }
  // Ends the capture before reading, since the last bytes may still sit in the stdio buffer.
  // Anything printed after the first call goes to the original output.
  std::string text() {
    restore();
    return kavro::testing::read_text(path_);
  }

 private:
  // Runs once: saved_ is -1 afterwards, so the destructor after text() does nothing. The flush
  // must come before the descriptor is switched back, or the buffered text would land in the
  // original output instead of the file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// Runs the service host inside the test process. The port, the mode, the service state and the
// emulated manager's records are process globals, so each test begins by resetting them; the
// install root is a temporary folder that outlives the state built on it.
class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_unique<testing::HostTestState>(dir_.path().string());
    ApiFaults::instance().clear();
    // These records are shared by the whole process, and tests compare them as complete lists, so
    // leftovers from an earlier test would make them fail.
    emu::win32::clear_service_status_reports();
    emu::win32::clear_event_log();
    emu::win32::clear_service_start();
    reset_service_status_handle();
    // No test holds a fixed port: the system picks a free one (listening_port).
    server_port = 0;
    console_mode = false;
    service_state = SERVICE_STOPPED;
    set_host_clock(nullptr);
  }
  void TearDown() override {
    // Drops a fault that no call has used up, so that it cannot strike in a later test.
    ApiFaults::instance().clear();
    emu::win32::clear_service_start();
    set_host_clock(nullptr);
    // SetUp replaced the default with 0, so the normal value goes back for code that runs outside
    // this fixture.
    server_port = DEFAULT_SERVER_PORT;
    console_mode = false;
    state_.reset();
  }

  // Service mode as the service control manager starts it: the dispatcher
  // connects only in a process the manager started for the service.
  int run_started_service(const std::vector<std::string>& args) {
    // A grant serves one dispatch and must name this service, so each run asks for its own just
    // before dispatching.
    emu::win32::emulate_service_start("KavroServer");
    return dispatch(parse_command_line(args));
  }

  // The emulated manager's service table as text, one tab-separated line for an installed service
  // and empty when there is none.
  std::string scm_db() const { return kavro::testing::read_text(dir_.file(".emulated_scm")); }

  TempDir dir_;
  LogCapture log_;
  std::unique_ptr<testing::HostTestState> state_;
};

TEST_F(ServiceHostTest, InstallCreatesTheServiceOnceAndAlwaysReportsInstalled) {
  EXPECT_EQ(dispatch(parse_command_line({"install"})), 0);
  EXPECT_TRUE(log_.has("info Service installed successfully"));
  EXPECT_TRUE(log_.has("info Kavro service installed"));
  char exe[4096] = {};
  // readlink adds no terminating zero; the zeroed buffer and the byte held back from its size
  // supply one.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  // The key is the name in lower case, and the path is stored in quotes. The last field is the
  // pre-shutdown time-out, still 0 here because the service has not run; a run changes it to
  // 120000.
  EXPECT_EQ(scm_db(), std::string("kavroserver\tKavroServer\t\"") + exe + "\"\t16\t3\t0\n");

  LogCapture second;
  // The capital letter shows that the command is matched without regard to case.
  EXPECT_EQ(dispatch(parse_command_line({"Install"})), 0);
  EXPECT_TRUE(second.has("error CreateService failed: 1073"));  // the service exists
  EXPECT_TRUE(second.has("info Kavro service installed"));
}

// A failed install still exits 0 and logs that the service is installed, so neither tells success
// from failure. The error line and the empty service table do.
TEST_F(ServiceHostTest, InstallFailuresAreLoggedAndExitZero) {
  ApiFaults::instance().fail("OpenSCManagerW", 5);
  EXPECT_EQ(dispatch(parse_command_line({"install"})), 0);
  EXPECT_TRUE(log_.has("error OpenSCManager failed: 5"));
  EXPECT_TRUE(log_.has("info Kavro service installed"));
  ApiFaults::instance().fail("GetModuleFileNameW", 8);
  install_service();
  EXPECT_TRUE(log_.has("error Cannot install service: 8"));
  EXPECT_TRUE(scm_db().empty());
}

// Removal tells its outcome on standard output and not just in the log, so each step captures that
// output in a scope of its own. The steps follow the order of the calls that can fail: open the
// manager, open the service, delete it.
TEST_F(ServiceHostTest, UninstallDeletesThenReportsTheMissingService) {
  install_service();
  {
    StdoutCapture out(dir_.file("out1"));
    EXPECT_EQ(dispatch(parse_command_line({"uninstall"})), 0);
    EXPECT_EQ(out.text(), "Service deleted successfully\n");
  }
  EXPECT_TRUE(log_.has("info Kavro service uninstalled"));
  EXPECT_TRUE(scm_db().empty());
  {
    StdoutCapture out(dir_.file("out2"));
    uninstall_service();
    // The first uninstall has removed the entry, so opening the service fails with 1060, the
    // Windows code for a service that does not exist.
    EXPECT_EQ(out.text(), "OpenService failed (1060)\n");
  }
  {
    ApiFaults::instance().fail("OpenSCManagerW", 5);
    StdoutCapture out(dir_.file("out3"));
    uninstall_service();
    EXPECT_EQ(out.text(), "OpenSCManager failed (5)\n");
  }
  // Works again because the fault set above was used up by one call. Without an installed service
  // the next step would stop at OpenService and not get as far as DeleteService.
  install_service();
  {
    ApiFaults::instance().fail("DeleteService", 1072);
    StdoutCapture out(dir_.file("out4"));
    uninstall_service();
    EXPECT_EQ(out.text(), "DeleteService failed (1072)\n");
  }
}

// Two outputs are watched at once: the handle registered as the real standard output must get the
// version, and descriptor 1, which a start may have redirected, must get nothing.
TEST_F(ServiceHostTest, VersionGoesToTheRealStandardOutput) {
  std::string path = dir_.file("real_stdout");
  HANDLE out = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  set_real_stdout(out);
  StdoutCapture redirected(dir_.file("redirected"));
  EXPECT_EQ(dispatch(parse_command_line({"-V"})), 0);
  // Withdrawn before the handle is closed, so that nothing can write to a closed handle later.
  set_real_stdout(nullptr);
  CloseHandle(out);
  EXPECT_EQ(redirected.text(), "");
  EXPECT_EQ(kavro::testing::read_text(path), std::string(storage::kavro_version_text()) + "\n");
}

TEST_F(ServiceHostTest, ServiceRunsReportsAndStopsOnAStopControl) {
  install_service();
  // The dispatcher returns when the service has ended, so it needs a thread of its own while the
  // test sends controls.
  std::thread service([&] { EXPECT_EQ(run_started_service({"-p", "0"}), 0); });
  // Both conditions are waited for, because the steps below read the chosen port and expect a
  // report of the running state.
  ASSERT_TRUE(eventually([] { return server_running() && service_state == SERVICE_RUNNING; }));
  // The requested port stays 0; the port really in use is published separately in listening_port.
  EXPECT_EQ(server_port.load(), 0);
  EXPECT_TRUE(log_.has("info Server listening on 127.0.0.1:0"));
  EXPECT_GT(listening_port.load(), 0);  // the port the system chose
  EXPECT_FALSE(console_mode.load());
  ASSERT_TRUE(emu::win32::send_service_control(SERVICE_CONTROL_INTERROGATE));
  ASSERT_TRUE(emu::win32::send_service_control(SERVICE_CONTROL_STOP));
  service.join();

  const DWORD ACCEPTED = 0x141;
  // The checkpoint is 1 for the pending start, 0 while running and 2 for the pending stop, so it
  // goes on counting where the start left off. The 120000 hint goes with the pending states, and
  // the stopped report accepts no controls.
  EXPECT_EQ(reports(), (std::vector<Report>{{SERVICE_START_PENDING, ACCEPTED, 0, 1, 120000},
                                            {SERVICE_RUNNING, ACCEPTED, 0, 0, 0},
                                            {SERVICE_RUNNING, ACCEPTED, 0, 0, 0},  // the interrogation
                                            {SERVICE_STOP_PENDING, ACCEPTED, 0, 2, 120000},
                                            {SERVICE_STOPPED, 0, 0, 0, 0}}));
  EXPECT_EQ(service_state.load(), SERVICE_STOPPED);
  EXPECT_TRUE(log_.has("debug Service control: 4"));
  EXPECT_TRUE(log_.has("debug Service control: 1"));
  EXPECT_TRUE(log_.has("info Shutting down..."));
  EXPECT_EQ(log_.text().find("ChangeServiceConfig2 failed"), std::string::npos);
  EXPECT_NE(scm_db().find("\t120000\n"), std::string::npos);  // the pre-shutdown time-out
}

TEST_F(ServiceHostTest, StopDuringStartUpSkipsTheWait) {
  emu::TempHost host({.nvme_count = 1});
  // The start-up is held at its request for the CPU count, before the service
  // object exists; the stop arrives there and is taken at once.
  auto gate = emu::win32::DeviceRegistry::instance().pend_next(emu::EmuDriver::DEVICE, driver::IOCTL_GET_CPU_NR);
  std::atomic<bool> returned{false};
  std::thread service([&] {
    EXPECT_EQ(run_started_service({"-p", "0"}), 0);
    returned = true;
  });
  // The stop may be sent only when the start-up is known to be held at the request; sent earlier,
  // it would not test this moment.
  ASSERT_TRUE(gate->wait_held(1));
  ASSERT_TRUE(emu::win32::send_service_control(SERVICE_CONTROL_STOP));
  // Waits until the stop has been taken while the request is still held, so that the start-up goes
  // on with the stop already behind it.
  ASSERT_TRUE(eventually([] { return service_state == SERVICE_STOP_PENDING; }));
  gate->release_all();
  // No second stop comes: a start-up that waits for one never ends.
  const bool ended = eventually([&] { return returned.load(); });
  // A way out for the failing case: if the start-up does wait for another stop, this one ends it,
  // so the join returns and the failure is reported instead of the test hanging.
  if (!ended) emu::win32::send_service_control(SERVICE_CONTROL_STOP);
  service.join();
  EXPECT_TRUE(ended) << "the start-up waited for a stop that had already come";

  // There is no running report: the state goes straight from the pending start to the pending
  // stop, though the server is still built and taken down in order.
  EXPECT_EQ(reports(), (std::vector<Report>{{SERVICE_START_PENDING, 0x141, 0, 1, 120000},
                                            {SERVICE_STOP_PENDING, 0x141, 0, 2, 120000},
                                            {SERVICE_STOPPED, 0, 0, 0, 0}}));
  EXPECT_TRUE(log_.has("info Server listening on 127.0.0.1:0"));  // the server was still built
  EXPECT_TRUE(log_.has("info Shutting down..."));
  EXPECT_TRUE(log_.has("info gpu thread: exited"));
  EXPECT_FALSE(server_running());
  EXPECT_TRUE(log_.has("error ChangeServiceConfig2 failed, LastError=1060"));  // never installed
}

// Pre-shutdown repeats its pending report once a second before the ordinary stop. A manual clock
// replaces the real waits, so the test fixes both the number of reports and the time that passes.
TEST_F(ServiceHostTest, PreshutdownKeepsReportingThenStops) {
  auto clock = ManualClock::at_epoch(1000);
  set_host_clock(clock);
  std::thread service([&] { EXPECT_EQ(run_started_service({"-p", "0"}), 0); });
  ASSERT_TRUE(eventually([] { return server_running() && service_state == SERVICE_RUNNING; }));
  ASSERT_TRUE(emu::win32::send_service_control(SERVICE_CONTROL_PRESHUTDOWN));
  for (int i = 0; i < PRESHUTDOWN_EXTRA_REPORTS; ++i) {
    // The clock moves only when the service is waiting on it. An advance made earlier would not
    // count towards the next wait, and the service would be left a second short at the end.
    clock->await_waiters(1);
    clock->advance(std::chrono::milliseconds(1000));
  }
  service.join();

  auto seen = reports();
  // 25 in all: the pending start and the running report, 21 pre-shutdown reports (one at once and
  // 20 extra), the ordinary pending stop and the stopped report.
  ASSERT_EQ(seen.size(), 2u + 21u + 1u + 1u);
  // The checkpoint rises by one with each report, from 2 at index 2 to 22 at index 22, with the
  // shorter hint of 60000. The ordinary stop goes on from there with 23 and its own hint of
  // 120000.
  for (DWORD i = 0; i < 21; ++i) EXPECT_EQ(seen[2 + i], (Report{SERVICE_STOP_PENDING, 0x141, 0, 2 + i, 60000}));
  EXPECT_EQ(seen[23], (Report{SERVICE_STOP_PENDING, 0x141, 0, 23, 120000}));
  EXPECT_EQ(seen[24], (Report{SERVICE_STOPPED, 0, 0, 0, 0}));
  // 1000 at the start plus 20 waits of one second; the first report is sent without a wait.
  EXPECT_EQ(clock->epoch_seconds(), 1020u);
}

TEST_F(ServiceHostTest, DispatcherFailureIsLoggedAndReportedToTheEventLog) {
  ApiFaults::instance().fail("StartServiceCtrlDispatcherW", 1063);
  // SetUp left the port at 0. With the default put back, the check below shows that -p without a
  // value leaves the port as it was.
  server_port = DEFAULT_SERVER_PORT;
  EXPECT_EQ(dispatch(parse_command_line({"-p"})), 0);
  EXPECT_EQ(server_port.load(), DEFAULT_SERVER_PORT);
  EXPECT_TRUE(log_.has("error StartServiceCtrlDispatcher failed: 1063"));
  auto entries = emu::win32::event_log_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].source, "KavroServer");
  EXPECT_EQ(entries[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entries[0].category, 0u);
  EXPECT_EQ(entries[0].event_id, 0xC0020001u);
  // The entry carries the service name first and then the message, which names the call and its
  // error code.
  EXPECT_EQ(entries[0].strings, (std::vector<std::string>{"KavroServer", "StartServiceCtrlDispatcher failed with 1063"}));
}

// Without a registered handler there is no status handle to report through, so the manager gets no
// report. The failure shows in the log, in the event log and in the exit code, which is the error
// of the failed call.
TEST_F(ServiceHostTest, HandlerRegistrationFailureEndsTheServiceBeforeItStarts) {
  ApiFaults::instance().fail("RegisterServiceCtrlHandlerExW", 1060);
  EXPECT_EQ(run_started_service({}), 1060);  // the service never ran: not a success
  EXPECT_TRUE(log_.has("error RegisterServiceCtrlHandlerEx failed: 1060"));
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(log_.text().find("Kavro Server starting"), std::string::npos);
  auto entries = emu::win32::event_log_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].strings.at(1), "RegisterServiceCtrlHandlerEx failed with 1060");
}

// Typed in a console, the program is no service: its dispatcher cannot reach
// the service control manager, whatever the first argument, and nothing starts.
TEST_F(ServiceHostTest, ServiceModeOutsideAManagerStartFailsToConnectAndStartsNothing) {
  // No arguments, an unknown option and a valid port: each leads to service mode, and none of them
  // is granted a start by the manager.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--help"}, {"-p", "0"}}) {
    // Log and event log are emptied in each round, or the first round's message would satisfy the
    // checks of the later ones.
    log_.clear();
    emu::win32::clear_event_log();
    EXPECT_EQ(dispatch(parse_command_line(args)), 0);
    EXPECT_TRUE(log_.has("error StartServiceCtrlDispatcher failed: 1063")) << log_.text();
    EXPECT_FALSE(log_.contains("Kavro Server starting"));
    auto entries = emu::win32::event_log_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].strings.at(1), "StartServiceCtrlDispatcher failed with 1063");
  }
  EXPECT_TRUE(reports().empty());
  EXPECT_FALSE(server_running());

  // A start granted for another service, or one already used, connects nothing either.
  emu::win32::emulate_service_start("OtherService");
  log_.clear();
  // The grant names another service, so it does not help this one and the dispatcher fails as it
  // does in a console.
  EXPECT_EQ(dispatch(parse_command_line({})), 0);
  EXPECT_TRUE(log_.has("error StartServiceCtrlDispatcher failed: 1063"));
  // A full run uses this grant up, so that the dispatch after it shows that a grant does not serve
  // twice.
  emu::win32::emulate_service_start("KavroServer");
  std::thread service([&] { EXPECT_EQ(dispatch(parse_command_line({})), 0); });
  ASSERT_TRUE(eventually([] { return server_running() && service_state == SERVICE_RUNNING; }));
  ASSERT_TRUE(emu::win32::send_service_control(SERVICE_CONTROL_STOP));
  service.join();
  log_.clear();
  EXPECT_EQ(dispatch(parse_command_line({})), 0);
  EXPECT_TRUE(log_.has("error StartServiceCtrlDispatcher failed: 1063"));
}

// A start that cannot go on stops the service with an error code the manager
// sees, and the process does not exit as if all were well.
TEST_F(ServiceHostTest, RefusedServiceStartsReportTheirErrorAndExitNonZero) {
  // One reason for a refused start: arrange brings it about, and exit_code is expected both as the
  // process's exit status and in the last report. log is matched as part of the text because ports
  // and paths vary.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    DWORD exit_code;
    const char* log;
  };
  kavro::testing::GrpcTestServer other_server({});  // another server holds its port
  ASSERT_TRUE(other_server.ok());
  // Declared outside the loop so that the lock taken in the last case is still held while the
  // service tries to start.
  InstallRootLock other_service;
  const Case cases[] = {
      {"corrupt configuration",
       [&] { std::ofstream(os::get_kavro_conf_path(), std::ios::binary) << std::string("\xff\xff\xff\xff", 4); }, 6,
       "error Failed to initialize kavro config"},
      {"port taken", [&] { server_port = other_server.port(); }, 6,
       "error Failed to start server on 127.0.0.1:"},
      {"another service on this install root", [&] { ASSERT_EQ(other_service.acquire(), 0); }, 1056,
       "error Another kavro_server is running on "},
  };
  // Each round gets its own install root, its own singletons and cleared reports, so that a
  // refusal in one case cannot leak into the next.
  for (const auto& c : cases) {
    TempDir root;
    ::setenv("ProgramFiles", root.path().c_str(), 1);
    ShutdownCleaner singletons;  // the configuration is a process singleton: a fresh one each case
    std::recursive_mutex singleton_mutex;
    // Published before the service starts, so that the singletons made in this round register with
    // this round's cleaner.
    publish_process_state(&singletons, &singleton_mutex);
    emu::win32::clear_service_status_reports();
    reset_service_status_handle();
    server_port = 0;
    log_.clear();
    // Comes after the resets because it builds on them: the configuration and lock paths follow
    // the install root just set, and the taken port would be overwritten by the reset to 0.
    c.arrange();
    EXPECT_EQ(run_started_service({}), static_cast<int>(c.exit_code)) << c.what;
    EXPECT_TRUE(log_.contains(c.log)) << c.what << "\n" << log_.text();
    auto seen = reports();
    ASSERT_FALSE(seen.empty()) << c.what;
    // Only the last report is compared, as the cases may fail at different points; it must say
    // stopped, accept no controls and carry the error.
    EXPECT_EQ(seen.back(), (Report{SERVICE_STOPPED, 0, c.exit_code, 0, 0})) << c.what;
    EXPECT_FALSE(server_running());
    // The singletons are released while their cleaner is still published; after that the pointers
    // are cleared, because both objects go out of scope with the round.
    singletons.run_all();
    publish_process_state(nullptr, nullptr);
  }
  ::setenv("ProgramFiles", dir_.path().c_str(), 1);
}

TEST_F(ServiceHostTest, TheInstallRootLockIsHeldByOneOwnerAtATime) {
  auto first = std::make_unique<InstallRootLock>();
  ASSERT_EQ(first->acquire(), 0);
  EXPECT_EQ(first->path(), os::get_install_dir() + "/conf/kavro_server.lock");
  InstallRootLock second;
  // The refusal comes back as a negative errno, and the Windows error stays readable through
  // GetLastError, so the next line must follow with no other call between them.
  EXPECT_EQ(second.acquire(), -EBUSY);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  // Destroying the owner releases the lock. The refused object can then try again and succeed, so
  // a failed acquire leaves it usable.
  first.reset();
  EXPECT_EQ(second.acquire(), 0);
  // Another install root has a lock of its own.
  TempDir other;
  ::setenv("ProgramFiles", other.path().c_str(), 1);
  // Finds its path through the ProgramFiles value just changed, while second still holds the lock
  // of the first root.
  InstallRootLock elsewhere;
  EXPECT_EQ(elsewhere.acquire(), 0);
  ::setenv("ProgramFiles", dir_.path().c_str(), 1);
}

TEST_F(ServiceHostTest, ConsoleModeRefusesAPortAnotherServerHolds) {
  kavro::testing::GrpcTestServer other_server({});
  ASSERT_TRUE(other_server.ok());
  server_port = other_server.port();
  // Console mode hands back a negative code, where service mode ends with 6 for the same taken
  // port.
  EXPECT_EQ(dispatch(parse_command_line({"debug"})), -98);
  EXPECT_TRUE(log_.has("error Failed to start server on 127.0.0.1:" + std::to_string(other_server.port())));
  EXPECT_FALSE(log_.contains("Server listening"));
  EXPECT_FALSE(server_running());
  EXPECT_EQ(service_state.load(), SERVICE_STOPPED);
  // The other server still has its calls to itself.
  auto health = kavro::testing::call_raw(other_server.channel(), "/grpc.health.v1.Health/Check", "");
  // What the other server answers does not matter, as it may not serve health at all; a status
  // other than UNAVAILABLE shows that it was reached.
  EXPECT_NE(health.status.error_code(), grpc::StatusCode::UNAVAILABLE);
}

// The record the kernel driver's drive event arrives in: a u32 kind, then the
// NQN text; `size` is the record's own size (the bytes may go on beyond it).
std::vector<std::uint8_t> driver_event_record(const GUID& event, uint32_t kind, const std::string& text,
                                              size_t size = 0) {
  const size_t data = offsetof(DEV_BROADCAST_HANDLE, dbch_data);
  // Room for the fixed part, the 4-byte kind, the text and a closing zero. The fixed part is 52
  // bytes, so the text nqn.x gives 52 + 4 + 5 + 1 = 62.
  std::vector<std::uint8_t> bytes(data + 4 + text.size() + 1, 0);
  DEV_BROADCAST_HANDLE head{};
  // A given size changes what the record claims and not how long the buffer is, which lets a test
  // place text beyond the stated end.
  head.dbch_size = static_cast<DWORD>(size ? size : bytes.size());
  head.dbch_devicetype = DBT_DEVTYP_HANDLE;
  head.dbch_eventguid = event;
  head.dbch_nameoffset = -1;
  // Copies just up to dbch_data; the whole structure would reach into the bytes that hold the
  // kind.
  std::memcpy(bytes.data(), &head, data);
  std::memcpy(bytes.data() + data, &kind, 4);
  std::memcpy(bytes.data() + data + 4, text.data(), text.size());
  return bytes;
}

// Builds the record of a disk interface with its path as 16-bit characters. The stated size covers
// the closing zero: a path of 2 characters gives 28 + (2 + 1) * 2 = 34 bytes.
std::vector<std::uint8_t> disk_interface_record(const std::string& path) {
  const size_t name = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  std::vector<std::uint8_t> bytes(name + (path.size() + 1) * 2, 0);
  DEV_BROADCAST_DEVICEINTERFACE_W head{};
  head.dbcc_size = static_cast<DWORD>(bytes.size());
  head.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  std::memcpy(bytes.data(), &head, name);
  // Writes the low byte of each character and leaves the high byte at the zero the vector was
  // filled with, so the path must be plain ASCII.
  for (size_t i = 0; i < path.size(); ++i) bytes[name + 2 * i] = static_cast<std::uint8_t>(path[i]);
  return bytes;
}

constexpr GUID DRIVER_EVENTS = {0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};
constexpr GUID DISK_INTERFACES = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

TEST_F(ServiceHostTest, ServiceRoutesDeviceAndPowerEventsWhileItsNotificationsAreRegistered) {
  std::thread service([&] { EXPECT_EQ(run_started_service({"-p", "0"}), 0); });
  ASSERT_TRUE(eventually([] { return server_running() && service_state == SERVICE_RUNNING; }));

  auto registered = emu::win32::device_notifications();
  // Two registrations in a fixed order: the disk interface class first, then the handle of an open
  // device, from which the driver's own events come.
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0].flags, DEVICE_NOTIFY_SERVICE_HANDLE);
  EXPECT_EQ(registered[0].device_type, DBT_DEVTYP_DEVICEINTERFACE);
  EXPECT_TRUE(IsEqualGUID(registered[0].class_guid, DISK_INTERFACES));
  EXPECT_EQ(registered[1].flags, DEVICE_NOTIFY_SERVICE_HANDLE);
  EXPECT_EQ(registered[1].device_type, DBT_DEVTYP_HANDLE);
  EXPECT_NE(registered[1].device, nullptr);

  // The driver's drive event reaches the service; an event of another GUID does not.
  ASSERT_TRUE(emu::win32::send_service_control(SERVICE_CONTROL_DEVICEEVENT, DBT_CUSTOMEVENT,
                                               driver_event_record(DRIVER_EVENTS, 0, "nqn.2014-08.org.example:gone")));
  ASSERT_TRUE(eventually([&] { return log_.has("info KAVRO event 0 nqn nqn.2014-08.org.example:gone"); }));
  GUID other = DRIVER_EVENTS;
  // One flipped bit makes a GUID that differs from the driver's as little as possible, so the
  // comparison has to cover the value itself and not just the kind of event.
  other.Data1 ^= 1;
  ASSERT_TRUE(emu::win32::send_service_control(SERVICE_CONTROL_DEVICEEVENT, DBT_CUSTOMEVENT,
                                               driver_event_record(other, 1, "nqn.2014-08.org.example:other")));
  // A foreign event is still logged with its text, which shows that the record arrived and was
  // read; what must be missing is the KAVRO event line.
  ASSERT_TRUE(eventually([&] {
    return log_.has("debug HandleDeviceEvent: evType 32774 nqn nqn.2014-08.org.example:other");
  }));
  EXPECT_FALSE(log_.has("KAVRO event 1"));
  // The NQN ends with the record, even when no zero byte ends it there.
  auto cut = driver_event_record(DRIVER_EVENTS, 1, "nqn.cut-here-not-beyond",
                                 offsetof(DEV_BROADCAST_HANDLE, dbch_data) + 4 + 7);
  // The stated size is 52 + 4 + 7 = 63 bytes, so seven characters, nqn.cut, belong to the record
  // although the buffer holds more text behind them.
  ASSERT_TRUE(emu::win32::send_service_control(SERVICE_CONTROL_DEVICEEVENT, DBT_CUSTOMEVENT, cut));
  ASSERT_TRUE(eventually([&] { return log_.has("info KAVRO event 1 nqn nqn.cut"); }));
  EXPECT_FALSE(log_.has("nqn.cut-"));

  // A disk interface that went away reaches the service's removal handler.
  ASSERT_TRUE(emu::win32::send_service_control(SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEREMOVECOMPLETE,
                                               disk_interface_record("\\\\?\\scsi#disk&ven_test#1")));
  ASSERT_TRUE(eventually([&] { return log_.has("debug KavroService::handle_disk_removed: \\\\?\\scsi#disk&ven_test#1"); }));
  EXPECT_TRUE(log_.has("debug HandleDeviceEvent: evType 32772 devpath \\\\?\\scsi#disk&ven_test#1"));

  ASSERT_TRUE(emu::win32::send_service_control(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND));
  ASSERT_TRUE(eventually([&] { return log_.has("debug HandlePowerEvent PBT_APMRESUMESUSPEND"); }));

  ASSERT_TRUE(emu::win32::send_service_control(SERVICE_CONTROL_STOP));
  service.join();
  // Both registrations are gone once the service has ended, so no event can be sent to a handler
  // that no longer runs.
  EXPECT_TRUE(emu::win32::device_notifications().empty());
}

TEST_F(ServiceHostTest, DeviceNotificationsThatCannotBeRegisteredStopTheService) {
  ApiFaults::instance().fail("RegisterDeviceNotificationW", 5, 1, 1);  // the second registration fails
  std::thread service([&] { EXPECT_EQ(run_started_service({"-p", "0"}), 6); });
  // No stop is sent here: the join returns because the service gives up by itself.
  service.join();
  EXPECT_TRUE(log_.has("error Failed register device interface notify"));
  EXPECT_TRUE(log_.has("error Failed to register device interface notify"));
  // The first registration had succeeded, so an empty list shows that the failed start took it
  // back.
  EXPECT_TRUE(emu::win32::device_notifications().empty());
  auto seen = reports();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (Report{SERVICE_STOPPED, 0, 6, 0, 0}));
  EXPECT_FALSE(server_running());
}

TEST_F(ServiceHostTest, ConsoleModeGetsDeviceAndPowerEventsThroughAHiddenWindow) {
  // Declared before the console thread starts and still alive after the join, so the emulated
  // drive exists for as long as the service can ask for it.
  emu::TempHost host({.nvme_count = 1});
  int rc = -1;
  std::thread console([&] { rc = dispatch(parse_command_line({"debug", "-p", "0"})); });
  ASSERT_TRUE(eventually([] { return server_running() && service_state == SERVICE_RUNNING; }));

  // One window of its own class, never shown, receives both registrations.
  auto shown = emu::win32::windows();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].class_name, "ConsoleRegisterDeviceEvents");
  EXPECT_EQ(shown[0].title, "");
  EXPECT_FALSE(shown[0].visible);
  const HWND window = shown[0].handle;
  auto registered = emu::win32::device_notifications();
  ASSERT_EQ(registered.size(), 2u);
  // In console mode the events come through the window, so both registrations name it as recipient
  // and carry the window flag instead of the service flag.
  for (const auto& r : registered) {
    EXPECT_EQ(r.recipient, window);
    EXPECT_EQ(r.flags, DEVICE_NOTIFY_WINDOW_HANDLE);
  }
  EXPECT_TRUE(IsEqualGUID(registered[0].class_guid, DISK_INTERFACES));
  EXPECT_EQ(registered[1].device_type, DBT_DEVTYP_HANDLE);

  // Windows sends the broadcasts; each has been handled when the send returns.
  auto record = driver_event_record(DRIVER_EVENTS, 2, "nqn.2014-08.org.example:console");
  // The record travels as a bare pointer. That works because SendMessageW returns after the window
  // procedure has run, so the buffer is still alive and the log can be checked without polling.
  SendMessageW(window, WM_DEVICECHANGE, DBT_CUSTOMEVENT, reinterpret_cast<LPARAM>(record.data()));
  EXPECT_TRUE(log_.has("info KAVRO event 2 nqn nqn.2014-08.org.example:console"));

  // An arriving disk whose identity can be read is offered as an NVMe subsystem
  // too; one that cannot only as a disk.
  const std::string nvme_disk = emu::storage::StorageStack::current()->nvme_disk_path("nvme0");
  record = disk_interface_record(nvme_disk);
  SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(record.data()));
  EXPECT_TRUE(log_.has("debug HandleDeviceEvent: evType 32768 devpath " + nvme_disk));
  // The message itself holds just the device path; the NQN in this line was looked up from the
  // disk behind it.
  EXPECT_TRUE(log_.has("debug KavroService::handle_nvme_subsys_added: nqn.2024-01.org.kavro.emu:nvme:EMU00000001"));
  EXPECT_TRUE(log_.has("debug KavroService::handle_disk_added: " + nvme_disk));
  const std::string unknown = "\\\\?\\scsi#disk&ven_none&prod_gone#9";
  record = disk_interface_record(unknown);
  // The first arrival logged the subsystem handler, so the log must be emptied before its absence
  // can be checked.
  log_.clear();
  SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(record.data()));
  EXPECT_TRUE(log_.has("debug KavroService::handle_disk_added: " + unknown));
  EXPECT_FALSE(log_.contains("handle_nvme_subsys_added"));

  SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  EXPECT_TRUE(log_.has("debug HandlePowerEvent PBT_APMSUSPEND"));
  // Any other device-change code goes to the power router as it is: the
  // device-tree change (7) reads there as the resume code, one more (0x17) is
  // ignored.
  log_.clear();
  SendMessageW(window, WM_DEVICECHANGE, 0x0007, 0);
  SendMessageW(window, WM_DEVICECHANGE, 0x0017, 0);
  EXPECT_FALSE(log_.contains("HandleDeviceEvent"));
  // Two messages were sent and one line is expected: 0x0007 is logged as a resume, and 0x0017
  // leaves no trace.
  EXPECT_EQ(log_.count("HandlePowerEvent"), 1);
  EXPECT_TRUE(log_.has("debug HandlePowerEvent PBT_APMRESUMESUSPEND"));

  ASSERT_TRUE(emu::win32::send_console_ctrl(CTRL_C_EVENT));
  console.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(emu::win32::windows().empty());
  EXPECT_TRUE(emu::win32::device_notifications().empty());
  led::KavroLedManager::reset_instance();
}

// The window is needed for events but not for serving. When it cannot be made, the start logs the
// error and goes on, and there is nothing to register notifications for.
TEST_F(ServiceHostTest, ConsoleModeWithoutItsWindowStillRunsAndStops) {
  ApiFaults::instance().fail("CreateWindowExW", 8);
  int rc = -1;
  std::thread console([&] { rc = dispatch(parse_command_line({"debug", "-p", "0"})); });
  ASSERT_TRUE(eventually([] { return server_running() && service_state == SERVICE_RUNNING; }));
  EXPECT_TRUE(log_.has("error Failed to create device event window: 8"));
  EXPECT_TRUE(emu::win32::windows().empty());
  EXPECT_TRUE(emu::win32::device_notifications().empty());
  ASSERT_TRUE(emu::win32::send_console_ctrl(CTRL_C_EVENT));
  console.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(log_.has("info Shutting down..."));
}

// Records a router gets from outside: it reads nothing beyond the size a record
// states, and leaves device types it does not know alone.
TEST_F(ServiceHostTest, RoutersReadARecordOnlyWithinItsStatedSize) {
  // Cuts or pads a record to the given size and writes that size and the type into its first two
  // fields. The buffer keeps at least the 12 bytes of the header, so a record that claims 11 can
  // still have its size field read.
  auto sized = [](std::vector<std::uint8_t> bytes, DWORD size, DWORD type) {
    bytes.resize(std::max<size_t>(size, sizeof(DEV_BROADCAST_HDR)));
    std::memcpy(bytes.data(), &size, 4);
    std::memcpy(bytes.data() + 4, &type, 4);
    return bytes;
  };
  const auto driver = driver_event_record(DRIVER_EVENTS, 3, "nqn.x");
  const auto disk = disk_interface_record("\\\\?\\scsi#disk&ven_a#1");
  struct Case {
    const char* what;
    std::vector<std::uint8_t> record;
    DWORD event;
    std::string log;  // the whole capture
  };
  // The sizes sit at the edges of the two layouts. A driver event's data begins at 52, so 51 is
  // refused, 52 is read without a kind, and 56 holds the kind 3 with an empty NQN. A disk's name
  // begins at 28, so 27 is refused and 28 gives an empty path.
  const Case cases[] = {
      {"header cut short", sized({}, 11, DBT_DEVTYP_HANDLE), DBT_CUSTOMEVENT,
       "warning HandleDeviceEvent: evType 32774 record of 11 bytes is too short\n"},
      {"driver event without its guid", sized(driver, 51, DBT_DEVTYP_HANDLE), DBT_CUSTOMEVENT,
       "warning HandleDeviceEvent: evType 32774 record of 51 bytes is too short\n"},
      {"driver event without data", sized(driver, 52, DBT_DEVTYP_HANDLE), DBT_CUSTOMEVENT,
       "debug HandleDeviceEvent: evType 32774 nqn \n"},
      {"driver event with its kind only", sized(driver, 56, DBT_DEVTYP_HANDLE), DBT_CUSTOMEVENT,
       "debug HandleDeviceEvent: evType 32774 nqn \ninfo KAVRO event 3 nqn \n"},
      {"disk interface without its name", sized(disk, 27, DBT_DEVTYP_DEVICEINTERFACE), DBT_DEVICEARRIVAL,
       "warning HandleDeviceEvent: evType 32768 record of 27 bytes is too short\n"},
      {"disk interface with an empty name", sized(disk, 28, DBT_DEVTYP_DEVICEINTERFACE), DBT_DEVICEARRIVAL,
       "debug HandleDeviceEvent: evType 32768 devpath \n"},
      {"volume", sized({}, 18, 0x2), DBT_DEVICEARRIVAL, ""},
      {"port", sized({}, 12, 0x3), DBT_DEVICEARRIVAL, ""},
      {"device class", sized({}, 32, 0x4), DBT_DEVICEREMOVECOMPLETE, ""},
  };
  for (const auto& c : cases) {
    log_.clear();
    auto bytes = c.record;  // no service runs: only the routers' own lines
    HandleDeviceEvent(c.event, bytes.data());
    // Compares the whole capture, so an extra line fails as well; the unknown device types must
    // leave it empty.
    EXPECT_EQ(log_.text(), c.log) << c.what;
  }
}

TEST_F(ServiceHostTest, EventTextIsCutToEightyCharacters) {
  // The number at the end of the message comes from the thread's last error, so it has to be set
  // directly before the call.
  SetLastError(123456789);
  report_service_error(KAVRO_WIDE("An operation with a rather long name that does not fit the buffer at all"));
  auto entries = emu::win32::event_log_entries();
  ASSERT_EQ(entries.size(), 1u);
  // The operation has 72 characters and the full message 94. A buffer of 80 keeps one place for
  // the closing zero, which leaves 79, so the entry ends right after the word failed and the error
  // number is lost.
  EXPECT_EQ(entries[0].strings.at(1),
            std::string("An operation with a rather long name that does not fit the buffer at all failed with 123456789")
                .substr(0, 79));
}

TEST_F(ServiceHostTest, ConsoleModeRunsUntilCtrlC) {
  int rc = -1;
  // Upper case is accepted for the command. rc is written by this thread and read after the join,
  // so it needs no lock.
  std::thread console([&] { rc = dispatch(parse_command_line({"DEBUG"})); });
  ASSERT_TRUE(eventually([] { return server_running() && service_state == SERVICE_RUNNING; }));
  EXPECT_TRUE(console_mode.load());
  ASSERT_TRUE(emu::win32::send_console_ctrl(CTRL_BREAK_EVENT));  // not a stop request
  ASSERT_TRUE(emu::win32::send_console_ctrl(CTRL_C_EVENT));
  console.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(service_state.load(), SERVICE_STOPPED);
  EXPECT_TRUE(reports().empty());  // nothing is reported in console mode
  EXPECT_TRUE(log_.has("info Shutting down..."));
}

// The names the reflection service lists, from one list_services exchange.
std::string reflection_service_list(const std::shared_ptr<grpc::Channel>& channel) {
  // The generic stub calls a method by its path with raw bytes, so the test needs no generated
  // reflection code. An exchange that breaks off returns an empty string, which then fails the
  // caller's search for names.
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  // Runs after the call is gone: a queue must be shut down and drained before it goes.
  struct Drain {
    grpc::CompletionQueue& cq;
    ~Drain() {
      // The shutdown has to come first: Next returns false, and so ends the loop, only when the
      // queue is shut down and empty.
      cq.Shutdown();
      void* t = nullptr;
      bool o = false;
      while (cq.Next(&t, &o)) {
      }
    }
  } drain{cq};
  auto call = stub.PrepareCall(&ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
  void* tag = nullptr;
  bool ok = false;
  // Waits for the next event and accepts it if it succeeded and carries the expected number. This
  // works because one operation is started at a time, so its event is the next to arrive.
  auto step = [&](int id) { return cq.Next(&tag, &ok) && ok && tag == reinterpret_cast<void*>(id); };
  call->StartCall(reinterpret_cast<void*>(1));
  if (!step(1)) return {};
  // ServerReflectionRequest { list_services (field 7) = "" }
  grpc::Slice slice(std::string("\x3a\x00", 2));
  grpc::ByteBuffer req(&slice, 1);
  call->Write(req, reinterpret_cast<void*>(2));
  if (!step(2)) return {};
  grpc::ByteBuffer resp;
  call->Read(&resp, reinterpret_cast<void*>(3));
  if (!step(3)) return {};
  call->WritesDone(reinterpret_cast<void*>(4));
  // The result is not used, as the reply is already in hand, but the event must be taken from the
  // queue before the one from Finish.
  step(4);
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(5));
  step(5);
  std::vector<grpc::Slice> slices;
  resp.Dump(&slices);
  std::string out;
  // The reply is left undecoded. Protobuf stores strings as plain bytes, so a search for a service
  // name works on the joined slices.
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

TEST_F(ServiceHostTest, ConsoleModeServesTheApiHealthAndReflectionOnTheLoopback) {
  emu::TempHost host;
  server_port = 0;  // whatever port is free; read back below
  int rc = -1;
  std::thread console([&] { rc = dispatch(parse_command_line({"debug"})); });
  ASSERT_TRUE(eventually([] { return server_running() && service_state == SERVICE_RUNNING; }));
  EXPECT_TRUE(log_.has("info Server listening on 127.0.0.1:0"));
  ASSERT_GT(listening_port.load(), 0);
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(listening_port.load()), grpc::InsecureChannelCredentials());

  // grpc.health.v1.Health/Check of the whole server: HealthCheckResponse { status = SERVING (1) }.
  auto health = kavro::testing::call_raw(channel, "/grpc.health.v1.Health/Check", "");
  ASSERT_TRUE(health.status.ok());
  EXPECT_EQ(health.body, std::string("\x08\x01", 2));

  std::string services = reflection_service_list(channel);
  // The whole list is passed to the message because a missing name is easiest to understand next
  // to the names that are there.
  EXPECT_NE(services.find("kvapi.KavroAPI"), std::string::npos) << services;
  EXPECT_NE(services.find("grpc.health.v1.Health"), std::string::npos) << services;

  // Each served service by its name: HealthCheckRequest { service (field 1) = name }.
  for (const std::string name : {"kvapi.KavroAPI", "kvapiv2.KavroAPIV2", "grpc.health.v1.Health",
                                 "grpc.reflection.v1alpha.ServerReflection"}) {
    EXPECT_NE(services.find(name), std::string::npos) << name;
    // The request is the tag byte, the length and the name. One length byte is enough for names
    // below 128 characters: kvapi.KavroAPI has 14, which gives 0x0a 0x0e and then the text.
    auto by_name = kavro::testing::call_raw(channel, "/grpc.health.v1.Health/Check",
                                            std::string(1, '\x0a') + static_cast<char>(name.size()) + name);
    ASSERT_TRUE(by_name.status.ok()) << name << ": " << by_name.status.error_message();
    EXPECT_EQ(by_name.body, std::string("\x08\x01", 2)) << name;
  }
  // A name nobody serves stays unknown.
  const std::string other = "kvapi.Nothing";
  auto unknown = kavro::testing::call_raw(channel, "/grpc.health.v1.Health/Check",
                                          std::string(1, '\x0a') + static_cast<char>(other.size()) + other);
  // Shows that the SERVING answers above depend on the name asked for and are not given to every
  // request.
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::NOT_FOUND);

  // The management API itself answers on the same port (an empty request of a
  // guarded method reaches the running service).
  auto stub = kvapi::KavroAPI::NewStub(channel);
  grpc::ClientContext ctx;
  kvapi::EventListReply events;
  grpc::Status st = stub->EventList(&ctx, kvapi::EventListRequest(), &events);
  // The service may refuse the request; this check is about an answer coming from the server at
  // all.
  EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();

  ASSERT_TRUE(emu::win32::send_console_ctrl(CTRL_C_EVENT));
  console.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(log_.has("info gpu thread: exited"));
  // The LED manager outlives the service as a process singleton; let it go
  // while its machine still exists.
  led::KavroLedManager::reset_instance();
}

// The copy is written straight into the drive's image before the server starts, so the start-up
// finds it as it would on a drive used before. The test then follows it through the log warning,
// the recorded event and the reply to creating the drives.
TEST_F(ServiceHostTest, BlankConfigurationOverACopyOnTheDrivesWarnsAndCreateSaysSo) {
  emu::TempHost host({.nvme_count = 2});
  // nvme0 carries, as a save of another configuration lays it down, a copy of epoch 7.
  kvapi::KavroConfig old;
  old.set_config_ver(4);
  old.set_config_epoch(7);
  old.set_uuid_low(0x0011223344556677ULL);
  old.set_uuid_high(0x8899AABBCCDDEEFFULL);
  const std::string bytes = old.SerializeAsString();
  uint8_t header[storage::KAVRO_META_HEADER_SIZE];
  // The header is made from the same serialized bytes that go into the configuration region below,
  // so the two have to stay a matching pair.
  storage::meta_header_to_bytes(storage::make_meta_header(old.uuid_low(), old.uuid_high(), bytes, 1651410000), header);
  auto image = host.machine()->image("nvme0");
  ASSERT_TRUE(image);
  // The region offsets count from the end of the drive's usable part, so this is added to both of
  // them.
  const uint64_t area = emu::usable_size(image->size());
  ASSERT_EQ(image->write(area + storage::META_REGIONS[storage::META_REGION_HEADER].offset, header, sizeof(header)), 0);
  ASSERT_EQ(image->write(area + storage::META_REGIONS[storage::META_REGION_CONFIG].offset, bytes.data(), bytes.size()), 0);

  server_port = 0;
  int rc = -1;
  std::thread console([&] { rc = dispatch(parse_command_line({"debug"})); });
  ASSERT_TRUE(eventually([] { return server_running() && service_state == SERVICE_RUNNING; }));
  const std::string nqn0 = "nqn.2024-01.org.kavro.emu:nvme:EMU00000001";
  const std::string nqn1 = "nqn.2024-01.org.kavro.emu:nvme:EMU00000002";
  EXPECT_TRUE(log_.has("warning kavro.conf was missing or empty, but " + nqn0 +
                       " carry a configuration copy of epoch 7; the service started without it. To bring it back: "
                       "stop the service, run kavroctl restore config, start the service."))
      << log_.text();

  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(listening_port.load()), grpc::InsecureChannelCredentials());
  auto stub = kvapi::KavroAPI::NewStub(channel);
  kvapi::EventListRequest list;
  // Far beyond any real time, so the upper bound cuts off none of the events.
  list.set_endtime(1ull << 62);
  kvapi::EventListReply events;
  {
    // A client context serves one call, so each request gets its own in a small scope.
    grpc::ClientContext ctx;
    ASSERT_TRUE(stub->EventList(&ctx, list, &events).ok());
  }
  int recorded = 0;
  for (const auto& e : events.event_list()) {
    // Other events may be recorded during the start, so the test picks out this type and counts
    // it; exactly one is expected although the machine has two drives.
    if (e.event_type() != 10020) continue;
    ++recorded;
    EXPECT_EQ(e.event_keys().at("drives"), nqn0);
    EXPECT_EQ(e.event_keys().at("epoch"), "7");
  }
  EXPECT_EQ(recorded, 1);

  // Both drives are created as ever; the one that carried the copy says so.
  kvapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs(nqn0);
  create.add_nvme_devs(nqn1);
  create.add_pd_ids(-1);
  create.add_pd_ids(-1);
  kvapi::PhysicalDriveCreateReply created;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(stub->PhysicalDriveCreate(&ctx, create, &created).ok());
  }
  // An assertion, since the lines below index both entries. The reply keeps the order of the
  // request, so entry 0 is the drive that carried the copy.
  ASSERT_EQ(created.pds_size(), 2);
  EXPECT_EQ(created.pds(0).code(), 0);
  // The code is 0, so the text is a notice on a successful creation and not an error, despite the
  // name of its field.
  EXPECT_EQ(created.pds(0).error_message(),
            "Device " + nqn0 +
                " carried a copy of another configuration (epoch 7), now replaced; if that configuration is lost, stop "
                "the service and run kavroctl restore config, which brings it back from its other drives");
  EXPECT_EQ(created.pds(1).code(), 0);
  EXPECT_EQ(created.pds(1).error_message(), "");

  ASSERT_TRUE(emu::win32::send_console_ctrl(CTRL_C_EVENT));
  console.join();
  EXPECT_EQ(rc, 0);
  led::KavroLedManager::reset_instance();
}

// The start fails before the server reports that it is starting, so dispatch returns by itself and
// can run on the test's own thread.
TEST_F(ServiceHostTest, ConsoleModeWithoutTheDriverEndsAtOnce) {
  ApiFaults::instance().fail("SetupDiGetClassDevsW", ERROR_GEN_FAILURE);  // no control device is found
  EXPECT_EQ(dispatch(parse_command_line({"debug"})), -19);
  EXPECT_TRUE(log_.has("error Failed to open kavro kernel interface"));
  EXPECT_FALSE(log_.contains("Kavro Server starting"));
  EXPECT_EQ(service_state.load(), SERVICE_STOPPED);
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(emu::win32::windows().empty());
  EXPECT_FALSE(server_running());
}

TEST_F(ServiceHostTest, ConsoleModeWithAnUnreadableConfigurationEndsBeforeTheService) {
  emu::TempHost host({.nvme_count = 1});
  const std::string conf = os::get_kavro_conf_path();
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before the server reads it.
  std::ofstream(conf, std::ios::binary | std::ios::trunc) << std::string("\xff\xff\xff", 3);
  EXPECT_EQ(dispatch(parse_command_line({"debug"})), -9);
  EXPECT_TRUE(log_.has("error Invalid Kavro config file: " + conf));
  EXPECT_TRUE(log_.has("error Failed to initialize kavro config"));
  // Places the failure: the start-up line is already written, while the lines that come with the
  // running service are not.
  EXPECT_TRUE(log_.contains("Kavro Server starting"));
  EXPECT_FALSE(log_.contains("System have"));
  EXPECT_FALSE(log_.contains("gpu thread: started"));
  EXPECT_EQ(service_state.load(), SERVICE_STOPPED);
  EXPECT_TRUE(reports().empty());
  EXPECT_FALSE(server_running());
  EXPECT_EQ(kavro::testing::read_text(conf), std::string("\xff\xff\xff", 3));  // left for the administrator
}

TEST_F(ServiceHostTest, ConsoleModeWhosePortIsTakenStopsItsServiceAndEnds) {
  emu::TempHost host({.nvme_count = 1});
  // Someone else listens on the port (without sharing it).
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port was left at zero, so the system picks a free one, and getsockname below reads back
  // which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  server_port = port;

  // The socket stays open during the whole call, so the port is taken at the moment the server
  // tries it. No stop is needed, as the failed start returns by itself.
  const int rc = dispatch(parse_command_line({"debug"}));
  ::close(fd);
  EXPECT_EQ(rc, -98);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(log_.has("error Failed to start server on " + address));
  EXPECT_FALSE(log_.contains("Server listening"));
  // Everything the start-up made is undone: the service stopped, its window gone.
  EXPECT_TRUE(log_.has("info gpu thread: exited"));
  // Window and notifications are made before the port is tried, so their absence here shows that
  // the failure path takes them down.
  EXPECT_TRUE(emu::win32::windows().empty());
  EXPECT_TRUE(emu::win32::device_notifications().empty());
  EXPECT_EQ(service_state.load(), SERVICE_STOPPED);
  EXPECT_FALSE(server_running());
}

TEST_F(ServiceHostTest, ConsoleHandlerFailureExitsWithOne) {
  ApiFaults::instance().fail("SetConsoleCtrlHandler", 8);
  EXPECT_EQ(dispatch(parse_command_line({"debug"})), 1);
  EXPECT_TRUE(log_.has("error Failed to set control handler"));
  // The mode flag must not stay set after a console start that failed.
  EXPECT_FALSE(console_mode.load());
}

// Goes through the program's whole entry and not just dispatch, so the logger is set up and taken
// down within the call. The log file is read after the return, when the line must have reached it.
TEST_F(ServiceHostTest, EntrySetsUpTheLoggerAndLogsTheStartupLine) {
  EXPECT_EQ(server_entry({"-v"}), 0);
  std::string log = kavro::testing::read_text(os::get_server_log_path());
  EXPECT_NE(log.find("] [kavro_server] [error] ========KavroServer startup!========\r\n"), std::string::npos) << log;
  EXPECT_EQ(spdlog::get("kavro_server"), nullptr);  // the logger is shut down again
  // No cleaner is left published after the entry has returned.
  EXPECT_EQ(process_cleaner(), nullptr);
}

}  // namespace
}  // namespace kavro::server
