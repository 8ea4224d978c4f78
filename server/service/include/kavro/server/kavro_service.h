// The storage service object: one per process, the implementation of the
// version 1 management API.
//
// It owns the physical drives, the drive groups, the hot-spare table, the GPU
// device and the DMA space, holds the driver handle, the configuration, the
// change notifier, the LED manager, the event database and the
// consistency-check manager, and runs the GPU thread and the worker thread.
//
// Every management method that reads or changes drive state runs under
// `service_mutex`; the guarded ones first pass guard(), which answers
// UNAVAILABLE while the service is not active. Lock order: service_mutex, then
// gpu_thread_mutex. Both threads are joined before the object is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "kavroapi.grpc.pb.h"
#include "kavro/base/clock.h"
#include "kavro/base/shutdown_cleaner.h"
#include "kavro/gpu/ipc_layout.h"
#include "kavro/gpu/supervision_clock.h"
#include "kavro/server/failure_journal.h"
#include "kavro/server/launch_identities.h"
#include "kavro/storage/dg_ports.h"
#include "kavro/storage/hotspare_table.h"

class GPUDevice;
class DMASpace;

namespace kavro {
class KavroEventDB;
namespace os {
class KavroHandle;
}
namespace led {
class KavroLedManager;
}
class ResourceUpdateNotifier;
namespace storage {
class KavroConfig;
class KavroPhysicalDrive;
class KavroDriveGroup;
class KavroVirtualDrive;
}  // namespace storage
}  // namespace kavro

namespace kavro::server {

class CCManager;
class MemberFailureHandler;

class KavroService : public kvapi::KavroAPI::Service {
 public:
  KavroService(std::shared_ptr<os::KavroHandle> handle, std::shared_ptr<storage::KavroConfig> config,
               std::shared_ptr<ResourceUpdateNotifier> notifier, int cpu_count);
  ~KavroService() override;

  KavroService(const KavroService&) = delete;
  KavroService& operator=(const KavroService&) = delete;

  // Start-up, orderly stop and the stop check.
  int init();
  void shutdown();
  bool can_stop();

