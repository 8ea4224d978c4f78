// Physical drive deletion and editing.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "kavro/base/async_task_group.h"
#include "kavro/base/event_db.h"
#include "kavro/base/logger.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/text_util.h"

namespace kavro::server {

namespace {

constexpr int64_t EVENT_PD_DELETED = 10008;
// Limit used when the last drive that is present goes away and no other is left to set it.
constexpr int DEFAULT_QUEUES_PER_PD = 65;

// Reports one id that can't be deleted; the remaining ids of the request are still handled.
void fail_id(kvapi::PhysicalDriveDeleteReply* reply, uint32_t id, grpc::StatusCode code, const std::string& msg) {
  logger()->warn("DeletePD: {}", msg);
  auto* f = reply->add_failed_pds();
  f->set_id(id);
  f->set_code(code);
  f->set_error_message(msg);
}

}  // namespace

grpc::Status KavroService::PhysicalDriveDelete(grpc::ServerContext*, const kvapi::PhysicalDriveDeleteRequest* request,
                                               kvapi::PhysicalDriveDeleteReply* reply) {
  // The request's `replace` flag never skips the lock: the member replacement
  // calls delete_pds itself, under its own hold of the mutex.
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  delete_pds(*request, false, reply);
  return grpc::Status::OK;
}

// Works in two phases under the caller's hold of service_mutex: first each id is checked and taken
// out of the hot spare table, configuration and pd_map, then the drives are wiped and released in
// parallel. With `replace` set, saving in between is left to the caller.
void KavroService::delete_pds(const kvapi::PhysicalDriveDeleteRequest& request, bool replace,
                              kvapi::PhysicalDriveDeleteReply* reply) {
  std::vector<uint32_t> deleted;
  std::vector<std::shared_ptr<storage::KavroPhysicalDrive>> leaving;
  for (uint32_t id : request.pd_ids()) {
    const std::string name = "PD" + std::to_string(id);
    std::string guid;
    // The range is checked while the id is still unsigned, since 4294967295 would turn into -1 in
    // the cast.
    if (id > static_cast<uint32_t>(storage::MAX_PD_ID) || config->get_pd_guid(static_cast<int>(id), &guid) < 0) {
      fail_id(reply, id, grpc::StatusCode::NOT_FOUND, name + " not in kavro config");
      continue;
    }
    auto it = pd_map.find(guid);
    if (it == pd_map.end()) {
      fail_id(reply, id, grpc::StatusCode::NOT_FOUND, name + " not in physical_drives");
      continue;
    }
    std::shared_ptr<storage::KavroPhysicalDrive> pd = it->second;
    if (pd->flags() & kvapi::PDF_USED) {
      fail_id(reply, id, grpc::StatusCode::FAILED_PRECONDITION,
              name + " is still used by DG" + std::to_string(pd->dg_id()));
      continue;
    }
    // Only a drive that sits exactly at the limit can have set it, so only then is the lowest
    // count searched again. With counts of 33, 48 and 65, deleting the first raises the limit from
    // 33 to 48. While a group holds a VD the limit stays as it is.
    if (!any_group_holds_vd() && pd->nrq() == queues_per_pd) {
      int lowest = -1;
      for (const auto& [other_guid, other] : pd_map) {
        if (other == pd || other->state() == kvapi::PDS_MISSING) continue;
        if (lowest < 0 || other->nrq() < lowest) lowest = other->nrq();
      }
      queues_per_pd = lowest < 0 ? DEFAULT_QUEUES_PER_PD : lowest;
    }
    hotspare_table.remove_pd(guid);
    config->remove_pd(static_cast<int>(id));
    deleted.push_back(id);
    // The local `pd` keeps the drive alive past the erase, until the wipe below.
    pd_map.erase(it);
    leaving.push_back(std::move(pd));
    // Puts the shortened hot spare table into the configuration, so that the save after the loop
    // includes it.
    hotspare_table.save(*config);
  }
  // The drives leave the saved configuration before their metadata goes: a
  // stop in between finds each one either still configured with its copy
  // whole, or no longer configured.
  if (!replace) save_config_and_notify();
  AsyncTaskGroup tasks;
  for (auto& pd : leaving) {
    // The task becomes the owner of the reference, and `mutable` allows it to be moved on to
    // release_pd. The metadata is wiped first, while the drive object still exists and its
    // controller has not been handed back.
    tasks.add([pd = std::move(pd)]() mutable {
      pd->wipe_metadata();
      release_pd(std::move(pd));
      return 0;
    });
  }
  leaving.clear();
  tasks.wait_all();
  // Logged only after all wipes have finished, and only for ids that were really removed.
  if (event_db) {
    for (uint32_t id : deleted) event_db->add_event(EVENT_PD_DELETED, {{"pd_id", std::to_string(id)}});
  }
}

grpc::Status KavroService::PhysicalDriveEdit(grpc::ServerContext*, const kvapi::PhysicalDriveEditRequest* request,
                                             kvapi::PhysicalDriveEditReply*) {
  std::unique_lock lock(service_mutex);
  logger()->debug("PhysicalDriveEdit: pd_id {} attr {} val {}", request->pd_id(), request->attr(), request->val());
  if (auto st = guard(); !st.ok()) return st;

  const std::string name = "PD" + std::to_string(request->pd_id());
  std::string guid;
  // The drive must be known to both the configuration and pd_map; the second test also keeps at()
  // below from throwing.
  if (config->get_pd_guid(request->pd_id(), &guid) < 0 || !pd_map.count(guid)) {
    return {grpc::StatusCode::NOT_FOUND, name + " not found"};
  }
  std::shared_ptr<storage::KavroPhysicalDrive> pd = pd_map.at(guid);
  const std::string& attr = request->attr();
  const std::string& val = request->val();
  auto invalid_state = [&] {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        name + " not in valid state: " + storage::pd_state_str(pd->state()));
  };

