// kavro_emuctl: sends one command to the emulated host's control socket of a
// running service and prints the reply.
//
//   kavro_emuctl [--socket PATH] <command> [words...]
//   kavro_emuctl list
//   kavro_emuctl hot-remove nvme1
//   kavro_emuctl inject nvme2 fail count=3 status=2/0x81 opcode=read
//   kavro_emuctl advance 31s
//
// The socket is <Program Files>/Stellamarch/emu/control.sock unless --socket
// names another. Data lines go to standard output, an error line to standard
// error; the exit code is 0 for "ok", 1 for an error reply, 2 when the socket
// cannot be reached.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kavro/emu/machine.h"

namespace {

void usage() {
  std::fputs(
      "usage: kavro_emuctl [--socket PATH] <command> [words...]\n"
      "commands: list | hot-remove <drive> | hot-add <drive> |\n"
      "          inject <drive> fail|delay|hold|hang|vanish|flip [key=value...] |\n"
      "          release <drive> | clear <drive> | advance <duration> | help\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string path;
  if (args.size() >= 2 && args[0] == "--socket") {
    path = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    usage();
    return args.empty() ? 2 : 0;
  }
  if (path.empty()) path = kavro::emu::Machine::emulation_folder() + "/control.sock";

  std::string line;
  for (const auto& a : args) {
    if (a.find('\n') != std::string::npos) {
      std::fputs("kavro_emuctl: a word may not hold a line break\n", stderr);
      return 2;
    }
    line += (line.empty() ? "" : " ") + a;
  }
  line += "\n";

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "kavro_emuctl: socket path too long: %s\n", path.c_str());
    return 2;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr, "kavro_emuctl: cannot reach %s: %s (is kavro_server running?)\n", path.c_str(),
                 std::strerror(errno));
    return 2;
  }
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "kavro_emuctl: cannot send to %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  // The reply ends with its "ok" or "error: ..." line.
  std::string reply, pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    bool done = false;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string l = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (l == "ok") {
        done = true;
        break;
      }
      if (l.rfind("error: ", 0) == 0) {
        std::fprintf(stderr, "kavro_emuctl: %s\n", l.c_str() + 7);
        ::close(fd);
        return 1;
      }
      std::printf("%s\n", l.c_str());
    }
    if (done) {
      ::close(fd);
      return 0;
    }
  }
  ::close(fd);
  std::fprintf(stderr, "kavro_emuctl: %s closed without a reply\n", path.c_str());
  return 2;
}
