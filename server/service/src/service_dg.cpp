// Drive-group methods of the management API: create, edit, list, describe and
// delete. Each guarded body runs under the service mutex; the group objects
// hold the RAID logic, these handlers translate requests and keep the service's
// lists, the configuration and the GPU thread in step with them.
#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kavro/base/async_task_group.h"
#include "kavro/base/event_db.h"
#include "kavro/base/logger.h"
#include "kavro/enum_names.h"
#include "kavro/gpu/dma_space.h"
#include "kavro/gpu/engine_budget.h"
#include "kavro/led/kavro_led_manager.h"
#include "kavro/server/cc_groups.h"
#include "kavro/server/cc_manager.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/config_limits.h"
#include "kavro/storage/drive_group.h"
#include "kavro/server/ports/driver_dg_port.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/server/ports/pd_port_adapters.h"
#include "kavro/storage/physical_drive.h"
#include "kavro/storage/state_text.h"

namespace kavro::server {

namespace {

using storage::MAX_DGS;
// Length of each of the two clearing writes: 4096 bytes, or 8 sectors of 512.
constexpr uint64_t GPT_CLEAR_BYTES = 4096;
// The last 4 KiB of the 64 MiB reserved behind the usable sectors.
constexpr uint64_t GPT_BACKUP_SECTOR_OFFSET = 131064;

constexpr uint64_t EVENT_DG_CREATED = 20009;
constexpr uint64_t EVENT_DG_DELETED = 20010;

// Logs a refused create and builds its status from the same text, so the log and the caller agree.
grpc::Status refuse_dg(grpc::StatusCode code, const std::string& message) {
  logger()->error("CreateDG: {}", message);
  return {code, message};
}

// The engine's shards share the GPU pool evenly; a group whose smallest step
// (one stripe, or one command's member commands) does not fit in one share is
// never served. The text refusing such a group, naming the pool it needs;
// empty when the pool serves it. The shard count is the most the members'
// queues allow, so a launch never has smaller shares than reckoned here.
std::string gpu_pool_refusal(const DMASpace* dma, int mode,
                             const std::vector<std::shared_ptr<storage::KavroPhysicalDrive>>& members) {
  // With no DMA space or no members there is nothing to reckon with, and the group is let through.
  if (dma == nullptr || members.empty()) return {};
  uint32_t queues = PD_QUEUE_NR;
  // The member with the fewest queues sets the limit. A negative count is raised to 0 before the
  // cast, which would otherwise turn -1 into 4294967295 and hide it from the minimum.
  for (const auto& pd : members) queues = std::min(queues, static_cast<uint32_t>(std::max(pd->nrq(), 0)));
  const uint32_t shards = engine_shard_count(queues, UINT32_MAX, 0);
  const auto m = static_cast<uint16_t>(mode);
  const auto n = static_cast<uint32_t>(members.size());
  // The usable pages are split by the shard count first, and the group is then tested against one
  // share, not against the whole pool.
  if (shard_serves(shard_budget(gpu_pool_usable_pages(dma->dma_pool()), shards), m, n)) return {};
  constexpr uint64_t MIB = 1ull << 20;
  // Rounds up to whole MiB, so the pool size named in the message is not too small: 1048577 bytes
  // give 2 MiB, and 1048576 give 1.
  const uint64_t need = (engine_pool_pages_needed(m, n, shards) * DMA_PAGE_BYTES + MIB - 1) / MIB;
  return "GPU pool too small for " + storage::raid_mode_str(mode) + " of " + std::to_string(n) + " PDs: needs " +
         std::to_string(need) + " MiB";
}

// DriveGroupAbstract and DriveGroupInfo carry the same fields under the same names.
template <typename Row>
void fill_dg_fields(const storage::KavroDriveGroup& dg, const IPCPage* ipc, bool cc_error, Row* row) {
  row->set_dg_id(dg.id);
  row->set_uuid(dg.uuid);
  row->set_mode(static_cast<kvapi::DriveGroupMode>(dg.mode));
  row->set_state(static_cast<kvapi::DriveGroupState>(dg.state));
  row->set_block_num(dg.block_num);
  row->set_free_block_num(dg.free_block_num);
  row->set_used_block_num(dg.next_free_block);
  for (const auto& pd : dg.members) row->add_pd_ids(pd->pd_id());
  row->set_vd_num(static_cast<int32_t>(dg.vds.size()));
  row->set_sync_cur_pos(dg.sync_pos);
  row->set_sync_end_pos(dg.member_sectors_reported());
  // -1 stands for no rebuilding group, and is also reported when there is no IPC page to read.
  row->set_rebuilding_dg_id(ipc ? ipc->rebuilding_dg_id : -1);
  // The order of the tests matters: the page pointer and the id range are checked before the id is
  // used as an index into ipc->dg.
  row->set_cc_running(ipc && dg.id >= 0 && dg.id < IPC_MAX_DGS && ipc->dg[dg.id].cc_policy != 0);
  row->set_cc_error(cc_error);
}

}  // namespace

// Checks the member count against the mode, then the state of each drive, and stops at the first
// failure with its text left in msg. It changes nothing, so the caller can refuse before any drive
// is written.
bool KavroService::check_dg_pd_count(int mode, const std::vector<std::shared_ptr<storage::KavroPhysicalDrive>>& members,
                                     std::ostringstream& msg) {
  const size_t n = members.size();
  if (!storage::dg_member_count_ok(mode, n)) {
    msg << "Invalid number of PDs for " << storage::raid_mode_str(mode) << ": " << n;
    return false;
  }
  for (const auto& pd : members) {
    // Only an unconfigured good drive may join a new group; a drive in any other state is refused
    // by name.
    if (pd->state() != kvapi::PDS_UNCONFIGURED_GOOD) {
      msg << "PD" << pd->pd_id() << " guid " << pd->guid() << " not in valid state: " << storage::pd_state_str(pd->state());
      return false;
    }
  }
  return true;
}

// Zeroes 4 KiB at the start of the drive and 4 KiB at the end of the reserved area, where the two
// GPT copies would be found. Returns 0, or -5 as soon as a write fails, in which case the second
// area may be untouched.
int KavroService::clean_pd_gpt_task(storage::KavroPhysicalDrive& pd) {
  // Static and const, so the cleaning tasks of several drives can share this one buffer.
  static const std::array<uint8_t, GPT_CLEAR_BYTES> zeros{};
  if (pd.internal_write(zeros.data(), 0, GPT_CLEAR_BYTES) != 0) return -5;
  // The offset is in sectors: 64 MiB are 131072 sectors, less the 8 that are cleared gives 131064.
  // Adding the usable sectors and multiplying by 512 gives the byte position.
  if (pd.internal_write(zeros.data(), (pd.nr_sects() + GPT_BACKUP_SECTOR_OFFSET) * 512, GPT_CLEAR_BYTES) != 0) {
    return -5;
  }
  return 0;
}

bool KavroService::dg_cc_error(int dg_id) const {
  // The sign is tested before the cast, so an id of -1 is answered with false and not looked up as
  // 4294967295.
  return cc_manager && dg_id >= 0 && cc_manager->dg_cc_error(static_cast<uint32_t>(dg_id));
}

// Gathers the ports through which a group reaches the driver, the event log and the running check.
// Without an event database ctx.events stays unset.
storage::DgContext KavroService::make_dg_context() const {
  storage::DgContext ctx;
  ctx.driver = std::make_shared<DriverDgPort>(handle);
  if (event_db) ctx.events = std::make_shared<EventDbPort>(event_db);
  // The group reads the running check when it writes its IPC entry and clears
  // its check error when it is reset or deleted.
  ctx.cc = make_dg_cc_port(cc_manager);
  return ctx;
}

grpc::Status KavroService::DriveGroupCreate(grpc::ServerContext* /*context*/, const kvapi::DriveGroupCreateRequest* request,
                                            kvapi::DriveGroupCreateReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;

  if (dg_map.size() >= MAX_DGS) return {grpc::StatusCode::RESOURCE_EXHAUSTED, "Only support four DGs currently"};

  auto& pd_entries = config->record().pd_map_v3();
  std::vector<std::shared_ptr<storage::KavroPhysicalDrive>> members;
  std::set<uint32_t> seen;
  for (int i = 0; i < request->pd_ids_size(); ++i) {
    const uint32_t id = request->pd_ids(i);
    // Ids above INT32_MAX are treated as unknown before the cast, since 4294967295 would otherwise
    // be looked up as -1.
    auto entry = id <= static_cast<uint32_t>(INT32_MAX) ? pd_entries.find(static_cast<int32_t>(id)) : pd_entries.end();
    if (entry == pd_entries.end()) {
      return refuse_dg(grpc::StatusCode::NOT_FOUND, "Failed to get PD" + std::to_string(id) + " guid");
    }
    // Two steps lead from id to drive: the stored entry gives the guid, and the guid finds the
    // live object. A drive can be in the record and still be missing here.
    auto pd = pd_map.find(entry->second.guid());
    if (pd == pd_map.end()) {
      return refuse_dg(grpc::StatusCode::NOT_FOUND, "PD" + std::to_string(id) + " not in physical_drives");
    }
    // A drive can hold one member position only.
    if (!seen.insert(id).second) {
      return refuse_dg(grpc::StatusCode::INVALID_ARGUMENT, "PD" + std::to_string(id) + " listed more than once");
    }
    logger()->debug("Create DG disk[{}] with guid: {}", i, entry->second.guid());
    // Members keep the order of the request, and that order is passed on to add_dg() and create().
    members.push_back(pd->second);
  }

  const int mode = request->mode();
  // This check and the pool check come before the cleaning, because the cleaning overwrites data
  // on the drives.
  if (std::ostringstream msg; !check_dg_pd_count(mode, members, msg)) {
    return refuse_dg(grpc::StatusCode::FAILED_PRECONDITION, msg.str());
  }
  if (std::string msg = gpu_pool_refusal(dma_space.get(), mode, members); !msg.empty()) {
    return refuse_dg(grpc::StatusCode::RESOURCE_EXHAUSTED, msg);
  }

  AsyncTaskGroup cleaning;
  for (const auto& pd : members) {
    // The task captures its own shared_ptr, which keeps the drive object alive while the write
    // runs.
    cleaning.add([pd] { return clean_pd_gpt_task(*pd); });
  }
  // Waits for the cleaning tasks before going on. Nothing is stored or bound yet, so a failure
  // leaves no entry to remove, though some drives may already have been cleared.
  if (cleaning.wait_all() != 0) return refuse_dg(grpc::StatusCode::FAILED_PRECONDITION, "Failed to clean PD GPT");

  // A copy of the new entry, so the values used below do not depend on later changes to the
  // record. add_dg() supplies the id and uuid that the group is then created with.
  const kvapi::DriveGroupConfig entry = *config->add_dg(mode, request->init_type(), members);
  const int dg_id = entry.dg_id();
  const uint64_t uuid = entry.uuid();

  for (const auto& pd : members) {
    // The drives are bound before the group object is built, so create() is handed members that
    // already carry their group id.
    pd->bind_dg(dg_id, false);
    logger()->info("Binding PD{} -> DG{}", pd->pd_id(), dg_id);
  }

  std::shared_ptr<storage::KavroDriveGroup> dg = storage::KavroDriveGroup::create(
      dg_id, mode, entry.block_num(), members, ipc_page, make_dg_context(), entry.flags(), uuid, entry.sync_pos(),
      request->init_type(), entry.rebuild_speed(), storage::DgOrigin::NEW_REQUEST);

  if (dg->start() != 0) {
    // Copied before delete_dg(), so the loop below does not depend on what that call leaves in
    // dg->members.
    auto former = dg->members;
    dg->delete_dg();
    for (const auto& pd : former) {
      logger()->info("Restore PD{} state", pd->pd_id());
      // The drives were bound above, so their entries are written again after delete_dg(), and
      // then the entry made by add_dg() is removed.
      config->update_pd(*pd);
    }
    config->remove_dg(dg_id);
    return refuse_dg(grpc::StatusCode::UNAVAILABLE, "Failed to create DG" + std::to_string(dg_id) + " in kernel module");
  }

  // The group is written to the record first; the save then covers it together with the entry from
  // add_dg().
  store_group(*dg);
  save_config_and_notify();
  if (event_db) event_db->add_event(EVENT_DG_CREATED, {{"dg_id", std::to_string(dg_id)}});
  // Only a group that has started gets here. Its drives and the group itself are entered in the
  // service's lists before the GPU thread is kicked, so the thread is not woken for a group still
  // missing from them.
  for (const auto& pd : dg->members) gpu_member_pds.push_back(pd);
  dg_map[dg_id] = dg;
  kick_gpu_thread(false);

  reply->set_dg_id(dg_id);
  reply->set_dg_uuid(uuid);
  return grpc::Status::OK;
}

grpc::Status KavroService::DriveGroupEdit(grpc::ServerContext* /*context*/, const kvapi::DriveGroupEditRequest* request,
                                          kvapi::DriveGroupEditReply* /*reply*/) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;

