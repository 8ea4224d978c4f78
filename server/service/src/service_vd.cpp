// Virtual-drive methods of the management API: create, edit (stripe cache),
// list, describe and delete. Each guarded body runs under the service mutex.
// None of them kicks the GPU thread: a virtual drive changes no member and no
// group entry the GPU reads.
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "kavro/base/event_db.h"
#include "kavro/base/logger.h"
#include "kavro/os/disk_identity.h"
#include "kavro/os/volumes.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/config_limits.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/virtual_drive.h"

namespace kavro::server {

namespace {

using storage::MAX_VDS_PER_DG;
// Converts free blocks to bytes for the refusal message: 262144 free blocks are reported as
// 1073741824.
constexpr uint64_t BLOCK_BYTES = 4096;
constexpr uint64_t MIN_STRIPE_CACHE_BYTES = 1ull << 30;

constexpr uint64_t EVENT_VD_CREATED = 30002;
constexpr uint64_t EVENT_VD_DELETED = 30003;

std::string vd_name(int dg_id, int vd_id) { return "DG" + std::to_string(dg_id) + "/VD" + std::to_string(vd_id); }

grpc::Status refuse_vd(grpc::StatusCode code, const std::string& message) {
  logger()->error("CreateVD: {}", message);
  return {code, message};
}

}  // namespace

// The configuration entry comes first because adding it yields the VD id; the live object is then
// built from that entry. If the object cannot be built the entry is taken out again, while a
// failed start keeps both.
grpc::Status KavroService::VirtualDriveCreate(grpc::ServerContext* /*context*/,
                                              const kvapi::VirtualDriveCreateRequest* request,
                                              kvapi::VirtualDriveCreateReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;

  const int dg_id = request->dg_id();
  auto found = dg_map.find(dg_id);
  if (found == dg_map.end()) return refuse_vd(grpc::StatusCode::NOT_FOUND, "DG" + std::to_string(dg_id) + " not found");
  storage::KavroDriveGroup& dg = *found->second;
  const std::string prefix = "DG" + std::to_string(dg_id) + ": ";

  if (dg.vds.size() >= MAX_VDS_PER_DG) {
    return refuse_vd(grpc::StatusCode::RESOURCE_EXHAUSTED, prefix + "Exceed max VD number " + std::to_string(MAX_VDS_PER_DG));
  }

  // Stays 0 when neither all_size nor a size is given, and becomes 0 when all_size meets a full
  // group. Both cases end at the zero test below, so no empty VD is configured.
  uint64_t blocks = 0;
  if (request->all_size()) {
    blocks = dg.free_block_num;
  } else if (request->size() > 0) {
    // The aligned block count, not the requested size, is compared with the free space and stored,
    // while the message quotes the request in bytes.
    blocks = dg.align_vd_size(request->size());
    if (blocks > dg.free_block_num) {
      return refuse_vd(grpc::StatusCode::RESOURCE_EXHAUSTED,
                           prefix + "No enough size, free = " + std::to_string(dg.free_block_num * BLOCK_BYTES) +
                               ", need = " + std::to_string(request->size()));
    }
  }
  if (blocks == 0) return refuse_vd(grpc::StatusCode::RESOURCE_EXHAUSTED, prefix + "No enough size, free = 0");

  // A copy, so it does not depend on what later happens to the configuration's own entry. The
  // serial is made in a callback because it depends on the id, which is known only inside add_vd.
  const kvapi::VirtualDriveConfig entry = *config->add_vd(
      dg_id, dg.next_free_block, blocks, [&dg, blocks](int vd_id) { return dg.make_vd_serial(vd_id, blocks); });
  const int vd_id = entry.vd_id();
  storage::KavroVirtualDrive* vd = dg.create_vd(entry);
  if (vd == nullptr) {
    // Without this the configuration would keep a VD that has no live object, and its blocks would
    // look taken.
    config->remove_vd(dg_id, vd_id);
    return {grpc::StatusCode::INTERNAL, ""};
  }

  const std::pair<int, int> key{dg_id, vd_id};
  // Both marks are set before start(), so they are in place by the time the disk can arrive. With
  // force_clean the second is left out. If the start fails only the clean mark is withdrawn; the
  // write-back mark stays for the later start.
  vd_pending_write_back.insert(key);
  if (!request->force_clean()) vd_pending_clean.insert(key);
  // A VD the driver would not take stays configured; the next restart of the
  // GPU thread starts it, and only then does its disk arrive.
  if (vd->start() < 0) vd_pending_clean.erase(key);

  save_config_and_notify();
  reply->set_vd_id(vd_id);
  reply->set_vd_uuid(entry.uuid());
  if (event_db) {
    event_db->add_event(EVENT_VD_CREATED, {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
  }
  return grpc::Status::OK;
}

// Handles one attribute, the stripe cache: the value "none" detaches it, and any other value is
// the disk path of the VD to attach. A link lives in the two VD objects, in two service maps and
// in the configuration, and all of these must change together.
grpc::Status KavroService::VirtualDriveEdit(grpc::ServerContext* /*context*/, const kvapi::VirtualDriveEditRequest* request,
                                            kvapi::VirtualDriveEditReply* /*reply*/) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;

  const int dg_id = request->dg_id();
  const int vd_id = request->vd_id();
  // The three log forms of this method.
  auto refuse_warn = [](grpc::StatusCode code, const std::string& msg) {
    logger()->warn("EditVD: {}", msg);
    return grpc::Status(code, msg);
  };
  auto refuse = [](grpc::StatusCode code, const std::string& msg) {
    logger()->error("EditVD: {}", msg);
    return grpc::Status(code, msg);
  };
  auto refuse_alt = [](grpc::StatusCode code, const std::string& msg) {
    logger()->error("Edit VD: {}", msg);
    return grpc::Status(code, msg);
  };

  auto found = dg_map.find(dg_id);
  if (found == dg_map.end()) return refuse_warn(grpc::StatusCode::NOT_FOUND, "DG" + std::to_string(dg_id) + " not found");
  storage::KavroVirtualDrive* vd = found->second->find_vd(vd_id);
  if (vd == nullptr) return refuse_warn(grpc::StatusCode::NOT_FOUND, vd_name(dg_id, vd_id) + " not found");
  if (request->attr() != "stripecache") {
    return refuse_alt(grpc::StatusCode::INVALID_ARGUMENT, "Unknown VD attribute " + request->attr());
  }
  const std::string& value = request->value();

  // Handled ahead of the state and export checks, so a cache can also be detached from a VD that
  // is inactive or already exported.
  if (value == "none") {
    storage::KavroVirtualDrive* cache = vd->cache_vd;
    if (cache == nullptr) return refuse(grpc::StatusCode::NOT_FOUND, "No stripe cache configured");
    int rc = 0;
    double flushed = 0;
    // Force removes the cache without starting a flush. Otherwise the flush is started first, and
    // removal is tried only if that returned 0.
    if (request->force()) {
      rc = vd->remove_stripe_cache(false, nullptr);
    } else {
      rc = vd->start_flush_cache();
      if (rc == 0) rc = vd->remove_stripe_cache(true, &flushed);
    }
    // Reported apart from other failures so that the caller sees the progress: `flushed` is a
    // fraction, and 0.25 prints as 25%. Like any other negative result, it returns before the
    // links are touched, so the cache stays attached.
    if (rc == -11) {
      std::ostringstream percent;
      percent << static_cast<float>(flushed) * 100.0f;
      return refuse(grpc::StatusCode::INTERNAL, "Cached data have not been completely flushed: " + percent.str() + "%");
    }
    if (rc < 0) return refuse(grpc::StatusCode::INTERNAL, "Failed to remove stripe cache");
    // The links are cut only once the removal has succeeded. `cache` was read beforehand because
    // this line clears the only pointer to it in the VD.
    vd->cache_vd = nullptr;
    stripe_caches.erase(vd->key);
    cache->cached_vd = nullptr;
    stripe_cache_users.erase(cache->key);
    // A cache key of -1 records that the VD has no stripe cache.
    config->update_vd(dg_id, vd_id, -1, vd->exported);
    save_config_and_notify();
    return grpc::Status::OK;
  }

  const int state = vd->get_state();
  if (!storage::dg_state_is_active(state)) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  vd_name(dg_id, vd_id) + " not in active state: " + storage::dg_state_str(state));
  }
  if (vd->cache_vd != nullptr) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, vd_name(dg_id, vd_id) + " has configured stripe-cache already");
  }
  if (vd->exported) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  vd_name(dg_id, vd_id) + " can not configure stripe-cache that is already exported.");
  }

  storage::KavroVirtualDrive* cache = nullptr;
  // The cache may come from any group, not just the VD's own. The inner break leaves only one
  // group's VDs, hence the second test after it.
  for (auto& [id, dg] : dg_map) {
    for (auto& [cid, candidate] : dg->vds) {
      if (candidate.get_disk_path() == value) {
        cache = &candidate;
        break;
      }
    }
    if (cache != nullptr) break;
  }
  if (cache == nullptr) return refuse_alt(grpc::StatusCode::FAILED_PRECONDITION, "Failed to find the corresponding VD of " + value);
  if (cache->exported) {
    return refuse_warn(grpc::StatusCode::FAILED_PRECONDITION,
                       value + " can not configure stripe-cache that is already exported.");
  }
  if (cache == vd) return refuse_alt(grpc::StatusCode::FAILED_PRECONDITION, "Cannot add self as the stripe cache");
  // A VD can be the cache of one other VD at a time; a second link would overwrite the first in
  // stripe_cache_users.
  if (const storage::KavroVirtualDrive* user = cache->cached_vd) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  value + " has already been set as the strip-cache for " + vd_name(user->dg_id, user->vd_id));
  }
  const int cache_state = cache->get_state();
  if (!storage::dg_state_is_active(cache_state)) {
    return refuse_alt(grpc::StatusCode::FAILED_PRECONDITION,
                      vd_name(cache->dg_id, cache->vd_id) + " is not in active state: " + storage::dg_state_str(cache_state));
  }
  uint64_t size = 0;
  if (os::get_dev_size(value, size) != 0) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, "Failed to open " + value + ": " + std::strerror(errno));
  }
  // Exactly 1073741824 bytes is accepted; one byte less is refused.
  if (size < MIN_STRIPE_CACHE_BYTES) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, "sripe cache cannot be smaller than 1 GiB");
  }
  if (value.find("/dev/kvd") == std::string::npos) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, value + " is not a KAVRO virtual drive");
  }

  // Set ahead of the call because setup_stripe_cache is not given the cache as an argument. It has
  // to be cleared again on failure, or the next edit would be refused as already configured.
  vd->cache_vd = cache;
  if (vd->setup_stripe_cache(true) < 0) {
    vd->cache_vd = nullptr;
    return refuse(grpc::StatusCode::INTERNAL, "Failed to add stripe cache");
  }
  link_stripe_cache(vd, cache);
  // The configuration stores the cache by its key, not by a pointer.
  config->update_vd(dg_id, vd_id, static_cast<int32_t>(cache->key), vd->exported);
  save_config_and_notify();
  return grpc::Status::OK;
}

