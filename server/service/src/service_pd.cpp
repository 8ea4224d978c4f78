// Physical drive creation: the API handler, its per-drive tasks, and the
// start-up task of a configured drive.
#include <memory>
#include <set>
#include <string>

#include "kavro/base/async_task_group.h"
#include "kavro/base/event_db.h"
#include "kavro/base/logger.h"
#include "kavro/os/disk_identity.h"
#include "kavro/os/install_paths.h"
#include "kavro/os/nvme_admin.h"
#include "kavro/os/nvme_binding.h"
#include "kavro/os/nvme_inventory.h"
#include "kavro/os/volumes.h"
#include "kavro/server/kavro_service.h"
#include "kavro/server/nvme_pd_caps.h"
#include "kavro/server/text_trim.h"
#include "kavro/server/ports/driver_pd_platform.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/server/ports/notifier_port.h"
#include "kavro/server/ports/pd_port_adapters.h"
#include "kavro/storage/physical_drive.h"

namespace kavro::server {

namespace {

constexpr uint32_t PD_CREATE_TIMEOUT_MS = 20000;
// Exclusive upper bound, so valid ids run from 0 to MAX_PD_ID. The same number is the count of
// drives quoted in the refusal messages.
constexpr int PD_ID_LIMIT = storage::MAX_PD_ID + 1;
constexpr int64_t EVENT_PD_CREATED = 10007;

// Tells a Windows device path from a GUID. Searching backwards from position 0 can match only at
// the very start of the text.
bool has_device_prefix(const std::string& text) { return text.rfind("\\\\?\\", 0) == 0; }

// Records a failure in one drive's own result. The RPC itself still returns OK, so clients have to
// look at each result's code.
void refuse(kvapi::PhysicalDriveCreateResult* result, grpc::StatusCode code, const std::string& msg) {
  logger()->warn("PDCreate: {}", msg);
  result->set_code(code);
  result->set_error_message(msg);
}

}  // namespace

// Wraps the service's components in the ports that drive code works with, afresh on each call. A
// component the service lacks leaves its port null, so users of dma, gpu, led, events and notifier
// must test before use; platform, sed and options are filled in every time.
storage::PdContext KavroService::pd_context() {
  storage::PdContext ctx;
  ctx.platform = std::make_shared<DriverPdPlatform>(handle);
  if (dma_space) ctx.dma = std::make_shared<DmaSpacePort>(dma_space);
  if (gpu_device) ctx.gpu = std::make_shared<GpuDevicePort>(gpu_device);
  if (led_manager) ctx.led = std::make_shared<LedManagerPort>(led_manager);
  if (event_db) ctx.events = std::make_shared<EventDbPort>(event_db);
  if (notifier) ctx.notifier = std::make_shared<NotifierPort>(notifier);
  ctx.sed = std::make_shared<SedClientPort>(handle);
  ctx.options = std::make_shared<ServerOptionsPort>(os::get_server_conf_path());
  ctx.ipc = ipc_page;
  return ctx;
}

// Gives up the caller's reference and then hands an NVMe controller back. GUID and type are read
// first because the object may be gone after the reset. The caller should hold no further
// reference, or the drive object would still be alive when its controller is unbound.
void KavroService::release_pd(std::shared_ptr<storage::KavroPhysicalDrive> pd) {
  const std::string guid = pd->guid();
  const bool nvme = pd->pd_type() == kvapi::PDT_NVME_PCI;
  pd.reset();
  // Only an NVMe controller was taken from a Windows driver.
  if (nvme) os::kavro_os_nvme_unbind(guid);
}

// Creates the drive before taking the lock, so several drives can start side by side; the lock
// covers only the shared queue limit, the LED and pd_map. A drive that can't be created returns -5
// and gets no map entry, whereas a missing one is still entered.
int init_pd_task(KavroService& service, const kvapi::PhysicalDriveConfig& entry, std::mutex& task_mutex) {
  std::shared_ptr<storage::KavroPhysicalDrive> pd = storage::KavroPhysicalDrive::create_drive(service.pd_context(), entry);
  if (!pd) {
    logger()->error("Failed to initialize PD{}", entry.pd_id());
    return -5;
  }
  std::scoped_lock lock(task_mutex);
  // queues_per_pd tracks the lowest queue count among the drives present: starting from 65, a
  // drive with 33 lowers it to 33, and a later one with 64 changes nothing. Missing drives don't
  // count. The unsigned comparison makes a negative value count as very large, so a limit of -1
  // would act as no limit.
  if (pd->state() != kvapi::PDS_MISSING &&
      static_cast<uint32_t>(pd->nrq()) < static_cast<uint32_t>(service.queues_per_pd)) {
    service.queues_per_pd = pd->nrq();
  }
  if (service.config) {
    const auto& rec = service.config->record();
    pd->check_metadata(rec.config_epoch(), rec.uuid_high(), rec.uuid_low());
  }
  // Only a used drive raises the failure LED; an unused one that has gone missing is entered in
  // the map without it.
  if (pd->state() == kvapi::PDS_MISSING && pd->pd_type() == kvapi::PDT_NVME_PCI &&
      (pd->flags() & kvapi::PDF_USED)) {
    logger()->info("PD{} is missing during init, light missing LED", pd->pd_id());
    if (service.led_manager) {
      LedManagerPort(service.led_manager).set_pd_led(pd->led_location(), kvapi::LP_FAILURE);
    }
  }
  // Has to come last, since the move empties `pd`.
  service.pd_map[entry.guid()] = std::move(pd);
  return 0;
}

grpc::Status KavroService::PhysicalDriveCreate(grpc::ServerContext*, const kvapi::PhysicalDriveCreateRequest* request,
                                               kvapi::PhysicalDriveCreateReply* reply) {
  // The request's own `replace` flag is not trusted: only the service's member
  // replacement may skip the volume check, and it calls create_pds itself.
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  if (request->pd_ids_size() != request->nvme_devs_size()) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "Expect " + std::to_string(request->nvme_devs_size()) +
                                                    " PD IDs but got " + std::to_string(request->pd_ids_size())};
  }
  // Failures of single drives are reported in the reply, so a request in which every drive was
  // refused still returns OK.
  create_pds(*request, false, reply);
  return grpc::Status::OK;
}