  const int id = request->dg_id();
  auto found = dg_map.find(id);
  if (found == dg_map.end()) {
    std::string msg = "DG" + std::to_string(id) + " not found";
    logger()->warn("DriveGroupEdit: {}", msg);
    return {grpc::StatusCode::NOT_FOUND, msg};
  }
  storage::KavroDriveGroup& dg = *found->second;
  const std::string& attr = request->attr();
  const std::string& val = request->val();

  if (attr == "rebuild_speed") {
    std::string speed_text = val;
    for (char& c : speed_text) {
      // Lowers A to Z only, whatever the locale: 'R' is 82, less 65 plus 97 gives 114, which is
      // 'r'. The value is thus matched without regard to case, unlike those of the other
      // attributes.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::optional<kvapi::RebuildSpeed> chosen = REBUILD_SPEED_NAMES.value(speed_text);
    if (!chosen) {
      std::string msg = "DriveGroupEdit: invalid speed value: " + speed_text;
      logger()->warn("{}", msg);
      return {grpc::StatusCode::INVALID_ARGUMENT, msg};
    }
    const int speed = *chosen;
    // Setting the speed it already has is refused, not accepted silently, so no save is made for
    // it.
    if (speed == dg.rebuild_speed) {
      std::string msg = "DriveGroupEdit: rebuild_speed is already " + speed_text;
      logger()->warn("{}", msg);
      return {grpc::StatusCode::FAILED_PRECONDITION, msg};
    }
    // The GPU thread is kicked only if the group reports that the change calls for it; the new
    // speed is stored either way.
    if (dg.set_rebuild_speed(speed)) kick_gpu_thread(false);
    store_group(dg);
    save_config_and_notify();
    logger()->info("DG{}: rebuild speed changed to {}", dg.id, speed_text);
    return grpc::Status::OK;
  }

  if (attr == "locating") {
    const bool start = val == "start";
    // After this test, start being false can only mean stop.
    if (!start && val != "stop") return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + val};
    if (start) {
      logger()->info("DG{}: Start locating", dg.id);
    } else {
      logger()->info("DG{}: Stop locating", dg.id);
    }
    // Without an LED manager no light is changed, but the locating flag of each member is still
    // set or cleared and stored.
    std::unique_ptr<LedManagerPort> leds;
    if (led_manager) leds = std::make_unique<LedManagerPort>(led_manager);
    for (const auto& pd : dg.members) {
      if (leds) {
        if (start) {
          leds->locate_pd_led(pd->led_location());
        } else {
          leds->update_pd_led(pd->led_location());
        }
      }
      // Changes the locating bit alone and keeps the other flags. The constant is widened to
      // uint32_t before it is inverted, so the mask has the width of the flags.
      pd->set_flags(start ? (pd->flags() | kvapi::PDF_LOCATING) : (pd->flags() & ~uint32_t{kvapi::PDF_LOCATING}));
      config->update_pd(*pd);
    }
    // One save after the loop covers all members.
    save_config_and_notify();
    return grpc::Status::OK;
  }

