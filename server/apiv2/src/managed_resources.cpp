/*
 * Builds the snapshot by walking the service's maps while one hold on the service lasts: physical
 * drives first, then groups, virtual drives and the consistency-check state. Drives and groups
 * refer to each other by uuid, looked up through the group map, and a reference to a group that is
 * not held becomes 0 or is dropped, depending on the field. Values that depend on a running
 * service fall back to fixed defaults when it is inactive.
 */
#include "kavro/apiv2/managed_resources.h"

#include <mutex>
#include <set>

#include "kavro/gpu/ipc_layout.h"
#include "kavro/server/cc_manager.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/physical_drive.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/virtual_drive.h"

namespace kavro::apiv2 {

namespace {

// The largest 64-bit value, sent as the rebuild end of a drive that has no rebuild to measure.
constexpr uint64_t NO_POSITION = ~0ull;

using Held = server::KavroService::Held;

const storage::KavroDriveGroup* find_dg(const Held& service, int32_t dg_id) { return service.dg(dg_id); }

// Gives 0 for a group that is not held, so callers need no null test of their own.
uint64_t dg_uuid(const Held& service, int32_t dg_id) {
  const storage::KavroDriveGroup* dg = find_dg(service, dg_id);
  return dg ? dg->uuid : 0;
}

// The IPC page exists only once start-up has created it, and is gone again
// after an orderly stop; the view hands it out for exactly that span.
const IPCPage* live_ipc_page(const Held& service) { return service.ipc_page(); }

void collect_pds(Held& service, kvapiv2::ManagedResourcesInfo* reply) {
  const IPCPage* ipc = live_ipc_page(service);
  // One value for the whole service, read once and copied to every drive below, member of that
  // group or not. Without an IPC page it is -1.
  const int32_t rebuilding_dg_id = ipc ? static_cast<int32_t>(ipc->rebuilding_dg_id) : -1;
  const uint64_t rebuilding_dg_uuid = dg_uuid(service, rebuilding_dg_id);

  for (const auto& [guid, pd] : service.pds()) {
    kvapiv2::PhysicalDrive* out = reply->add_pds();
    const storage::KavroDriveGroup* dg = find_dg(service, pd->dg_id());
    out->set_uuid(pd->uuid());
    out->set_pd_id(pd->pd_id());
    // The uuid falls back to 0 when the group is not found, while the drive's own dg_id is still
    // sent as it stands.
    out->set_dg_uuid(dg ? dg->uuid : 0);
    out->set_dg_id(pd->dg_id());
    out->set_guid(guid);
    out->set_slot_id(pd->slot_id());
    out->set_state(pd->state());
    out->set_type(static_cast<kvapi::PhysicalDriveType>(pd->pd_type()));
    out->set_model(pd->model());
    out->set_sector_num(pd->nr_sects());
    out->set_numa_node(pd->get_numa_node());
    const uint8_t* smart = pd->smart_log();
    out->set_wearout(smart[5]);
    out->set_critical_warning(smart[0]);
    out->set_rebuild_cur_pos(pd->rebuild_pos());
    // A rebuild writes every sector a member provides, so it ends where the
    // version 1 listing says it does; the synchronisation end a RAID10 group
    // reports is half of that and would show the rebuild at up to 200%.
    const bool rebuilding = pd->state() == kvapi::PDS_REBUILD && dg;
    // The group must be found as well, since its size is the end position; a drive in PDS_REBUILD
    // without one gets NO_POSITION.
    out->set_rebuild_end_pos(rebuilding ? dg->member_sectors() : NO_POSITION);
    out->set_rebuilding_dg_id(rebuilding_dg_id);
    out->set_rebuilding_dg_uuid(rebuilding_dg_uuid);
    out->set_dg_state(dg ? static_cast<kvapi::DriveGroupState>(dg->state) : kvapi::DGS_UNKNOWN);
    out->set_dev_path(pd->devpath());
    out->set_is_locating((pd->flags() & kvapi::PDF_LOCATING) != 0);
    out->set_serial(pd->serial());
    // The set iterates in ascending order, so -1 comes ahead of ids from 0 up. With {-1, 3} the
    // global flag is set and the loop ends before 3, leaving the uuid list empty; {2, 3} adds the
    // uuids of both groups if they are held.
    std::set<int32_t> spare_for;
    service.hotspares().get_dgs(guid, spare_for);
    for (int32_t id : spare_for) {
      if (id == -1) {
        out->set_is_global_hotspare(true);
        break;
      }
      if (const storage::KavroDriveGroup* served = find_dg(service, id)) out->add_hotspares(served->uuid);
    }
  }
}

void collect_dgs(Held& service, kvapiv2::ManagedResourcesInfo* reply) {
  const IPCPage* ipc = live_ipc_page(service);
  for (const auto& [id, dg] : service.dgs()) {
    kvapiv2::DriveGroup* out = reply->add_dgs();
    out->set_uuid(dg->uuid);
    out->set_dg_id(dg->id);
    out->set_mode(static_cast<kvapi::DriveGroupMode>(dg->mode));
    out->set_state(static_cast<kvapi::DriveGroupState>(dg->state));
    out->set_block_num(dg->block_num);
    out->set_free_block_num(dg->free_block_num);
    out->set_used_block_num(dg->next_free_block);
    for (const auto& member : dg->members) out->add_pd_uuids(member->uuid());
    out->set_vd_num(static_cast<int32_t>(dg->vds.size()));
    auto& attrs = *out->mutable_attrs();
    attrs["rebuild_speed"] = storage::rebuild_speed_str(dg->rebuild_speed);
    // Only rebuild_speed comes from the group; these five carry the text for RBS_NORMAL whatever
    // the group's settings.
    for (const char* key : {"init_speed", "cc_speed", "resync_speed", "copyback_speed", "transform_speed"}) {
      attrs[key] = storage::rebuild_speed_str(kvapi::RBS_NORMAL);
    }
    attrs["auto_failover"] = "DISABLE";
    attrs["spdk_bdev"] = "DISABLE";
    out->set_sync_cur_pos(dg->sync_pos);
    // Goes with sync_pos just above, so it uses the reported synchronisation end and not
    // member_sectors(), which measures the rebuild in collect_pds.
    out->set_sync_end_pos(dg->member_sectors_reported());
    // The order of the tests matters: the page may be null, and the id must lie from 0 to
    // IPC_MAX_DGS - 1 before it may index the page's array. A group outside that range is reported
    // as not running.
    out->set_cc_running(ipc && id >= 0 && id < IPC_MAX_DGS && ipc->dg[id].cc_policy != 0);
    // active() is tested first so that dg_cc_error() is not called on an inactive service.
    out->set_cc_error(service.active() && service.dg_cc_error(id));
    out->set_cur_vwc(true);
    out->set_saved_vwc(true);
  }
}

// Virtual drives are reached through their groups, so they come out in the order of the group
// list, and the owner's uuid is at hand without a lookup.
void collect_vds(Held& service, kvapiv2::ManagedResourcesInfo* reply) {
  for (const auto& [id, dg] : service.dgs()) {
    for (const auto& [vd_id, vd] : dg->vds) {
      kvapiv2::VirtualDrive* out = reply->add_vds();
      out->set_uuid(vd.uuid);
      out->set_vd_id(static_cast<int32_t>(vd.vd_id));
      out->set_dg_uuid(dg->uuid);
      out->set_dg_id(static_cast<int32_t>(vd.dg_id));
      out->set_block_num(vd.block_num);
      out->set_dev_path(vd.stripe_cache_info());
      out->set_vd_state(static_cast<kvapi::DriveGroupState>(vd.get_state()));
    }
  }
}

}  // namespace

void collect_managed_resources(server::KavroService& server, kvapiv2::ManagedResourcesInfo* reply) {
  // One hold spans all four collectors. Taking it separately in each would let a group vanish
  // between them and leave a drive naming a uuid that the group list lacks.
  Held service = server.hold();
  collect_pds(service, reply);
  collect_dgs(service, reply);
  collect_vds(service, reply);
  collect_cc_info(service.active() ? service.cc_manager() : nullptr, service.dgs(), reply);
}

// Present in every snapshot, with the current task under key 0; an inactive
// service has no manager and reports the defaults.
void collect_cc_info(const server::CCManager* manager, const server::KavroService::DgMap& dgs,
                     kvapiv2::ManagedResourcesInfo* reply) {
  // Searches the map passed in and hides the helper of the same name above, which needs a hold on
  // the service.
  auto find_dg = [&dgs](int32_t dg_id) -> const storage::KavroDriveGroup* {
    auto it = dgs.find(dg_id);
    return it == dgs.end() ? nullptr : it->second.get();
  };
  kvapiv2::ConsistencyCheck* cc = reply->mutable_cc_info();
  kvapiv2::ConsistencyCheckSetting* setting = cc->mutable_setting();
  // Indexing the map with 0 inserts the entry, and the mutable_ calls create their messages, so
  // this must stay ahead of the return for a null manager.
  kvapiv2::ConsistencyCheckTaskInfo& task_info = (*cc->mutable_cur_tasks())[0];
  if (!manager) return;

  setting->set_schedule_mode(static_cast<kvapi::CCScheduleMode>(manager->schedule_mode()));
  setting->set_schedule_base_epoch(manager->base_epoch());
  setting->set_next_schedule_epoch(manager->next_schedule_epoch());
  setting->set_cc_policy(static_cast<kvapi::CCPolicy>(manager->policy()));
  for (uint32_t id : manager->excluded_dgs()) {
    // The id is sent even when its group is not held, the uuid only when it is. Excluded ids 1 and
    // 9 with only group 1 held give two ids but one uuid, so the two lists must not be paired by
    // index.
    setting->add_excluded_dg_ids(id);
    // An id beyond int32 names no group (the cast makes it negative).
    if (const storage::KavroDriveGroup* dg = find_dg(static_cast<int32_t>(id)))
      setting->add_excluded_dg_uuids(dg->uuid);
  }

  // A local copy, so the task's fields and the sub-tasks walked below come from one state of it.
  const kvapi::CCTask task = manager->task();
  task_info.set_running(task.running());
  task_info.set_started_epoch(task.started_epoch());
  task_info.set_end_epoch(task.end_epoch());
  task_info.set_policy(task.policy());
  task_info.set_cur_idx(static_cast<int32_t>(task.cur_idx()));
  for (const kvapi::CCSubTask& sub : task.sub_tasks()) {
    const storage::KavroDriveGroup* dg = find_dg(static_cast<int32_t>(sub.dg_id()));
    if (!dg) continue;  // the group is gone
    kvapiv2::ConsistencyCheckSubTask* out = task_info.add_sub_tasks();
    out->set_dg_id(sub.dg_id());
    out->set_dg_uuid(dg->uuid);
    out->set_cur_pos(sub.cur_pos());
    out->set_end_pos(sub.end_pos());
    out->set_started_epoch(sub.started_epoch());
    out->set_end_epoch(sub.end_epoch());
    out->set_aborted(sub.aborted());
    out->set_nr_cc_errors(sub.nr_cc_errors());
  }
}

}  // namespace kavro::apiv2