  // Version 1 API methods, in the schema's order.
  grpc::Status Version(grpc::ServerContext* context, const kvapi::VersionRequest* request, kvapi::VersionReply* reply) override;
  grpc::Status Ping(grpc::ServerContext* context, const kvapi::PingRequest* request, kvapi::PingReply* reply) override;
  grpc::Status ServiceStatus(grpc::ServerContext* context, const kvapi::ServiceStatusRequest* request, kvapi::ServiceStatusReply* reply) override;
  grpc::Status NVMeDriveList(grpc::ServerContext* context, const kvapi::NVMeDriveListRequest* request, kvapi::NVMeDriveListReply* reply) override;
  grpc::Status NVMeDriveListPath(grpc::ServerContext* context, const kvapi::NVMeDriveListPathRequest* request, kvapi::NVMeDriveListPathReply* reply) override;
  grpc::Status SCSIDriveList(grpc::ServerContext* context, const kvapi::SCSIDriveListRequest* request, kvapi::SCSIDriveListReply* reply) override;
  grpc::Status PhysicalDriveCreate(grpc::ServerContext* context, const kvapi::PhysicalDriveCreateRequest* request, kvapi::PhysicalDriveCreateReply* reply) override;
  grpc::Status PhysicalDriveList(grpc::ServerContext* context, const kvapi::PhysicalDriveListRequest* request, kvapi::PhysicalDriveListReply* reply) override;
  grpc::Status PhysicalDriveListID(grpc::ServerContext* context, const kvapi::PhysicalDriveListIDRequest* request, kvapi::PhysicalDriveListIDReply* reply) override;
  grpc::Status PhysicalDriveDescribe(grpc::ServerContext* context, const kvapi::PhysicalDriveDescribeRequest* request, kvapi::PhysicalDriveDescribeReply* reply) override;
  grpc::Status PhysicalDriveDelete(grpc::ServerContext* context, const kvapi::PhysicalDriveDeleteRequest* request, kvapi::PhysicalDriveDeleteReply* reply) override;
  grpc::Status PhysicalDriveReplace(grpc::ServerContext* context, const kvapi::PhysicalDriveReplaceRequest* request, kvapi::PhysicalDriveReplaceReply* reply) override;
  grpc::Status PhysicalDriveEdit(grpc::ServerContext* context, const kvapi::PhysicalDriveEditRequest* request, kvapi::PhysicalDriveEditReply* reply) override;
  grpc::Status DriveGroupCreate(grpc::ServerContext* context, const kvapi::DriveGroupCreateRequest* request, kvapi::DriveGroupCreateReply* reply) override;
  grpc::Status DriveGroupEdit(grpc::ServerContext* context, const kvapi::DriveGroupEditRequest* request, kvapi::DriveGroupEditReply* reply) override;
  grpc::Status DriveGroupList(grpc::ServerContext* context, const kvapi::DriveGroupListRequest* request, kvapi::DriveGroupListReply* reply) override;
  grpc::Status DriveGroupListID(grpc::ServerContext* context, const kvapi::DriveGroupListIDRequest* request, kvapi::DriveGroupListIDReply* reply) override;
  grpc::Status DriveGroupDescribe(grpc::ServerContext* context, const kvapi::DriveGroupDescribeRequest* request, kvapi::DriveGroupDescribeReply* reply) override;
  grpc::Status DriveGroupDelete(grpc::ServerContext* context, const kvapi::DriveGroupDeleteRequest* request, kvapi::DriveGroupDeleteReply* reply) override;
  grpc::Status VirtualDriveCreate(grpc::ServerContext* context, const kvapi::VirtualDriveCreateRequest* request, kvapi::VirtualDriveCreateReply* reply) override;
  grpc::Status VirtualDriveEdit(grpc::ServerContext* context, const kvapi::VirtualDriveEditRequest* request, kvapi::VirtualDriveEditReply* reply) override;
  grpc::Status VirtualDriveList(grpc::ServerContext* context, const kvapi::VirtualDriveListRequest* request, kvapi::VirtualDriveListReply* reply) override;
  grpc::Status VirtualDriveListID(grpc::ServerContext* context, const kvapi::VirtualDriveListIDRequest* request, kvapi::VirtualDriveListIDReply* reply) override;
  grpc::Status VirtualDriveDescribe(grpc::ServerContext* context, const kvapi::VirtualDriveDescribeRequest* request, kvapi::VirtualDriveDescribeReply* reply) override;
  grpc::Status VirtualDriveDelete(grpc::ServerContext* context, const kvapi::VirtualDriveDeleteRequest* request, kvapi::VirtualDriveDeleteReply* reply) override;
  grpc::Status NVMeoFTargetCreate(grpc::ServerContext* context, const kvapi::NVMeoFTargetCreateRequest* request, kvapi::NVMeoFTargetCreateReply* reply) override;
  grpc::Status NVMeoFTargetDelete(grpc::ServerContext* context, const kvapi::NVMeoFTargetDeleteRequest* request, kvapi::NVMeoFTargetDeleteReply* reply) override;
  grpc::Status RemoteTargetConnect(grpc::ServerContext* context, const kvapi::RemoteTargetConnectRequest* request, kvapi::RemoteTargetConnectReply* reply) override;
  grpc::Status RemoteTargetDisconnect(grpc::ServerContext* context, const kvapi::RemoteTargetDisconnectRequest* request, kvapi::RemoteTargetDisconnectReply* reply) override;
  grpc::Status RemoteTargetList(grpc::ServerContext* context, const kvapi::RemoteTargetListRequest* request, kvapi::RemoteTargetListReply* reply) override;
  grpc::Status NVMeoFTargetExport(grpc::ServerContext* context, const kvapi::NVMeoFTargetExportRequest* request, kvapi::NVMeoFTargetExportReply* reply) override;
  grpc::Status NVMeoFTargetUnexport(grpc::ServerContext* context, const kvapi::NVMeoFTargetUnexportRequest* request, kvapi::NVMeoFTargetUnexportReply* reply) override;
  grpc::Status NVMeoFTargetList(grpc::ServerContext* context, const kvapi::NVMeoFTargetListRequest* request, kvapi::NVMeoFTargetListReply* reply) override;
  grpc::Status NVMeoFTargetDescribe(grpc::ServerContext* context, const kvapi::NVMeoFTargetDescribeRequest* request, kvapi::NVMeoFTargetDescribeReply* reply) override;
  grpc::Status ConfigEdit(grpc::ServerContext* context, const kvapi::ConfigEditRequest* request, kvapi::ConfigEditReply* reply) override;
  grpc::Status ConfigDescribe(grpc::ServerContext* context, const kvapi::ConfigDescribeRequest* request, kvapi::ConfigDescribeReply* reply) override;
  grpc::Status ConfigDelete(grpc::ServerContext* context, const kvapi::ConfigDeleteRequest* request, kvapi::ConfigDeleteReply* reply) override;
  grpc::Status EventList(grpc::ServerContext* context, const kvapi::EventListRequest* request, kvapi::EventListReply* reply) override;
  grpc::Status EventDelete(grpc::ServerContext* context, const kvapi::EventDeleteRequest* request, kvapi::Void* reply) override;
  grpc::Status EventJson(grpc::ServerContext* context, const kvapi::EventJsonRequest* request, kvapi::EventJsonReply* reply) override;
  grpc::Status CCSetScheduleMode(grpc::ServerContext* context, const kvapi::CCSetScheduleModeRequest* request, kvapi::Void* reply) override;
  grpc::Status CCSetPolicy(grpc::ServerContext* context, const kvapi::CCSetPolicyRequest* request, kvapi::Void* reply) override;
  grpc::Status CCSetExcludedDGs(grpc::ServerContext* context, const kvapi::CCSetExcludedDGsRequest* request, kvapi::Void* reply) override;
  grpc::Status CCDescribe(grpc::ServerContext* context, const kvapi::Void* request, kvapi::CCDescribeReply* reply) override;
  grpc::Status CCStartManualTask(grpc::ServerContext* context, const kvapi::CCStartManualTaskRequest* request, kvapi::Void* reply) override;
  grpc::Status CCStopCurrentTask(grpc::ServerContext* context, const kvapi::Void* request, kvapi::Void* reply) override;

