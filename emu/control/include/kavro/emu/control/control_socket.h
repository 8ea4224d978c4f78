// The emulated host's control socket: a Unix stream socket through which a test
// or an administrator (emu/tools/kavro_emuctl) hot-removes and re-adds drives,
// injects controller faults and moves the emulation clock. The product never
// uses it; the emulated host opens it in the service program.
//
// Root only: the socket file is made mode 0600 before it listens, and every
// connection is refused (an error line, then closed) unless the peer's
// credentials (SO_PEERCRED) name root or the serving process's own user, and
// the socket file is still a socket of mode 0600 owned by one of them.
// A connection sends command lines (control_commands.h) and gets each reply
// before the next line is read; lines longer than 4 KiB end the connection.
//
// One thread serves every connection. A stale socket file left by a killed
// process is replaced; a socket someone still listens on is not. The
// destructor stops the thread, closes the connections and removes the file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace kavro::emu::control {

class ControlSocket {
 public:
  struct Options {
    // Reads the peer's user id of a connected socket; 0 or a negative errno.
    // Empty: SO_PEERCRED. Tests put another peer here.
    std::function<int(int fd, uid_t* uid)> peer_uid;
  };

  // Null on failure, with *error set to a negative errno.
  static std::unique_ptr<ControlSocket> open(const std::string& path, int* error = nullptr, Options options = {});
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  const std::string& path() const { return path_; }

  // Who may use the socket: root, or the user the serving process runs as.
  static bool peer_allowed(uid_t peer, uid_t self);

  struct Server;

 private:
  ControlSocket(std::string path, std::unique_ptr<Server> server);
  std::string path_;
  std::unique_ptr<Server> server_;
};

}  // namespace kavro::emu::control
