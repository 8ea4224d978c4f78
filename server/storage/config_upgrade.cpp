// Conversions of a loaded record: older layouts to the current one, and the
// group adjustments for records written by programs older than 1.2.3.
#include "kavro/storage/identifiers.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

// The steps build on one another and run in ascending order: a record at version 0 passes through
// all four, one at version 2 through the last two. The version is read once at the top, and the
// number in the record is not raised here.
bool KavroConfig::upgrade_config() {
  const uint32_t ver = rec_.config_ver();
  if (ver < 1) {
    for (auto& [dg_id, dg] : *rec_.mutable_dg_map()) {
      auto& vds = *dg.mutable_virtual_drives_map();
      // Offsets are the running sum of the sizes before them: VDs of 100 and 50 blocks get offsets
      // 0 and 100.
      uint64_t offset = 0;
      // Layouts 0 and 1 key their VDs 0..n-1; a key outside that run is left alone.
      for (int32_t k = 0; k < static_cast<int32_t>(vds.size()); ++k) {
        auto it = vds.find(k);
        if (it == vds.end()) continue;
        it->second.set_block_offset(offset);
        offset += it->second.block_num();
      }
    }
  }
  if (ver < 2) {
    for (auto& [dg_id, dg] : *rec_.mutable_dg_map())
      for (int32_t k = 0; k < static_cast<int32_t>(dg.virtual_drives_map().size()); ++k) {
        auto it = dg.mutable_virtual_drives_map()->find(k);
        if (it != dg.mutable_virtual_drives_map()->end()) it->second.set_cache_dg_vd_id(-1);
      }
    rec_.set_uuid_low(random_uuid_half());
    rec_.set_uuid_high(random_uuid_half());
  }
  if (ver < 3) {
    // Rekeys the drives from GUID to numeric id. pd_map itself stays filled, and
    // upgrade_running_version() still looks drives up in it by GUID.
    for (const auto& [pd_id, guid] : rec_.pd_id_map()) {
      auto it = rec_.pd_map().find(guid);
      if (it == rec_.pd_map().end()) {
        slog()->warn("Not found guid: {}", guid);
        continue;
      }
      kvapi::PhysicalDriveConfig copy = it->second;
      copy.set_flags(copy.flags() | kvapi::PDF_NO_METADATA);
      copy.set_timeout_ms(120000);
      copy.set_pd_type(kvapi::PDT_NVME_PCI);
      copy.set_guid(guid);
      (*rec_.mutable_pd_map_v3())[pd_id] = std::move(copy);
    }
    // An initialisation that has already moved past position 0 goes on in the background; other
    // groups get the default type.
    for (auto& [dg_id, dg] : *rec_.mutable_dg_map())
      dg.set_init_type((dg.flags() & kvapi::DGF_INIT) && dg.sync_pos() != 0 ? kvapi::DGIT_BACKGROUND
                                                                             : kvapi::DGIT_DEFAULT);
  }
  // Has to follow the version 3 step, which fills the pd_map_v3 walked here; otherwise drives of
  // older records would get no uuid.
  if (ver < 4) {
    for (auto& [pd_id, pd] : *rec_.mutable_pd_map_v3()) pd.set_uuid(generate_id(ID_KIND_PD));
    for (auto& [dg_id, dg] : *rec_.mutable_dg_map()) {
      dg.set_uuid(generate_id(ID_KIND_DG));
      for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map()) vd.set_uuid(generate_id(ID_KIND_VD));
    }
  }
  return true;
}

// Marks redundant groups of older records for a synchronisation from the start, unless a flag in
// KEEP is set or a member is absent or bad.
bool KavroConfig::upgrade_running_version() {
  if (rec_.kavro_ver() >= pack_version(1, 2, 3, 0)) return true;
  constexpr uint32_t KEEP = kvapi::DGF_INCONSISTENT | kvapi::DGF_RESCUE | kvapi::DGF_ZERO_INIT;
  constexpr uint32_t BAD_PD = kvapi::PDF_ERROR | kvapi::PDF_DISABLED | kvapi::PDF_DEGRADED;
  for (auto& [dg_id, dg] : *rec_.mutable_dg_map()) {
    if (dg.mode() == kvapi::DGM_RAID0 || (dg.flags() & KEEP)) continue;
    if (dg.flags() & (kvapi::DGF_INIT | kvapi::DGF_RESYNC)) {
      dg.set_sync_pos(0);
      continue;
    }
    bool all_good = true;
    for (const auto& [pos, guid] : dg.physical_drives_map()) {
      auto it = rec_.pd_map().find(guid);
      if (it == rec_.pd_map().end() || (it->second.flags() & BAD_PD)) {
        all_good = false;
        break;
      }
      // Without an nvme_present callback the members count as absent, and the group's flags stay
      // as they are.
      if (!env_.nvme_present || !env_.nvme_present(guid)) {
        slog()->warn("Not found guid: {}", guid);
        all_good = false;
        break;
      }
    }
    // KavroDriveGroup::create() answers DGF_DIRTY by setting the position to 0 and, for a
    // redundant group not being initialised, adding DGF_RESYNC.
    if (all_good) dg.set_flags(dg.flags() | kvapi::DGF_DIRTY);
  }
  return true;
}

}  // namespace kavro::storage