  // The guard every guarded method runs first, with service_mutex held:
  // OK when the method body may run, else the UNAVAILABLE answer.
  grpc::Status guard() const;

  // ---- what the host, the version 2 API and the tests reach ----
  using PdMap = std::map<std::string, std::shared_ptr<storage::KavroPhysicalDrive>>;
  using DgMap = std::map<int, std::shared_ptr<storage::KavroDriveGroup>>;
  using PdList = std::list<std::shared_ptr<storage::KavroPhysicalDrive>>;
  using FailureRecordHook = std::function<int(uint32_t inst, const std::function<int(uint32_t)>& record)>;

  // The service's state as a reader outside this class sees it: service_mutex
  // is held for the life of the view (or until release()), so what it hands
  // out stays as it is meanwhile. Never made on a thread that holds
  // service_mutex already, nor kept across a call of a method that takes it.
  class Held {
   public:
    explicit Held(KavroService& service) : service_(service), lock_(service.service_mutex) {}
    // Drops the lock early; the view is not used afterwards.
    void release() { lock_.unlock(); }

    // Active: start-up succeeded and no orderly stop has begun.
    bool active() const { return service_.active; }
    bool tcc_reboot_pending() const { return service_.tcc_reboot_pending; }
    bool hags_reboot_pending() const { return service_.hags_reboot_pending; }
    // The standing start-up leaves, set over: what the guarded methods answer
    // in each (the guard's cases) without a machine that ends up there.
    void set_standing(bool active, bool tcc_reboot_pending, bool hags_reboot_pending) {
      service_.active = active;
      service_.tcc_reboot_pending = tcc_reboot_pending;
      service_.hags_reboot_pending = hags_reboot_pending;
    }
    // The guard's answer now (OK, or UNAVAILABLE with its text).
    grpc::Status guard() const { return service_.guard(); }
    // Drives by GUID, groups by id; the objects may be changed through them.
    const PdMap& pds() const { return service_.pd_map; }
    const DgMap& dgs() const { return service_.dg_map; }
    // The drive with that PD id, or null.
    std::shared_ptr<storage::KavroPhysicalDrive> pd(int pd_id) const;
    // The group with that id, or null.
    storage::KavroDriveGroup* dg(int dg_id) const;
    storage::KavroHotspareTable& hotspares() { return service_.hotspare_table; }
    // Null before start-up made it.
    CCManager* cc_manager() const { return service_.cc_manager.get(); }
    // The group's consistency-check error flag as the listings report it.
    bool dg_cc_error(int dg_id) const { return service_.dg_cc_error(dg_id); }
    // The page shared with the GPU program, null unless active; its fields
    // are read with ipc_load.
    IPCPage* ipc_page() const { return service_.active ? service_.ipc_page : nullptr; }
    // I/O queues each drive gets: the fewest any configured drive offers.
    int queues_per_pd() const { return service_.queues_per_pd; }
    // The count set over, as if the drives so far offered `n` queues: what a
    // new drive that offers fewer meets, without a machine whose drives differ.
    void set_queues_per_pd(int n) { service_.queues_per_pd = n; }
    // The event database the methods write to and list, set over (a caller's
    // own, or none); start-up makes the process's. Drive and group objects
    // made before keep the one they were given.
    void set_events(std::shared_ptr<KavroEventDB> events) { service_.event_db = std::move(events); }
    // Drives waiting for the next kick to join the GPU program, and drives
    // whose doorbells the next kick clears once the kernels have stopped.
    const PdList& gpu_member_pds() const { return service_.gpu_member_pds; }
    const PdList& retired_pds() const { return service_.retired_pds; }
    // (group id, VD id) of new VD disks still to be cleaned / to get their
    // write cache when they arrive.
    const std::set<std::pair<int, int>>& vd_pending_clean() const { return service_.vd_pending_clean; }
    const std::set<std::pair<int, int>>& vd_pending_write_back() const { return service_.vd_pending_write_back; }
    // VDs with a stripe cache, by vd_key, as backend / as cache user.
    const std::map<uint32_t, storage::KavroVirtualDrive*>& stripe_caches() const { return service_.stripe_caches; }
    const std::map<uint32_t, storage::KavroVirtualDrive*>& stripe_cache_users() const {
      return service_.stripe_cache_users;
    }
    // Makes `cache` the stripe cache of `vd` in the service's records, as a
    // VD edit does once the cache is set up.
    void link_stripe_cache(storage::KavroVirtualDrive* vd, storage::KavroVirtualDrive* cache) {
      service_.link_stripe_cache(vd, cache);
    }
    // Saves the configuration and tells the listeners (save_config_and_notify).
    int save_config() { return service_.save_config_and_notify(); }
    // Has the GPU thread relaunch the kernels with what changed (false), or
    // end (true); see kick_gpu_thread.
    void kick_gpu(bool shutdown) { service_.kick_gpu_thread(shutdown); }
    // Ends the GPU thread as an orderly stop does (end_gpu_thread).
    void end_gpu_thread() { service_.end_gpu_thread(); }
    bool gpu_thread_running() const { return service_.gpu_thread_handle.joinable(); }
    bool worker_running() const { return service_.worker_thread_handle.joinable(); }

