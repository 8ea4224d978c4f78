// The service's walks over its drive groups and virtual drives: start-up and
// stop, the GPU thread's preparation and the kick, and the worker's group
// checks (synchronisation progress, hot-spare replacement).
//
// Everything here runs under service_mutex, or in the GPU thread while a
// kicker holds it.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kavro/base/resource_update_notifier.h"
#include "kavro/base/logger.h"
#include "kavro/gpu/dma_space.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/os/volumes.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/virtual_drive.h"

namespace kavro::server {

// Builds each configured group from its stored entry, creates its virtual drives and links stripe
// caches once all groups exist. It returns 0, -5 when a member drive cannot be placed, or the
// negative result of the group's start.
int KavroService::start_groups() {
  auto log = logger();
  // Copied: the walk below rewrites the entries it reads (update_dg).
  const auto entries = config->record().dg_map();
  // Sorted by id, so groups start in ascending order whatever order the stored map yields.
  std::map<int32_t, kvapi::DriveGroupConfig> ordered(entries.begin(), entries.end());
  for (const auto& [dg_id, entry] : ordered) {
    // Map keys are distinct, so once every index passes the range check below, every slot is
    // filled: three entries can only sit at 0, 1 and 2, and an index of 3 is refused.
    const auto count = static_cast<int32_t>(entry.physical_drives_map_size());
    storage::PdList members(static_cast<size_t>(count));
    for (const auto& [index, guid] : entry.physical_drives_map()) {
      auto it = pd_map.find(guid);
      // A position outside the member list cannot be placed: the group's
      // layout is unknown, which is as fatal as a drive that is not there.
      if (it == pd_map.end() || index < 0 || index >= count) {
        log->error("Device not found: guid = " + guid);
        return -5;
      }
      log->debug("Found disk[" + std::to_string(index) + "] with SubNQN: " + guid);
      members[static_cast<size_t>(index)] = it->second;
    }
    auto group = storage::KavroDriveGroup::create(dg_id, entry.mode(), entry.block_num(), members, ipc_page,
                                                  make_dg_context(), entry.flags(), entry.uuid(), entry.sync_pos(),
                                                  entry.init_type(), entry.rebuild_speed(),
                                                  storage::DgOrigin::STARTUP);
    group->set_rebuild_speed(entry.rebuild_speed());
    if (int rc = group->start(); rc < 0) {
      log->error("Failed to create DG{}: {}", dg_id, rc);
      return rc;
    }
    // Queued for the GPU thread, which disables and resets these drives and sets up their
    // doorbells before its next launch, then empties the list.
    for (const auto& pd : group->members)
      if (storage::pd_state_in_use(pd->state())) gpu_member_pds.push_back(pd);
    const auto& vds = entry.virtual_drives_map();
    for (int32_t vd_id = 0; vd_id < static_cast<int32_t>(vds.size()); ++vd_id) {
      auto vd_entry = vds.find(vd_id);
      if (vd_entry == vds.end()) continue;
      storage::KavroVirtualDrive* vd = group->create_vd(vd_entry->second);
      // The cache drive may belong to a group that is not built yet, so only its key is noted
      // here; a negative id means no cache.
      if (vd && vd_entry->second.cache_dg_vd_id() >= 0)
        stripe_cache_users[static_cast<uint32_t>(vd_entry->second.cache_dg_vd_id())] = vd;
    }
    store_group(*group);
    dg_map[dg_id] = group;
  }
  link_stripe_caches();
  return 0;
}

// A cache key holds the group id in its upper 16 bits and the drive id in the lower 16: 0x00020005
// is DG2/VD5. Keys whose group or drive does not exist are skipped. Note the two directions:
// stripe_cache_users goes from cache key to user, stripe_caches from user key to cache.
void KavroService::link_stripe_caches() {
  for (auto& [cache_key, user] : stripe_cache_users) {
    auto g = dg_map.find(static_cast<int>(cache_key >> 16));
    if (g == dg_map.end()) continue;
    storage::KavroVirtualDrive* cache = g->second->find_vd(static_cast<int>(cache_key & 0xFFFF));
    if (!cache) continue;
    user->cache_vd = cache;
    cache->cached_vd = user;
    stripe_caches[user->key] = cache;
  }
}

// Shutdown calls this first, while the GPU thread still runs and the groups are not yet stopped.
void KavroService::take_vd_disks_offline() {
  for (auto& [dg_id, group] : dg_map)
    for (auto& [vd_id, vd] : group->vds) os::set_disk_offline(vd.get_disk_path(), true);
}

// Runs before the GPU thread is ended. A cache that cannot be removed is only logged, so the stop
// goes on.
void KavroService::remove_stripe_caches() {
  for (auto& [cache_key, user] : stripe_cache_users) {
    if (user->remove_stripe_cache(false, nullptr) < 0)
      logger()->warn("Failed to remove cache of DG{}/VD{}", user->dg_id, user->vd_id);
  }
}

// Expects the GPU thread to have ended. All groups are stopped before the first one is marked and
// stored.
void KavroService::stop_groups() {
  for (auto& [dg_id, group] : dg_map) {
    for (auto& [vd_id, vd] : group->vds) group->stop_vd(vd_id);
    group->stop();
  }
  for (auto& [dg_id, group] : dg_map) {
    // An inconsistent group keeps its dirty flag, so the stored entry does not pass for one that
    // was stopped in order.
    if (!(group->flags & kvapi::DGF_INCONSISTENT)) group->flags &= ~static_cast<uint32_t>(kvapi::DGF_DIRTY);
    store_group(*group);
  }
}

// A negative check counts as busy, and the first such drive ends the walk.
bool KavroService::any_vd_busy() {
  for (auto& [dg_id, group] : dg_map) {
    for (auto& [vd_id, vd] : group->vds) {
      if (group->check_vd(vd_id) < 0) {
        logger()->warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
        return true;
      }
    }
  }
  return false;
}

// The GPU thread runs this before it saves the configuration and copies dg_staged over dg, so both
// reflect the groups as they stand at the kick.
void KavroService::stage_groups() {
  for (auto& [dg_id, group] : dg_map) {
    group->fill_ipc_entry();
    store_group(*group);
  }
}

// The ids are groups whose published member count was zero while the staged one was not, picked
// before the staged table was copied. What reset_dg_qps adds to changes is handed on to the kernel
// launch.
void KavroService::reset_new_groups(const std::vector<int>& ids, std::set<int>& changes) {
  for (int id : ids) {
    auto it = dg_map.find(id);
    if (it == dg_map.end()) continue;
    it->second->reset();
    if (dma_space) storage::reset_dg_qps(id, *dma_space, changes);
  }
}

void KavroService::flush_groups() {
  for (auto& [dg_id, group] : dg_map) group->flush_vwc();
}

// Brings the drives in line with their group after a kick: in an active group a started drive
// resumes and another is started; in an inactive group a started drive is stopped and the rest are
// left alone.
void KavroService::resume_vds_by_group_state() {
  for (auto& [dg_id, group] : dg_map) {
    const bool group_active = storage::dg_state_is_active(group->state);
    for (auto& [vd_id, vd] : group->vds) {
      if (group_active) {
        if (vd.started)
          vd.resume();
        else
          vd.start();
      } else if (vd.started) {
        vd.stop();
      }
    }
  }
  // A cache and its user may sit in different groups, so this waits until all groups are walked,
  // and needs both ends started.
  for (auto& [cache_key, user] : stripe_cache_users) {
    auto cache = stripe_caches.find(user->key);
    if (cache != stripe_caches.end() && user->started && cache->second->started) user->setup_stripe_cache(false);
  }
}

void KavroService::restage_group(int dg_id) {
  auto it = dg_map.find(dg_id);
  if (it != dg_map.end()) it->second->fill_ipc_entry();
}

// Returns false, changing nothing, when the drive's group is not loaded. Otherwise the drive is
// queued and gets its reset and doorbell when the GPU thread next prepares a launch.
bool KavroService::rejoin_group(const std::shared_ptr<storage::KavroPhysicalDrive>& pd) {
  const int dg_id = pd->dg_id();
  auto group = dg_map.find(dg_id);
  if (group == dg_map.end()) return false;
  note_rejoined_member(*group->second, *pd);
  restart_group_resync(dg_id);
  gpu_member_pds.push_back(pd);
  update_group_config(dg_id);
  return true;
}

// Copies the progress the GPU reports on the page into the one group it names. Returns true only
// when the pass has reached its end and the result has been staged and saved; a negative group id
// means nothing is running.
bool KavroService::update_sync_progress() {
  auto log = logger();
  const int16_t d = ipc_load(ipc_page->rebuilding_dg_id);
  if (d < 0) return false;
  auto it = dg_map.find(d);
  if (it == dg_map.end()) return false;
  auto& g = *it->second;

  if (g.state == kvapi::DGS_INIT || g.state == kvapi::DGS_RESYNC) {
    const uint64_t cur = ipc_load(ipc_page->progress_pos);
    const uint64_t end = ipc_load(ipc_page->progress_end);
    log->debug("DG{}: {} {}/{}", d, g.state == kvapi::DGS_INIT ? "init" : "resync", cur, end);
    // While sync_restart is set, the reported position is not taken over.
    if (!g.sync_restart) g.sync_pos = cur;
    if (notifier) notifier->notify({kvapiv2::KAVRO_DG});
    // At 300 of 400 the watchers have been told and the poll ends here; at 400 of 400 the group is
    // finished below.
    if (cur != end) return false;
    // Finishing comes before staging and storing, so that both take the group's state after the
    // synchronisation.
    g.finish_sync();
    g.fill_ipc_entry();
    store_group(g);
    save_config_and_notify();
    return true;
  }

  if (g.state == kvapi::DGS_RECOVERY) {
    const uint64_t cur = ipc_load(ipc_page->progress_pos);
    const uint64_t end = ipc_load(ipc_page->progress_end);
    // The count comes from the GPU; never read past the list.
    const uint32_t n = std::min<uint32_t>(ipc_load(ipc_page->rebuild_pd_nr), IPC_MAX_PDS);
    std::vector<std::shared_ptr<storage::KavroPhysicalDrive>> rebuilt;
    for (uint32_t i = 0; i < n; ++i) {
      const int inst = ipc_load(ipc_page->rebuild_pd_list[i]);
      auto pd = g.find_pd_by_instance(inst);
      // An instance the group does not know is skipped; the other drives still get their progress.
      if (!pd) {
        log->error("PDInst{}: failed to get rebuild pd", inst);
        continue;
      }
      log->debug("PD{}: rebuild {}/{}", pd->pd_id(), cur, end);
      if (cur == end)
        pd->rebuild_done();
      else
        pd->update_rebuild_progress(cur);
      rebuilt.push_back(pd);
    }
    if (notifier) notifier->notify({kvapiv2::KAVRO_PD, kvapiv2::KAVRO_DG});
    if (cur != end) return false;
    g.fill_ipc_entry();
    for (const auto& pd : rebuilt) config->update_pd(*pd);
    config->save(&pd_map);
    notify_all_resources();
    return true;
  }
  return false;
}

// Swaps failed members of degraded or recovering groups for hot spares and returns true if at
// least one swap succeeded.
bool KavroService::auto_replace_failed_pds() {
  auto log = logger();
  bool changed = false;
  for (auto& [dg_id, group] : dg_map) {
    auto& g = *group;
    if (g.state != kvapi::DGS_DEGRADED && g.state != kvapi::DGS_PARTIALLY_DEGRADED && g.state != kvapi::DGS_RECOVERY)
      continue;
    std::set<std::string> spares;
    if (hotspare_table.pick(g.id, g.member_sectors(), spares) < 0) continue;
    const storage::PdList members = g.members;  // a replacement rewrites the group's list
    for (const auto& failed : members) {
      // A member in neither of these two states counts as failed.
      if (failed->state() == kvapi::PDS_ONLINE || failed->state() == kvapi::PDS_REBUILD) continue;
      std::shared_ptr<storage::KavroPhysicalDrive> spare;
      // A spare whose guid has no loaded drive is dropped and the next one tried. When none is
      // left, the group's remaining failed members wait for a later check.
      while (!spare && !spares.empty()) {
        auto found = pd_map.find(*spares.begin());
        if (found != pd_map.end()) {
          spare = found->second;
        } else {
          spares.erase(spares.begin());
        }
      }
      if (!spare) break;
      log->info("DG{}: replace failed PD{} with PD{}", g.id, failed->pd_id(), spare->pd_id());
      if (g.replace_failed_pd(failed, spare) < 0) {
        log->error("Failed to replace PD {} with PD{}", failed->pd_id(), spare->pd_id());
        // The spare stays in the set, so the next failed member is offered the same one.
        continue;
      }
      gpu_member_pds.push_back(spare);
      // The GPU thread clears the doorbells of retired drives only after a launch has returned.
      retired_pds.push_back(failed);
      // Taken out of the table at once, so a group later in this walk cannot pick the same spare.
      hotspare_table.remove_pd(spare->guid());
      hotspare_table.save(*config);
      config->update_pd(*failed);
      store_group(g);
      config->save(&pd_map);
      notify_all_resources();
      spares.erase(spare->guid());
      changed = true;
    }
  }
  return changed;
}

void KavroService::prepare_vd_disks(const std::string& raw_path) {
  auto log = logger();
  for (auto& [dg_id, group] : dg_map) {
    // These groups have all their drives set read-only, whichever path was passed, and their
    // pending marks stay untouched.
    if (group->flags & (kvapi::DGF_RESCUE | kvapi::DGF_READONLY)) {
      for (auto& [vd_id, vd] : group->vds) {
        if (os::set_disk_readonly(vd.get_disk_path(), true) != 0)
          log->warn("Failed to set readonly {} of DG{}/VD{}", 1, dg_id, vd_id);
      }
      continue;
    }
    for (auto& [vd_id, vd] : group->vds) {
      if (vd.get_disk_path() != raw_path) continue;
      const std::pair<int, int> mark{dg_id, vd_id};
      // Erasing yields 1 only if the mark was there, so each mark triggers its action once;
      // cleaning goes before write-back.
      if (vd_pending_clean.erase(mark)) clean_vd_disk(vd);
      if (vd_pending_write_back.erase(mark)) enable_vd_disk_write_back(vd);
    }
  }
}

}  // namespace kavro::server
