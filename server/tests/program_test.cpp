// The built kavro_server program on a temporary install root: version output,
// console mode stopped by Ctrl-C (SIGINT), service mode started and stopped
// through the emulated service control manager (emu_sc), refused starts, the
// emulated host's control socket and disk view living as long as the service.
//
// Console mode always listens on the default port; each console-mode run gets a
// network of its own (a network namespace with only its loopback), so no other
// server on this machine can hold that port for it, nor it for them.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"
#include <grpcpp/ext/proto_server_reflection_plugin.h>

#include "kavro/grpc_test_server.h"

extern char** environ;

namespace {

using kavro::testing::read_text;
using kavro::testing::TempDir;

// Runs in the forked child, before exec: only system calls. A root process
// needs only a new network; any other maps itself to root in a new user namespace.
bool enter_own_network(const std::string& uid_map, const std::string& gid_map) {
  const bool root = ::geteuid() == 0;
  if (::unshare(root ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  if (!root) {
    auto write_to = [](const char* path, const std::string& text) {
      int fd = ::open(path, O_WRONLY);
      if (fd < 0) return false;
      bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return ok;
    };
    if (!write_to("/proc/self/setgroups", "deny") || !write_to("/proc/self/uid_map", uid_map) ||
        !write_to("/proc/self/gid_map", gid_map))
      return false;
  }
  // The new network's loopback starts down.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq lo{};
  std::memcpy(lo.ifr_name, "lo", 3);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  ::close(fd);
  return up;
}

constexpr int EXIT_NO_OWN_NETWORK = 125;

struct RunOptions {
  bool own_network = false;  // console mode: the default port in a network of its own
  std::string stderr_path;   // empty: the test's own standard error
};

class Program {
 public:
  // Starts `path` (kavro_server by default) with `args`, Program Files at
  // `program_files`, its standard output into the file `stdout_path`.
  Program(const std::vector<std::string>& args, const std::string& program_files, const std::string& stdout_path,
          const RunOptions& options = {}, const std::string& path = KAVRO_SERVER_PATH) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("ProgramFiles=", 0) != 0) env_text.push_back(*e);
    env_text.push_back("ProgramFiles=" + program_files);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    std::vector<std::string> argv_text = {path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";

    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.own_network && !enter_own_network(uid_map, gid_map)) ::_exit(EXIT_NO_OWN_NETWORK);
      int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) ::dup2(out, 1);
      if (!options.stderr_path.empty()) {
        int err = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) ::dup2(err, 2);
      }
      ::execve(path.c_str(), argv.data(), env.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status once the program has ended within 30 s; -1 when it has not.
  int wait_exit() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll_exit()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  bool poll_exit() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return true;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// Whether this machine lets a test give a program a network of its own.
bool own_network_available() {
  static const bool available = [] {
    TempDir dir;
    Program probe({}, dir.path().string(), dir.file("out"), {.own_network = true}, "/bin/true");
    return probe.wait_exit() == 0;
  }();
  return available;
}

// emu_sc with Program Files at `program_files`: its exit code and output.
struct ToolRun {
  int exit_code;
  std::string output;
};
ToolRun emu_sc(const std::vector<std::string>& args, const TempDir& dir) {
  const std::string out = dir.file("emu_sc.out");
  Program tool(args, dir.path().string(), out, {}, KAVRO_EMU_SC_PATH);
  const int rc = tool.wait_exit();
  return {rc, read_text(out)};
}

class ProgramTest : public ::testing::Test {
 protected:
  // The service as the manager knows it, listening where the system chooses.
  void create_service(const std::string& port = "0") {
    ToolRun created = emu_sc({"create", "KavroServer", std::string("\"") + KAVRO_SERVER_PATH + "\" -p " + port}, dir_);
    ASSERT_EQ(created.exit_code, 0) << created.output;
  }
  // The exit status of the service's process, once it has ended.
  int service_process_exit() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::smatch m;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = emu_sc({"query", "KavroServer"}, dir_).output;
      if (std::regex_search(out, m, std::regex(R"(PROCESS_EXIT_CODE: (\d+))"))) return std::stoi(m[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  std::string install_dir() const { return dir_.file("Stellamarch"); }
  std::string server_log() const { return read_text(install_dir() + "/logs/kavro_server.log"); }
  std::string stdout_log() const { return read_text(install_dir() + "/logs/kavro_server.stdout.log"); }

  bool log_has(const std::string& text) const { return server_log().find(text) != std::string::npos; }
  bool eventually_logged(const std::string& text) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!log_has(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Sends the signal until the program ends: a stop request that lands before the
  // server is up is dropped, as on Windows.
  int stop_with(Program& program, int sig) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      program.signal(sig);
      for (int i = 0; i < 20; ++i) {
        if (program.poll_exit()) return program.wait_exit();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return -1;
  }

  TempDir dir_;
};

TEST_F(ProgramTest, VersionReachesTheCallersStandardOutput) {
  std::string out = dir_.file("out");
  {
    Program program({"-v"}, dir_.path().string(), out);
    EXPECT_EQ(program.wait_exit(), 0);
  }
  EXPECT_TRUE(std::regex_match(read_text(out), std::regex(R"(\d+\.\d+\.\d+[^-\s]*-\d+\S*\n)"))) << read_text(out);
  // The redirected output got the banner of this start, then what the console
  // sink wrote (the startup line), but not the version.
  const std::regex banner(R"(========\[\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\]========\n)");
  const std::regex startup(R"(\] \[kavro_server\] \[error\] ========KavroServer startup!========\r\n)");
  std::string redirected = stdout_log();
  std::smatch first;
  ASSERT_TRUE(std::regex_search(redirected, first, banner)) << redirected;
  EXPECT_EQ(first.position(), 0);
  EXPECT_TRUE(std::regex_search(redirected, startup)) << redirected;
  EXPECT_EQ(redirected.find(read_text(out)), std::string::npos);
  EXPECT_TRUE(std::regex_search(server_log(), startup));

  // Every run appends one banner and logs one startup line.
  Program again({"-V"}, dir_.path().string(), dir_.file("out2"));
  EXPECT_EQ(again.wait_exit(), 0);
  auto count = [](const std::string& text, const std::regex& pattern) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
  };
  EXPECT_EQ(count(stdout_log(), banner), 2);
  EXPECT_EQ(count(server_log(), startup), 2);
}

TEST_F(ProgramTest, ConsoleModeStopsOnCtrlCWithExitCodeZero) {
  if (!own_network_available()) GTEST_SKIP() << "no network namespace for the console mode's default port";
  Program program({"debug"}, dir_.path().string(), dir_.file("out"), {.own_network = true});
  ASSERT_TRUE(eventually_logged("Kavro Server starting v"));
  EXPECT_EQ(stop_with(program, SIGINT), 0);
  EXPECT_TRUE(log_has("] [kavro_server] [error] ========KavroServer startup!========\r\n"));
  EXPECT_TRUE(log_has("[info] Shutting down..."));
}

TEST_F(ProgramTest, ConsoleModeOnAFreshMachineActivatesServesAndSavesOnStop) {
  if (!own_network_available()) GTEST_SKIP() << "no network namespace for the console mode's default port";
  Program program({"debug"}, dir_.path().string(), dir_.file("out"), {.own_network = true});
  ASSERT_TRUE(eventually_logged("[info] Server listening on 127.0.0.1:50056"));
  EXPECT_TRUE(log_has("[info] gpu thread: started"));
  EXPECT_TRUE(log_has("[info] worker thread: started"));
  EXPECT_FALSE(log_has("[error] Failed")) << server_log();
  EXPECT_EQ(stop_with(program, SIGINT), 0);
  EXPECT_TRUE(log_has("[info] gpu thread: exited"));
  EXPECT_TRUE(log_has("[info] worker thread: exited"));
  // The configuration was created at the start and written again by the stop.
  EXPECT_FALSE(read_text(install_dir() + "/conf/kavro.conf").empty());
}

TEST_F(ProgramTest, ServiceStartedAndStoppedThroughTheManager) {
  create_service();
  ToolRun started = emu_sc({"start", "KavroServer"}, dir_);
  EXPECT_EQ(started.exit_code, 0) << started.output;
  EXPECT_NE(started.output.find("STATE: 4 RUNNING\nWIN32_EXIT_CODE: 0\n"), std::string::npos) << started.output;
  EXPECT_TRUE(log_has("[info] Server listening on 127.0.0.1:0"));
  // One start at a time.
  ToolRun again = emu_sc({"start", "KavroServer"}, dir_);
  EXPECT_EQ(again.output, "StartService failed: 1056\n");

  ToolRun stopped = emu_sc({"stop", "KavroServer"}, dir_);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("STATE: 1 STOPPED\nWIN32_EXIT_CODE: 0\n"), std::string::npos) << stopped.output;
  EXPECT_EQ(service_process_exit(), 0);
  EXPECT_TRUE(log_has("[debug] Service control: 1"));
  EXPECT_TRUE(log_has("[info] Shutting down..."));
  EXPECT_EQ(emu_sc({"stop", "KavroServer"}, dir_).output, "ControlService failed: 1062\n");
}

// Typed in a console, service mode cannot reach the manager: the program says
// so and ends, whatever the first argument, and serves nothing.
TEST_F(ProgramTest, ServiceModeFromAConsoleEndsWithoutStarting) {
  for (const char* arg : {"--help", "-p"}) {
    Program program({arg}, dir_.path().string(), dir_.file("out"));
    EXPECT_EQ(program.wait_exit(), 0) << arg;
  }
  EXPECT_TRUE(log_has("[error] StartServiceCtrlDispatcher failed: 1063"));
  EXPECT_FALSE(log_has("Kavro Server starting"));
}

// A start the service refuses is an error the manager sees and a process
// that does not exit 0.
TEST_F(ProgramTest, RefusedServiceStartIsSeenByTheManager) {
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();  // a server needs one service to start
  kavro::testing::GrpcTestServer other_server({});
  ASSERT_TRUE(other_server.ok());
  create_service(std::to_string(other_server.port()));
  ToolRun started = emu_sc({"start", "KavroServer"}, dir_);
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_NE(started.output.find("STATE: 1 STOPPED\nWIN32_EXIT_CODE: 6\n"), std::string::npos) << started.output;
  EXPECT_EQ(service_process_exit(), 6);
  EXPECT_TRUE(log_has("[error] Failed to start server on 127.0.0.1:" + std::to_string(other_server.port())));
}

// One service per install root: a second start on the same root gives up
// before it touches a drive, says why and exits non-zero.
TEST_F(ProgramTest, SecondServerOnTheSameInstallRootIsRefused) {
  if (!own_network_available()) GTEST_SKIP() << "no network namespace for the console mode's default port";
  create_service();
  ToolRun started = emu_sc({"start", "KavroServer"}, dir_);
  ASSERT_EQ(started.exit_code, 0) << started.output;

  const std::string err = dir_.file("err");
  Program second({"debug"}, dir_.path().string(), dir_.file("out"), {.own_network = true, .stderr_path = err});
  const int rc = second.wait_exit();
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -1);  // it ended by itself
  const std::string message = "Another kavro_server is running on " + install_dir();
  EXPECT_EQ(read_text(err), message + "\n");
  EXPECT_TRUE(log_has("[error] " + message));
  // Only the first start reached the drives.
  const std::string log = server_log();
  const std::regex starting("Kavro Server starting v");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), starting), std::sregex_iterator()), 1);

  ToolRun stopped = emu_sc({"stop", "KavroServer"}, dir_);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
}

