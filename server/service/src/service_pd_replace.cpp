// Replacement of a failed, offline or missing group member by a new device.
#include <memory>
#include <set>
#include <string>

#include "kavro/base/logger.h"
#include "kavro/os/disk_identity.h"
#include "kavro/os/driver_requests.h"
#include "kavro/os/nvme_admin.h"
#include "kavro/os/nvme_inventory.h"
#include "kavro/os/volumes.h"
#include "kavro/server/kavro_service.h"
#include "kavro/server/nvme_pd_caps.h"
#include "kavro/server/text_trim.h"
#include "kavro/server/ports/driver_pd_platform.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"
#include "kavro/storage/state_text.h"

namespace kavro::server {

namespace {

// Subtracted from an NVMe PCI device's capacity unless the old drive carries the no-metadata flag,
// so that the size check counts only the space left for data.
constexpr uint64_t METADATA_BYTES = 64ull << 20;
// Counted in 512-byte units like the other sizes compared with the group's rebuild end, so a fake
// drive passes for 2147483648 * 512 bytes, which is 1 TiB.
constexpr uint64_t FAKE_SECTORS = 2147483648ull;

// A refusal, logged behind the tag when `logged`.
grpc::Status refuse(grpc::StatusCode code, const std::string& msg, bool logged = true, bool warn = false) {
  if (logged) {
    if (warn) logger()->warn("PDReplace: {}", msg);
    else logger()->error("PDReplace: {}", msg);
  }
  return {code, msg};
}

// What the old drive was, kept across its deletion.
struct OldDrive {
  int pd_id = -1;
  std::string guid;
  int type = 0;
  uint32_t flags = 0;
  bool dblfwd = false;
  uint32_t timeout_ms = 0;
  uint64_t restricted = 0;
  uint64_t uuid = 0;
  int dg_id = -1;
  int position = -1;
};

}  // namespace

// Works in two phases: checks first, then remove, delete and create. A refusal before
// remove_group_member leaves the group and its configuration as they were. After that call the
// group is one member short, so each later exit first tries to fill the slot again, with the new
// drive or the old one, and then saves the configuration.
grpc::Status KavroService::PhysicalDriveReplace(grpc::ServerContext*, const kvapi::PhysicalDriveReplaceRequest* request,
                                                kvapi::PhysicalDriveReplaceReply*) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;

  const std::string dev = rtrim_ws(request->new_dev_id());
  const int old_pd = request->old_pd();
  const std::string old_name = "PD" + std::to_string(old_pd);
  auto platform = std::make_shared<DriverPdPlatform>(handle);

