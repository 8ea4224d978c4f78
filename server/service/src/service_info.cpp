// Methods that describe the service and the host, and the answers of the
// methods this platform does not carry out. None runs the guard: an inactive
// service still tells its clients what it is and why it is not serving.
#include <set>
#include <string>

#include "kavro/base/logger.h"
#include "kavro/os/disk_identity.h"
#include "kavro/os/driver_requests.h"
#include "kavro/os/nvme_inventory.h"
#include "kavro/ping_seed_mask.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/identifiers.h"
#include "kavro/storage/kavro_config.h"

namespace kavro::server {

namespace {

constexpr int GPU_TYPE = 13;

// Shared by the remote target methods, so a client gets an explicit refusal there, while the NVMe
// over Fabrics target methods above them answer OK.
grpc::Status not_supported() { return {grpc::StatusCode::UNIMPLEMENTED, "Feature not supported for Windows"}; }

}  // namespace

// Answers OK even with partial knowledge: without a driver handle, or when the driver query fails,
// the kernel module version stays unset, and without a configuration both UUID halves stay unset.
grpc::Status KavroService::Version(grpc::ServerContext*, const kvapi::VersionRequest*, kvapi::VersionReply* reply) {
  reply->set_server_version(storage::kavro_version_text());
  std::string kmod;
  if (handle && os::kavro_drv_get_version(handle, kmod) == 0) reply->set_kmod_version(kmod);
  if (config) {
    reply->set_uuid_low(config->record().uuid_low());
    reply->set_uuid_high(config->record().uuid_high());
  }
  reply->set_gpu_type(GPU_TYPE);
  reply->set_product_line(storage::product_name());
  return grpc::Status::OK;
}

grpc::Status KavroService::Ping(grpc::ServerContext*, const kvapi::PingRequest* request, kvapi::PingReply* reply) {
  // XOR with a fixed mask undoes itself, so a client that knows the mask can apply it to the reply
  // and compare with the seed it sent. With a mask of 0x0F, for example, seed 0x35 would come back
  // as 0x3A, and 0x3A ^ 0x0F is 0x35 again.
  reply->set_seed(request->seed() ^ PING_SEED_MASK);
  return grpc::Status::OK;
}

grpc::Status KavroService::ServiceStatus(grpc::ServerContext*, const kvapi::ServiceStatusRequest*,
                                         kvapi::ServiceStatusReply* reply) {
  reply->set_service_ready(active);
  reply->set_controller_available(true);
  // Either pending change is enough to ask for a reboot.
  reply->set_need_reboot(tcc_reboot_pending || hags_reboot_pending);
  return grpc::Status::OK;
}

// Collects the drives that could still be added: neither a system disk nor already configured. It
// takes service_mutex itself, so both callers enter without holding it. Results are appended to
// `out`, which stays untouched when the inventory fails.
grpc::Status KavroService::list_offered_nvme(std::vector<kvapi::NVMeDrive>& out) {
  std::scoped_lock lock(service_mutex);
  std::set<std::string> system_ids;
  os::get_system_disk_ids(system_ids);
  os::NvmeDiskList list;
  if (const int rc = os::list_nvme_disks(list); rc < 0) {
    const std::string msg = "Failed to get system NVMe device: " + std::to_string(rc);
    logger()->warn("ListNVMe: {}", msg);
    return {grpc::StatusCode::INTERNAL, msg};
  }
  // GUIDs of the configured drives, in the same form as `identity` below. Without a configuration
  // the set stays empty and only system disks are filtered out.
  std::set<std::string> configured;
  if (config) {
    for (const auto& [id, entry] : config->record().pd_map_v3()) configured.insert(entry.guid());
  }
  for (const auto& [nqn, sub] : list.subsystems) {
    const bool fabric = sub.has_no_pcie_ctrl();
    // A PCIe drive is identified by its subsystem NQN alone, which can stand for one namespace
    // only. With two namespaces both entries would carry the same identity, and with none there is
    // nothing to offer, so such subsystems are passed over. Fabric subsystems are exempt because
    // each of their namespaces has its own WWID.
    if (!fabric && sub.namespaces.size() != 1) continue;
    for (const auto& [nsid, ns] : sub.namespaces) {
      // The field named nqn below receives this identity, so for a fabric namespace it holds the
      // WWID rather than an NQN.
      const std::string& identity = fabric ? ns.wwid : sub.nqn;
      if (system_ids.count(identity) || configured.count(identity)) continue;
      kvapi::NVMeDrive d;
      d.set_nqn(identity);
      d.set_model(sub.model);
      d.set_serial(sub.serial);
      d.set_fw_rev(sub.fw_rev);
      d.set_dev_path(ns.path);
      d.set_capacity(ns.size);
      // Configured drives were skipped above, so whatever reaches this point is unbound.
      d.set_binded(false);
      d.set_nsid(nsid);
      d.set_address(sub.first_ctrl_address());
      d.set_numa_node(sub.first_ctrl_numa_node());
      out.push_back(std::move(d));
    }
  }
  return grpc::Status::OK;
}

grpc::Status KavroService::NVMeDriveList(grpc::ServerContext*, const kvapi::NVMeDriveListRequest*,
                                         kvapi::NVMeDriveListReply* reply) {
  std::vector<kvapi::NVMeDrive> drives;
  if (auto st = list_offered_nvme(drives); !st.ok()) return st;
  for (auto& d : drives) *reply->add_nvme_drives() = std::move(d);
  return grpc::Status::OK;
}

grpc::Status KavroService::NVMeDriveListPath(grpc::ServerContext*, const kvapi::NVMeDriveListPathRequest*,
                                             kvapi::NVMeDriveListPathReply* reply) {
  std::vector<kvapi::NVMeDrive> drives;
  if (auto st = list_offered_nvme(drives); !st.ok()) return st;
  // Same selection as NVMeDriveList, reduced to the device paths.
  for (const auto& d : drives) reply->add_nvme_paths(d.dev_path());
  return grpc::Status::OK;
}

// Differs from the NVMe listing in what it hides: only system disks are left out, while configured
// drives stay in the list and are marked as bound.
grpc::Status KavroService::SCSIDriveList(grpc::ServerContext*, const kvapi::SCSIDriveListRequest*,
                                         kvapi::SCSIDriveListReply* reply) {
  std::scoped_lock lock(service_mutex);
  std::set<std::string> system_ids;
  os::get_system_disk_ids(system_ids);
  std::set<std::string> paths;
  if (const int rc = os::list_scsi_disks(paths); rc < 0) {
    const std::string msg = "Failed to get system SCSI device: " + std::to_string(rc);
    logger()->warn("SCSIDriveList: {}", msg);
    return {grpc::StatusCode::INTERNAL, msg};
  }
  std::set<std::string> configured;
  if (config) {
    for (const auto& [id, entry] : config->record().pd_map_v3()) configured.insert(entry.guid());
  }
  for (const auto& path : paths) {
    std::string wwid;
    std::string model;
    uint64_t size = 0;
    bool is_nvme = false;
    // One unreadable disk costs only its own entry; the rest of the listing goes on and the call
    // still returns OK. Only a failure to enumerate the disks at all fails the call.
    if (const int r = os::scsi_get_dev_info(path, wwid, model, size, is_nvme); r < 0) {
      logger()->warn("Failed to get info of SCSI disk {}: {}", path, r);
      continue;
    }
    if (system_ids.count(wwid)) continue;
    auto* d = reply->add_scsi_drives();
    d->set_wwid(wwid);
    d->set_model(model);
    d->set_dev_path(path);
    d->set_capacity(size);
    // Bound means that the configuration has an entry with this WWID as its GUID; without a
    // configuration every disk shows as unbound.
    d->set_binded(configured.count(wwid) != 0);
  }
  return grpc::Status::OK;
}

// The NVMe over Fabrics target is not part of this platform: its methods
// succeed and leave everything as it was.
grpc::Status KavroService::NVMeoFTargetCreate(grpc::ServerContext*, const kvapi::NVMeoFTargetCreateRequest*,
                                              kvapi::NVMeoFTargetCreateReply*) {
  return grpc::Status::OK;
}

grpc::Status KavroService::NVMeoFTargetDelete(grpc::ServerContext*, const kvapi::NVMeoFTargetDeleteRequest*,
                                              kvapi::NVMeoFTargetDeleteReply*) {
  return grpc::Status::OK;
}

grpc::Status KavroService::NVMeoFTargetExport(grpc::ServerContext*, const kvapi::NVMeoFTargetExportRequest*,
                                              kvapi::NVMeoFTargetExportReply*) {
  return grpc::Status::OK;
}

grpc::Status KavroService::NVMeoFTargetUnexport(grpc::ServerContext*, const kvapi::NVMeoFTargetUnexportRequest*,
                                                kvapi::NVMeoFTargetUnexportReply*) {
  return grpc::Status::OK;
}

grpc::Status KavroService::NVMeoFTargetList(grpc::ServerContext*, const kvapi::NVMeoFTargetListRequest*,
                                            kvapi::NVMeoFTargetListReply*) {
  return grpc::Status::OK;
}

grpc::Status KavroService::NVMeoFTargetDescribe(grpc::ServerContext*, const kvapi::NVMeoFTargetDescribeRequest*,
                                                kvapi::NVMeoFTargetDescribeReply*) {
  return grpc::Status::OK;
}

grpc::Status KavroService::RemoteTargetConnect(grpc::ServerContext*, const kvapi::RemoteTargetConnectRequest*,
                                               kvapi::RemoteTargetConnectReply*) {
  return not_supported();
}

grpc::Status KavroService::RemoteTargetDisconnect(grpc::ServerContext*, const kvapi::RemoteTargetDisconnectRequest*,
                                                  kvapi::RemoteTargetDisconnectReply*) {
  return not_supported();
}

grpc::Status KavroService::RemoteTargetList(grpc::ServerContext*, const kvapi::RemoteTargetListRequest*,
                                            kvapi::RemoteTargetListReply*) {
  return not_supported();
}

}  // namespace kavro::server