   private:
    KavroService& service_;
    std::unique_lock<std::mutex> lock_;
  };
  [[nodiscard]] Held hold() { return Held(*this); }

  // What start-up takes; set before init(). The worker's clock (its 1 s
  // rhythm, the lock deadline, report time stamps), the GPU supervision clock
  // of each launch, the pause before the drives start.
  void set_clock(std::shared_ptr<Clock> clock) { this->clock = std::move(clock); }
  void set_supervision_clock(SupervisionClock* clock) { supervision_clock = clock; }
  void set_startup_settle(std::chrono::milliseconds settle) { startup_settle = settle; }
  // A page standing in for the one start-up shares with the GPU program, for a
  // service that is never started (drive methods alone publish drive states
  // there); init() replaces it with the page it maps.
  void set_ipc_page(IPCPage* page) { ipc_page = page; }
  // How long the member-failure handler tries to record a failure, and a
  // stand-in for its record step (one that stalls or fails), handed the real one.
  void set_failure_record_bound(std::chrono::milliseconds bound) { failure_record_bound = bound; }
  void set_failure_record_hook(FailureRecordHook hook) { failure_record_hook = std::move(hook); }

  // Read without service_mutex: what the service was built with and made at
  // start-up (null until then, and again after a failed start-up).
  std::shared_ptr<storage::KavroConfig> configuration() const { return config; }
  std::shared_ptr<ResourceUpdateNotifier> change_notifier() const { return notifier; }
  std::shared_ptr<KavroEventDB> events() const { return event_db; }
  std::shared_ptr<led::KavroLedManager> leds() const { return led_manager; }
  bool has_gpu() const { return gpu_device != nullptr && dma_space != nullptr; }
  // The IPC page from start-up to stop, for its atomics (ipc_load); null
  // otherwise.
  IPCPage* shared_ipc_page() const { return ipc_page; }
  // Passes the worker has made.
  uint64_t worker_passes() const { return worker_tick.load(); }
  // Wakes the GPU thread's supervision loop (a tick of the supervision clock).
  void wake_gpu_thread();
  // True while the GPU thread is inside a launch.
  bool in_gpu_launch();

