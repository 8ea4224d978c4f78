/*
 * Gathers the resource kinds a notifier announces and sends them to one gRPC stream. Announcements
 * collect in pending_ under mutex_, where the set sorts them and merges repeats; write_pending()
 * swaps the set out and writes it as one message.
 */
#include "kavro/apiv2/resource_update_reactor.h"

#include <stdexcept>
#include <utility>

namespace kavro::apiv2 {

ResourceUpdateReactor::ResourceUpdateReactor(Writer* writer, std::shared_ptr<ResourceUpdateNotifier> notifier)
    : writer_(writer), notifier_(std::move(notifier)) {
  if (notifier_) notifier_->add_listener(this);
}

ResourceUpdateReactor::~ResourceUpdateReactor() {
  // Without our own mutex: the notifier's mutex is taken before ours in notify().
  if (notifier_) {
    notifier_->remove_listener(this);
    notifier_.reset();
  }
}

void ResourceUpdateReactor::on_resource_update(std::span<const kvapiv2::ResourceType> types) {
  std::scoped_lock lock(mutex_);
  for (kvapiv2::ResourceType type : types) pending_.insert(static_cast<int32_t>(type));
}

bool ResourceUpdateReactor::write_pending() {
  std::set<int32_t> taken;
  {
    // The swap alone is locked, so a slow Write() does not hold up announcements; those go to the
    // next call.
    std::scoped_lock lock(mutex_);
    taken.swap(pending_);
  }
  if (taken.empty()) return true;
  kvapiv2::ResourceChangeInfo info;
  for (int32_t value : taken) {
    if (!kvapiv2::ResourceType_IsValid(value)) throw std::invalid_argument("Unknown ResourceType.");
    info.add_types(static_cast<kvapiv2::ResourceType>(value));
  }
  return writer_->Write(info);
}

}  // namespace kavro::apiv2
