// What the drive methods need of the drive groups: the group fields drive
// listings show, and the member changes of drive editing and replacement.
// Every function runs under the caller's hold of service_mutex.
#include <algorithm>

#include "kavro/server/kavro_service.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"

namespace kavro::server {

bool KavroService::any_group_holds_vd() const {
  return std::any_of(dg_map.begin(), dg_map.end(), [](const auto& entry) { return !entry.second->vds.empty(); });
}

KavroService::PdGroupFacts KavroService::pd_group_facts(int dg_id) const {
  PdGroupFacts facts;
  auto it = dg_map.find(dg_id);
  if (it == dg_map.end()) return facts;
  const storage::KavroDriveGroup& dg = *it->second;
  facts.state = dg.state;
  facts.sync_pos = dg.sync_pos;
  facts.sync_end = dg.member_sectors_reported();
  facts.rebuild_end = dg.member_sectors();
  return facts;
}

void KavroService::restart_group_resync(int dg_id) {
  auto it = dg_map.find(dg_id);
  if (it == dg_map.end() || it->second->state != kvapi::DGS_RESYNC) return;
  // The returning member missed writes the resynchronisation had already
  // covered, so it starts again from the beginning at the next launch.
  it->second->sync_pos = 0;
  it->second->sync_restart = true;
}

void KavroService::store_group(const storage::KavroDriveGroup& dg) {
  config->update_dg(dg.id, dg.flags, dg.rebuild_speed, dg.sync_pos, dg.members);
}

void KavroService::update_group_config(int dg_id) {
  auto it = dg_map.find(dg_id);
  if (it != dg_map.end()) store_group(*it->second);
}

int KavroService::remove_group_member(int dg_id, const std::shared_ptr<storage::KavroPhysicalDrive>& pd) {
  auto it = dg_map.find(dg_id);
  if (it == dg_map.end()) return -2;
  return it->second->remove_member(pd);
}

void KavroService::put_group_member(int dg_id, const std::shared_ptr<storage::KavroPhysicalDrive>& pd, int position) {
  auto it = dg_map.find(dg_id);
  if (it != dg_map.end()) it->second->replace_member(pd, position);
}

}  // namespace kavro::server