  // Device events, routed here by the service host; each takes service_mutex.
  void handle_pd_event(uint32_t type, const std::string& nqn);
  void handle_disk_added(const std::string& path);
  void handle_disk_removed(const std::string& path);
  void handle_nvme_subsys_added(const std::string& identity);
  // Under the caller's hold of service_mutex; true when the GPU thread must be kicked.
  bool handle_pd_added(const std::string& guid, bool from_driver_event);
  bool handle_pd_removed(const std::string& guid);

  // What drive listings show of a drive's group; all ones (state 0) when the
  // DG map does not hold the group.
  struct PdGroupFacts {
    int state = kvapi::DGS_UNKNOWN;
    uint64_t sync_pos = ~0ull;
    uint64_t sync_end = ~0ull;
    uint64_t rebuild_end = ~0ull;
  };

 private:
  // ---- start-up, stop, GPU thread, worker, device events ----
  // Restart kick (false) or shutdown kick (true); the caller holds service_mutex.
  // Returns once the GPU thread relaunched the kernels, failed to, exited, or
  // is parked after a GPU assert (then at once).
  void kick_gpu_thread(bool shutdown);
  // Configuration file, member copies, then a change notice of every kind;
  // the caller holds service_mutex.
  // The save's result (KavroConfig::save); listeners are told only of a
  // change that was kept. config_too_large is the answer to a change the
  // save refused for its size (-ENOSPC).
  int save_config_and_notify();
  static grpc::Status config_too_large();
  void gpu_thread();
  void worker_thread();

