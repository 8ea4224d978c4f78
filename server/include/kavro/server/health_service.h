// The standard gRPC health service (grpc.health.v1.Health: Check and Watch),
// served by the server's own request threads. The library's built-in one runs
// on completion-queue threads of its own that wake several times a second
// while nothing happens; this one sleeps until a call comes.
//
// HealthService is the registered service and must outlive the server;
// status() is what the server holds as its health-check interface (through
// the builder option), so that Server::GetHealthCheckService() sets the
// statuses this service answers. One mutex guards the statuses.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kavro::server {

// HealthCheckResponse.ServingStatus values on the wire.
enum class ServingStatus : int { UNKNOWN = 0, SERVING = 1, NOT_SERVING = 2, SERVICE_UNKNOWN = 3 };

class HealthService : public grpc::Service {
 public:
  // How often an open Watch looks whether its caller has gone (a cancelled
  // call wakes nobody in a synchronous server).
  static constexpr std::chrono::milliseconds WATCH_CANCEL_CHECK{1000};

  HealthService();

  // For ServerBuilder::SetOption; the option takes the interface to the server.
  std::unique_ptr<grpc::ServerBuilderOption> builder_option();

  grpc::Status check(grpc::ServerContext* ctx, const grpc::ByteBuffer* request, grpc::ByteBuffer* reply);
  grpc::Status watch(grpc::ServerContext* ctx, const grpc::ByteBuffer* request,
                     grpc::ServerWriter<grpc::ByteBuffer>* writer);

  // What the interface does, also for callers that hold the service.
  void set_serving(const std::string& name, bool serving);
  // Every name NOT_SERVING from now on, for good; open watches send it and end.
  void shutdown();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, ServingStatus> statuses;
    bool shut_down = false;
    std::uint64_t version = 0;  // bumped by every change, so a watch misses none
  };
  class Interface;

  ServingStatus status_of(const std::string& name);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kavro::server
