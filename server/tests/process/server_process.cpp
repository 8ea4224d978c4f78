#include "kavro/server/testing/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "kavro/emu/win32/crash_point.h"
#include "kavro/emu/win32/win32_service.h"

extern char** environ;

namespace kavro::server::testing {

namespace {

constexpr auto POLL = std::chrono::milliseconds(20);

std::string hit_path(const std::string& crash_file) { return crash_file + ".hit"; }

// The loopback port the process listens on, read from the kernel's socket
// table and the process's descriptors; 0 while it listens on none.
int loopback_listening_port(pid_t pid) {
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  if (sockets.empty()) return 0;
  // The program binds 127.0.0.1 on a socket of either family: IPv4, or IPv6
  // with the IPv4 address mapped into it.
  const std::pair<const char*, std::string_view> tables[] = {
      {"/proc/net/tcp", "0100007F:"}, {"/proc/net/tcp6", "0000000000000000FFFF00000100007F:"}};
  for (const auto& [path, loopback] : tables) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && local.rfind(loopback, 0) == 0 && sockets.count(inode))
        return static_cast<int>(std::stoul(local.substr(loopback.size()), nullptr, 16));
    }
  }
  return 0;
}

}  // namespace

ServerProcess::ServerProcess(Options options) : options_(std::move(options)) {}

ServerProcess::~ServerProcess() { kill(); }

bool ServerProcess::spawn() {
  std::map<std::string, std::string> vars = options_.env;
  if (!options_.crash_file.empty()) vars[emu::win32::CRASH_FILE_ENV] = options_.crash_file;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!vars.count(name) && name != emu::win32::CRASH_FILE_ENV) env_text.push_back(entry);
  }
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  // A service-mode process connects to the emulated manager only with a start
  // the manager recorded for it.
  const auto program_files = vars.find("ProgramFiles");
  const std::string grant = emu::win32::grant_child_service_start(
      program_files != vars.end() ? program_files->second : std::string(std::getenv("ProgramFiles") ? std::getenv("ProgramFiles") : ""),
      "KavroServer");
  if (grant.empty()) {
    start_failure_ = "the service manager's start grant could not be written";
    return false;
  }
  env_text.push_back(grant);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  // Port 0: the system gives the child a free port when it binds. A port
  // picked free beforehand could be bound by another program (another test's
  // server) first, which would then answer in the child's place.
  std::vector<std::string> argv_text = {options_.program, "-p", "0"};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The program sends its own standard output to its logs folder; what it
  // writes to standard error before that is of no use to a test.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, options_.program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    start_failure_ = std::string("posix_spawn: ") + std::strerror(rc);
    return false;
  }
  port_ = 0;
  return true;
}

bool ServerProcess::answers_ping(std::chrono::milliseconds deadline) {
  // The program listens only once its start-up is done. A channel whose
  // connection was refused backs off for seconds, so every try gets a new one.
  channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  stub_ = kvapi::KavroAPI::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  kvapi::PingRequest req;
  req.set_seed(1);
  kvapi::PingReply reply;
  return stub_->Ping(&ctx, req, &reply).ok();
}

bool ServerProcess::start(std::chrono::seconds timeout) {
  kill();
  start_failure_.clear();
  if (!spawn()) return false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (wait_exit()) {
      start_failure_ = "it ended before it answered, exit status " + std::to_string(status_);
      return false;
    }
    if (port_ == 0) port_ = loopback_listening_port(pid_);
    if (port_ != 0 && answers_ping(std::chrono::milliseconds(200))) return true;
    std::this_thread::sleep_for(POLL);
  }
  start_failure_ = port_ == 0 ? "it listened on no loopback port within the time" : "it did not answer Ping within the time";
  kill();
  return false;
}

void ServerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_exit(std::chrono::seconds(60));
}

bool ServerProcess::stop(std::chrono::seconds timeout) {
  if (pid_ <= 0) return false;
  // Without arguments beyond the port the program runs as a service, whose
  // stop request arrives as SIGTERM here. One that lands before the service
  // reported running is dropped, as on Windows, so it is repeated.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    ::kill(pid_, SIGTERM);
    if (wait_exit(std::chrono::seconds(10))) return status_ == 0;
  }
  kill();
  return false;
}

bool ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return true;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      status_ = r == pid_ ? (WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status)) : -1;
      pid_ = -1;
      stub_.reset();
      channel_.reset();
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(POLL, timeout));
  }
}

void ServerProcess::arm_crash(int n) {
  if (options_.crash_file.empty()) return;
  std::error_code ec;
  std::filesystem::remove(hit_path(options_.crash_file), ec);
  // Written beside and renamed, so the process never reads half a number.
  const std::string tmp = options_.crash_file + ".new";
  std::ofstream(tmp) << n << "\n";
  std::filesystem::rename(tmp, options_.crash_file, ec);
}

std::string ServerProcess::crash_hit() const {
  if (options_.crash_file.empty()) return {};
  std::ifstream in(hit_path(options_.crash_file));
  std::string line;
  std::getline(in, line);
  return line;
}

int copy_tree_sparse(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(to, ec);
  if (ec) return -ec.value();
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Lexical: a link in the tree (the install root's program link) keeps its place.
    const fs::path target = fs::path(to) / it->path().lexically_relative(from);
    if (it->is_symlink()) {
      fs::copy_symlink(it->path(), target, ec);
      if (ec) return -ec.value();
      continue;
    }
    if (it->is_directory()) {
      fs::create_directories(target, ec);
      continue;
    }
    if (!it->is_regular_file()) continue;
    int in = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -errno;
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
      int e = errno;
      ::close(in);
      return -e;
    }
    struct stat st{};
    ::fstat(in, &st);
    int rc = ::ftruncate(out, st.st_size) == 0 ? 0 : -errno;
    // Only the extents that hold data are copied; the holes stay holes.
    std::vector<char> buf(1 << 20);
    off_t pos = 0;
    while (rc == 0 && pos < st.st_size) {
      off_t data = ::lseek(in, pos, SEEK_DATA);
      if (data < 0) break;  // nothing but a hole up to the end
      off_t hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) hole = st.st_size;
      for (off_t at = data; rc == 0 && at < hole;) {
        ssize_t n = ::pread(in, buf.data(), static_cast<size_t>(std::min<off_t>(hole - at, buf.size())), at);
        if (n <= 0) {
          rc = n < 0 ? -errno : 0;
          break;
        }
        if (::pwrite(out, buf.data(), static_cast<size_t>(n), at) != n) rc = -EIO;
        at += n;
      }
      pos = hole;
    }
    ::close(in);
    ::close(out);
    if (rc != 0) return rc;
  }
  return ec ? -ec.value() : 0;
}

}  // namespace kavro::server::testing