  if (attr == "rescue_mode") {
    // Rescue mode can only be switched on here. The group must be marked inconsistent and must not
    // be in rescue mode yet.
    if (val != "on") return {grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: " + val};
    if (!(dg.flags & kvapi::DGF_INCONSISTENT)) {
      return {grpc::StatusCode::FAILED_PRECONDITION, "DG" + std::to_string(dg.id) + " is not in failed state"};
    }
    if (dg.flags & kvapi::DGF_RESCUE) {
      return {grpc::StatusCode::FAILED_PRECONDITION, "DG" + std::to_string(dg.id) + " is already in rescue mode"};
    }
    dg.flags |= kvapi::DGF_RESCUE;
    store_group(dg);
    save_config_and_notify();
    // Kicked after the flag is set and stored, so the thread is not woken before the change is in
    // place.
    kick_gpu_thread(false);
    return grpc::Status::OK;
  }

  if (attr == "marker") {
    if (val != "forced_online") return grpc::Status::OK;
    if (!(dg.flags & kvapi::DGF_INCONSISTENT)) {
      return {grpc::StatusCode::FAILED_PRECONDITION, "DG" + std::to_string(dg.id) + " is not in failed state"};
    }
    // Clears the inconsistent mark only; a rescue flag set earlier stays. Once the mark is gone, a
    // later request for rescue mode is refused until the group is marked again.
    dg.flags &= ~uint32_t{kvapi::DGF_INCONSISTENT};
    store_group(dg);
    save_config_and_notify();
    kick_gpu_thread(false);
    return grpc::Status::OK;
  }

  return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + attr};
}

