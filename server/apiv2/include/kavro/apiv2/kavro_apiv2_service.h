#pragma once
// The version 2 management API, served beside version 1 on the same server:
// a snapshot of every managed resource (ManagedResources) and a stream of
// notices naming the kinds of resource that changed (ListenResourceChange).
//
// Neither method checks whether the storage service is active. A snapshot is
// taken under the service mutex (the caller must not hold it). Each open
// stream occupies one server thread for its life, polls its reactor every
// poll interval (1 s in the server) and ends with CANCELLED when the client
// cancels or a write fails; its listener is unregistered on every way out.
// A server shutdown without deadline waits for open calls, which a stream
// never ends by itself: end_streams() ends every open and later stream.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "kavro/base/resource_update_notifier.h"
#include "kavroapiv2.grpc.pb.h"

namespace kavro::server {
class KavroService;
}

namespace kavro::apiv2 {

class KavroAPIV2Service final : public kvapiv2::KavroAPIV2::Service {
 public:
  static constexpr std::chrono::milliseconds POLL_INTERVAL{1000};

  KavroAPIV2Service(std::shared_ptr<ResourceUpdateNotifier> notifier, std::shared_ptr<server::KavroService> service,
                    std::chrono::milliseconds poll_interval = POLL_INTERVAL);
  ~KavroAPIV2Service() override;

  grpc::Status ListenResourceChange(grpc::ServerContext* context, const kvapi::Void* request,
                                    grpc::ServerWriter<kvapiv2::ResourceChangeInfo>* writer) override;
  grpc::Status ManagedResources(grpc::ServerContext* context, const kvapi::Void* request,
                                kvapiv2::ManagedResourcesInfo* reply) override;

  // Ends every open stream at its next poll (promptly) with CANCELLED, and
  // every stream opened later at once. Call it before shutting the server down.
  void end_streams();

 private:
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<server::KavroService> service_;
  std::chrono::milliseconds poll_interval_;
  std::mutex streams_mutex_;  // guards streams_ended_
  std::condition_variable streams_cv_;
  bool streams_ended_ = false;
};

}  // namespace kavro::apiv2
