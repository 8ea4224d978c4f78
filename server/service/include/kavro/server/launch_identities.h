// LaunchIdentities: who stood in each member slot of each group when the GPU
// program was last launched. The GPU thread publishes it at every launch; the
// member-failure handler reads it to name a failed member (group uuid, drive
// identity) from what the engine reports (IPC group index, slot) without the
// service mutex or the service's maps. Its own lock guards it; nothing is
// done while holding it but copying.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kavro/gpu/ipc_layout.h"

namespace kavro::server {

class LaunchIdentities {
 public:
  struct Group {
    bool used = false;                // a group stood at this IPC index
    uint64_t uuid = 0;                // the group's uuid
    std::vector<std::string> slots;   // slot -> drive identity (guid); empty for a slot without a drive
  };
  using Snapshot = std::array<Group, IPC_MAX_DGS>;

  void publish(Snapshot snapshot);
  // 0 with the group's uuid and the slot's drive identity; -EINVAL for an
  // index outside the IPC groups; -ENOENT when the last launch had no group
  // there or no drive in that slot.
  int find(int dg_index, uint32_t slot, uint64_t* dg_uuid, std::string* drive_id) const;

 private:
  mutable std::mutex mutex_;
  Snapshot groups_;
};

}  // namespace kavro::server
