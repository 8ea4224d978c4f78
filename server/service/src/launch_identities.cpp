/*
 * Keeps a mutex-guarded snapshot of group uuids and the drive in each slot, replaced whole on
 * publish, so the failure record can name a member without taking service_mutex; unused or empty
 * slots give -ENOENT.
 */
#include "kavro/server/launch_identities.h"

#include <cerrno>

namespace kavro::server {

void LaunchIdentities::publish(Snapshot snapshot) {
  std::scoped_lock lock(mutex_);
  groups_ = std::move(snapshot);
}

int LaunchIdentities::find(int dg_index, uint32_t slot, uint64_t* dg_uuid, std::string* drive_id) const {
  if (dg_index < 0 || dg_index >= IPC_MAX_DGS) return -EINVAL;
  std::scoped_lock lock(mutex_);
  const Group& g = groups_[static_cast<size_t>(dg_index)];
  if (!g.used || slot >= g.slots.size() || g.slots[slot].empty()) return -ENOENT;
  if (dg_uuid) *dg_uuid = g.uuid;
  if (drive_id) *drive_id = g.slots[slot];
  return 0;
}

}  // namespace kavro::server
