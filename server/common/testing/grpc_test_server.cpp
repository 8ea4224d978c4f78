/*
 * Runs a plaintext gRPC server on a loopback port for tests and makes schema-free unary calls. The
 * constructor builds and starts the server, channel() connects to the port it was given, and
 * shutdown(), which the destructor also runs, stops it.
 */
#include "kavro/grpc_test_server.h"

#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <future>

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
  // server_ is empty after the first shutdown, so an explicit call followed by the destructor is
  // harmless.
  if (server_) {
    // Calls still running at the five-second deadline are cancelled.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
    server_.reset();
  }
}

RawReply call_raw(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, const std::string& body) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  // The callback may run on another thread; waiting on the future below keeps ctx, request,
  // response and done alive until it has fired.
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  RawReply out{done.get_future().get(), {}};
  std::vector<grpc::Slice> slices;
  if (out.status.ok() && response.Dump(&slices).ok())
    for (const auto& s : slices) out.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace kavro::testing
