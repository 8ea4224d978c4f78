// The built kavro_server program on a temporary install root: version output,
// console mode stopped by Ctrl-C (SIGINT), service mode stopped by SIGTERM, the
// emulated host's control socket and disk view living as long as the service.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace {

using kavro::testing::read_text;
using kavro::testing::TempDir;

class Program {
 public:
  // Starts kavro_server with `args`, Program Files at `program_files`, its standard
  // output into the file `stdout_path`.
  Program(const std::vector<std::string>& args, const std::string& program_files, const std::string& stdout_path) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("ProgramFiles=", 0) != 0) env_text.push_back(*e);
    env_text.push_back("ProgramFiles=" + program_files);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    std::vector<std::string> argv_text = {KAVRO_SERVER_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, KAVRO_SERVER_PATH, &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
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

class ProgramTest : public ::testing::Test {
 protected:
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
  Program program({"debug"}, dir_.path().string(), dir_.file("out"));
  ASSERT_TRUE(eventually_logged("Kavro Server starting v"));
  EXPECT_EQ(stop_with(program, SIGINT), 0);
  EXPECT_TRUE(log_has("] [kavro_server] [error] ========KavroServer startup!========\r\n"));
  EXPECT_TRUE(log_has("[info] Shutting down..."));
}

TEST_F(ProgramTest, ConsoleModeOnAFreshMachineActivatesServesAndSavesOnStop) {
  Program program({"debug"}, dir_.path().string(), dir_.file("out"));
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

TEST_F(ProgramTest, ServiceModeStopsOnSigtermWithExitCodeZero) {
  Program program({}, dir_.path().string(), dir_.file("out"));
  ASSERT_TRUE(eventually_logged("Kavro Server starting v"));
  EXPECT_EQ(stop_with(program, SIGTERM), 0);
  EXPECT_TRUE(log_has("[debug] Service control: 1"));
  EXPECT_TRUE(log_has("[info] Shutting down..."));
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
  const std::string disks = dir_.file("disks");
  const char* old = std::getenv("KAVRO_EMU_DISKS");
  const std::string saved = old ? old : "";
  ::setenv("KAVRO_EMU_DISKS", disks.c_str(), 1);
  Program program({"debug"}, dir_.path().string(), dir_.file("out"));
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