  // The worker's clock: its 1 s rhythm, the lock deadline and report time
  // stamps. Tests inject a ManualClock before init().
  std::shared_ptr<Clock> clock = system_clock();
  // The GPU supervision clock handed to each launch (tests inject one).
  SupervisionClock* supervision_clock = &system_supervision_clock();
  // Set by the GPU thread, under gpu_thread_mutex, when it has left its loop.
  bool gpu_thread_exited = false;
  // True while the GPU thread is inside a launch (under gpu_thread_mutex); a
  // launch that met a GPU assert never returns, so the flag then stays set.
  bool gpu_in_launch = false;
  // Ends the GPU thread (shutdown kick) and joins it; a thread parked after a
  // GPU assert is let go instead. Then stops the member-failure handler. The
  // caller holds service_mutex.
  void end_gpu_thread();
  void start_failure_handler();

  // The worker's checks; each runs under service_mutex and answers whether it
  // changed something the GPU must see.
  bool check_gpu_reported_pds();
  bool update_sync_progress();
  bool auto_replace_failed_pds();
  bool tick_cc_manager();
  bool check_pds_smart();
  // Writes the one diagnostic report after a GPU assert; runs without the lock.
  void check_gpu_assert();
  // One locked pass of the checks (the caller holds service_mutex).
  void run_worker_checks();
  // True once the GPU program asserted (or the assert was handled).
  bool gpu_asserted() const;

  // The worker's stop flag and wake-up: shutdown wakes a sleeping worker at once.
  std::mutex worker_mutex;
  std::condition_variable worker_cond;
  // The pause before the drives start (lets bay LEDs and drives settle).
  std::chrono::milliseconds startup_settle{1000};

  // Steps of init and shutdown.
  int init_cc_manager();
  void save_cc_task();
  void apply_led_config();
  int start_groups();
  void link_stripe_caches();
  void link_stripe_cache(storage::KavroVirtualDrive* vd, storage::KavroVirtualDrive* cache);
  void take_vd_disks_offline();
  void remove_stripe_caches();
  void stop_groups();
  bool any_vd_busy();
  // GPU thread and kick steps over the groups.
  void stage_groups();
  void reset_new_groups(const std::vector<int>& ids, std::set<int>& changes);
  void flush_groups();
  void resume_vds_by_group_state();
  // Rewrites the staged IPC entry of the group with that id.
  void restage_group(int dg_id);
  // A member back in use: queued for the GPU, its group saved; true when it
  // belongs to a group.
  bool rejoin_group(const std::shared_ptr<storage::KavroPhysicalDrive>& pd);
  // Read-only and rescue groups keep their VD disks read-only; a new VD's
  // disk (raw path "\\.\PHYSICALDRIVEn") is cleaned and gets its write cache.
  void prepare_vd_disks(const std::string& raw_path);
  // A new VD's disk: its partition layout removed; its write cache switched on.
  // Failures are logged and otherwise ignored.
  void clean_vd_disk(const storage::KavroVirtualDrive& vd);
  void enable_vd_disk_write_back(const storage::KavroVirtualDrive& vd);
  void notify_all_resources();

  // ---- information methods ----
  // The inbox-driver NVMe namespaces that could become drives (neither the
  // system disk nor a configured drive), in NQN and namespace order, read
  // under service_mutex (which it takes); a failed listing is the INTERNAL
  // answer of both NVMe listings.
  grpc::Status list_offered_nvme(std::vector<kvapi::NVMeDrive>& out);