// Records the link in both directions. If A uses B as its cache, stripe_caches maps A's key to B
// and stripe_cache_users maps B's key to A. The maps hold raw pointers, so both entries have to be
// erased before either VD is deleted.
void KavroService::link_stripe_cache(storage::KavroVirtualDrive* vd, storage::KavroVirtualDrive* cache) {
  vd->cache_vd = cache;
  cache->cached_vd = vd;
  stripe_cache_users[cache->key] = vd;
  stripe_caches[vd->key] = cache;
}

grpc::Status KavroService::VirtualDriveList(grpc::ServerContext* /*context*/, const kvapi::VirtualDriveListRequest* request,
                                            kvapi::VirtualDriveListReply* reply) {
  const std::set<int> dg_ids(request->dg_ids().begin(), request->dg_ids().end());
  const std::set<int> vd_ids(request->vd_ids().begin(), request->vd_ids().end());
  // An empty id list matches everything, and `all` overrides both lists. A VD must pass both
  // filters: DG ids {0} with VD ids {1, 2} list at most DG0/VD1 and DG0/VD2, while VD ids {1}
  // alone list VD1 of each group.
  const bool all_dgs = request->all() || dg_ids.empty();
  const bool all_vds = request->all() || vd_ids.empty();

  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;

  for (const auto& [dg_id, dg] : dg_map) {
    if (!all_dgs && dg_ids.count(dg_id) == 0) continue;
    for (const auto& [vd_id, vd] : dg->vds) {
      if (!all_vds && vd_ids.count(vd_id) == 0) continue;
      auto* row = reply->add_virtual_drives();
      row->set_dg_id(static_cast<int32_t>(vd.dg_id));
      row->set_vd_id(static_cast<int32_t>(vd.vd_id));
      row->set_block_num(vd.block_num);
      row->set_state(static_cast<kvapi::DriveGroupState>(vd.get_state()));
      row->set_uuid(vd.uuid);
      row->set_dev_path(vd.stripe_cache_info());
      row->set_exported(vd.exported);
    }
  }
  return grpc::Status::OK;
}

