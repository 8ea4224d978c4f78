/*
 * Keeps a drive's state in step with its flags and tells the rest of the service about it.
 * Binding, unbinding and marking a drive edit flags_ and rebuild_pos_ and then call update_state,
 * which derives state_, writes the shared IPC slots, refreshes the LED, records an event and
 * notifies. Controller resets, write cache control and unlocking go through the drive kind's own
 * operations or the services in ctx_. A static resolver turns a configured identifier into a
 * device type and path.
 */
#include "kavro/storage/physical_drive.h"

#include "kavro/storage/state_text.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

// update_state records an event only for codes of zero or more, so a state without a case here
// changes without one.
int64_t pd_state_event_code(int state) {
  switch (state) {
    case kvapi::PDS_UNCONFIGURED_BAD: return 10000;
    case kvapi::PDS_FAILED: return 10001;
    case kvapi::PDS_OFFLINE: return 10002;
    case kvapi::PDS_MISSING: return 10003;
    case kvapi::PDS_ONLINE: return 10004;
    case kvapi::PDS_REBUILD: return 10005;
    case kvapi::PDS_UNCONFIGURED_GOOD: return 10006;
    default: return -1;  // hot spare and unknown: not an event
  }
}

// Returns the sectors left for data, in units of 512 bytes, rounded down to a multiple of 8 (4
// KiB). A device smaller than two metadata areas yields 0, which also keeps the subtraction from
// wrapping. A restriction of 0 means no limit, and one above the real size has no effect. For
// example, a restriction of 1003 on a larger disk gives 1000.
uint64_t disk_usable_sectors(uint64_t size_bytes, uint64_t restricted) {
  if (size_bytes < 2 * KAVRO_META_AREA_SIZE) return 0;
  uint64_t sects = (size_bytes - KAVRO_META_AREA_SIZE) / 512;
  if (restricted != 0 && restricted < sects) sects = restricted;
  return sects & ~uint64_t{7};
}

KavroPhysicalDrive::KavroPhysicalDrive(const PdContext& ctx, const kvapi::PhysicalDriveConfig& conf)
    : ctx_(ctx),
      pd_type_(conf.pd_type()),
      guid_(conf.guid()),
      dg_id_(conf.dg_id()),
      pd_id_(conf.pd_id()),
      flags_(conf.flags()),
      rebuild_pos_(conf.rebuild_pos()),
      sed_key_(conf.sed_key()),
      timeout_ms_(conf.timeout_ms()),
      uuid_(conf.uuid()),
      restricted_nr_sects_(conf.restricted_nr_sects()) {
  // The configuration may carry this flag for any kind, but it is kept for PCIe NVMe only.
  if (pd_type_ != kvapi::PDT_NVME_PCI) flags_ &= ~static_cast<uint32_t>(kvapi::PDF_DBLFWD);
}

KavroPhysicalDrive::~KavroPhysicalDrive() = default;

// A table supplied in the context takes precedence over the host-wide one.
NvmeQpTable& KavroPhysicalDrive::qp_table() const { return ctx_.qps ? *ctx_.qps : host_nvme_qps(); }

void KavroPhysicalDrive::write_ipc_slots() {
  // The page has room for 32 driver numbers; a number outside that never
  // reaches it (the kinds also refuse such a number when they register).
  if (!ctx_.ipc || !instance_in_range(instance_)) return;
  ctx_.ipc->pd_states[instance_] = static_cast<uint32_t>(state_);
  ctx_.ipc->pd_rebuild_pos[instance_] = rebuild_pos_;
}

