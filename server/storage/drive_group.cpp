// Drive-group lifecycle and membership: creation with its initialisation
// decisions and member preparation, the kernel driver's group requests,
// deletion, member replacement and the end of a synchronisation.
#include "kavro/storage/drive_group.h"

#include <algorithm>

#include "kavro/base/async_task_group.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

// Settles flags, position and member preparation before the object exists, because the constructor
// already publishes them in the staged IPC entry. The kernel driver learns of the group later,
// through start().
std::shared_ptr<KavroDriveGroup> KavroDriveGroup::create(int32_t id, int32_t mode, uint64_t block_num, PdList members,
                                                         IPCPage* ipc_page, DgContext ctx, uint32_t flags,
                                                         uint64_t uuid, uint64_t sync_pos, int init_type,
                                                         int32_t rebuild_speed, DgOrigin origin) {
  slog()->info("DG{}: Create DG{} start", id, id);

  if (flags & kvapi::DGF_INCONSISTENT) {
    // A failed group keeps flags and position for the administrator's rescue.
  } else if (flags & kvapi::DGF_DIRTY) {
    // Not closed cleanly: redundant data may disagree where writes were in flight.
    sync_pos = 0;
    // RAID0 has no redundancy to compare, and a pending initialisation, now back at position 0,
    // covers the whole group anyway.
    if (!(flags & kvapi::DGF_INIT) && mode != kvapi::DGM_RAID0) flags |= kvapi::DGF_RESYNC;
  } else {
    // Marks the group as open: a record loaded with this flag still set takes the branch above.
    flags |= kvapi::DGF_DIRTY;
  }

  bool can_dealloc = true;
  for (const auto& m : members) can_dealloc = can_dealloc && !m->is_slow_media();

  // Deallocating wipes every member, so only a group no virtual drive has used
  // yet may take it; a group coming back at start-up initialises in the background.
  if (origin == DgOrigin::NEW_REQUEST && (flags & kvapi::DGF_INIT) && sync_pos == 0 &&
      init_type == kvapi::DGIT_DEFAULT && can_dealloc) {
    // A member that is not online returns -2 instead of being wiped. Unless the whole set
    // succeeds, DGF_INIT stays and the group is initialised by synchronisation.
    AsyncTaskGroup tasks;
    for (const auto& m : members)
      tasks.add([pd = m] { return pd->state() == kvapi::PDS_ONLINE ? pd->dealloc() : -2; });
    if (tasks.wait_all() == 0) {
      sync_pos = SYNC_POS_DONE;
      flags &= ~static_cast<uint32_t>(kvapi::DGF_INIT | kvapi::DGF_ZERO_INIT);
    }
  }

  // Reached with DGF_INIT still set when deallocation was not tried or failed. A foreground
  // request, or the default type with a slow member, turns into a zero fill; a default request on
  // faster members does not.
  if ((flags & kvapi::DGF_INIT) &&
      (init_type == kvapi::DGIT_FOREGROUND || (init_type == kvapi::DGIT_DEFAULT && !can_dealloc)))
    flags |= kvapi::DGF_ZERO_INIT;

  {
    AsyncTaskGroup tasks;
    for (const auto& m : members) {
      tasks.add([pd = m] {
        if (pd->pd_type() != kvapi::PDT_NVME_PCI) pd->reset();
        return 0;
      });
    }
    // The resets have to end before the constructor reads the members' state for the IPC entry.
    tasks.wait_all();
  }

  slog()->info("DG{}: Create DG{} end", id, id);
  return std::make_shared<KavroDriveGroup>(id, mode, block_num, std::move(members), ipc_page, std::move(ctx), flags,
                                           uuid, sync_pos, rebuild_speed);
}

KavroDriveGroup::KavroDriveGroup(int32_t id_, int32_t mode_, uint64_t block_num_, PdList members_, IPCPage* ipc_page_,
                                 DgContext ctx_, uint32_t flags_, uint64_t uuid_, uint64_t sync_pos_,
                                 int32_t rebuild_speed_)
    : id(id_),
      mode(mode_),
      block_num(block_num_),
      free_block_num(block_num_),
      members(std::move(members_)),
      ipc_page(ipc_page_),
      ctx(std::move(ctx_)),
      flags(flags_),
      rebuild_speed(rebuild_speed_),
      sync_pos(sync_pos_),
      uuid(uuid_) {
  all_nvme_pci = std::all_of(members.begin(), members.end(),
                             [](const auto& m) { return m->pd_type() == kvapi::PDT_NVME_PCI; });
  any_forced_forwarding = std::any_of(members.begin(), members.end(), [](const auto& m) { return m->forced_dblfwd(); });
  // Needed before fill_ipc_entry() below, whose state update hands the parity count to the mode's
  // rules.
  parity_count = mode == kvapi::DGM_RAID5 ? 1 : mode == kvapi::DGM_RAID6 ? 2 : 0;
  readonly_seen_ = flags & kvapi::DGF_READONLY;  // a stored mode is no change
  // Sets one stripe aside at the front, one block per data drive. With 3 data drives blocks 0 to 2
  // stay unused and the first virtual drive must start at block 3. The minimum keeps a tiny
  // group's free count from wrapping below zero.
  if (flags & kvapi::DGF_SKIP_HEAD_STRIPE) {
    const int32_t d = data_drive_count();
    const uint64_t head = d > 0 ? std::min<uint64_t>(static_cast<uint64_t>(d), free_block_num) : 0;
    next_free_block = head;
    free_block_num -= head;
  }
  fill_ipc_entry();
}

