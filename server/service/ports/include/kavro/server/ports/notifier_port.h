#pragma once
// The drive's change-notice port over the process's resource-change notifier.
// Holds the notifier for its own life; the notifier does its own locking.
#include <memory>
#include <vector>

#include "kavro/base/resource_update_notifier.h"
#include "kavro/storage/pd_ports.h"

namespace kavro::server {

class NotifierPort : public storage::PdNotifier {
 public:
  explicit NotifierPort(std::shared_ptr<ResourceUpdateNotifier> notifier) : notifier_(std::move(notifier)) {}
  // 0 when announced; -EINVAL, announcing nothing, when a value names no
  // resource kind (a stream could not send it).
  int notify(const std::vector<int>& types) override;

 private:
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
};

}  // namespace kavro::server