// Checks the devices one after another, reserves a configuration entry for each accepted one, and
// lets tasks bring the drives up in parallel. The caller holds service_mutex. With `replace` set,
// the volume check, the note about a foreign configuration and the save are skipped, which leaves
// saving to the caller.
void KavroService::create_pds(const kvapi::PhysicalDriveCreateRequest& request, bool replace,
                              kvapi::PhysicalDriveCreateReply* reply) {
  auto platform = std::make_shared<DriverPdPlatform>(handle);
  os::NvmeDiskList os_list;
  storage::NvmeDiskList list;
  if (os::list_nvme_disks(os_list) == 0) list = convert_nvme_disks(os_list);
  std::set<std::string> system_ids;
  // Without the system disk's identities no device can be shown not to be it.
  const bool system_known = os::get_system_disk_ids(system_ids) == 0;
  std::set<std::string> met;
  // Tasks from earlier iterations run while this loop is still checking later devices, so the
  // configuration, pd_map and queues_per_pd are touched only under this mutex, although
  // service_mutex is already held.
  std::mutex task_mutex;
  AsyncTaskGroup tasks;
  // Results are filled by the tasks; reserve so that their addresses stay put.
  reply->mutable_pds()->Reserve(request.nvme_devs_size());

  for (int j = 0; j < request.nvme_devs_size(); ++j) {
    const std::string text = rtrim_ws(request.nvme_devs(j));
    auto* result = reply->add_pds();
    result->set_reqname(text);
    // Each requested device gets its result here, before any check, so results keep the order of
    // the request. The id stays -1 unless the task succeeds.
    result->set_pd_id(-1);

    std::string identity;
    std::string path;
    int type = kvapi::PDT_UNKNOWN;
    if (has_device_prefix(text)) {
      kvapi::PhysicalDriveType t = kvapi::PDT_UNKNOWN;
      if (os::get_dev_id_by_path(text, identity, t) < 0) {
        refuse(result, grpc::StatusCode::NOT_FOUND, "Invalid device path " + text);
        continue;
      }
      type = t;
      path = text;
    } else {
      if (storage::KavroPhysicalDrive::resolve_pd_guid(*platform, text, &path, &type, &list) < 0) {
        refuse(result, grpc::StatusCode::NOT_FOUND, "Invalid GUID " + text);
        continue;
      }
      identity = text;
    }
    result->set_guid(identity);

    // The identity is compared, not the text, so one device given once by path and once by GUID is
    // caught. It is recorded before the later checks, so a repeat counts as a duplicate even when
    // the first mention was refused.
    if (!met.insert(identity).second) {
      refuse(result, grpc::StatusCode::FAILED_PRECONDITION,
             "Device " + identity + " is being created (duplicated operation).");
      continue;
    }
    // If the system disk's identities can't be read, every device is refused here, with the same
    // message as the system disk itself.
    if (!system_known || system_ids.count(identity)) {
      refuse(result, grpc::StatusCode::FAILED_PRECONDITION, "Device " + identity + " is used by rootfs.");
      continue;
    }
    // Fake and fabric-namespace drives have no Windows disk to hold a volume.
    const bool has_disk = type != kvapi::PDT_FAKE && type != kvapi::PDT_NVME_FABRIC_NS;
    if (!replace && has_disk && os::disk_has_volume(path)) {
      refuse(result, grpc::StatusCode::FAILED_PRECONDITION, "Device " + identity + " is busy");
      continue;
    }
    if (type == kvapi::PDT_NVME_PCI) {
      std::string nqn, model, serial, fw, transport;
      uint64_t capacity = 0;
      os::NvmeCtrlLimits caps{};
      if (os::kavro_os_nvme_get_info(path, nqn, model, serial, fw, capacity, transport, &caps) < 0) {
        refuse(result, grpc::StatusCode::FAILED_PRECONDITION, "Can not get device info for " + path);
        continue;
      }
      // An empty reason means the controller meets the limits; otherwise the text completes the
      // message.
      if (const std::string reason = check_nvme_pd_caps(caps); !reason.empty()) {
        refuse(result, grpc::StatusCode::FAILED_PRECONDITION, "nvme " + path + " " + reason);
        continue;
      }
    }

    std::unique_lock task_lock(task_mutex);
    if (pd_map.count(identity)) {
      task_lock.unlock();
      refuse(result, grpc::StatusCode::ALREADY_EXISTS, "Device " + identity + " has already been created");
      continue;
    }
    // A requested id is -1 (the lowest free one) or a free id below the limit;
    // anything else would overwrite another drive's entry or reach past the
    // driver's tables.
    const int want = j < request.pd_ids_size() ? request.pd_ids(j) : -1;
    // -1 has to be let through before the range test, as it asks for automatic choice. MAX_PD_ID
    // itself passes, and MAX_PD_ID + 1 is the first id refused.
    if (want != -1 && (want < 0 || want >= PD_ID_LIMIT)) {
      task_lock.unlock();
      refuse(result, grpc::StatusCode::RESOURCE_EXHAUSTED, "Exceed max PD number: " + std::to_string(PD_ID_LIMIT));
      continue;
    }
    if (want != -1 && config->record().pd_map_v3().count(want)) {
      task_lock.unlock();
      refuse(result, grpc::StatusCode::ALREADY_EXISTS, "PD" + std::to_string(want) + " already exists");
      continue;
    }
    uint32_t flags = 0;
    if (request.door_bell_forward()) flags |= kvapi::PDF_DBLFWD;
    if (request.no_metadata()) flags |= kvapi::PDF_NO_METADATA;
    // Adding the entry now, not in the task, makes the id taken for the following devices of this
    // request. The restricted size is divided into 512-byte sectors, dropping any remainder:
    // 1048576 becomes 2048 and 1000 becomes 1.
    const int pd_id = config->add_pd(identity, type, flags, want, PD_CREATE_TIMEOUT_MS,
                                      request.restricted_size() / 512, request.uuid());
    if (pd_id < 0) {
      task_lock.unlock();
      refuse(result, grpc::StatusCode::RESOURCE_EXHAUSTED, "Exceed max PD number: " + std::to_string(PD_ID_LIMIT));
      continue;
    }
    // The task begins by taking this same mutex, so it is released before the task is handed over.
    task_lock.unlock();
    // The identity is captured by value because the loop variable ends with its iteration, while
    // the mutex and the result are shared and must outlive the task.
    tasks.add([this, pd_id, identity, replace, &task_mutex, result] {
      return create_pd_task(pd_id, identity, replace, task_mutex, result);
    });
  }
  // Returning earlier would leave running tasks with a dangling mutex and a reply that the caller
  // may already be using.
  tasks.wait_all();
}

