/*
 * Serves text commands over a Unix stream socket to root and the service's own user. open() clears
 * a stale file, binds, sets the mode, listens and starts one thread; that thread then accepts,
 * reads, runs commands and replies, so the client list needs no lock. A connection must pass
 * refusal() before its bytes are read, and each whole line goes to run_control_command, whose
 * reply returns on the same connection. Destroying the Server wakes the thread through an eventfd,
 * joins it, and only then closes the descriptors and removes the file.
 */
#include "kavro/emu/control/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "kavro/emu/control/control_commands.h"

namespace kavro::emu::control {

namespace {

constexpr std::size_t MAX_LINE = 4096;

// The kernel records these credentials when the peer connects, so the client cannot choose the uid
// by what it sends. *uid is written only on success.
int so_peercred(int fd, uid_t* uid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -errno;
  *uid = cred.uid;
  return 0;
}

// False for an empty path or one that leaves no room for the terminating zero, which comes from
// clearing addr first. With Linux's 108-byte sun_path the longest path is 107 bytes.
bool fill_address(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// Loops because send may take only part of the text. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process; the rest of the reply is then dropped,
// and the next recv on that client finds out.
void send_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A socket file left by a process that no longer listens: 0 once it is gone,
// -EADDRINUSE when someone listens, -EEXIST when the path is no socket.
int clear_stale(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
  if (!S_ISSOCK(st.st_mode)) return -EEXIST;
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return -errno;
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  ::close(probe);
  if (rc == 0) return -EADDRINUSE;
  return ::unlink(path.c_str()) == 0 ? 0 : -errno;
}

}  // namespace

bool ControlSocket::peer_allowed(uid_t peer, uid_t self) { return peer == 0 || peer == self; }

struct ControlSocket::Server {
  std::string path;
  Options options;
  // Once bind has succeeded, a value of 0 or more also means the file at path is ours, and the
  // destructor removes it.
  int listen_fd = -1;
  int stop_fd = -1;
  std::thread thread;
  struct Client {
    int fd;
    std::string pending;
  };
  std::vector<Client> clients;

  // Also runs on a half-built Server when open() fails, hence the checks for a thread and for
  // descriptors still at -1.
  ~Server() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      // The eventfd stays readable because serve() never reads it, so the stop is seen even if the
      // thread is busy with a client at this moment.
      [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof(one));
      thread.join();
    }
    for (auto& c : clients) ::close(c.fd);
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(path.c_str());
    }
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Why a new connection is refused; empty when it may go on.
  std::string refusal(int fd) const {
    const uid_t self = ::geteuid();
    uid_t peer = 0;
    int rc = options.peer_uid ? options.peer_uid(fd, &peer) : so_peercred(fd, &peer);
    if (rc != 0 || !peer_allowed(peer, self)) return "error: permission denied\n";
    // Someone who loosened the file's mode opened the socket to everyone.
    struct stat st {};
    // Checked for each connection, not just at open. The mask 07777 includes the setuid, setgid
    // and sticky bits, so 01600 is refused as well as 0666.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0600 ||
        !peer_allowed(st.st_uid, self))
      return "error: the control socket " + path + " is not a socket of mode 0600 owned by root\n";
    return {};
  }

  void accept_one() {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (std::string why = refusal(fd); !why.empty()) {
      send_all(fd, why);
      ::close(fd);
      return;
    }
    clients.push_back({fd, {}});
  }

  // Reads what a client sent and answers each whole line; false when it is done.
  bool serve_client(Client& c) {
    char buf[1024];
    ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    c.pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = c.pending.find('\n')) != std::string::npos;) {
      std::string line = c.pending.substr(0, nl);
      c.pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string reply;
      run_control_command(line, reply);
      send_all(c.fd, reply);
    }
    // Whole lines are already taken out, so this measures only the unfinished tail: 4096 bytes
    // without a newline may still wait, 4097 end the connection.
    if (c.pending.size() > MAX_LINE) {
      send_all(c.fd, "error: line too long\n");
      return false;
    }
    return true;
  }

  void serve() {
    for (;;) {
      // Rebuilt each round so that clients[i] always sits at fds[i + 2], after the stop and
      // listening descriptors.
      std::vector<pollfd> fds = {{stop_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      // Going backwards, an erase shifts only clients already visited, and the lower indexes still
      // match fds.
      for (std::size_t i = clients.size(); i-- > 0;) {
        if (!fds[i + 2].revents) continue;
        if (!serve_client(clients[i])) {
          ::close(clients[i].fd);
          clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      // Comes after the client loop because a client added earlier would have no entry in fds.
      if (fds[1].revents) accept_one();
    }
  }
};

// Null on failure, with a negative errno in *error if error is given; *error is left alone on
// success. After bind, each early return lets the Server destructor close the descriptors and
// remove the file.
std::unique_ptr<ControlSocket> ControlSocket::open(const std::string& path, int* error, Options options) {
  auto fail = [&](int rc) -> std::unique_ptr<ControlSocket> {
    if (error) *error = rc;
    return nullptr;
  };
  sockaddr_un addr;
  if (!fill_address(path, addr)) return fail(-ENAMETOOLONG);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (int rc = clear_stale(path, addr)) return fail(rc);

  auto server = std::make_unique<Server>();
  server->path = path;
  server->options = std::move(options);
  server->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listen_fd < 0) return fail(-errno);
  if (::bind(server->listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int rc = -errno;
    ::close(server->listen_fd);
    server->listen_fd = -1;  // the file is not ours: leave it
    return fail(rc);
  }
  // Nobody can connect before listen(), so the mode is right before anyone can.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(server->listen_fd, 16) != 0) return fail(-errno);
  server->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (server->stop_fd < 0) return fail(-errno);
  // The thread keeps a plain pointer: moving the unique_ptr below changes the owner, not the
  // Server's address.
  Server* s = server.get();
  server->thread = std::thread([s] { s->serve(); });
  return std::unique_ptr<ControlSocket>(new ControlSocket(path, std::move(server)));
}

ControlSocket::ControlSocket(std::string path, std::unique_ptr<Server> server)
    : path_(std::move(path)), server_(std::move(server)) {}

// Defaulted here, where Server is a complete type, as unique_ptr needs to delete it.
ControlSocket::~ControlSocket() = default;

}  // namespace kavro::emu::control
