#pragma once
// What differs per RAID mode, in one table: how many members carry data, how
// many sectors each member gives for the group's blocks, and how the members'
// states combine into the group's state. Internal to the storage library.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavroapi.pb.h"

namespace kavro::storage::raid {

// A member as the state rules see it.
struct MemberView {
  bool online = false;      // PDS_ONLINE
  bool rebuilding = false;  // PDS_REBUILD
  bool stale = false;       // PDF_DEGRADED: its data is behind the group's
};

// The group flags the rules read, and the markers they set.
struct Evaluation {
  bool rescue = false;
  bool init = false;
  bool resync = false;
  int parity = 0;
  int32_t state = kvapi::DGS_OPTIMAL;
  bool partial = false;     // P: a degraded group still has some redundancy
  bool two_copies = false;  // C: two good copies exist to resynchronise from
};

struct ModeRules {
  // True when the mode can be built over this many members.
  bool (*members_ok)(size_t members);
  int32_t (*data_drives)(int32_t members);
  // Sectors each member gives for `blocks` group blocks; 0 when the member
  // count cannot carry the mode.
  uint64_t (*member_sectors)(uint64_t blocks, int32_t members);
  void (*evaluate)(const std::vector<MemberView>& members, Evaluation& eval);
};

// The rules of a DriveGroupMode value; null for a mode outside RAID0..RAID6.
const ModeRules* mode_rules(int32_t mode);

}  // namespace kavro::storage::raid
