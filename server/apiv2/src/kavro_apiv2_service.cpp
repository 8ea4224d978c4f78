/*
 * Runs each change stream as a loop on its own server thread: a reactor gathers the announced
 * kinds, the loop sends them, then sleeps on a condition variable. The streams share one flag,
 * which end_streams() sets for good and which cuts that sleep short. Snapshots take no part in
 * this and go straight to the collector.
 */
#include "kavro/apiv2/kavro_apiv2_service.h"

#include <stdexcept>
#include <utility>

#include "kavro/apiv2/managed_resources.h"
#include "kavro/apiv2/resource_update_reactor.h"
#include "kavro/base/logger.h"

namespace kavro::apiv2 {

KavroAPIV2Service::KavroAPIV2Service(std::shared_ptr<ResourceUpdateNotifier> notifier,
                                     std::shared_ptr<server::KavroService> service,
                                     std::chrono::milliseconds poll_interval)
    : notifier_(std::move(notifier)), service_(std::move(service)), poll_interval_(poll_interval) {}

KavroAPIV2Service::~KavroAPIV2Service() {
  service_.reset();
  notifier_.reset();
}

grpc::Status KavroAPIV2Service::ListenResourceChange(grpc::ServerContext* context, const kvapi::Void*,
                                                     grpc::ServerWriter<kvapiv2::ResourceChangeInfo>* writer) {
  logger()->debug("OnListenResourceChange enter");
  {
    // The reactor unregisters when this scope is left, by any path.
    ResourceUpdateReactor reactor(writer, notifier_);
    try {
      while (!context->IsCancelled()) {
        if (!reactor.write_pending()) break;
        std::unique_lock lock(streams_mutex_);
        // True only once the flag is set; a plain timeout gives false and the loop goes round. The
        // lock lasts just for this wait, so a slow write in write_pending() never blocks other
        // streams or end_streams().
        if (streams_cv_.wait_for(lock, poll_interval_, [this] { return streams_ended_; })) break;
      }
    } catch (const std::exception& e) {
      // An exception must not leave a gRPC handler; the stream ends instead.
      return grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
    }
    logger()->debug("OnListenResourceChange leave");
  }
  return grpc::Status(grpc::StatusCode::CANCELLED, "");
}

void KavroAPIV2Service::end_streams() {
  {
    // Set under the mutex so that a stream between testing the flag and falling asleep can't miss
    // the wake-up.
    std::scoped_lock lock(streams_mutex_);
    streams_ended_ = true;
  }
  streams_cv_.notify_all();
}

grpc::Status KavroAPIV2Service::ManagedResources(grpc::ServerContext*, const kvapi::Void*,
                                                 kvapiv2::ManagedResourcesInfo* reply) {
  // Without a service the reply stays empty and the call still succeeds.
  if (service_) collect_managed_resources(*service_, reply);
  return grpc::Status::OK;
}

}  // namespace kavro::apiv2
