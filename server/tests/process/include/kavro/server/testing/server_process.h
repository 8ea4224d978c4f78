// Test harness: the built kavro_server program as a child process on the
// emulated machine that the environment names (kavro::emu::TempHost sets
// ProgramFiles and KAVRO_EMU_HOST; the child inherits both).
//
// start() runs "kavro_server -p 0" (the system picks a free loopback port as
// the program binds it; the harness reads which from /proc) and waits until
// the management API answers Ping; kill() ends it as a power cut would
// (SIGKILL, nothing flushed) and reaps it; stop() asks for an orderly stop.
// Every start runs over the files the previous run left, so a test restarts
// the service and reads what survived.
//
// A process started by a harness with a crash file is armable: arm_crash(n)
// makes it end itself just before its n-th lasting write from then on (drive
// image written or deallocated, file renamed over another; see
// kavro/emu/win32/crash_point.h), and crash_hit() says which write that was.
//
//   ServerProcess server({.program = KAVRO_SERVER_PATH, .crash_file = dir.file("crash")});
//   ASSERT_TRUE(server.start());
//   server.arm_crash(3);
//   grpc::ClientContext ctx; server.stub().DriveGroupCreate(&ctx, req, &reply);
//   if (server.wait_exit(...)) { server.start(); ... }
//
// One harness runs one process at a time and is not thread-safe; harnesses on
// machines of their own (Options::env) may run side by side.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "kavroapi.grpc.pb.h"

namespace kavro::server::testing {

class ServerProcess {
 public:
  struct Options {
    std::string program;     // path of kavro_server
    std::string crash_file;  // empty: the process cannot be armed
    // Variables the child gets instead of the test's own, e.g. ProgramFiles
    // and KAVRO_EMU_HOST of a machine other than the TempHost's.
    std::map<std::string, std::string> env;
  };

  explicit ServerProcess(Options options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the program on a port the system picks and waits until Ping
  // answers. False when it ended or did not answer in time (the process is
  // then killed).
  bool start(std::chrono::seconds timeout = std::chrono::seconds(60));
  // Ends the process with SIGKILL and reaps it; nothing when none runs.
  void kill();
  // Orderly stop (the service's stop request); true once it ended with exit code 0.
  bool stop(std::chrono::seconds timeout = std::chrono::seconds(60));
  // True when the process has ended by now or ends within `timeout`; reaps it.
  bool wait_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  bool running() const { return pid_ > 0; }
  // How the last process ended: its exit code, or 1000 + the signal number.
  int exit_status() const { return status_; }
  // Why the last start() failed, for a test's failure message; empty after one that worked.
  const std::string& start_failure() const { return start_failure_; }

  // Arms the running process: it ends just before its n-th lasting write from
  // now on (n >= 1). Clears the note of an earlier cut.
  void arm_crash(int n);
  // "<n> <what>" of the write that ended the process, or empty.
  std::string crash_hit() const;

  kvapi::KavroAPI::Stub& stub() { return *stub_; }
  int port() const { return port_; }

 private:
  bool spawn();
  bool answers_ping(std::chrono::milliseconds deadline);

  Options options_;
  pid_t pid_ = -1;
  int status_ = -1;
  int port_ = 0;
  std::string start_failure_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<kvapi::KavroAPI::Stub> stub_;
};

// Copies a folder tree; files keep their holes, so sparse drive images cost
// only the bytes written to them. `to` is emptied first. 0 or a negated errno.
int copy_tree_sparse(const std::string& from, const std::string& to);

}  // namespace kavro::server::testing
