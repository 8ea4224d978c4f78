// Drive-group state derivation, capacity arithmetic, rebuild speed and the
// flush of the members' write caches. The per-mode rules are in raid_mode_rules.
#include <limits>
#include <map>
#include <string>

#include "kavro/base/async_task_group.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/storage_log.h"
#include "raid_mode_rules.h"

namespace kavro::storage {

namespace {

// A group found inconsistent drops its pending synchronisation work; DGF_INCONSISTENT takes the
// place of these flags.
constexpr uint32_t INCONSISTENT_CLEARS = kvapi::DGF_INIT | kvapi::DGF_RESYNC | kvapi::DGF_ZERO_INIT;

}  // namespace

// Returns -1 for a state without an event, which record_state_change() takes as a sign to add
// none.
int64_t dg_state_event_code(int state) {
  switch (state) {
    case kvapi::DGS_FAILED: return 20000;
    case kvapi::DGS_OFFLINE: return 20001;
    case kvapi::DGS_DEGRADED: return 20002;
    case kvapi::DGS_RESCUE: return 20003;
    case kvapi::DGS_PARTIALLY_DEGRADED: return 20004;
    case kvapi::DGS_OPTIMAL: return 20005;
    case kvapi::DGS_RECOVERY: return 20006;
    case kvapi::DGS_INIT: return 20007;
    case kvapi::DGS_RESYNC: return 20008;
    default: return -1;
  }
}

// Derives the state from the flags and the members. The mode's rules give a base state, which the
// partial, rescue, init and resync steps then refine, so their order matters. The flags can change
// as well: a resync with nothing to compare against is dropped, and a failure is stored as
// DGF_INCONSISTENT.
int32_t KavroDriveGroup::update_state() {
  // finish_sync() reads this flag to decide whether the position may be set to done, so a state
  // update withdraws an earlier restart request.
  sync_restart = false;
  record_readonly_change();
  const bool rescue = flags & kvapi::DGF_RESCUE;
  int32_t s = kvapi::DGS_OPTIMAL;

  // Inconsistency is sticky: returning members do not help, and the group stays failed until the
  // flag is cleared or DGF_RESCUE is set.
  if ((flags & kvapi::DGF_INCONSISTENT) && !rescue) {
    s = kvapi::DGS_FAILED;
  } else {
    const raid::ModeRules* rules = raid::mode_rules(mode);
    if (!rules) {
      // A corrupt entry: keep whatever state the group had and let nothing change.
      slog()->error("Unknown DG{} mode: {}", id, mode);
      return state;
    }
    raid::Evaluation e;
    e.rescue = rescue;
    e.init = flags & kvapi::DGF_INIT;
    e.resync = flags & kvapi::DGF_RESYNC;
    e.parity = parity_count;
    std::vector<raid::MemberView> views;
    views.reserve(members.size());
    for (const auto& m : members) {
      raid::MemberView v;
      v.online = m->state() == kvapi::PDS_ONLINE;
      v.rebuilding = m->state() == kvapi::PDS_REBUILD;
      v.stale = m->flags() & kvapi::PDF_DEGRADED;
      views.push_back(v);
    }
    // The evaluation carries data both ways: rescue, init, resync and parity go in, while state,
    // partial and two_copies are read back below.
    rules->evaluate(views, e);
    s = e.state;

    if (s == kvapi::DGS_DEGRADED && e.partial) s = kvapi::DGS_PARTIALLY_DEGRADED;
    // A rescue cannot help a group with too few members, so offline becomes failed; whatever else
    // the rules gave shows as rescue.
    if (rescue) s = s == kvapi::DGS_OFFLINE ? kvapi::DGS_FAILED : kvapi::DGS_RESCUE;
    // Initialisation shows only on an otherwise optimal group. A degraded one keeps its degraded
    // state, with DGF_INIT still set for later.
    if (e.init && s == kvapi::DGS_OPTIMAL) s = kvapi::DGS_INIT;

    bool inconsistent = false;
    if (e.resync) {
      if (s == kvapi::DGS_FAILED) {
        inconsistent = true;
      } else if (s == kvapi::DGS_OFFLINE || s == kvapi::DGS_RESCUE) {
        // nothing to resynchronise from or to right now
      } else if (mode == kvapi::DGM_RAID5 || mode == kvapi::DGM_RAID6) {
        // Parity that may disagree with the data cannot reconstruct a missing member. A RAID5
        // group with DGF_RESYNC and one member gone therefore goes from degraded to failed and
        // inconsistent, while with all members in order it resynchronises.
        if (s == kvapi::DGS_OPTIMAL) {
          s = kvapi::DGS_RESYNC;
        } else {
          s = kvapi::DGS_FAILED;
          inconsistent = true;
        }
      } else if (e.two_copies) {
        s = kvapi::DGS_RESYNC;
      } else if (s == kvapi::DGS_DEGRADED) {
        // One copy left: nothing to resynchronise against, so the resync is abandoned.
        flags &= ~static_cast<uint32_t>(kvapi::DGF_RESYNC);
      } else {
        slog()->error("Unexpected DG{} state: {}", id, s);
      }
    } else if (s == kvapi::DGS_FAILED) {
      inconsistent = true;
    }
    if (inconsistent) flags = (flags & ~INCONSISTENT_CLEARS) | kvapi::DGF_INCONSISTENT;
  }

  // record_state_change() assigns state, so the value returned below is already the new one. An
  // unchanged state adds no event.
  if (s != state) record_state_change(s);
  return state;
}

// The old state is saved before the assignment because the event reports it as st_old. The
// assignment itself happens even when there is no event sink.
void KavroDriveGroup::record_state_change(int32_t new_state) {
  const int32_t old_state = state;
  state = new_state;
  if (new_state == kvapi::DGS_OFFLINE) {
    // The state alone leaves the administrator nothing to go on: the members
    // that are not there and what brings the group back.
    std::string gone;
    for (const auto& m : members) {
      if (m && m->state() != kvapi::PDS_ONLINE && m->state() != kvapi::PDS_REBUILD) {
        gone += (gone.empty() ? "PD" : ", PD") + std::to_string(m->pd_id()) + " (" + pd_state_str(m->state()) + ")";
      }
    }
    if (!gone.empty()) {
      slog()->warn("DG{} is offline: too few members left, without {}; it comes back when they return", id, gone);
    }
  }
  const int64_t code = dg_state_event_code(new_state);
  if (code < 0 || !ctx.events) return;
  ctx.events->add_event(code, {{"dg_id", std::to_string(id)}, {"st_old", dg_state_str(old_state)}});
}

// Compares with the last value seen, so repeated state updates add one event per change and not
// one per call.
void KavroDriveGroup::record_readonly_change() {
  const bool readonly = flags & kvapi::DGF_READONLY;
  if (readonly == readonly_seen_) return;
  readonly_seen_ = readonly;
  if (ctx.events) ctx.events->add_event(readonly ? 20035 : 20036, {{"dg_id", std::to_string(id)}});
}

// Gives -1 for an unknown mode; callers test for a result above 0 before they compute with it.
int32_t KavroDriveGroup::data_drive_count() const {
  const raid::ModeRules* rules = raid::mode_rules(mode);
  return rules ? rules->data_drives(static_cast<int32_t>(members.size())) : -1;
}

uint64_t KavroDriveGroup::member_sectors() const {
  const raid::ModeRules* rules = raid::mode_rules(mode);
  if (!rules) {
    slog()->error("Unknown DG{} mode: {}", id, mode);
    return 0;
  }
  return rules->member_sectors(block_num, static_cast<int32_t>(members.size()));
}

uint64_t KavroDriveGroup::member_sectors_reported() const {
  const uint64_t sectors = member_sectors();
  // A RAID10 resynchronisation walks one side of each pair; a zero fill both.
  if (mode == kvapi::DGM_RAID10 && !(flags & kvapi::DGF_ZERO_INIT)) return sectors / 2;
  return sectors;
}

// Rounds a size in bytes up to whole stripes and returns it in blocks. With 3 data drives a stripe
// is 3 blocks, so a request for 4 blocks becomes 6. When no stripe can be formed or the sum would
// overflow, the result is the largest uint64_t, a count that create_vd() refuses as more than the
// free space.
uint64_t KavroDriveGroup::align_vd_size(uint64_t bytes) const {
  const int32_t d = data_drive_count();
  if (d <= 0) return std::numeric_limits<uint64_t>::max();
  const uint64_t stripe = static_cast<uint64_t>(static_cast<uint32_t>(d) * static_cast<uint32_t>(DG_BLOCK_BYTES));
  const uint64_t rem = bytes % stripe;
  if (rem == 0) return bytes / DG_BLOCK_BYTES;
  const uint64_t add = stripe - rem;
  if (bytes > std::numeric_limits<uint64_t>::max() - add) {
    // Wrapping round would make a huge request a tiny drive; no group has this much.
    slog()->error("VD size {} bytes cannot be aligned to {} byte stripes", bytes, stripe);
    return std::numeric_limits<uint64_t>::max();
  }
  const uint64_t rounded = bytes + add;
  slog()->info("Align VD size from {} bytes to {} bytes", bytes, rounded);
  return rounded / DG_BLOCK_BYTES;
}

// Returns true when the new speed concerns work in progress: a synchronising state, or a
// consistency check shown by a non-zero cc_policy in the live entry. The entry itself is not
// written here; fill_ipc_entry() copies the speed into the staged one.
bool KavroDriveGroup::set_rebuild_speed(int32_t speed) {
  if (speed == rebuild_speed) return false;
  rebuild_speed = speed;
  if (state == kvapi::DGS_RECOVERY || state == kvapi::DGS_INIT || state == kvapi::DGS_RESYNC) return true;
  return ipc_page && id >= 0 && id < IPC_MAX_DGS && ipc_page->dg[id].cc_policy != 0;
}

// Members not in use are passed over. The flushes run as tasks, and each task holds its own
// reference to the drive, so the drive outlives the task.
int KavroDriveGroup::flush_vwc() {
  AsyncTaskGroup tasks;
  for (const auto& m : members) {
    if (!pd_state_in_use(m->state())) continue;
    bool on = false;
    // A kind without the setting has no cache to flush.
    if (m->get_vwc(&on) != 0) continue;
    if (!on) {
      slog()->debug("DG{}: PD{} vwc not enabled; skip flush", id, m->pd_id());
      continue;
    }
    slog()->info("DG{}: flush vwc-on PD{}", id, m->pd_id());
    tasks.add([pd = m] { return pd->flush(); });
  }
  return tasks.wait_all() == 0 ? 0 : -1;
}

}  // namespace kavro::storage
