// The emulated service control manager with a service in a process of its own
// (test_service): what a start, a stop and a query see, and that each start's
// run has a status of its own even when the process of an earlier run
// outlives its stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavro/emu/win32/win32.h"
#include "kavro/emu/win32/win32_service.h"

namespace {

namespace fs = std::filesystem;
using kavro::emu::win32::service_process_exit;

const char16_t* const NAME = u"EmuTestService";

// Waits for what another process does; 20 s at most.
bool within_20s(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

struct ServiceManagerTest : ::testing::Test {
  std::string folder;
  std::string saved_program_files;
  bool had_program_files = false;
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavro_scm_XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    folder = pattern;
    if (const char* pf = std::getenv("ProgramFiles")) {
      had_program_files = true;
      saved_program_files = pf;
    }
    ::setenv("ProgramFiles", folder.c_str(), 1);  // the manager's database, for this process and the service's
    manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
  }
  void TearDown() override {
    if (service) {
      // A run still going is stopped and let go; it ends within its bound anyway.
      SERVICE_STATUS status{};
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      release_old_runs();
      within_20s([&] { return query().dwCurrentState == SERVICE_STOPPED; });
      CloseServiceHandle(service);
    }
    if (manager) CloseServiceHandle(manager);
    if (had_program_files)
      ::setenv("ProgramFiles", saved_program_files.c_str(), 1);
    else
      ::unsetenv("ProgramFiles");
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  void create(const std::string& extra = "") {
    const std::u16string command = wide("\"" + std::string(KAVRO_TEST_SERVICE_PATH) + "\" " + folder + extra);
    service = CreateServiceW(manager, NAME, NAME, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                             SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
  }
  SERVICE_STATUS query() {
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    return status;
  }
  // A start as emu_sc makes it: the state once the start is no longer pending.
  SERVICE_STATUS start() {
    if (!StartServiceW(service, 0, nullptr)) {
      ADD_FAILURE() << "StartService failed: " << GetLastError();
      return query();
    }
    within_20s([&] { return query().dwCurrentState != SERVICE_START_PENDING; });
    return query();
  }
  // A stop as emu_sc makes it: 0 and the state once stopped, or the error.
  DWORD stop(SERVICE_STATUS* status) {
    if (!ControlService(service, SERVICE_CONTROL_STOP, status)) return GetLastError();
    within_20s([&] { return query().dwCurrentState == SERVICE_STOPPED; });
    *status = query();
    return 0;
  }
  // Lets a stopped run's process end.
  void release_old_runs() { std::ofstream(folder + "/release") << "go\n"; }
  // The pid of the shell that records how run `run` (1, 2, ...) ended.
  long recorder_of(int run) {
    std::ifstream runs(folder + "/runs");
    std::string line;
    for (int i = 0; i < run && std::getline(runs, line);) ++i;
    long pid = 0, parent = 0;
    std::istringstream(line) >> pid >> parent;
    return parent;
  }
  // True once `pid` has ended (gone, or a zombie nobody reaped yet).
  static bool ended(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }
};

TEST_F(ServiceManagerTest, StartQueryAndStopSeeTheRunAndItsEnd) {
  create();
  release_old_runs();  // the run ends as soon as it has stopped
  SERVICE_STATUS status = start();
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(service_process_exit("EmuTestService"), -1);  // it runs
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  ASSERT_EQ(stop(&status), 0u);
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_TRUE(within_20s([] { return service_process_exit("EmuTestService") >= 0; }));
  EXPECT_EQ(service_process_exit("EmuTestService"), 1);  // the first run's
  EXPECT_EQ(stop(&status), ERROR_SERVICE_NOT_ACTIVE);
}

// A process that ends without reporting STOPPED was lost; a start after it
// runs as any other.
TEST_F(ServiceManagerTest, ARunWhoseProcessEndsUnreportedIsSeenAbortedAndTheNextStartRuns) {
  create(" abort");
  ASSERT_EQ(start().dwCurrentState, SERVICE_RUNNING);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(within_20s([&] { return query().dwCurrentState == SERVICE_STOPPED; }));
  EXPECT_EQ(query().dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(service_process_exit("EmuTestService"), 9);

  status = start();
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(service_process_exit("EmuTestService"), -1);
}

// Stop, then start again at once while the stopped run's process still ends:
// that process's end belongs to its own run, not to the new one.
TEST_F(ServiceManagerTest, AStoppedRunEndingAfterTheNextStartLeavesThatRunRunning) {
  create();
  ASSERT_EQ(start().dwCurrentState, SERVICE_RUNNING);
  SERVICE_STATUS status{};
  ASSERT_EQ(stop(&status), 0u);
  ASSERT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  ASSERT_FALSE(ended(recorder_of(1)));  // the first run's process stays

  ASSERT_EQ(start().dwCurrentState, SERVICE_RUNNING);
  release_old_runs();
  ASSERT_TRUE(within_20s([&] { return ended(recorder_of(1)); }));  // its end is recorded

  status = query();
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(service_process_exit("EmuTestService"), -1);  // the second run's process runs
  ASSERT_EQ(stop(&status), 0u);
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_TRUE(within_20s([] { return service_process_exit("EmuTestService") >= 0; }));
  EXPECT_EQ(service_process_exit("EmuTestService"), 2);
}

}  // namespace