// Null means there is no page or no slot for this id; fill_ipc_entry() then still updates the
// state but publishes nothing.
IPCDriveGroup* KavroDriveGroup::staged_entry() const {
  if (!ipc_page || id < 0 || id >= IPC_MAX_DGS) return nullptr;
  return &ipc_page->dg_staged[id];
}

// Without a driver the result is -5, as in stop() and reset(), so a group is never reported as
// started when no kernel request was made.
int KavroDriveGroup::start() {
  slog()->info("DG{}: Start DG{} start", id, id);
  driver::DgCreatePayload payload{};
  payload.blocks = block_num;
  payload.dg_id = static_cast<uint32_t>(id);
  const int rc = ctx.driver ? ctx.driver->dg_create(payload) : -5;
  if (rc != 0) {
    slog()->error("DG{}: Can not create DG in kernel module: {}", id, rc);
    return rc;
  }
  slog()->info("DG{}: Start DG{} end (mode {} size {} bytes)", id, id, raid_mode_str(mode), block_num * DG_BLOCK_BYTES);
  return 0;
}

int KavroDriveGroup::stop() {
  slog()->info("DG{}: Stop DG{} start", id, id);
  const int rc = ctx.driver ? ctx.driver->dg_destroy(static_cast<uint32_t>(id)) : -5;
  if (rc != 0) {
    slog()->error("DG{}: Can not destroy DG in kernel module", id);
    return rc;
  }
  slog()->info("DG{}: Stop DG{} end", id, id);
  return 0;
}

// Only negative results count as failure here, whereas start() and stop() fail on any non-zero
// one.
int KavroDriveGroup::reset() {
  slog()->info("DG{}: Reset DG{} start", id, id);
  const int rc = ctx.driver ? ctx.driver->dg_reset(static_cast<uint32_t>(id)) : -5;
  if (rc < 0) {
    slog()->error("DG{}: Can not reset DG in kernel module", id);
    return rc;
  }
  slog()->info("DG{}: Reset DG{} end", id, id);
  return 0;
}

// Refuses while virtual drives exist, because they hold a pointer to this group. Members are
// unbound before the list is cleared, since clearing gives up the group's references to them.
void KavroDriveGroup::delete_dg() {
  slog()->info("DG{}: Delete DG{} start", id, id);
  if (!vds.empty()) {
    slog()->error("DG{}: Deleting DG which contains VD", id);
    return;
  }
  for (const auto& m : members) m->unbind_dg();
  members.clear();
  if (IPCDriveGroup* e = staged_entry()) e->member_nr = 0;
  if (ctx.cc) ctx.cc->clear_dg_cc_error(id);
  slog()->info("DG{}: Delete DG{} end", id, id);
}

// Inserts and does not overwrite, so the old member must already be gone: remove_member() returns
// the index to pass here. The position is clamped; in a group of 3, position 9 appends and -1 goes
// to the front.
void KavroDriveGroup::replace_member(std::shared_ptr<KavroPhysicalDrive> pd, int position) {
  pd->bind_dg(id, true);
  pd->reset();
  const auto at = static_cast<size_t>(std::clamp<int64_t>(position, 0, static_cast<int64_t>(members.size())));
  members.insert(members.begin() + static_cast<std::ptrdiff_t>(at), std::move(pd));
}

// Returns the position the drive held, or -2 if no member has its GUID. Later members move down by
// one.
int KavroDriveGroup::remove_member(const std::shared_ptr<KavroPhysicalDrive>& pd) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i]->guid() != pd->guid()) continue;
    pd->unbind_dg();
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
    return static_cast<int>(i);
  }
  return -2;
}

// The spare is bound and reset before the failed drive is let go, so a failed reset leaves the
// membership as it was. The spare takes over the same slot, which keeps the order of the other
// members.
int KavroDriveGroup::replace_failed_pd(const std::shared_ptr<KavroPhysicalDrive>& failed,
                                       const std::shared_ptr<KavroPhysicalDrive>& spare) {
  auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m->guid() == failed->guid(); });
  if (it == members.end()) return -2;
  spare->bind_dg(id, true);
  const int rc = spare->reset();
  if (rc != 0) {
    spare->unbind_dg();
    return rc;
  }
  failed->unbind_dg();
  *it = spare;
  return 0;
}

// Ends a synchronisation. If a restart was requested meanwhile, the position is kept instead of
// being marked done. The flags are cleared either way, and members under rebuild are told that it
// is finished. The state is not derived anew here; that takes a call to update_state().
void KavroDriveGroup::finish_sync() {
  if (!sync_restart) sync_pos = SYNC_POS_DONE;
  flags &= ~static_cast<uint32_t>(kvapi::DGF_INIT | kvapi::DGF_RESYNC | kvapi::DGF_ZERO_INIT);
  for (const auto& m : members)
    if (m->state() == kvapi::PDS_REBUILD) m->rebuild_done();
  if (ctx.cc) ctx.cc->clear_dg_cc_error(id);
}

std::shared_ptr<KavroPhysicalDrive> KavroDriveGroup::find_pd_by_instance(int instance) const {
  for (const auto& m : members)
    if (m->instance() == instance) return m;
  return nullptr;
}

}  // namespace kavro::storage