// Derives the state from the flags and returns how the drive's use changed: into use, out of use,
// same use or no transition. Callers change flags_ and rebuild_pos_ first, because the slots, LED
// and event below are produced from them.
uint8_t KavroPhysicalDrive::update_state(int mode) {
  const kvapi::PhysicalDriveState old = state_;
  if (mode == PD_MODE_MISSING && old != kvapi::PDS_MISSING && ctx_.platform && instance_in_range(instance_)) {
    // The GPU program drops what it has in flight on a member it sees missing:
    // the controller, which may still be there, must never complete those
    // commands or move their data after that.
    ctx_.platform->pci_nvme_ctrler_disable(static_cast<uint32_t>(instance_));
  }
  // Missing is sticky: the derivation below skips it, so PD_MODE_DERIVE leaves a missing drive
  // missing whatever its flags say. PD_MODE_REDERIVE replaces it with unknown first, which lets
  // the flags decide again.
  if (mode == PD_MODE_MISSING) state_ = kvapi::PDS_MISSING;
  else if (mode == PD_MODE_REDERIVE) state_ = kvapi::PDS_UNKNOWN;

  if (state_ != kvapi::PDS_MISSING) {
    const bool used = flags_ & kvapi::PDF_USED;
    // The order of these tests is the priority of the flags. A used drive with both ERROR and
    // DEGRADED is failed; once ERROR is cleared the same flags give rebuild, and once DEGRADED is
    // cleared too, online.
    if (flags_ & kvapi::PDF_DISABLED) state_ = kvapi::PDS_OFFLINE;
    else if (used && (flags_ & kvapi::PDF_ERROR)) state_ = kvapi::PDS_FAILED;
    else if (used && (flags_ & kvapi::PDF_DEGRADED)) state_ = kvapi::PDS_REBUILD;
    else if (used) state_ = kvapi::PDS_ONLINE;
    else if (flags_ & kvapi::PDF_ERROR) state_ = kvapi::PDS_UNCONFIGURED_BAD;
    else if (flags_ & kvapi::PDF_HOTSPARE) state_ = kvapi::PDS_HOTSPARE;
    else state_ = kvapi::PDS_UNCONFIGURED_GOOD;
  }

  // Written even when the state stays the same, because the caller may have changed only the
  // rebuild position.
  write_ipc_slots();

  uint8_t code = PD_TRANSITION_NONE;
  // The old state was saved before the reset to unknown, so a rederive that ends where it began
  // reports no transition and no event.
  if (state_ != old) {
    const bool was = pd_state_in_use(old);
    const bool is = pd_state_in_use(state_);
    code = (was && !is) ? PD_TRANSITION_OUT_OF_USE : (!was && is) ? PD_TRANSITION_INTO_USE : PD_TRANSITION_SAME_USE;
    update_led();
    const int64_t event = pd_state_event_code(state_);
    if (ctx_.events && event >= 0) {
      ctx_.events->add_event(event, {{"pd_id", std::to_string(pd_id_)}, {"st_old", pd_state_str(old)}});
    }
  }
  if (state_ == kvapi::PDS_REBUILD) slog()->debug("PD{}: rebuild pos {}", pd_id_, rebuild_pos_);
  if (ctx_.notifier) ctx_.notifier->notify({RESOURCE_KAVRO_PD});
  return code;
}

// A DEGRADED flag set earlier, for instance by mark_degraded_unless_in_use, is not cleared here,
// so such a drive enters rebuild even when rebuild is false.
uint8_t KavroPhysicalDrive::bind_dg(int dg_id, bool rebuild) {
  dg_id_ = dg_id;
  flags_ |= kvapi::PDF_USED;
  if (rebuild) {
    flags_ |= kvapi::PDF_DEGRADED;
    rebuild_pos_ = 0;
  }
  return update_state(PD_MODE_DERIVE);
}

// DISABLED, ERROR and HOTSPARE survive the unbinding: a failed member becomes unconfigured bad,
// not unconfigured good.
void KavroPhysicalDrive::unbind_dg() {
  flags_ &= ~static_cast<uint32_t>(kvapi::PDF_USED | kvapi::PDF_DEGRADED);
  dg_id_ = -1;
  rebuild_pos_ = 0;
  update_state(PD_MODE_DERIVE);
}

// Returns -1 if the marker is already in effect, -2 for an unknown marker, and otherwise the
// transition code of update_state.
int KavroPhysicalDrive::set_marker(int marker) {
  switch (marker) {
    case kvapi::PDM_OFFLINE:
      if (flags_ & kvapi::PDF_DISABLED) return -1;
      rebuild_pos_ = 0;
      flags_ |= kvapi::PDF_DISABLED;
      break;
    case kvapi::PDM_ONLINE:
      if (!(flags_ & kvapi::PDF_DISABLED)) return -1;
      flags_ &= ~static_cast<uint32_t>(kvapi::PDF_DISABLED);
      break;
    case kvapi::PDM_BAD:
      if (flags_ & kvapi::PDF_ERROR) return -1;
      // An online member that goes bad is also marked degraded. A later PDM_GOOD clears only
      // ERROR, so the drive comes back in rebuild from position 0 and not as online with data it
      // may have missed.
      if (state_ == kvapi::PDS_ONLINE) flags_ |= kvapi::PDF_DEGRADED;
      rebuild_pos_ = 0;
      flags_ |= kvapi::PDF_ERROR;
      break;
    case kvapi::PDM_GOOD:
      if (!(flags_ & kvapi::PDF_ERROR)) return -1;
      flags_ &= ~static_cast<uint32_t>(kvapi::PDF_ERROR);
      break;
    default:
      return -2;
  }
  return update_state(PD_MODE_DERIVE);
}

// Has the effect of PDM_OFFLINE, but a drive already disabled is left alone without an error.
// check_metadata relies on this for drives whose metadata cannot be used.
void KavroPhysicalDrive::mark_offline() {
  if (flags_ & kvapi::PDF_DISABLED) return;
  rebuild_pos_ = 0;
  flags_ |= kvapi::PDF_DISABLED;
  update_state(PD_MODE_DERIVE);
}

