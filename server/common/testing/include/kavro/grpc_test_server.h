// In-process gRPC server for tests: binds 127.0.0.1 on a free port, serves the
// services it is given and hands out channels to it. Shuts down on destruction.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

namespace kavro::testing {

class GrpcTestServer {
 public:
  // The services must outlive this object.
  explicit GrpcTestServer(std::vector<grpc::Service*> services);
  ~GrpcTestServer();

  GrpcTestServer(const GrpcTestServer&) = delete;
  GrpcTestServer& operator=(const GrpcTestServer&) = delete;

  bool ok() const { return server_ != nullptr && port_ > 0; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<grpc::Channel> channel() const;
  void shutdown();

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// One unary call with a raw request body to any method path ("/pkg.Service/Method"),
// as a client that knows no schema sends it; the reply's bytes when it succeeds.
struct RawReply {
  grpc::Status status;
  std::string body;
};
RawReply call_raw(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, const std::string& body);

}  // namespace kavro::testing