  // ---- physical drives ----
  // The ports a drive object of this service is built with, over the
  // service's driver handle, DMA space, GPU device, LED manager and event
  // database as they are at the call.
  storage::PdContext pd_context();
  // The bodies of drive creation and deletion, for a caller that holds
  // service_mutex and has passed the guard. Only member replacement passes
  // `replace`, which skips the volume check; a request's own flag never does.
  // With `replace` neither saves: the configuration between the deletion of
  // the old member and the new one's place in the group names a member that
  // no longer exists, and must never be what a restart finds. The
  // replacement saves once the new drive sits in the group.
  void create_pds(const kvapi::PhysicalDriveCreateRequest& request, bool replace,
                  kvapi::PhysicalDriveCreateReply* reply);
  void delete_pds(const kvapi::PhysicalDriveDeleteRequest& request, bool replace,
                  kvapi::PhysicalDriveDeleteReply* reply);
  // One drive's creation, run as a parallel task while create_pds waits; it
  // takes `task_mutex`, never service_mutex. Always 0: the outcome goes into
  // `result`.
  int create_pd_task(int pd_id, const std::string& guid, bool replace, std::mutex& task_mutex,
                     kvapi::PhysicalDriveCreateResult* result);
  // Drops this reference to a drive that leaves the service (the last holder
  // releases it in the kernel driver), then gives an NVMe controller back to
  // the inbox driver so that Windows sees the disk again.
  static void release_pd(std::shared_ptr<storage::KavroPhysicalDrive> pd);
  // True when some drive group holds a virtual drive.
  bool any_group_holds_vd() const;
  PdGroupFacts pd_group_facts(int dg_id) const;
  // A member of the group came back into use: a running resynchronisation
  // starts over from position 0.
  void restart_group_resync(int dg_id);
  // Copies the live group (flags, speed, position, members) into the
  // configuration; the one place a group's entry is written from the group.
  void store_group(const storage::KavroDriveGroup& dg);
  // store_group of the group with that id; nothing for an unknown id.
  void update_group_config(int dg_id);
  // Takes the drive out of its group: its former member position, or -2.
  int remove_group_member(int dg_id, const std::shared_ptr<storage::KavroPhysicalDrive>& pd);
  // Puts the drive into the group at the position as a member to rebuild
  // (bound, reset). A member that was taken out comes back this way too: it
  // missed the writes made while it was out.
  void put_group_member(int dg_id, const std::shared_ptr<storage::KavroPhysicalDrive>& pd, int position);

  // ---- drive groups and virtual drives ----
  // The member rules of a new group: count by RAID mode, then every member
  // unconfigured good. False with the refusal text written into `msg`.
  static bool check_dg_pd_count(int mode, const std::vector<std::shared_ptr<storage::KavroPhysicalDrive>>& members,
                                std::ostringstream& msg);
  // Clears a new member's first 4 KiB and the last 4 KiB of its reserved area
  // (the backup partition-table header); 0, or -5 when a write fails.
  static int clean_pd_gpt_task(storage::KavroPhysicalDrive& pd);
  // The group's consistency-check error flag as the listings report it.
  bool dg_cc_error(int dg_id) const;
  // What a new group reaches outside itself: the driver through this
  // service's handle, the event database.
  storage::DgContext make_dg_context() const;

  // ---- configuration, events, consistency checks ----

  // ---- member failures on record ----
  // The journal of member failures under conf/ ("member_failures.journal"),
  // made by apply_failure_journal at start-up; its own lock guards it.
  std::shared_ptr<FailureJournal> failure_journal;
  // Group uuid and slot -> drive identity of the last launch; its own lock.
  LaunchIdentities launch_identities;
  // Start-up, after the groups are built and before the first save: opens
  // the journal, fails every member it names that the configuration still
  // has in use in that slot of that group (so the group comes up degraded and
  // no resync reads the stale member), then has every successful save trim
  // the records the saved configuration covers. The caller holds
  // service_mutex.
  void apply_failure_journal();
  // Members the service took back into their group to be rebuilt (group
  // uuid, slot, drive), with the journal's last sequence then: a save that
  // shows one of them in rebuild covers its failure records up to that
  // sequence (a later failure is a new one). Under service_mutex.
  std::map<std::tuple<uint64_t, uint32_t, std::string>, uint64_t> rejoined_members;
  void note_rejoined_member(const storage::KavroDriveGroup& group, const storage::KavroPhysicalDrive& pd);
  // Publishes launch_identities from the DG map; the GPU thread calls it at
  // each launch, under gpu_thread_mutex while a kicker holds service_mutex.
  void publish_launch_identities();