void KavroPhysicalDrive::rebuild_done() {
  rebuild_pos_ = REBUILD_POS_DONE;
  // The finished position has to reach the slot while the state still says rebuild.
  // write_ipc_slots stores the state before the position, so a single write after clearing
  // DEGRADED could show an online drive with an old position.
  write_ipc_slots();
  flags_ &= ~static_cast<uint32_t>(kvapi::PDF_DEGRADED);
  update_state(PD_MODE_DERIVE);
}

// Bypasses update_state because only the position moves: the state slot, LED and event log stay
// untouched. Outside rebuild the call is logged and ignored.
void KavroPhysicalDrive::update_rebuild_progress(uint64_t pos) {
  if (state_ != kvapi::PDS_REBUILD) {
    slog()->error("Update rebuild progress on PD state: {}", pd_state_str(state_));
    return;
  }
  rebuild_pos_ = pos;
  if (ctx_.ipc && instance_in_range(instance_)) ctx_.ipc->pd_rebuild_pos[instance_] = pos;
  if (ctx_.notifier) ctx_.notifier->notify({RESOURCE_KAVRO_PD});
}

// Returns true, changing nothing, for a drive that is online or rebuilding. Otherwise it sets the
// flag but does not derive the state, so state_ follows only at the next update_state, such as the
// one in bind_dg.
bool KavroPhysicalDrive::mark_degraded_unless_in_use() {
  if (state_ == kvapi::PDS_ONLINE || state_ == kvapi::PDS_REBUILD) return true;
  flags_ |= kvapi::PDF_DEGRADED;
  rebuild_pos_ = 0;
  return false;
}

// Shared frame of reset and disable: op is the drive kind's own operation. A missing drive counts
// as success and is not touched. A negative result, after any retries, is handled as a removal
// through hot_removed and returned to the caller.
int KavroPhysicalDrive::controller_step(const char* doing, const char* verb, const char* done,
                                        int (KavroPhysicalDrive::*op)()) {
  slog()->debug("{} PD{}", doing, pd_id_);
  if (state_ == kvapi::PDS_MISSING) {
    slog()->debug("Cannot {} missing PD", verb);
    return 0;
  }
  // A busy controller gets three calls in all.
  int rc = (this->*op)();
  // Only -16 (busy) is repeated. Results of -16, -16, 0 end in success on the third call, while
  // any other error stops at once.
  for (int calls = 1; rc == -16 && calls < 3; ++calls) rc = (this->*op)();
  if (rc < 0) {
    slog()->error("Failed to {} PD{}: {}", verb, pd_id_, rc);
    hot_removed();
    return rc;
  }
  // A controller reset can bring the write cache back to its default, so the setting is applied
  // again. Its result does not affect the return value.
  if (flags_ & kvapi::PDF_VWC_OFF) disable_vwc(false);
  slog()->debug("{} PD{} done", done, pd_id_);
  return 0;
}

int KavroPhysicalDrive::reset() { return controller_step("Resetting", "reset", "Reset", &KavroPhysicalDrive::reset_drive); }

int KavroPhysicalDrive::disable() {
  return controller_step("Disabling", "disable", "Disable", &KavroPhysicalDrive::disable_drive);
}

// A controller without a volatile write cache reports it as off and succeeds, without asking the
// platform.
int KavroPhysicalDrive::nvme_get_vwc(uint64_t caps, bool* on) {
  *on = false;
  if (!(caps & NVME_CAP_VWC_PRESENT)) return 0;
  const int rc = ctx_.platform->nvme_get_write_cache(devpath_, on);
  if (rc != 0) slog()->error("Failed to get VWC of PD{}: {}", pd_id_, rc);
  return rc;
}

int KavroPhysicalDrive::nvme_disable_vwc(uint64_t caps, bool value) {
  if (!(caps & NVME_CAP_VWC_PRESENT)) return PD_ERR_NOT_SUPPORTED;
  const int rc = ctx_.platform->nvme_set_write_cache(devpath_, value);
  if (rc != 0) {
    slog()->error("Failed to disable VWC of PD{}: {}", pd_id_, rc);
    return rc;
  }
  // Remembered only after the platform call succeeded; controller_step reads this flag to repeat
  // the setting.
  flags_ |= kvapi::PDF_VWC_OFF;
  return 0;
}

// Returns -1 for any other kind of drive, an unusable state or a failed query, so callers need
// handle only one "unknown" value.
int KavroPhysicalDrive::get_numa_node() {
  if (pd_type_ != kvapi::PDT_NVME_PCI || !pd_state_is_usable(state_) || !ctx_.platform) return -1;
  int node = -1;
  const int rc = ctx_.platform->get_dev_numa_node(devpath_, &node);
  return rc < 0 ? -1 : node;
}