grpc::Status KavroService::VirtualDriveListID(grpc::ServerContext* /*context*/,
                                              const kvapi::VirtualDriveListIDRequest* request,
                                              kvapi::VirtualDriveListIDReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;

  // Tested before the cast, which could otherwise turn a large id into a negative one. An id out
  // of range or without a group gives an empty list and OK, whereas VirtualDriveDescribe answers
  // NOT_FOUND for an unknown group.
  if (request->dg_id() > static_cast<uint32_t>(INT_MAX)) return grpc::Status::OK;
  auto found = dg_map.find(static_cast<int>(request->dg_id()));
  if (found == dg_map.end()) return grpc::Status::OK;
  for (const auto& entry : found->second->vds) reply->add_vd_ids(static_cast<uint32_t>(entry.first));
  return grpc::Status::OK;
}

// Looks up one VD, and treats a missing group or VD as an error. Beyond the fields of the list it
// also returns the nqn and the model.
grpc::Status KavroService::VirtualDriveDescribe(grpc::ServerContext* /*context*/,
                                                const kvapi::VirtualDriveDescribeRequest* request,
                                                kvapi::VirtualDriveDescribeReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;

  const int dg_id = request->dg_id();
  const int vd_id = request->vd_id();
  auto refuse = [](const std::string& msg) {
    logger()->warn("VirtualDriveDescribe: {}", msg);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, msg);
  };
  auto found = dg_map.find(dg_id);
  if (found == dg_map.end()) return refuse("DG" + std::to_string(dg_id) + " not found");
  const storage::KavroVirtualDrive* vd = found->second->find_vd(vd_id);
  if (vd == nullptr) return refuse(vd_name(dg_id, vd_id) + " not found");

  kvapi::VirtualDriveInfo* info = reply->mutable_virtual_drive();
  info->set_dg_id(dg_id);
  info->set_vd_id(vd_id);
  info->set_block_num(vd->block_num);
  info->set_state(static_cast<kvapi::DriveGroupState>(vd->get_state()));
  info->set_uuid(vd->uuid);
  info->set_dev_path(vd->stripe_cache_info());
  info->set_nqn(vd->nqn);
  info->set_model(vd->model);
  return grpc::Status::OK;
}

