// The one client of the management API of a run. It dials "localhost:<port>" in
// plain text, only while the service's process runs, blocking up to 3 s; a client
// once made is kept for the run. Every management call gets a 300 s deadline
// (call_context); the liveness Ping gets 1 s and counts only the answer
// seed XOR PING_SEED_MASK.
#pragma once

#include "internal/kvapi/service_process.h"

#include "kavroapi.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kavroctl::kvclient {

inline constexpr int32_t DEFAULT_DAEMON_PORT = 50056;
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{3};
inline constexpr std::chrono::seconds CALL_DEADLINE{300};
inline constexpr std::chrono::seconds PING_DEADLINE{1};

class ApiClient {
 public:
  explicit ApiClient(ProcessProbe probe = [] { return find_service_process(); });

  // Accepts 1..65535; any other port is refused and nothing is stored.
  bool set_port(int32_t port);
  const std::string& port_suffix() const { return port_; }

  // The client, or nullptr when no service process runs or the dial fails.
  ::kvapi::KavroAPI::Stub* get_api_client();
  // True only when the service answers the liveness handshake.
  bool check_kavro_server();
  // The liveness handshake on a connection of its own, made whatever the process
  // list says; a refused connection is no answer at once.
  bool ping_service();
  // Closes the connection when one was made.
  void close();

  // A call context with the 300 s deadline of every management call.
  static std::unique_ptr<grpc::ClientContext> call_context();

 private:
  ProcessProbe probe_;
  std::string port_ = ":" + std::to_string(DEFAULT_DAEMON_PORT);
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::kvapi::KavroAPI::Stub> stub_;
};

}  // namespace kavroctl::kvclient
