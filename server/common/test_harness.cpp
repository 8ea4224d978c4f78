#include "kavro/grpc_test_server.h"

#include <chrono>

namespace kavro::testing {

GrpcTestServer::GrpcTestServer(std::vector<grpc::Service*> services) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port; the chosen one comes back in port_.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  for (auto* s : services) builder.RegisterService(s);
  server_ = builder.BuildAndStart();
}

GrpcTestServer::~GrpcTestServer() { shutdown(); }

std::shared_ptr<grpc::Channel> GrpcTestServer::channel() const {
  return grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
}

void GrpcTestServer::shutdown() {
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
    server_.reset();
  }
}

}  // namespace kavro::testing
