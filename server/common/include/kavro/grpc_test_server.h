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

}  // namespace kavro::testing