TEST_F(ProgramTest, InstallTwiceThenUninstall) {
  for (int i = 0; i < 2; ++i) {
    Program install({"install"}, dir_.path().string(), dir_.file("out"));
    EXPECT_EQ(install.wait_exit(), 0);
  }
  EXPECT_TRUE(log_has("[info] Service installed successfully"));
  EXPECT_TRUE(log_has("[error] CreateService failed: 1073"));
  Program uninstall({"uninstall"}, dir_.path().string(), dir_.file("out"));
  EXPECT_EQ(uninstall.wait_exit(), 0);
  EXPECT_NE(stdout_log().find("Service deleted successfully\n"), std::string::npos);
  EXPECT_TRUE(log_has("[info] Kavro service uninstalled"));
}

TEST_F(ProgramTest, ConsoleModeServesTheEmulatedHostsControlSocketAndDiskViewUntilStopped) {
  if (!own_network_available()) GTEST_SKIP() << "no network namespace for the console mode's default port";
  const std::string disks = dir_.file("disks");
  const char* old = std::getenv("KAVRO_EMU_DISKS");
  const std::string saved = old ? old : "";
  ::setenv("KAVRO_EMU_DISKS", disks.c_str(), 1);
  Program program({"debug"}, dir_.path().string(), dir_.file("out"), {.own_network = true});
  if (old)
    ::setenv("KAVRO_EMU_DISKS", saved.c_str(), 1);
  else
    ::unsetenv("KAVRO_EMU_DISKS");
  ASSERT_TRUE(eventually_logged("[info] Server listening on 127.0.0.1:50056"));

  const std::string socket_path = install_dir() + "/emu/control.sock";
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::send(fd, "list\n", 5, MSG_NOSIGNAL), 5);
  std::string reply;
  char buf[1024];
  while (reply.size() < 3 || reply.compare(reply.size() - 3, 3, "ok\n") != 0) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(reply.rfind("nvme0 nqn=", 0), 0u) << reply;

  const bool view = log_has("[info] emulated host: disks shown in " + disks);
  if (view)
    EXPECT_TRUE(std::filesystem::exists(disks + "/sysdisk"));
  else  // a machine without FUSE: said once, and the service runs on
    EXPECT_TRUE(log_has("[warning] emulated host: running without the disk view: ")) << server_log();

  EXPECT_EQ(stop_with(program, SIGINT), 0);
  EXPECT_NE(::lstat(socket_path.c_str(), &st), 0);
  EXPECT_FALSE(std::filesystem::exists(disks + "/sysdisk"));
  if (view) {
    // Nothing is mounted there any more: the folder answers and is empty.
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(disks, ec));
    EXPECT_FALSE(ec);
  }
}

}  // namespace