// Only the guard or an unknown group fails the whole call. Each VD that cannot be deleted is
// reported in failed_vds and the loop goes on, so a caller must read that list even when the
// status is OK.
grpc::Status KavroService::VirtualDriveDelete(grpc::ServerContext* /*context*/,
                                              const kvapi::VirtualDriveDeleteRequest* request,
                                              kvapi::VirtualDriveDeleteReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;

  const uint32_t dg_id = request->dg_id();
  // An id above INT_MAX cannot be a key of the map, so it is treated as not found without being
  // cast.
  auto found = dg_id <= static_cast<uint32_t>(INT_MAX) ? dg_map.find(static_cast<int>(dg_id)) : dg_map.end();
  if (found == dg_map.end()) {
    std::string msg = "DG" + std::to_string(dg_id) + " not found";
    logger()->warn("DeleteVD: {}", msg);
    return {grpc::StatusCode::NOT_FOUND, msg};
  }
  storage::KavroDriveGroup& dg = *found->second;
  const int d = static_cast<int>(dg_id);

  auto refuse = [&](uint32_t id, grpc::StatusCode code, const std::string& msg) {
    logger()->warn("DeleteVD: {}", msg);
    auto* failed = reply->add_failed_vds();
    failed->set_id(id);
    failed->set_code(static_cast<uint32_t>(code));
    failed->set_error_message(msg);
  };

  for (uint32_t v_id : request->vd_ids()) {
    storage::KavroVirtualDrive* vd = v_id <= static_cast<uint32_t>(INT_MAX) ? dg.find_vd(static_cast<int>(v_id)) : nullptr;
    if (vd == nullptr) {
      refuse(v_id, grpc::StatusCode::NOT_FOUND, "VD" + std::to_string(v_id) + " not found in DG" + std::to_string(d));
      continue;
    }
    const int v = static_cast<int>(v_id);
    // A VD serving as a cache is refused even with force, since its user still points to it. The
    // cache has to be detached first, or its user deleted.
    if (auto user = stripe_cache_users.find(vd->key); user != stripe_cache_users.end()) {
      refuse(v_id, grpc::StatusCode::FAILED_PRECONDITION,
             vd_name(d, v) + " is a cache VD for " + vd_name(user->second->dg_id, user->second->vd_id));
      continue;
    }
    // VDs go from the highest id down, so the order of the request matters: with max_vd_id 3, a
    // request for 2 and then 3 refuses 2 and goes on to 3.
    if (v != dg.max_vd_id) {
      refuse(v_id, grpc::StatusCode::FAILED_PRECONDITION, "Need to delete from last VD" + std::to_string(dg.max_vd_id));
      continue;
    }
    // Force skips this busy check only; the tests above it still apply.
    if (!request->force() && dg.check_vd(v) < 0) {
      refuse(v_id, grpc::StatusCode::FAILED_PRECONDITION, "VD" + std::to_string(v) + " is busy");
      continue;
    }

    bool cache_dropped = false;
    // Cuts the same links as a detach in VirtualDriveEdit, without starting a flush. The cache VD
    // itself is not deleted and is free to serve another VD.
    if (storage::KavroVirtualDrive* cache = vd->cache_vd) {
      if (!storage::dg_state_is_active(cache->get_state())) cache->stop();
      vd->remove_stripe_cache(false, nullptr);
      vd->cache_vd = nullptr;
      stripe_caches.erase(vd->key);
      cache->cached_vd = nullptr;
      stripe_cache_users.erase(cache->key);
      cache_dropped = true;
    }

    // Copied before remove_vd erases the entry, so that it can be put back if the driver does not
    // let go of the disk.
    kvapi::VirtualDriveConfig kept_entry;
    auto* dg_entries = config->record().mutable_dg_map();
    if (auto g = dg_entries->find(d); g != dg_entries->end()) {
      if (auto e = g->second.virtual_drives_map().find(v); e != g->second.virtual_drives_map().end()) kept_entry = e->second;
    }
    config->remove_vd(d, v);
    const std::string disk = vd->get_disk_path();
    // The disk goes offline before the VD is stopped, and is brought back online below if the stop
    // fails.
    os::set_disk_offline(disk, true);
    dg.stop_vd(v);
    vd->warn_running();

    if (vd->started) {
      // The driver still serves the VD's disk: its blocks stay taken and it
      // stays configured, so that no later VD is laid over a live disk.
      (*(*dg_entries)[d].mutable_virtual_drives_map())[v] = kept_entry;
      // The kept entry was copied before the configuration learned that the cache is gone, so a
      // cache reference in it has to be reset to -1.
      config->update_vd(d, v, -1, vd->exported);
      os::set_disk_offline(disk, false);
      // If no cache was dropped, the entry is back as it was before this attempt and there is
      // nothing new to save.
      if (cache_dropped) save_config_and_notify();
      refuse(v_id, grpc::StatusCode::UNAVAILABLE, "Failed to delete VD" + std::to_string(v) + " in kernel module");
      continue;
    }

    // From here on only the ids are used, because `vd` points to the object being deleted.
    dg.delete_vd(v);
    // Saved after each VD, so deletions already made are recorded even when a later one in the
    // same request is refused.
    save_config_and_notify();
    if (event_db) event_db->add_event(EVENT_VD_DELETED, {{"dg_id", std::to_string(d)}, {"vd_id", std::to_string(v)}});
  }
  return grpc::Status::OK;
}

}  // namespace kavro::server