  // 1-3: what the new device is.
  std::string identity;
  std::string path;
  int type = kvapi::PDT_UNKNOWN;
  // The prefix marks a Windows device path, and searching from position 0 matches it only at the
  // start. A path is turned into an identity and a type; anything else is taken as an identity and
  // resolved to a path and a type. Both branches must leave all three set, since the later checks
  // use them.
  if (dev.rfind("\\\\?\\", 0) == 0) {
    kvapi::PhysicalDriveType t = kvapi::PDT_UNKNOWN;
    if (os::get_dev_id_by_path(dev, identity, t) < 0) {
      return refuse(grpc::StatusCode::NOT_FOUND, "Not found device path " + dev);
    }
    type = t;
    path = dev;
  } else {
    identity = dev;
    os::NvmeDiskList os_list;
    if (os::list_nvme_disks(os_list) < 0) return refuse(grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
    const storage::NvmeDiskList list = convert_nvme_disks(os_list);
    if (storage::KavroPhysicalDrive::resolve_pd_guid(*platform, identity, &path, &type, &list) < 0) {
      return refuse(grpc::StatusCode::NOT_FOUND, "Not found device guid " + identity);
    }
  }
  // 4: fake and fabric-namespace drives have no Windows disk to hold a volume.
  const bool has_disk = type != kvapi::PDT_FAKE && type != kvapi::PDT_NVME_FABRIC_NS;
  if (has_disk && os::disk_has_volume(path)) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, "Device " + identity + " is busy", true, true);
  }
  // 5: the old drive.
  std::string old_guid;
  // The configuration and the live map must both know the drive: at() below would throw for a guid
  // that only the configuration holds.
  if (config->get_pd_guid(old_pd, &old_guid) < 0 || !pd_map.count(old_guid)) {
    return refuse(grpc::StatusCode::NOT_FOUND, old_name + " not found", false);
  }
  std::shared_ptr<storage::KavroPhysicalDrive> old = pd_map.at(old_guid);
  logger()->info("PD{}: Replace with {}", old_pd, dev);
  // 6-8: kind, group and the group's state.
  if (type != old->pd_type()) {
    return refuse(grpc::StatusCode::UNAVAILABLE, "New device " + path + " type " + storage::pd_type_str(type) +
                                                     " not match " + old_name + " type " +
                                                     storage::pd_type_str(old->pd_type()));
  }
  const int dg_id = old->dg_id();
  // A negative id means the drive belongs to no group, so there is no slot a new device could take
  // over.
  if (dg_id < 0) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" "
                  "desired PD",
                  false);
  }
  const PdGroupFacts group = pd_group_facts(dg_id);
  if (!storage::dg_state_is_active(group.state)) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  "DG" + std::to_string(dg_id) + " not active; Replacing PD of it does not make sense.", false);
  }
  // 9-10: the new device's usable size against what each member must provide.
  uint64_t sectors = 0;
  switch (type) {
    case kvapi::PDT_NVME_PCI: {
      std::string nqn, model, serial, fw, transport;
      uint64_t capacity = 0;
      os::NvmeCtrlLimits caps{};
      if (os::kavro_os_nvme_get_info(path, nqn, model, serial, fw, capacity, transport, &caps) < 0) {
        return refuse(grpc::StatusCode::NOT_FOUND, "Failed to get info of " + path);
      }
      // An empty reason means the controller limits are acceptable; any other text becomes the end
      // of the refusal message.
      if (const std::string reason = check_nvme_pd_caps(caps); !reason.empty()) {
        return refuse(grpc::StatusCode::FAILED_PRECONDITION, "New device " + dev + " " + reason);
      }
      uint64_t bytes = capacity;
      // The comparison keeps the unsigned subtraction from wrapping on a tiny device, which counts
      // as 0 instead. With metadata, 1 GiB gives 1073741824 - 67108864 = 1006632960 bytes, or
      // 1966080 sectors.
      if (!(old->flags() & kvapi::PDF_NO_METADATA)) bytes = bytes > METADATA_BYTES ? bytes - METADATA_BYTES : 0;
      sectors = bytes / 512;
      break;
    }
    case kvapi::PDT_NVME_FABRIC: {
      os::NvmeDiskList os_list;
      if (os::list_nvme_disks(os_list) < 0) return refuse(grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
      auto idx = os_list.index.find(identity);
      // Stays null if any of the three lookups misses: identity, subsystem or namespace. It points
      // into os_list, so it must not be used outside this case.
      const os::NvmeNsInfo* ns = nullptr;
      if (idx != os_list.index.end()) {
        auto sub = os_list.subsystems.find(idx->second.first);
        if (sub != os_list.subsystems.end()) {
          auto it = sub->second.namespaces.find(idx->second.second);
          if (it != sub->second.namespaces.end()) ns = &it->second;
        }
      }
      if (!ns) return refuse(grpc::StatusCode::NOT_FOUND, "Failed to find " + path);
      sectors = ns->size / 512;
      break;
    }
    case kvapi::PDT_SCSI:
    case kvapi::PDT_GENERIC_BLK: {
      uint64_t bytes = 0;
      if (os::get_dev_size(path, bytes) < 0) return refuse(grpc::StatusCode::NOT_FOUND, "Failed to get size of " + path);
      sectors = bytes / 512;
      break;
    }
    case kvapi::PDT_FAKE:
      sectors = FAKE_SECTORS;
      break;
    default:
      return refuse(grpc::StatusCode::FAILED_PRECONDITION, "Unknown new device type " + storage::pd_type_str(type));
  }
  // Both sides are 512-byte sectors and an exact fit passes: with a rebuild end of 1966080, a
  // device of 1966080 sectors is accepted and one of 1966079 is refused.
  if (sectors < group.rebuild_end) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, dev + " is too small (" + std::to_string(sectors) + " < " +
                                                             std::to_string(group.rebuild_end) + ")");
  }
  // 11-13: not a drive yet, the old one is out of use, not the system disk.
  for (const auto& [id, entry] : config->record().pd_map_v3()) {
    if (entry.guid() == identity) {
      return refuse(grpc::StatusCode::ALREADY_EXISTS, "New device " + dev + " has already created");
    }
  }
  const auto old_state = old->state();
  if (old_state != kvapi::PDS_FAILED && old_state != kvapi::PDS_OFFLINE && old_state != kvapi::PDS_MISSING) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, old_name + " not in FAILED|OFFLINE|MISSING state", false);
  }
  std::set<std::string> system_ids;
  // Without the system disk's identities no device can be shown not to be it.
  if (os::get_system_disk_ids(system_ids) < 0 || system_ids.count(identity)) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, "New device " + dev + " is used by rootfs.");
  }

  // The replacement itself.
  const int position = remove_group_member(dg_id, old);
  if (position < 0) {
    const std::string msg = "Failed to remove " + old_name + " from DG" + std::to_string(dg_id);
    logger()->error("DGReplace: {}", msg);
    return {grpc::StatusCode::NOT_FOUND, msg};
  }
  OldDrive was;
  was.pd_id = old_pd;
  was.guid = old->guid();
  was.type = old->pd_type();
  was.flags = old->flags();
  was.dblfwd = old->dblfwd();
  was.timeout_ms = old->timeout_ms();
  was.restricted = old->restricted_nr_sects();
  was.uuid = old->uuid();
  was.dg_id = dg_id;
  was.position = position;
  // Gives up this method's own reference before the deletion. From here on the old drive is known
  // only through `was`.
  old.reset();

  kvapi::PhysicalDriveDeleteRequest del;
  del.add_pd_ids(static_cast<uint32_t>(old_pd));
  kvapi::PhysicalDriveDeleteReply deleted;
  delete_pds(del, true, &deleted);
  if (deleted.failed_pds_size() > 0) {
    // Nothing was taken apart: the drive goes back to where it was.
    logger()->error("PDReplace: Failed to delete PD{}", old_pd);
    // Looked up again by guid because `old` was released above; if the drive is no longer in the
    // map, the slot is left empty.
    if (auto it = pd_map.find(was.guid); it != pd_map.end()) put_group_member(dg_id, it->second, position);
    update_group_config(dg_id);
    save_config_and_notify();
    const auto& f = deleted.failed_pds(0);
    return {static_cast<grpc::StatusCode>(f.code()), f.error_message()};
  }

  kvapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs(identity);
  // The new drive takes over the old one's number, and below it the uuid, doorbell and metadata
  // settings, so its PD name does not change with the swap.
  create.add_pd_ids(old_pd);
  create.set_door_bell_forward(was.dblfwd);
  create.set_no_metadata((was.flags & kvapi::PDF_NO_METADATA) != 0);
  create.set_uuid(was.uuid);
  kvapi::PhysicalDriveCreateReply created;
  create_pds(create, true, &created);
  // Creation can fail in three ways: no result at all, a result with a non-zero code, or a success
  // without a live drive under the new identity. Each only fills this variable, because returning
  // at once would skip the recovery at the end.
  grpc::Status failure = grpc::Status::OK;
  if (created.pds_size() == 0) {
    logger()->error("PDReplace: Unexpected error to create PD with new device {}", dev);
    failure = {grpc::StatusCode::INTERNAL, "Unexpected error to create PD with new device " + dev};
  } else if (created.pds(0).code() != 0) {
    logger()->error("PDReplace: Failed to create PD with new device {}", dev);
    failure = {static_cast<grpc::StatusCode>(created.pds(0).code()), created.pds(0).error_message()};
  } else if (!pd_map.count(identity)) {
    failure = refuse(grpc::StatusCode::UNKNOWN, "Cannot find new created " + old_name);
  }

  if (failure.ok()) {
    auto pd = pd_map.at(identity);
    // The drive is put in its slot and listed in gpu_member_pds before the GPU thread is kicked.
    put_group_member(dg_id, pd, position);
    gpu_member_pds.push_back(pd);
    kick_gpu_thread(false);
    update_group_config(dg_id);
    save_config_and_notify();
    logger()->info("PD{}: Replace with {} successfully", old_pd, dev);
    return grpc::Status::OK;
  }

  // The new drive did not come up: the old one is made again from what it was.
  logger()->error("PDReplace: Replace failed, trying to recover previous PD {}", was.guid);
  // The entry must be back in the configuration first, since the drive object is then created from
  // that entry.
  config->add_pd(was.guid, was.type, was.flags, was.pd_id, was.timeout_ms, was.restricted, was.uuid);
  const auto& entry = config->record().pd_map_v3().at(was.pd_id);
  std::shared_ptr<storage::KavroPhysicalDrive> back = storage::KavroPhysicalDrive::create_drive(pd_context(), entry);
  // If no object can be made, the slot stays empty, but the group entry is still updated and saved
  // below.
  if (back) {
    pd_map[was.guid] = back;
    put_group_member(dg_id, back, position);
    if (back->pd_type() == kvapi::PDT_NVME_PCI && os::kavro_drv_set_pd_dg_id(handle, was.guid, dg_id) != 0) {
      logger()->warn(
          "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since we don't use this PD "
          "any more");
    }
    config->update_pd(*back);
  } else {
    logger()->error("PDReplace: Failed to recover previous PD {}", was.guid);
  }
  update_group_config(dg_id);
  save_config_and_notify();
  // The creation error is returned even when the old drive was recovered, because the requested
  // replacement did not take place.
  return failure;
}

}  // namespace kavro::server