// Brings up one reserved drive and either publishes it or takes its configuration entry back. It
// returns 0 in both cases; the outcome is in `result`.
int KavroService::create_pd_task(int pd_id, const std::string& guid, bool replace, std::mutex& task_mutex,
                                 kvapi::PhysicalDriveCreateResult* result) {
  kvapi::PhysicalDriveConfig entry;
  {
    // The entry is copied under the lock because other tasks add to and remove from the same
    // record. The slow creation can then run unlocked.
    std::scoped_lock lock(task_mutex);
    entry = config->record().pd_map_v3().at(pd_id);
  }
  std::shared_ptr<storage::KavroPhysicalDrive> pd = storage::KavroPhysicalDrive::create_drive(pd_context(), entry);

  std::unique_lock lock(task_mutex);
  if (!pd || pd->state() == kvapi::PDS_MISSING) {
    refuse(result, grpc::StatusCode::FAILED_PRECONDITION, "Failed to create PD with \"" + guid + "\"");
    config->remove_pd(pd_id);
    lock.unlock();
    return 0;
  }
  // Once a group holds a VD the queue limit can no longer drop, so a drive with fewer queues is
  // refused: with a limit of 65, one with 32 fails. While no group holds any, the limit is lowered
  // to 32 instead.
  if (any_group_holds_vd()) {
    if (static_cast<uint32_t>(pd->nrq()) < static_cast<uint32_t>(queues_per_pd)) {
      refuse(result, grpc::StatusCode::FAILED_PRECONDITION,
             "Failed to prepare PD: too few io queues " + std::to_string(pd->nrq()));
      config->remove_pd(pd_id);
      lock.unlock();
      // The drive came up, so its controller left Windows: without handing it
      // back the device would vanish until the service restarts.
      release_pd(std::move(pd));
      return 0;
    }
  } else if (static_cast<uint32_t>(pd->nrq()) < static_cast<uint32_t>(queues_per_pd)) {
    queues_per_pd = pd->nrq();
  }
  // The save below puts this configuration's copy over the one the drive
  // carries: when that was another configuration's, the administrator hears of
  // it while its other members may still bring it back.
  std::string note;
  kvapi::KavroConfig carried;
  const auto& own = config->record();
  // Must be read before the save below, which overwrites the copy. A copy with the same UUID is
  // this configuration's own and gives no note.
  if (!replace && pd->read_config_copy(carried) == 0 &&
      (carried.uuid_low() != own.uuid_low() || carried.uuid_high() != own.uuid_high())) {
    note = "Device " + guid + " carried a copy of another configuration (epoch " +
           std::to_string(carried.config_epoch()) +
           "), now replaced; if that configuration is lost, stop the service and run kavroctl restore config, "
           "which brings it back from its other drives";
    logger()->warn("PDCreate: {}", note);
  }
  config->update_pd(*pd);
  if (pd->pd_type() == kvapi::PDT_NVME_PCI) config->set_pd_slot(*pd);
  // Entered only after every check has passed, so a refused drive does not show up in pd_map.
  pd_map[guid] = pd;
  // Runs under task_mutex and once per created drive, so three new drives cause three saves, one
  // after the other.
  if (!replace) save_config_and_notify();
  if (event_db) event_db->add_event(EVENT_PD_CREATED, {{"pd_id", std::to_string(pd_id)}});
  result->set_code(0);
  // On success the message may still hold the note above, so a non-empty text alone does not mean
  // failure; the code decides.
  result->set_error_message(note);
  result->set_pd_id(pd_id);
  result->set_pd_uuid(config->record().pd_map_v3().at(pd_id).uuid());
  return 0;
}

}  // namespace kavro::server
