/*
 * Runs consistency checks over drive groups as one task at a time, made of sub-tasks that each
 * cover one group and run in order. A task begins through schedule_task on request, or through
 * tick when none is running and the schedule is due. Later ticks compare the page shared with the
 * GPU with the current sub-task, then finish, abort or advance it. The live state is task_;
 * copy_task mirrors it into the configuration message, and a true result from tick tells the
 * caller to save that.
 */
#include "kavro/server/cc_manager.h"

#include <ctime>
#include <limits>
#include <mutex>

#include "kavro/base/event_db.h"
#include "kavro/base/logger.h"
#include "kavro/base/process_state.h"
#include "kavro/gpu/gpu_device.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/state_text.h"

namespace kavro::server {

namespace {

constexpr uint64_t EV_CC_ABORTED_MANUALLY = 20011;
constexpr uint64_t EV_CC_ABORTED_DG_DELETION = 20012;
constexpr uint64_t EV_CC_ABORTED_DG_INACTIVE = 20014;
constexpr uint64_t EV_CC_ABORTED_STOP_ON_ERROR = 20021;
constexpr uint64_t EV_CC_ABORTED_INCONSIST = 20022;
constexpr uint64_t EV_CC_START = 20027;
constexpr uint64_t EV_CC_DG_FIXED = 20028;
constexpr uint64_t EV_CC_DG_FOUND = 20029;
constexpr uint64_t EV_CC_COMPLETED = 20030;
constexpr uint64_t EV_CC_VD_FIXED = 30006;
constexpr uint64_t EV_CC_VD_FOUND = 30007;

// An event entry holds its kind in the top 8 bits and a place in the low 56, so (kind << 56) | 5
// masks to 5.
constexpr uint64_t CC_EVENT_PLACE_MASK = (uint64_t{1} << 56) - 1;

std::shared_ptr<CCManager>& process_instance() {
  static std::shared_ptr<CCManager> instance;
  return instance;
}

bool state_can_check(int state) { return state == kvapi::DGS_OPTIMAL || state == kvapi::DGS_PARTIALLY_DEGRADED; }

// Local time of an epoch; empty when the platform cannot express it.
std::optional<std::tm> local_time(int64_t epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm out{};
#ifdef _WIN32
  if (localtime_s(&out, &t) != 0) return std::nullopt;
#else
  if (!localtime_r(&t, &out)) return std::nullopt;
#endif
  return out;
}

// Epoch seconds of a broken-down local time (fields may overflow); -1 when it
// cannot be expressed.
int64_t normalise(std::tm& t) {
  const std::time_t r = std::mktime(&t);
  return r == static_cast<std::time_t>(-1) ? -1 : static_cast<int64_t>(r);
}

// Adapts a GPU device, borrowed and possibly null, to the list scan_cc_events reads. Without a
// device both calls answer -19, which the scan treats as a failed fetch.
class GpuCcEventList : public CcEventList {
 public:
  explicit GpuCcEventList(GPUDevice* gpu) : gpu_(gpu) {}
  int fetch(uint32_t& count, const uint64_t*& list) override {
    count = 0;
    list = nullptr;
    return gpu_ ? fetch_event_list(*gpu_, count, list) : -19;
  }
  int clear(uint32_t count) override { return gpu_ ? gpu_->clear_event_list(count) : -19; }