void KavroPhysicalDrive::show_state_led() {
  if (!ctx_.led) return;
  if (flags_ & kvapi::PDF_LOCATING) ctx_.led->locate_pd_led(led_location());
  else ctx_.led->update_pd_led(led_location());
}

PdLedLocation KavroPhysicalDrive::led_location() const {
  PdLedLocation loc;
  loc.slot_bdf = slot_bdf_;
  loc.dev_bdf = dev_bdf_;
  loc.devpath = devpath_;
  loc.state = state_;
  return loc;
}

int KavroPhysicalDrive::flush() {
  InternalIoRequest req;
  req.type = INTERNAL_IO_FLUSH;
  req.length = 4096;
  return internal_io(req);
}

// Returns 0 when there is no key or the drive is not locked, so it can be called on any drive.
// With a key but no client it fails with -13. The lock state is queried first, and the key is sent
// only to a drive that reports itself locked.
int KavroPhysicalDrive::sed_unlock() {
  if (sed_key_.empty()) return 0;
  if (!ctx_.sed) {
    slog()->error("PD{}: no self-encrypting drive client to unlock instance {}", pd_id_, instance_);
    return -13;
  }
  bool locked = false;
  int rc = ctx_.sed->discover(static_cast<uint32_t>(instance_), &locked);
  if (rc != 0) return rc;
  if (!locked) return 0;
  slog()->debug("instance {} is locked", instance_);
  rc = ctx_.sed->unlock(static_cast<uint32_t>(instance_), sed_key_);
  if (rc != 0) return rc;
  slog()->debug("Unlock ({})-({}) successfully", instance_, "");
  return 0;
}

// The prefix of the identifier picks the lookup. The service's own prefixes are answered from the
// string alone, SCSI identifiers by the platform, and the rest from the NVMe list, as a subsystem
// name or a namespace identifier. A caller resolving many drives can pass a list to avoid a new
// scan for each.
int KavroPhysicalDrive::resolve_pd_guid(PdPlatform& platform, const std::string& guid, std::string* path,
                                        int* type, const NvmeDiskList* list) {
  auto starts = [&guid](const char* prefix) { return guid.rfind(prefix, 0) == 0; };
  if (starts("kavro.nvmeof:")) {
    *type = kvapi::PDT_NVME_FABRIC_NS;
    // Only the type is set here; path keeps whatever the caller had in it.
    return 0;
  }
  if (starts("kavro.fake:")) {
    *type = kvapi::PDT_FAKE;
    *path = "kavrodev:fake";
    return 0;
  }
  if (starts("kavro.blk:")) {
    *type = kvapi::PDT_GENERIC_BLK;
    *path = guid.substr(10);
    // Ten is the length of the prefix: "kavro.blk:/dev/sdb" gives "/dev/sdb".
    return 0;
  }
  if (starts("t10.") || starts("naa.")) {
    *type = kvapi::PDT_SCSI;
    return platform.scsi_get_devpath_by_wwid(guid, path);
  }
  // Declared outside the block because list, subsys and ns may point into it until the end of the
  // method.
  NvmeDiskList own;
  if (!list) {
    const int rc = platform.list_nvme_disks(&own);
    if (rc < 0) return rc;
    list = &own;
  }
  const NvmeSubsysInfo* subsys = nullptr;
  const NvmeNamespaceInfo* ns = nullptr;
  if (starts("nqn.")) {
    auto it = list->subsystems.find(guid);
    if (it == list->subsystems.end() || it->second.namespaces.empty()) return -2;
    subsys = &it->second;
    // A subsystem name does not say which namespace is meant, so the first in the container is
    // taken.
    ns = &subsys->namespaces.begin()->second;
  } else {
    auto idx = list->ns_index.find(guid);
    if (idx == list->ns_index.end()) {
      slog()->error("Cannot find the WWID: {}", guid);
      return -2;
    }
    // The index yields a subsystem key and a namespace key. Both are looked up again, so an index
    // entry without a target ends in -2 and not in a bad dereference.
    auto it = list->subsystems.find(idx->second.first);
    if (it == list->subsystems.end()) return -2;
    auto nit = it->second.namespaces.find(idx->second.second);
    if (nit == it->second.namespaces.end()) return -2;
    subsys = &it->second;
    ns = &nit->second;
  }
  bool pcie = false;
  // One PCIe path is enough to treat the drive as local, even if other transports are listed.
  for (const auto& t : subsys->transports) pcie = pcie || t == "pcie";
  *type = pcie ? kvapi::PDT_NVME_PCI : kvapi::PDT_NVME_FABRIC;
  *path = ns->disk_path;
  return 0;
}

}  // namespace kavro::storage