grpc::Status KavroService::DriveGroupList(grpc::ServerContext* /*context*/, const kvapi::DriveGroupListRequest* request,
                                          kvapi::DriveGroupListReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;

  // Filled and read only when the request does not ask for all groups. Without ids the reply is
  // then empty, but the call succeeds.
  std::set<int> wanted;
  if (!request->all()) {
    for (int id : request->dg_ids()) {
      // One unknown id fails the whole request before any row has been added to the reply.
      if (dg_map.find(id) == dg_map.end()) {
        std::string msg = "DG" + std::to_string(id) + " not found";
        logger()->warn("ListDG: {}", msg);
        return {grpc::StatusCode::NOT_FOUND, msg};
      }
      wanted.insert(id);
    }
  }
  for (const auto& [id, dg] : dg_map) {
    // Rows follow the order of dg_map, not that of the request, and an id asked for twice gives
    // one row.
    if (!request->all() && wanted.count(id) == 0) continue;
    fill_dg_fields(*dg, ipc_page, dg_cc_error(id), reply->add_drive_groups());
  }
  return grpc::Status::OK;
}

grpc::Status KavroService::DriveGroupListID(grpc::ServerContext* /*context*/,
                                            const kvapi::DriveGroupListIDRequest* /*request*/,
                                            kvapi::DriveGroupListIDReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  for (const auto& entry : dg_map) reply->add_dg_ids(static_cast<uint32_t>(entry.first));
  return grpc::Status::OK;
}

