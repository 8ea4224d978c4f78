#pragma once
// The listener behind one open change stream: it gathers the kinds of resource
// announced since the last drain, and write_pending() sends them as one
// ResourceChangeInfo on the stream.
//
// Registered with the notifier from construction to destruction, and keeps the
// notifier alive meanwhile. Its mutex guards only the pending set and is never
// held while it takes the notifier's mutex or writes to the stream, so a slow
// client never holds up an announcing thread. The writer is not owned and must
// outlive the reactor.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include <grpcpp/support/sync_stream.h>

#include "kavro/base/resource_update_notifier.h"
#include "kavroapiv2.pb.h"

namespace kavro::apiv2 {

class ResourceUpdateReactor final : public ResourceUpdateListener {
 public:
  using Writer = grpc::ServerWriterInterface<kvapiv2::ResourceChangeInfo>;

  ResourceUpdateReactor(Writer* writer, std::shared_ptr<ResourceUpdateNotifier> notifier);
  ~ResourceUpdateReactor();
  ResourceUpdateReactor(const ResourceUpdateReactor&) = delete;
  ResourceUpdateReactor& operator=(const ResourceUpdateReactor&) = delete;

  void on_resource_update(std::span<const kvapiv2::ResourceType> types) override;

  // Takes every pending kind out and writes them, ascending and each once, in
  // one message; writes nothing when none is pending. False only when the
  // write failed (the kinds taken out are gone either way). A pending value
  // that is no ResourceType raises std::invalid_argument("Unknown ResourceType.").
  bool write_pending();

 private:
  Writer* writer_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::mutex mutex_;
  std::set<int32_t> pending_;
};

}  // namespace kavro::apiv2