  if (attr == "marker") {
    const kvapi::PhysicalDriveMarker marker = storage::str_to_pd_marker(storage::to_lower(val));
    if (marker == kvapi::PDM_UNKNOWN) return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker"};
    // A negative result means the current state doesn't permit the marker; otherwise the value
    // tells whether the drive moved into use, out of use or neither.
    const int kind = pd->set_marker(marker);
    if (kind < 0) return invalid_state();
    if (kind != storage::PD_TRANSITION_NONE && pd->dg_id() >= 0) {
      if (kind == storage::PD_TRANSITION_INTO_USE) {
        // Comes before update_group_config, which stores the group's sync position: a restarted
        // resynchronisation is thus saved with position 0.
        restart_group_resync(pd->dg_id());
        if (pd->reset() == 0) gpu_member_pds.push_back(pd);
        update_group_config(pd->dg_id());
      } else if (kind == storage::PD_TRANSITION_OUT_OF_USE) {
        // Keeps a reference to the drive for later handling.
        retired_pds.push_back(pd);
      }
      config->update_pd(*pd);
      save_config_and_notify();
      kick_gpu_thread(false);
    } else {
      config->update_pd(*pd);
      save_config_and_notify();
    }
    return grpc::Status::OK;
  }

  if (attr == "hotspare") {
    if (pd->state() != kvapi::PDS_UNCONFIGURED_GOOD && pd->state() != kvapi::PDS_HOTSPARE) return invalid_state();
    // The old assignment is dropped whatever the new value is, so a new list replaces it rather
    // than adding to it, and "none" needs no step of its own.
    hotspare_table.remove_pd(guid);
    if (val == "global") {
      // -1 stands for all groups; the description prints it as "global".
      hotspare_table.add(pd, {-1});
    } else if (val != "none") {
      std::vector<std::string> tokens;
      storage::split_string(val, ", ", tokens);
      std::set<int32_t> dgs;
      for (const auto& token : tokens) {
        // Base 0 accepts decimal, hexadecimal and octal, so "0x10" means 16 and "010" means 8.
        // Groups that don't exist are logged and left out without failing the call.
        const long id = std::strtol(token.c_str(), nullptr, 0);
        if (!dg_map.count(static_cast<int>(id))) {
          logger()->warn("Invalid DG ID for hotspare: {}", id);
          continue;
        }
        dgs.insert(static_cast<int32_t>(id));
      }
      hotspare_table.add(pd, dgs);
    }
    hotspare_table.save(*config);
    save_config_and_notify();
    return grpc::Status::OK;
  }

  if (attr == "locating") {
    auto led = pd_context().led;
    if (val == "start") {
      logger()->info("PD{}: Start locating", pd->pd_id());
      if (led) led->locate_pd_led(pd->led_location());
      // The flag is set even without an LED manager, so listings report the drive as being located
      // either way. Only this bit changes; the drive's other flags are kept.
      pd->set_flags(pd->flags() | kvapi::PDF_LOCATING);
    } else if (val == "stop") {
      logger()->info("PD{}: Stop locating", pd->pd_id());
      if (led) led->update_pd_led(pd->led_location());
      pd->set_flags(pd->flags() & ~static_cast<uint32_t>(kvapi::PDF_LOCATING));
    } else {
      return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + val};
    }
    config->update_pd(*pd);
    save_config_and_notify();
    return grpc::Status::OK;
  }

  return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + attr};
}

}  // namespace kavro::server
