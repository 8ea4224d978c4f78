/*
 * Turns plain integers into resource kinds and hands them to the notifier as one batch, or refuses
 * the list before anything is sent.
 */
#include "kavro/server/ports/notifier_port.h"

#include <cerrno>

namespace kavro::server {

int NotifierPort::notify(const std::vector<int>& types) {
  std::vector<kvapiv2::ResourceType> kinds;
  kinds.reserve(types.size());
  for (int t : types) {
    if (!kvapiv2::ResourceType_IsValid(t)) return -EINVAL;
    kinds.push_back(static_cast<kvapiv2::ResourceType>(t));
  }
  if (notifier_) notifier_->notify(std::span<const kvapiv2::ResourceType>(kinds));
  return 0;
}

}  // namespace kavro::server
