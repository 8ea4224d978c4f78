/*
 * Checks a configuration record against the limits on physical drives, groups and virtual drives,
 * and returns the first violation found as readable text, or an empty string when there is none.
 * Drives are checked first, then the number of groups, then group by group the id, member count,
 * member positions and virtual-drive ids. The record's maps are first copied into sorted
 * containers, because their own iteration order is not fixed. Member counts are judged by the
 * per-mode rules, which also decide whether a mode is known.
 */
#include "kavro/storage/config_limits.h"

#include <map>
#include <set>

#include "kavro/storage/kavro_config.h"
#include "kavro/storage/state_text.h"
#include "raid_mode_rules.h"

namespace kavro::storage {

// A mode without rules gives false, so a record with an unknown mode is reported as having an
// unsuitable member count.
bool dg_member_count_ok(int mode, size_t members) {
  const raid::ModeRules* rules = raid::mode_rules(mode);
  return rules && rules->members_ok(members);
}

std::string config_limit_violation(const kvapi::KavroConfig& rec) {
  // In id order, so that the same record always gets the same message.
  std::map<int32_t, const kvapi::PhysicalDriveConfig*> pds;
  for (const auto& [id, pd] : rec.pd_map_v3()) pds[id] = &pd;
  std::set<std::string> pd_guids;
  for (const auto& [id, pd_ptr] : pds) {
    const kvapi::PhysicalDriveConfig& pd = *pd_ptr;
    const std::string name = "PD" + std::to_string(id);
    if (id < 0 || id > MAX_PD_ID) return std::string(name + ": PD id out of range 0 to " + std::to_string(MAX_PD_ID));
    if (pd.guid().empty()) return std::string(name + ": no drive identity");
    // insert().second is false for a GUID already seen, so of two ids sharing a drive the higher
    // one is reported.
    if (!pd_guids.insert(pd.guid()).second) return std::string(name + ": drive " + pd.guid() + " configured twice");
  }
  if (rec.dg_map_size() > static_cast<int>(MAX_DGS))
    return std::string(std::to_string(rec.dg_map_size()) + " DGs, at most " + std::to_string(MAX_DGS));
  std::map<int32_t, const kvapi::DriveGroupConfig*> dgs;
  for (const auto& [id, dg] : rec.dg_map()) dgs[id] = &dg;
  for (const auto& [id, dg_ptr] : dgs) {
    const kvapi::DriveGroupConfig& dg = *dg_ptr;
    const std::string name = "DG" + std::to_string(id);
    if (id < 0 || id >= static_cast<int>(MAX_DGS))
      return std::string(name + ": DG id out of range 0 to " + std::to_string(MAX_DGS - 1));
    const auto& members = dg.physical_drives_map();
    if (!dg_member_count_ok(dg.mode(), members.size()))
      return std::string(name + ": " + std::to_string(members.size()) + " members do not make a " +
                         raid_mode_str(dg.mode()) + " group");
    std::set<std::string> group_members;
    // The keys are distinct, so finding 0 to n-1 among n of them proves there are no others. Keys
    // 0, 1 and 3 give a size of 3 and fail at position 2.
    for (int pos = 0; pos < static_cast<int>(members.size()); ++pos) {
      auto it = members.find(pos);
      if (it == members.end()) return std::string(name + ": no member at position " + std::to_string(pos));
      if (!group_members.insert(it->second).second)
        return std::string(name + ": drive " + it->second + " is a member twice");
    }
    if (dg.virtual_drives_map_size() > static_cast<int>(MAX_VDS_PER_DG))
      return std::string(name + ": " + std::to_string(dg.virtual_drives_map_size()) + " VDs, at most " +
                  std::to_string(MAX_VDS_PER_DG));
    std::set<int32_t> vd_ids;
    for (const auto& [vd_id, vd] : dg.virtual_drives_map()) vd_ids.insert(vd_id);
    for (int32_t vd_id : vd_ids) {
      if (vd_id < 0 || vd_id >= static_cast<int>(MAX_VDS_PER_DG))
        return std::string(name + "/VD" + std::to_string(vd_id) + ": VD id out of range 0 to " +
                    std::to_string(MAX_VDS_PER_DG - 1));
    }
  }
  return {};
}

}  // namespace kavro::storage