  friend int init_pd_task(KavroService& service, const kvapi::PhysicalDriveConfig& entry, std::mutex& task_mutex);

  // ---- members, in declaration order ----
  // Declared first, so destroyed last: the drives go after the groups over them.
  // The page shared with the GPU program, in the DMA space, from start-up to
  // stop (or a stand-in set before, see set_ipc_page).
  IPCPage* ipc_page = nullptr;
  // Made at start-up, dropped at stop.
  std::shared_ptr<KavroEventDB> event_db;
  // Drives by GUID; start-up's drive tasks (init_pd_task) fill it side by
  // side under their task mutex.
  PdMap pd_map;
  // I/O queues each drive gets: the fewest any configured drive offers (65
  // until a drive offers fewer).
  int queues_per_pd = 65;
  std::mutex service_mutex;
  bool tcc_reboot_pending = false;
  bool active = false;
  bool hags_reboot_pending = false;
  std::unique_ptr<ShutdownCleaner> cleaner = std::make_unique<ShutdownCleaner>();
  std::map<int, std::shared_ptr<storage::KavroDriveGroup>> dg_map;
  storage::KavroHotspareTable hotspare_table;
  std::shared_ptr<led::KavroLedManager> led_manager;
  int gpu_index = 0;
  std::shared_ptr<os::KavroHandle> handle;
  std::shared_ptr<storage::KavroConfig> config;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::shared_ptr<GPUDevice> gpu_device;
  std::shared_ptr<DMASpace> dma_space;
  int cpu_count = 0;
  DMAAddr ipc_page_addr{};
  std::thread gpu_thread_handle;
  bool gpu_thread_running = false;
  std::mutex gpu_thread_mutex;
  std::condition_variable kick_cond;
  std::condition_variable kick_done_cond;
  std::thread worker_thread_handle;
  bool worker_running = false;
  std::atomic<uint64_t> worker_tick{0};
  std::list<std::shared_ptr<storage::KavroPhysicalDrive>> gpu_member_pds;
  std::list<std::shared_ptr<storage::KavroPhysicalDrive>> retired_pds;
  // Keyed by vd_key: (group id << 16) | VD id.
  // The drives live by value in their groups; a group deletes a VD only after
  // the VD left both maps.
  std::map<uint32_t, storage::KavroVirtualDrive*> stripe_cache_users;
  std::map<uint32_t, storage::KavroVirtualDrive*> stripe_caches;
  // (group id, VD id) marks consumed when the VD's disk arrives.
  std::set<std::pair<int, int>> vd_pending_clean;
  std::set<std::pair<int, int>> vd_pending_write_back;
  std::shared_ptr<CCManager> cc_manager;
  // Answers the GPU program's member failures (its own thread, never
  // service_mutex): running from before the GPU thread starts until after it
  // is joined.
  std::unique_ptr<MemberFailureHandler> failure_handler;
  // How long the handler tries to record a failure before it answers that it
  // could not (the writes that depend on it then fail).
  std::chrono::milliseconds failure_record_bound{5000};
  // Tests put a stand-in for the handler's record step here before init()
  // (one that stalls or fails); it gets the real step to call.
  std::function<int(uint32_t inst, const std::function<int(uint32_t)>& record)> failure_record_hook;

};

// The start-up task of one configured drive: builds the drive object, checks
// its on-drive metadata and enters it into the PD map. 0 when a drive object
// exists afterwards (also a missing one), -5 when none could be built.
int init_pd_task(KavroService& service, const kvapi::PhysicalDriveConfig& entry, std::mutex& task_mutex);

// Group ids whose driver group a kick destroys once the kernels have stopped
// (filled by group deletion under service_mutex; only a kick drains it).
extern std::vector<uint32_t> pending_dg_destroy;

// The gzip stream (31 window bits) of `length` bytes at `data`; throws
// std::length_error or std::runtime_error with the refusal texts.
std::string gzip_compress(const void* data, size_t length, int level);

}  // namespace kavro::server
