// The service's side of the member-failure journal: the failures it names
// applied to the drives at start-up, the trim after every successful save,
// and the identities each launch publishes for the member-failure handler.
#include <memory>

#include "kavro/base/logger.h"
#include "kavro/os/file_util.h"
#include "kavro/os/install_paths.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"

namespace kavro::server {

void KavroService::apply_failure_journal() {
  auto log = logger();
  const std::string path = os::get_failure_journal_path();
  os::remove_stale_temp_files(path);
  failure_journal = std::make_shared<FailureJournal>(path);
  for (const FailureRecord& r : failure_journal->load()) {
    std::shared_ptr<storage::KavroDriveGroup> group;
    for (const auto& [dg_id, g] : dg_map)
      if (g->uuid == r.dg_uuid) group = g;
    if (!group || r.slot >= group->members.size()) continue;
    const auto pd = group->members[r.slot];
    // The configuration has the member out already: another drive holds the
    // slot, or this one is no longer in use there.
    if (!pd || pd->guid() != r.drive_id || pd->dg_id() != group->id || !member_flags_in_use(pd->flags())) continue;
    log->warn("DG{}/PD{}: failed before the last stop (failure record {}); kept out of the group", group->id,
              pd->pd_id(), r.seq);
    pd->set_marker(kvapi::PDM_BAD);
    gpu_member_pds.remove(pd);
    group->fill_ipc_entry();
    config->update_pd(*pd);
    store_group(*group);
  }
  // Only saves from here on trim: each shows the failures applied above. A
  // member the service took back into its group to be rebuilt is trusted only
  // up to its rebuild position, which the save keeps: its old failure is
  // covered once a save shows it in rebuild there.
  config->set_saved_listener([this, journal = failure_journal](const kvapi::KavroConfig& saved) {
    journal->trim_covered([&](const FailureRecord& r) {
      if (failure_covered(saved, r)) return true;
      const auto back = rejoined_members.find({r.dg_uuid, r.slot, r.drive_id});
      return back != rejoined_members.end() && r.seq <= back->second && member_rebuilding(saved, r);
    });
  });
  cleaner->add([this] { config->set_saved_listener(nullptr); });
}

void KavroService::note_rejoined_member(const storage::KavroDriveGroup& group,
                                        const storage::KavroPhysicalDrive& pd) {
  for (uint32_t slot = 0; slot < group.members.size(); ++slot)
    if (group.members[slot] && group.members[slot]->guid() == pd.guid())
      rejoined_members[{group.uuid, slot, pd.guid()}] = failure_journal ? failure_journal->last_seq() : 0;
}

void KavroService::publish_launch_identities() {
  LaunchIdentities::Snapshot snapshot;
  for (const auto& [dg_id, g] : dg_map) {
    if (dg_id < 0 || dg_id >= IPC_MAX_DGS) continue;
    auto& entry = snapshot[static_cast<size_t>(dg_id)];
    entry.used = true;
    entry.uuid = g->uuid;
    for (const auto& pd : g->members) entry.slots.push_back(pd ? pd->guid() : std::string());
  }
  launch_identities.publish(std::move(snapshot));
}

}  // namespace kavro::server
