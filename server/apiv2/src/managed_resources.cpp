#include "kavro/apiv2/managed_resources.h"

#include <mutex>
#include <set>

#include "kavro/gpu/ipc_layout.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/physical_drive.h"

namespace kavro::apiv2 {

namespace {

constexpr uint64_t NO_POSITION = ~0ull;

// The IPC page exists only once start-up has created it, and is gone again
// after an orderly stop; `active` covers exactly that span.
const IPCPage* live_ipc_page(const server::KavroService& service) {
  return service.active ? service.ipc_page : nullptr;
}

// Drives are reported as members of no group: the service holds no drive
// groups yet, so every group lookup would come back empty.
void collect_pds(server::KavroService& service, kvapiv2::ManagedResourcesInfo* reply) {
  const IPCPage* ipc = live_ipc_page(service);
  const int32_t rebuilding_dg_id = ipc ? static_cast<int32_t>(ipc->rebuilding_dg_id) : -1;

  for (const auto& [guid, pd] : service.pd_map) {
    kvapiv2::PhysicalDrive* out = reply->add_pds();
    out->set_uuid(pd->uuid());
    out->set_pd_id(pd->pd_id());
    out->set_dg_uuid(0);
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
    out->set_rebuild_end_pos(NO_POSITION);
    out->set_rebuilding_dg_id(rebuilding_dg_id);
    out->set_rebuilding_dg_uuid(0);
    out->set_dg_state(kvapi::DGS_UNKNOWN);
    out->set_dev_path(pd->devpath());
    out->set_is_locating((pd->flags() & kvapi::PDF_LOCATING) != 0);
    out->set_serial(pd->serial());
    std::set<int32_t> spare_for;
    service.hotspare_table.get_dgs(guid, spare_for);
    for (int32_t id : spare_for) {
      if (id == -1) {
        out->set_is_global_hotspare(true);
        break;
      }
    }
  }
}

// Present in every snapshot, with the current task under key 0.
void collect_cc_info(server::KavroService& service, kvapiv2::ManagedResourcesInfo* reply) {
  kvapiv2::ConsistencyCheck* cc = reply->mutable_cc_info();
  cc->mutable_setting();
  (*cc->mutable_cur_tasks())[0];
}

}  // namespace

void collect_managed_resources(server::KavroService& service, kvapiv2::ManagedResourcesInfo* reply) {
  std::scoped_lock lock(service.service_mutex);
  collect_pds(service, reply);
  collect_cc_info(service, reply);
}

}  // namespace kavro::apiv2