 private:
  GPUDevice* gpu_;
};

}  // namespace

std::shared_ptr<CCManager> CCManager::instance() { return instance(storage::KavroConfig::instance()); }

// A null config only looks the manager up and may give null. The same config gives back the same
// manager; a different one replaces it, while holders of the old shared_ptr keep theirs alive.
std::shared_ptr<CCManager> CCManager::instance(std::shared_ptr<storage::KavroConfig> config) {
  std::scoped_lock lock(singleton_mutex());
  auto& instance = process_instance();
  if (instance && (!config || instance->owner_ == config)) return instance;
  if (!config) return nullptr;
  const bool first = !instance;
  auto manager = std::make_shared<CCManager>(config->record().mutable_cc_conf(), KavroEventDB::instance());
  manager->owner_ = std::move(config);
  instance = std::move(manager);
  if (first) add_process_cleanup([] { reset_instance(); });
  return instance;
}

void CCManager::reset_instance() {
  std::scoped_lock lock(singleton_mutex());
  process_instance().reset();
}

// Takes up the saved task too, so a check that was running resumes at its saved sub-task. config
// must not be null.
CCManager::CCManager(kvapi::CCConfig* config, std::shared_ptr<KavroEventDB> events, std::shared_ptr<Clock> clock)
    : config_(config), events_(std::move(events)), clock_(std::move(clock)) {
  schedule_mode_ = config_->schedule_mode();
  base_epoch_ = static_cast<int64_t>(config_->base_epoch());
  policy_ = config_->policy();
  if (policy_ == kvapi::CCP_NONE) {
    policy_ = kvapi::CCP_STOP_ON_ERROR;
    config_->set_policy(kvapi::CCP_STOP_ON_ERROR);
  }
  excluded_dgs_set_.insert(config_->excluded_dgs().begin(), config_->excluded_dgs().end());
  task_ = config_->cur_task();
  // A task saved with no policy would never progress on the GPU and would hold
  // back every later task.
  if (task_.running() && task_.policy() == kvapi::CCP_NONE) task_.set_policy(kvapi::CCP_STOP_ON_ERROR);
  logger()->debug("CCManager initialized");
}

int64_t CCManager::now() const { return static_cast<int64_t>(clock_->epoch_seconds()); }

// Never yields CCP_NONE: the request wins, then the configured policy, then stop-on-error, which
// is needed because set_policy stores whatever it is given.
int CCManager::effective_policy(int requested) const {
  if (requested != kvapi::CCP_NONE) return requested;
  return policy_ != kvapi::CCP_NONE ? policy_ : kvapi::CCP_STOP_ON_ERROR;
}

void CCManager::record(uint64_t code, const std::map<std::string, std::string>& keys) {
  if (events_) events_->add_event(code, keys);
}

kvapi::CCConfig* CCManager::conf() const { return owner_ ? owner_->record().mutable_cc_conf() : config_; }

void CCManager::copy_task() { conf()->mutable_cur_task()->CopyFrom(task_); }

// Ticks that merely move cur_pos or add to the error count leave the configuration copy behind;
// calling this before a save brings it up to date.
void CCManager::save_task() { copy_task(); }

std::optional<CCManager::Current> CCManager::current() const {
  if (!task_.running() || task_.cur_idx() >= static_cast<uint32_t>(task_.sub_tasks_size())) return std::nullopt;
  const auto& sub = task_.sub_tasks(static_cast<int>(task_.cur_idx()));
  return Current{sub.dg_id(), task_.policy(), sub.cur_pos()};
}

// Rebuilds the sub-task list, so it must run only while no task does. A null dg_ids means every
// group but the excluded ones; a given set overrides the exclusions. With groups 0, 1 and 2 and 1
// excluded, null picks 0 and 2, while {1} picks 1. RAID0 is left out both ways, and false means
// the list is empty.
bool CCManager::choose_groups(const std::set<uint32_t>* dg_ids, const CcGroupMap& dgs) {
  auto log = logger();
  task_.clear_sub_tasks();
  for (const auto& [id, dg] : dgs) {
    const auto dg_id = static_cast<uint32_t>(id);
    if (dg.mode == kvapi::DGM_RAID0) {
      log->debug("DG{}: CC cannot run on RAID0", id);
      continue;
    }
    if (dg_ids) {
      if (!dg_ids->count(dg_id)) {
        log->debug("DG{}: not included in manual CC", id);
        continue;
      }
    } else if (excluded_dgs_set_.count(dg_id)) {
      log->debug("DG{}: excluded from CC", id);
      continue;
    }
    auto* sub = task_.add_sub_tasks();
    sub->set_dg_id(dg_id);
    sub->set_end_pos(dg.member_sectors_reported);
  }
  return task_.sub_tasks_size() > 0;
}

// Needs at least one sub-task. The first group's state is not looked at here; the next tick aborts
// it if it cannot be checked.
void CCManager::start_task(int policy) {
  logger()->info("Scheduling new CC task");
  const int64_t t = now();
  task_.set_running(true);
  task_.set_started_epoch(t);
  task_.set_end_epoch(0);
  task_.set_policy(static_cast<kvapi::CCPolicy>(policy));
  task_.set_cur_idx(0);
  task_.mutable_sub_tasks(0)->set_started_epoch(t);
  copy_task();
  record(EV_CC_START, {{"dg_id", std::to_string(task_.sub_tasks(0).dg_id())}});
}

int CCManager::schedule_task(const std::set<uint32_t>& dg_ids, int policy, const CcGroupMap& dgs) {
  if (task_.running()) return -16;
  if (!choose_groups(dg_ids.empty() ? nullptr : &dg_ids, dgs)) return -2;
  start_task(effective_policy(policy));
  return 0;
}

// Closes the sub-task but leaves cur_idx alone, so a caller that carries on must call advance_task
// next. Empty keys stand for just the group's id.
void CCManager::end_sub_task(bool aborted, kvapi::CCSubTask& sub, uint64_t code,
                             std::map<std::string, std::string> keys) {
  sub.set_end_epoch(now());
  sub.set_aborted(aborted);
  if (keys.empty()) keys = {{"dg_id", std::to_string(sub.dg_id())}};
  record(code, keys);
}

// Moves to the next sub-task whose group exists and can be checked, or ends the task. Those passed
// over are started and aborted on the spot, so each has both events. If sub-task 0 is done and the
// group of 1 was deleted, 1 is aborted and cur_idx becomes 2.
void CCManager::advance_task(const CcGroupMap& dgs) {
  for (int i = static_cast<int>(task_.cur_idx()) + 1; i < task_.sub_tasks_size(); ++i) {
    auto& sub = *task_.mutable_sub_tasks(i);
    sub.set_started_epoch(now());
    record(EV_CC_START, {{"dg_id", std::to_string(sub.dg_id())}});
    auto it = dgs.find(static_cast<int>(sub.dg_id()));
    if (it == dgs.end()) {
      end_sub_task(true, sub, EV_CC_ABORTED_DG_DELETION);
      continue;
    }
    if (state_can_check(it->second.state)) {
      task_.set_running(true);
      task_.set_cur_idx(static_cast<uint32_t>(i));
      copy_task();
      return;
    }
    end_sub_task(true, sub, EV_CC_ABORTED_DG_INACTIVE,
                 {{"dg_id", std::to_string(sub.dg_id())}, {"dg_st", storage::dg_state_str(it->second.state)}});
  }
  task_.set_running(false);
  task_.set_end_epoch(now());
  copy_task();
  logger()->info("CC task finished");
}

int CCManager::stop_task() {
  if (!task_.running()) return -2;
  task_.set_running(false);
  // A sub-task with a start but no end is in progress; finished and waiting ones get no abort
  // event.
  for (auto& sub : *task_.mutable_sub_tasks())
    if (sub.started_epoch() > 0 && sub.end_epoch() == 0) end_sub_task(true, sub, EV_CC_ABORTED_MANUALLY);
  task_.clear_sub_tasks();
  task_.set_end_epoch(now());
  copy_task();
  return 0;
}

// Turns one entry into an event against the virtual drive holding its first block, or against the
// group if none does. In RAID5 with 4 data drives, place 10 is blocks 40~43; a virtual drive
// starting at block 32 reports them as 8~11.
void CCManager::record_finding(const CcGroup& dg, uint32_t dg_id, uint64_t entry) {
  const bool found = (entry >> 56) == CCE_FOUND_INCONSISTENT;
  const uint64_t place = entry & CC_EVENT_PLACE_MASK;
  const bool parity = dg.mode == kvapi::DGM_RAID5 || dg.mode == kvapi::DGM_RAID6;
  // Mirrors report a block of the group; parity groups a stripe of n data blocks.
  const uint64_t n = parity ? static_cast<uint64_t>(dg.data_drive_count > 0 ? dg.data_drive_count : 1) : 1;
  const uint64_t first = place * n;
  auto range = [&](uint64_t from) {
    return parity ? std::to_string(from) + "~" + std::to_string(from + n - 1) : std::to_string(from);
  };
  std::map<std::string, std::string> keys{{"dg_id", std::to_string(dg_id)}, {"dg_offset", range(first)}};
  for (const auto& vd : dg.vds) {
    if (first >= vd.first_block && first - vd.first_block < vd.block_num) {
      keys["vd_id"] = std::to_string(vd.vd_id);
      keys["vd_offset"] = range(first - vd.first_block);
      record(found ? EV_CC_VD_FOUND : EV_CC_VD_FIXED, keys);
      return;
    }
  }
  record(found ? EV_CC_DG_FOUND : EV_CC_DG_FIXED, keys);
}

bool CCManager::scan_cc_events(const CcGroupMap& dgs, IPCPage& ipc, CcEventList& events) {
  auto& sub = *task_.mutable_sub_tasks(static_cast<int>(task_.cur_idx()));
  const int16_t on_dg = ipc_load(ipc.rebuilding_dg_id);
  if (on_dg < 0 || static_cast<uint32_t>(on_dg) != sub.dg_id() || ipc_load(ipc.cc_event_flag) == 0) return false;
  auto it = dgs.find(static_cast<int>(sub.dg_id()));
  if (it == dgs.end()) return false;

  uint32_t count = 0;
  const uint64_t* list = nullptr;
  if (events.fetch(count, list) != 0 || count == 0 || !list) {
    // The flag stays set on this path, so the next tick tries again.
    logger()->error("DG{}: Failed to fetch event list", on_dg);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) record_finding(it->second, sub.dg_id(), list[i]);
  sub.set_nr_cc_errors(sub.nr_cc_errors() + count);

  bool changed = false;
  if ((list[count - 1] >> 56) == CCE_FOUND_INCONSISTENT) {
    end_sub_task(true, sub, EV_CC_ABORTED_STOP_ON_ERROR);
    set_dg_cc_error(sub.dg_id());
    advance_task(dgs);
    changed = true;
  } else if (sub.nr_cc_errors() > CC_ERROR_LIMIT) {
    // A total equal to CC_ERROR_LIMIT still lets the check go on; one more ends it.
    end_sub_task(true, sub, EV_CC_ABORTED_INCONSIST);
    set_dg_cc_error(sub.dg_id());
    advance_task(dgs);
    changed = true;
  }
  events.clear(count);
  ipc_store(ipc.cc_event_flag, uint16_t{0});
  return changed;
}

bool CCManager::tick(const CcGroupMap& dgs, IPCPage& ipc, GPUDevice* gpu) {
  GpuCcEventList events(gpu);
  return tick(dgs, ipc, events);
}

// The order matters: a running task first takes in its findings, then the group's existence and
// state, and only then progress, so findings are counted before a group is closed as completed.
// True means the configuration copy changed and needs saving; plain progress returns false.
bool CCManager::tick(const CcGroupMap& dgs, IPCPage& ipc, CcEventList& events) {
  if (!task_.running()) return scheduled_start(dgs);

  if (task_.cur_idx() >= static_cast<uint32_t>(task_.sub_tasks_size())) {
    // A saved task that names no sub-task cannot run: end it.
    task_.set_running(false);
    task_.set_end_epoch(now());
    copy_task();
    return true;
  }
  if (scan_cc_events(dgs, ipc, events)) return true;

  auto& sub = *task_.mutable_sub_tasks(static_cast<int>(task_.cur_idx()));
  auto it = dgs.find(static_cast<int>(sub.dg_id()));
  if (it == dgs.end()) {
    end_sub_task(true, sub, EV_CC_ABORTED_DG_DELETION);
    advance_task(dgs);
    return true;
  }
  if (!state_can_check(it->second.state)) {
    end_sub_task(true, sub, EV_CC_ABORTED_DG_INACTIVE,
                 {{"dg_id", std::to_string(sub.dg_id())}, {"dg_st", storage::dg_state_str(it->second.state)}});
    advance_task(dgs);
    return true;
  }
  const int16_t on_dg = ipc_load(ipc.rebuilding_dg_id);
  // Until the GPU turns to this group, the page may still show the previous group's finished
  // progress, which would complete this sub-task at once.
  if (on_dg < 0 || static_cast<uint32_t>(on_dg) != sub.dg_id()) return false;

  // The GPU moves on while we look: one reading of each.
  const uint64_t pos = ipc_load(ipc.progress_pos);
  const uint64_t end = ipc_load(ipc.progress_end);
  sub.set_cur_pos(pos);
  logger()->debug("DG{}: CC progress {}/{}", on_dg, pos, end);
  if (end != pos) {
    if (progress_listener_) progress_listener_();
    return false;
  }
  end_sub_task(false, sub, EV_CC_COMPLETED);
  // A check that runs to its end lifts the error mark left by an earlier one.
  conf()->mutable_dg_cc_error()->operator[](sub.dg_id()) = false;
  advance_task(dgs);
  return true;
}

// Due for the whole minute that matches the base time: a daily base of 02:30 matches from 02:30:00
// to 02:30:59, so a tick has to fall inside that minute to catch it.
bool CCManager::schedule_due(int64_t t) const {
  if (t < base_epoch_) return false;
  if (schedule_mode_ == kvapi::CCS_CONTINUOUSLY) return true;
  if (schedule_mode_ < kvapi::CCS_HOURLY || schedule_mode_ > kvapi::CCS_MONTHLY) return false;
  const auto n = local_time(t);
  const auto b = local_time(base_epoch_);
  if (!n || !b) return false;
  if (n->tm_min != b->tm_min) return false;
  switch (schedule_mode_) {
    case kvapi::CCS_HOURLY: return true;
    case kvapi::CCS_DAILY: return n->tm_hour == b->tm_hour;
    case kvapi::CCS_WEEKLY: return n->tm_hour == b->tm_hour && n->tm_wday == b->tm_wday;
    default: return n->tm_hour == b->tm_hour && n->tm_mday == b->tm_mday;
  }
}

bool CCManager::scheduled_start(const CcGroupMap& dgs) {
  const int64_t t = now();
  if (t < backoff_until_) return false;
  if (!schedule_due(t) || dgs.empty()) return false;
  if (!choose_groups(nullptr, dgs)) return false;
  // A task none of whose groups can be checked now would only start and abort
  // (each time saving the configuration and restarting the GPU kernels): wait
  // for the next scheduled time instead.
  bool runnable = false;
  for (const auto& sub : task_.sub_tasks()) {
    auto it = dgs.find(static_cast<int>(sub.dg_id()));
    if (it != dgs.end() && state_can_check(it->second.state)) runnable = true;
  }
  if (!runnable) {
    task_.clear_sub_tasks();
    const int64_t next = next_schedule_epoch();
    // next_schedule_epoch gives 0 for continuous mode and -1 on failure; both mean no wait, so the
    // next tick tries again. The flag below keeps that from filling the log.
    backoff_until_ = next > t ? next : 0;
    if (!backoff_logged_) {
      logger()->info("Scheduled CC skipped: no DG can be checked now");
      backoff_logged_ = true;
    }
    return false;
  }
  backoff_logged_ = false;
  backoff_until_ = 0;
  start_task(effective_policy(kvapi::CCP_NONE));
  return true;
}

// Refuses a base time that cannot be shown as local time, since schedule_due and
// next_schedule_epoch compare its local fields. The limit is tested first because a larger value
// would turn negative in the cast.
int CCManager::set_schedule(int mode, uint64_t base_epoch) {
  if (base_epoch > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      !local_time(static_cast<int64_t>(base_epoch)))
    return -22;
  schedule_mode_ = mode;
  base_epoch_ = static_cast<int64_t>(base_epoch);
  conf()->set_schedule_mode(static_cast<kvapi::CCScheduleMode>(mode));
  conf()->set_base_epoch(base_epoch);
  // A wait worked out from the old schedule must not hold back the new one.
  backoff_until_ = 0;
  backoff_logged_ = false;
  return 0;
}

void CCManager::set_policy(int policy) {
  policy_ = policy;
  conf()->set_policy(static_cast<kvapi::CCPolicy>(policy));
}

void CCManager::set_excluded_dgs(const std::set<uint32_t>& dg_ids) {
  excluded_dgs_set_ = dg_ids;
  kvapi::CCConfig* c = conf();
  c->clear_excluded_dgs();
  for (uint32_t id : excluded_dgs_set_) c->add_excluded_dgs(id);
}

// Gives 0 when the mode has no set times, the base time while it lies ahead, and -1 when no time
// can be worked out. Fields pushed out of range, such as hour 24, are left for mktime to carry
// over.
int64_t CCManager::next_schedule_epoch() const {
  if (schedule_mode_ == kvapi::CCS_OFF || schedule_mode_ == kvapi::CCS_CONTINUOUSLY) return 0;
  const int64_t n = now();
  if (n < base_epoch_) return base_epoch_;
  auto now_tm = local_time(n);
  auto b = local_time(base_epoch_);
  if (!now_tm || !b) return -1;
  std::tm t = *now_tm;
  t.tm_min = 0;
  t.tm_sec = 0;
  switch (schedule_mode_) {
    case kvapi::CCS_HOURLY:
      t.tm_hour += 1;
      break;
    case kvapi::CCS_DAILY:
      // With a base hour of 2, 01:50 gives 02:00 today and 02:10 gives 02:00 tomorrow.
      if (t.tm_hour >= b->tm_hour) t.tm_mday += 1;
      t.tm_hour = b->tm_hour;
      break;
    case kvapi::CCS_WEEKLY: {
      // Days since the base weekday. Base Wednesday (3) seen from Friday (5) gives 2, so 5 days
      // on; from Monday (1) it gives -2, so 2 days on.
      const int d = t.tm_wday - b->tm_wday;
      if (d > 0)
        t.tm_mday += 7 - d;
      else if (d < 0)
        t.tm_mday -= d;
      else if (t.tm_hour >= b->tm_hour)
        t.tm_mday += 7;
      t.tm_hour = b->tm_hour;
      break;
    }
    case kvapi::CCS_MONTHLY: {
      if (t.tm_mday > b->tm_mday || (t.tm_mday == b->tm_mday && t.tm_hour >= b->tm_hour)) t.tm_mon += 1;
      t.tm_mday = b->tm_mday;
      t.tm_hour = b->tm_hour;
      t.tm_isdst = now_tm->tm_isdst;
      // The month asked for, with a December overflow carried into the year.
      const int asked = (t.tm_year + t.tm_mon / 12) * 12 + t.tm_mon % 12;
      // mktime rewrites the fields it is given, and t must keep the wanted day for a second
      // attempt.
      std::tm r = t;
      const int64_t epoch = normalise(r);
      if (epoch < 0) return -1;
      // Day 31 asked of April comes back as 1 May, past the month asked for, so the code below
      // asks for 31 May. One step is enough, as no two short months are neighbours.
      if (r.tm_year * 12 + r.tm_mon <= asked) return epoch;
      // That day does not exist in the month asked for: the same day a month on.
      t.tm_mon += 1;
      break;
    }
    default:
      return -1;
  }
  t.tm_isdst = now_tm->tm_isdst;
  return normalise(t);
}

// A group with no entry counts as having no error, the same as one stored as false by
// clear_dg_cc_error.
bool CCManager::dg_cc_error(uint32_t dg_id) const {
  const auto& errors = conf()->dg_cc_error();
  auto it = errors.find(dg_id);
  return it != errors.end() && it->second;
}

void CCManager::set_dg_cc_error(uint32_t dg_id) { (*conf()->mutable_dg_cc_error())[dg_id] = true; }

void CCManager::clear_dg_cc_error(uint32_t dg_id) { (*conf()->mutable_dg_cc_error())[dg_id] = false; }

}  // namespace kavro::server
