// CCManager: decides when consistency checks run and on which drive groups,
// follows their progress through the IPC page, records what the GPU found and
// keeps settings and task in the configuration's CCConfig record.
//
// One task at a time; a task holds one sub-task per group, in ascending group
// id, run one after another. The worker calls tick() once a second; the API
// methods change the settings and start or stop a task by hand.
//
// No lock of its own: every call comes with the service mutex held. The
// CCConfig record it points to belongs to the configuration, which outlives
// the manager; changes reach the file only when the caller saves.
//
// The manager sees a group through a CcGroup snapshot (cc_groups() builds one
// from the service's groups), so its rules can be run on any set of groups.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavro/base/clock.h"
#include "kavro/gpu/ipc_layout.h"
#include "kavroapi.pb.h"

class GPUDevice;

namespace kavro {
class KavroEventDB;
namespace storage {
class KavroConfig;
}
}  // namespace kavro

namespace kavro::server {

// At most this many inconsistencies in one sub-task; one more aborts it.
inline constexpr uint32_t CC_ERROR_LIMIT = 64;

// What the manager reads of one drive group.
struct CcGroup {
  struct Vd {
    int vd_id = 0;
    uint64_t first_block = 0;
    uint64_t block_num = 0;
  };
  int mode = 0;   // kvapi::DriveGroupMode
  int state = 0;  // kvapi::DriveGroupState
  // The end of a check as the group's list reply reports it (member sectors).
  uint64_t member_sectors_reported = 0;
  int data_drive_count = 0;
  uint64_t uuid = 0;
  std::vector<Vd> vds;  // ascending VD id
};
using CcGroupMap = std::map<int, CcGroup>;

// The GPU's list of consistency-check findings. The default one reads the
// GPU device's list; tests hand in their own.
class CcEventList {
 public:
  virtual ~CcEventList() = default;
  // 0 with 1 to 8,192 entries, or an error (an empty list is one).
  virtual int fetch(uint32_t& count, const uint64_t*& list) = 0;
  // Zeroes the first `count` entries and the GPU's count.
  virtual int clear(uint32_t count) = 0;
};

class CCManager {
 public:
  // The process's manager over the configuration's cc_conf record (created
  // empty when absent), made on the first call under the singleton mutex;
  // empty when the configuration cannot be had. The manager keeps that
  // configuration alive. Given another configuration object than the one it
  // was made over (a service built on a configuration of its own, as in
  // tests), a new manager is made over that one.
  static std::shared_ptr<CCManager> instance();
  static std::shared_ptr<CCManager> instance(std::shared_ptr<storage::KavroConfig> config);
  // Drops the process's reference (the process clean-up list does this).
  static void reset_instance();

  // `config` must outlive the manager. A null event database records nothing.
  CCManager(kvapi::CCConfig* config, std::shared_ptr<KavroEventDB> events, std::shared_ptr<Clock> clock = system_clock());
  CCManager(const CCManager&) = delete;
  CCManager& operator=(const CCManager&) = delete;

  // Called with every progress step of a running check (listeners of the
  // consistency-check resource are told).
  void set_progress_listener(std::function<void()> listener) { progress_listener_ = std::move(listener); }
  void set_clock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }

  // One worker step. True when the task changed: the caller then saves the
  // configuration, notifies and restarts the GPU kernels.
  bool tick(const CcGroupMap& dgs, IPCPage& ipc, GPUDevice* gpu);
  bool tick(const CcGroupMap& dgs, IPCPage& ipc, CcEventList& events);

  // 0 started, -16 a task is running, -2 no group qualifies. An empty id set
  // means every group outside the excluded set.
  int schedule_task(const std::set<uint32_t>& dg_ids, int policy, const CcGroupMap& dgs);
  // 0, or -2 when no task runs.
  int stop_task();

  // 0, or -22 for a base time that local time cannot express (nothing changes).
  int set_schedule(int mode, uint64_t base_epoch);
  void set_policy(int policy);
  void set_excluded_dgs(const std::set<uint32_t>& dg_ids);

  // Epoch seconds of the next scheduled start: 0 when off or continuous, the
  // base while it lies ahead, -1 for an unknown mode or a time local time
  // cannot express.
  int64_t next_schedule_epoch() const;

  bool dg_cc_error(uint32_t dg_id) const;
  void set_dg_cc_error(uint32_t dg_id);
  void clear_dg_cc_error(uint32_t dg_id);

  // Copies the task into the record (before the last save at shutdown).
  void save_task();

  int schedule_mode() const { return schedule_mode_; }
  int64_t base_epoch() const { return base_epoch_; }
  int policy() const { return policy_; }
  const std::set<uint32_t>& excluded_dgs() const { return excluded_dgs_set_; }
  const kvapi::CCTask& task() const { return task_; }
  // The group and position of the running sub-task, when a task runs.
  struct Current {
    uint32_t dg_id = 0;
    int policy = 0;
    uint64_t cur_pos = 0;
  };
  std::optional<Current> current() const;

 private:
  int64_t now() const;
  int effective_policy(int requested) const;
  bool choose_groups(const std::set<uint32_t>* dg_ids, const CcGroupMap& dgs);
  void start_task(int policy);
  void advance_task(const CcGroupMap& dgs);
  void end_sub_task(bool aborted, kvapi::CCSubTask& sub, uint64_t code,
                    std::map<std::string, std::string> keys = {});
  bool scan_cc_events(const CcGroupMap& dgs, IPCPage& ipc, CcEventList& events);
  void record_finding(const CcGroup& dg, uint32_t dg_id, uint64_t entry);
  bool schedule_due(int64_t now) const;
  bool scheduled_start(const CcGroupMap& dgs);
  void record(uint64_t code, const std::map<std::string, std::string>& keys);
  void copy_task();

  // The record the manager works on. Over a configuration object it is looked
  // up there at each use: a refused save puts the last saved record back and
  // with it a new cc_conf, so a pointer kept from before would dangle.
  kvapi::CCConfig* conf() const;

  // The configuration that holds the record, when the manager was made over one.
  std::shared_ptr<storage::KavroConfig> owner_;
  kvapi::CCConfig* config_;  // the record given to the constructor
  std::shared_ptr<KavroEventDB> events_;
  std::shared_ptr<Clock> clock_;
  std::function<void()> progress_listener_;
  int32_t schedule_mode_ = 0;
  int64_t base_epoch_ = 0;
  int32_t policy_ = 0;
  std::set<uint32_t> excluded_dgs_set_;
  kvapi::CCTask task_;
  // A scheduled start that found no group able to run waits for the next
  // scheduled time instead of starting and aborting a task every tick.
  int64_t backoff_until_ = 0;
  bool backoff_logged_ = false;
};

}  // namespace kavro::server