grpc::Status KavroService::DriveGroupDescribe(grpc::ServerContext* /*context*/,
                                              const kvapi::DriveGroupDescribeRequest* request,
                                              kvapi::DriveGroupDescribeReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;

  auto found = dg_map.find(request->dg_id());
  if (found == dg_map.end()) {
    std::string msg = "DG" + std::to_string(request->dg_id()) + " not found";
    logger()->warn("DriveGroupDescribe: {}", msg);
    return {grpc::StatusCode::NOT_FOUND, msg};
  }
  const storage::KavroDriveGroup& dg = *found->second;
  kvapi::DriveGroupInfo* info = reply->mutable_drive_group();
  // Fills the fields shared with the list; the speed and the rescue and read-only states below are
  // given only by this call.
  fill_dg_fields(dg, ipc_page, dg_cc_error(dg.id), info);
  (*info->mutable_attrs())["rebuild_speed"] = storage::rebuild_speed_str(dg.rebuild_speed);
  info->set_is_rescue_mode_enabled((dg.flags & kvapi::DGF_RESCUE) != 0);
  info->set_is_readonly_mode_enabled((dg.flags & kvapi::DGF_READONLY) != 0);
  return grpc::Status::OK;
}

grpc::Status KavroService::DriveGroupDelete(grpc::ServerContext* /*context*/, const kvapi::DriveGroupDeleteRequest* request,
                                            kvapi::DriveGroupDeleteReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;

  // Records one refused group in the reply and leaves the status of the call alone. A delete can
  // thus return OK with some groups refused, and the caller has to read failed_dgs to know.
  auto refuse = [&](uint32_t id, grpc::StatusCode code, const std::string& msg) {
    logger()->warn("DeleteDG: {}", msg);
    auto* failed = reply->add_failed_dgs();
    failed->set_id(id);
    failed->set_code(static_cast<uint32_t>(code));
    failed->set_error_message(msg);
  };

  // The ids are all checked first and the accepted groups deleted afterwards. With ids 1, 1 and 9,
  // where DG1 has no VDs and DG9 does not exist, DG1 is deleted once and 9 is reported as failed.
  std::vector<std::shared_ptr<storage::KavroDriveGroup>> doomed;
  std::set<uint32_t> taken;
  for (uint32_t id : request->dg_ids()) {
    // An id above INT_MAX cannot be a key of dg_map, so it is reported as not found instead of
    // being cast to a negative number.
    auto found = id <= static_cast<uint32_t>(INT_MAX) ? dg_map.find(static_cast<int>(id)) : dg_map.end();
    if (found == dg_map.end()) {
      refuse(id, grpc::StatusCode::NOT_FOUND, "DG" + std::to_string(id) + " not found");
      continue;
    }
    // A group is deleted only when it has no VDs left; they have to be removed first.
    if (!found->second->vds.empty()) {
      refuse(id, grpc::StatusCode::FAILED_PRECONDITION,
             "DG" + std::to_string(id) + " still has " + std::to_string(found->second->vds.size()) + "VD(s)");
      continue;
    }
    // A group named twice is deleted once.
    if (taken.insert(id).second) doomed.push_back(found->second);
  }
  // With nothing to delete, the save and the kick are skipped; refusals are already in the reply.
  if (doomed.empty()) return grpc::Status::OK;

  // Spares that lose their last group change flags; their entries follow.
  std::map<std::string, uint32_t> flags_before;
  // Taken before the first deletion, because the comparison after the loop needs the flags as they
  // were before any group was removed.
  for (const auto& [guid, pd] : pd_map) flags_before[guid] = pd->flags();

  for (const auto& dg : doomed) {
    const int id = dg->id;
    // The members are copied before delete_dg(), since they are still needed for the loop below.
    // The group object itself outlives the erase from dg_map because doomed holds a reference.
    auto former = dg->members;
    hotspare_table.remove_dg(id);
    // Queued here, ahead of the kick at the end, so the ids are in place when the GPU thread is
    // woken.
    pending_dg_destroy.push_back(static_cast<uint32_t>(id));
    dg->delete_dg();
    dg_map.erase(id);
    for (const auto& pd : former) {
      // Keeps a reference to each former member after its group has gone, and stores the state
      // that delete_dg() left it in.
      retired_pds.push_back(pd);
      config->update_pd(*pd);
    }
    config->remove_dg(id);
    if (event_db) event_db->add_event(EVENT_DG_DELETED, {{"dg_id", std::to_string(id)}});
  }

  // Without this the deleted group's dedicated spares would come back from
  // the stored record at the next start.
  for (const auto& [guid, pd] : pd_map) {
    // Goes through all drives, not just former members, since a spare does not have to be a
    // member. Only entries whose flags differ from the snapshot are rewritten.
    if (pd->flags() != flags_before[guid]) config->update_pd(*pd);
  }
  // The spare table lost the deleted groups in the loop above; it is written to the configuration
  // before the save so that both go out together.
  hotspare_table.save(*config);

  // One save and one kick serve all deleted groups, however many the request named.
  save_config_and_notify();
  kick_gpu_thread(false);
  return grpc::Status::OK;
}

}  // namespace kavro::server
