// The background job: rebuild, resynchronisation or initialisation, or a
// consistency check of one drive group, run by warp 0 of the secondary grid on
// the last queue of every member (the shards never use it).
//
// Choice (leader warp, at plan time, bg_plan_job): one job a launch; across
// groups a RECOVERY group's rebuild first, then an INIT/RESYNC group's sync (a
// zero-init group is zero-filled instead), then a group with cc_policy set.
// A rebuild pass takes the members in rebuild whose pd_rebuild_pos equals the
// smallest one; the others wait for a pass of their own.
//
// The job walks member blocks from its start in steps of up to 1 MiB a member;
// a mirror step works column by column under the range locks of (group,
// column, member block / 16), a parity step (RAID5/6, where a member block is
// a stripe) under the lock of every stripe it covers, so no foreground write
// slips between its read and its writes. What a step does is the mode's own
// (bg_mirror.cuh for RAID1/10, bg_parity.cuh for RAID5/6); only once every
// member write of the step has completed is the position published. A parity
// step that stops inside its range publishes the stripes before the stop.
// Units are the service's: member sectors, or half member sectors for the
// sync or check of a RAID10 group without zero-init; the end is exactly the
// service's.
//
// A finished job keeps rebuilding_dg_id, progress_pos == progress_end, the
// rebuild list and the check's events until the service relaunches. A step
// that cannot finish (no source for a block, the member under rebuild failed,
// a check that stops at a mismatch) stops the job where it is, also holding.
// Stop: once req_version != run_version or gpu_assert is seen no job field is
// written again; commands on the members are let finish (or end with their
// member when the engine gives up on it, member_io.cuh), locks released, and
// the warp returns.
//
// Buffers: the last quarter of the GPU pool: data pages, one PRP-list page per
// 32 data pages, a zero page and its PRP list. Job state lives in rjob_pool.
#pragma once

#include <cstdint>

#include "bg_frontier.cuh"
#include "raid_cmd.cuh"

enum BgKind : uint32_t { BG_NONE = 0, BG_REBUILD, BG_RESYNC, BG_ZERO, BG_CHECK };

constexpr uint32_t BG_LOCK_TAG = 0x40000000u | 1u;
constexpr uint32_t BG_STEP_BLOCKS = 256;  // 1 MiB of a member a step
constexpr uint32_t BG_CHUNK = MEMBER_CMD_MAX_BLOCKS;
constexpr uint32_t BG_MAX_CHUNKS = 256;
constexpr uint32_t BG_CMD_MAX = 1024;
constexpr uint32_t BG_FINDINGS_MAX = 512;
constexpr uint32_t BG_MAX_LOCKS = BG_STEP_BLOCKS;  // a parity step locks each of its stripes
constexpr uint32_t BG_ZERO_PAGE = UINT32_MAX;  // a write of zeroes from the zero page
constexpr uint8_t RBS_FULL_SPEED = RBS_HIGH_VALUE;

struct BgCmd {
  uint64_t mblock;
  uint32_t first_page;  // data page index, or BG_ZERO_PAGE
  uint16_t blocks;
  uint16_t status;
  uint8_t slot;
  uint8_t inst;
  uint8_t opcode;
  uint8_t done;
  uint8_t vanished;
  uint8_t reserved[3];
  uint32_t sent_ms;  // when it went onto the member's queue (gpu_now_ms)
};

struct BgJob {
  uint32_t kind;
  uint32_t dg;
  uint32_t n, width, copies;  // width: columns, or data blocks a stripe; copies 0: a parity group
  uint32_t cc_policy;
  uint32_t half_units;    // progress in half member sectors
  uint32_t targets;       // rebuild: the slots of this pass
  uint64_t start_block;   // member blocks
  uint64_t end_block;
  uint64_t end_units;
  uint64_t page_base;     // first GPU-pool page index of the job's buffers
  uint32_t data_pages;
  uint32_t step_blocks;
  uint32_t qid;           // the members' background queue
  uint32_t word;          // wake word
  uint32_t stopping;
  uint32_t rung;          // members whose SQ doorbell is due
  uint32_t cmd_nr;        // commands of the current batch
  uint32_t active;        // of them, not completed
  uint16_t inflight[IPC_MAX_PDS];
  MemberWatch watch;
  uint32_t lock_nr;
  uint32_t locks_held;
  uint32_t locks[BG_MAX_LOCKS];
  uint32_t finding_nr;
  uint64_t findings[BG_FINDINGS_MAX];
  BgCmd cmds[BG_CMD_MAX];
  // A parity step's stripes, a bit per member slot: blocks that could not be
  // read, of them the media errors, and the blocks to write.
  uint32_t lost[BG_STEP_BLOCKS];
  uint32_t media[BG_STEP_BLOCKS];
  uint32_t writes[BG_STEP_BLOCKS];
};
static_assert(sizeof(BgJob) <= sizeof(rjob_pool));

__device__ __forceinline__ BgJob& bg_job() { return *reinterpret_cast<BgJob*>(rjob_pool); }
__device__ __forceinline__ const IPCDriveGroup& bg_group(const BgJob& j) { return ipc->dg[j.dg]; }
__device__ __forceinline__ ColumnLayout bg_layout(const BgJob& j) { return {j.width, j.copies}; }

// ---- units

__device__ uint64_t bg_units(const BgJob& j, uint64_t block) {
  const uint64_t u = j.half_units ? block * 4 : block * 8;
  return u < j.end_units ? u : j.end_units;
}

// ---- pages

__device__ __forceinline__ uint64_t bg_page(const BgJob& j, uint64_t i) { return gpu_pool_page(j.page_base + i); }
__device__ __forceinline__ uint64_t bg_list_page(const BgJob& j, uint32_t chunk) { return bg_page(j, j.data_pages + chunk); }
__device__ __forceinline__ uint64_t bg_zero_page(const BgJob& j) { return bg_page(j, j.data_pages + j.data_pages / BG_CHUNK); }
__device__ __forceinline__ uint64_t bg_zero_list(const BgJob& j) { return bg_page(j, j.data_pages + j.data_pages / BG_CHUNK + 1); }
__device__ __forceinline__ uint8_t* bg_data(const BgJob& j, uint32_t i) {
  return dma_pointer(DmaPool::GPU, bg_page(j, i), DMA_PAGE_BYTES);
}

// The PRP lists never change during a job: chunk c lists its data pages 1..31.
__device__ void bg_prepare_pages(const BgJob& j) {
  for (uint32_t c = 0; c < j.data_pages / BG_CHUNK; ++c) {
    uint64_t* list = reinterpret_cast<uint64_t*>(dma_pointer(DmaPool::GPU, bg_list_page(j, c), DMA_PAGE_BYTES));
    for (uint32_t e = 1; e < BG_CHUNK; ++e) list[e - 1] = bg_page(j, c * BG_CHUNK + e);
  }
  memset(dma_pointer(DmaPool::GPU, bg_zero_page(j), DMA_PAGE_BYTES), 0, DMA_PAGE_BYTES);
  uint64_t* zl = reinterpret_cast<uint64_t*>(dma_pointer(DmaPool::GPU, bg_zero_list(j), DMA_PAGE_BYTES));
  for (uint32_t e = 1; e < BG_CHUNK; ++e) zl[e - 1] = bg_zero_page(j);
  __threadfence_system();
}

// ---- plan

// width: columns of a mirror, data blocks a stripe of a parity group.
__device__ uint64_t bg_end_units(const IPCDriveGroup& g, uint32_t width) {
  return ipc_load(g.blocks) / width * 8;  // the service's member sectors
}

// A rebuild pass of group g, if it has a member in rebuild it can write.
__device__ bool bg_plan_rebuild(IPCPage* page, BgJob& j, const IPCDriveGroup& g) {
  uint64_t start = UINT64_MAX;
  for (uint32_t s = 0; s < j.n; ++s) {
    if (ipc_load(g.members[s].state) != PDS_REBUILD_VALUE || !member_usable(g, s, false)) continue;
    const uint64_t pos = ipc_load(page->pd_rebuild_pos[ipc_load(g.members[s].inst)]);
    if (pos < start) start = pos;
  }
  if (start == UINT64_MAX) return false;
  j.targets = 0;
  for (uint32_t s = 0; s < j.n; ++s) {
    if (ipc_load(g.members[s].state) != PDS_REBUILD_VALUE || !member_usable(g, s, false)) continue;
    if (ipc_load(page->pd_rebuild_pos[ipc_load(g.members[s].inst)]) == start) j.targets |= 1u << s;
  }
  j.kind = BG_REBUILD;
  j.half_units = 0;
  j.start_block = start / 8;
  return true;
}

__device__ void bg_plan_job(IPCPage* page) {
  BgJob& j = bg_job();
  j.kind = BG_NONE;
  ipc_store(rebuild_dgid, int32_t{-1});
  const uint32_t queues = plan_value(PLAN_PD_QUEUES);
  if (queues < 2) return;  // the shards use every queue there is
  const uint64_t count = gpu_pool_page_count();
  const uint64_t base = count / 4 * 3;
  uint64_t chunks = count > base + 2 ? (count - base - 2) / (BG_CHUNK + 1) : 0;
  if (chunks > BG_MAX_CHUNKS) chunks = BG_MAX_CHUNKS;
  if (chunks == 0) return;

  for (uint32_t want = BG_REBUILD; want <= BG_CHECK && j.kind == BG_NONE; ++want) {
    if (want == BG_ZERO) continue;  // chosen with the sync
    for (uint32_t dg = 0; dg < IPC_MAX_DGS && j.kind == BG_NONE; ++dg) {
      const IPCDriveGroup& g = page->dg[dg];
      const uint32_t n = ipc_load(g.member_nr);
      if (n == 0) continue;
      const ColumnLayout l = column_layout(ipc_load(g.mode), n);
      const ParityShape ps = parity_shape(ipc_load(g.mode), n);
      const bool mirror = l.width != 0 && l.copies >= 2;
      if (!mirror && ps.d == 0) continue;  // RAID0 has nothing to rebuild, sync or check
      const uint32_t width = mirror ? l.width : ps.d;
      const uint16_t state = ipc_load(g.state);
      j.dg = dg;
      j.n = n;
      j.width = width;
      j.copies = mirror ? l.copies : 0;
      j.cc_policy = 0;
      j.targets = 0;
      const bool zero = ipc_load(g.zero_init) != 0;
      const uint64_t sync_pos = ipc_load(g.sync_pos);
      if (want == BG_REBUILD) {
        if (state != DGS_RECOVERY_VALUE || !bg_plan_rebuild(page, j, g)) continue;
      } else if (want == BG_RESYNC) {
        if (state != DGS_INIT_VALUE && state != DGS_RESYNC_VALUE) continue;
        j.kind = zero ? BG_ZERO : BG_RESYNC;
      } else {
        j.cc_policy = ipc_load(g.cc_policy);
        if (j.cc_policy == 0) continue;
        j.kind = BG_CHECK;
      }
      if (j.kind != BG_REBUILD) {
        j.half_units = ipc_load(g.mode) == DGM_RAID10_VALUE && !zero ? 1 : 0;
        j.start_block = j.half_units ? sync_pos / 4 : sync_pos / 8;
      }
      j.end_units = bg_end_units(g, width) >> j.half_units;
      j.end_block = (ipc_load(g.blocks) + width - 1) / width;
      if (j.start_block > j.end_block) j.start_block = j.end_block;
    }
  }
  if (j.kind == BG_NONE) return;
  j.qid = queues;
  j.page_base = base;
  j.data_pages = static_cast<uint32_t>(chunks * BG_CHUNK);
  // A parity step keeps a region for every member, and a check one more for
  // each parity block it computes to compare.
  uint32_t buffers = j.kind == BG_CHECK ? j.copies : 1;
  if (j.copies == 0) {
    const ParityShape ps = parity_shape(ipc_load(page->dg[j.dg].mode), j.n);
    buffers = j.n + (j.kind == BG_CHECK ? ps.red : 0);
  }
  j.step_blocks = j.data_pages / buffers / BG_CHUNK * BG_CHUNK;
  if (j.step_blocks > BG_STEP_BLOCKS) j.step_blocks = BG_STEP_BLOCKS;
  if (j.step_blocks == 0) {
    j.kind = BG_NONE;
    return;
  }
  if (j.kind == BG_RESYNC) {
    ipc_store(rebuild_4klba_start, j.start_block);
    __threadfence();
    ipc_store(rebuild_dgid, static_cast<int32_t>(j.dg));
  }
}

// ---- member commands on the background queue

__device__ __forceinline__ bool bg_stop_seen(IPCPage* page) {
  return ipc_load(page->gpu_assert) != 0 || ipc_load(page->req_version) != ipc_load(page->run_version);
}

__device__ void bg_build_sqe(const BgJob& j, uint32_t ci, NvmeSqe* sqe) {
  const BgCmd& c = j.cmds[ci];
  member_sqe(sqe, bg_group(j).members[c.slot], c.opcode, static_cast<uint16_t>(ci), c.mblock, c.blocks, false);
  if (c.opcode != NVME_OP_READ && c.opcode != NVME_OP_WRITE) return;
  const bool zero = c.first_page == BG_ZERO_PAGE;
  sqe->prp1 = zero ? bg_zero_page(j) : bg_page(j, c.first_page);
  if (c.blocks == 2) sqe->prp2 = zero ? bg_zero_page(j) : bg_page(j, c.first_page + 1);
  else if (c.blocks > 2) sqe->prp2 = zero ? bg_zero_list(j) : bg_list_page(j, c.first_page / BG_CHUNK);
}

__device__ void bg_ring(BgJob& j) {
  while (j.rung != 0) {
    const uint32_t inst = gpu_lowest_bit(j.rung);
    j.rung &= j.rung - 1;
    pd_ring_sq(nvme_qps[nvme_qp_pd_index(static_cast<int>(inst), static_cast<int>(j.qid))], inst);
  }
}

// Reaps what completed; commands on a member the engine gives up on end here
// once the member-failure handler has disabled its controller (their pages are
// the job's, reused by the next batch). True when anything ended.
__device__ bool bg_reap(IPCPage* page, BgJob& j) {
  bool progress = false;
  for (uint32_t inst = 0; inst < IPC_MAX_PDS; ++inst) {
    if (j.inflight[inst] == 0) continue;
    NvmeQpDesc& d = nvme_qps[nvme_qp_pd_index(static_cast<int>(inst), static_cast<int>(j.qid))];
    NvmeCqe cqe;
    bool any = false;
    while (pd_reap(d, PD_QUEUE_MAX_ENTRIES, &cqe)) {
      any = true;
      const uint32_t ci = cqe.cid;
      if (ci >= j.cmd_nr || j.cmds[ci].done || j.cmds[ci].inst != inst) {
        ring_printf(GPU_MSG_WRONG_PD_IO_STAT, static_cast<unsigned>(blockIdx.x), static_cast<unsigned>(threadIdx.x));
        continue;
      }
      BgCmd& c = j.cmds[ci];
      c.status = nvme_cqe_status(cqe.status);
      if (c.status != NVME_OK) print_member_error(inst, cqe.status, ci);
      c.done = 1;
      --j.inflight[inst];
      --j.active;
      member_answered(j.watch, inst);
    }
    if (any) {
      pd_ring_cq(d, inst);
      progress = true;
    }
  }
  if (progress) return true;
  (void)page;
  const uint32_t now = gpu_now_ms();
  uint32_t busy = 0, overdue = 0, long_overdue = 0;
  uint8_t slot_of[IPC_MAX_PDS];
  for (uint32_t ci = 0; ci < j.cmd_nr; ++ci) {
    const BgCmd& c = j.cmds[ci];
    if (c.done) continue;
    busy |= 1u << c.inst;
    slot_of[c.inst] = c.slot;
    if (member_overdue(c.sent_ms, now)) overdue |= 1u << c.inst;
    if (member_overdue(c.sent_ms, now, MEMBER_GIVE_UP_BUSY_MS)) long_overdue |= 1u << c.inst;
  }
  const uint32_t silent = member_watch_silent(j.watch, busy, overdue, long_overdue);
  for (uint32_t inst = 0; inst < IPC_MAX_PDS; ++inst) {
    if (j.inflight[inst] == 0 || !((busy >> inst) & 1u)) continue;
    const uint32_t slot = slot_of[inst];
    const uint32_t verdict = member_verdict(inst, (silent >> inst) & 1u);
    if (verdict == MV_ANSWERS) continue;
    member_give_up(j.dg, slot, inst, verdict);
    if (!member_failure_handled(inst)) continue;  // the handler's answer wakes this warp
    const bool gone = verdict == MV_GONE || (ipc_load(pd_inst_map[inst]) & FAILED_MAP_MISSING) != 0;
    for (uint32_t ci = 0; ci < j.cmd_nr; ++ci) {
      BgCmd& c = j.cmds[ci];
      if (c.done || c.inst != inst) continue;
      c.status = NVME_ABORT_REQUESTED;
      c.vanished = gone ? 1 : 0;
      c.done = 1;
      --j.active;
    }
    j.inflight[inst] = 0;
    progress = true;
  }
  return progress;
}

// One pass of the wait: ring, reap, else sleep until a completion or the page wakes us.
__device__ void bg_wait_once(IPCPage* page, uint32_t* stamp, BgJob& j) {
  const uint32_t seen = ipc_load(j.word);
  ack_stamp(stamp);
  if (bg_stop_seen(page)) j.stopping = 1;
  bg_ring(j);
  if (bg_reap(page, j)) return;
  gpu_wait(&j.word, seen, IDLE_WAIT_NS);
}

// Until every command of the batch has ended; then the caller reads their status.
__device__ void bg_wait_all(IPCPage* page, uint32_t* stamp, BgJob& j) {
  bg_ring(j);
  while (j.active != 0) bg_wait_once(page, stamp, j);
  __threadfence_system();
}

__device__ void bg_submit(IPCPage* page, uint32_t* stamp, uint8_t opcode, uint32_t slot, uint64_t mblock,
                          uint32_t blocks, uint32_t first_page) {
  BgJob& j = bg_job();
  if (j.cmd_nr == BG_CMD_MAX) return;  // the steps size their batches below this
  const IPCMember& m = bg_group(j).members[slot];
  const uint32_t inst = ipc_load(m.inst);
  const uint32_t entries = member_entries(m);
  while (j.inflight[inst] + 1u >= entries) bg_wait_once(page, stamp, j);
  const uint32_t ci = j.cmd_nr++;
  BgCmd& c = j.cmds[ci];
  memset(&c, 0, sizeof(c));
  c.mblock = mblock;
  c.first_page = first_page;
  c.blocks = static_cast<uint16_t>(blocks);
  c.slot = static_cast<uint8_t>(slot);
  c.inst = static_cast<uint8_t>(inst);
  c.opcode = opcode;
  NvmeSqe sqe;
  bg_build_sqe(j, ci, &sqe);
  pd_post(nvme_qps[nvme_qp_pd_index(static_cast<int>(inst), static_cast<int>(j.qid))], sqe, entries);
  ++j.inflight[inst];
  ++j.active;
  c.sent_ms = gpu_now_ms();
  j.rung |= 1u << inst;
}

// A member command that failed: the foreground's rules (a media error on a
// read leaves the member until its count reaches the limit; the caller reads
// elsewhere), anything else fails it.
__device__ void bg_member_error(const BgJob& j, const BgCmd& c) {
  member_command_failed(j.dg, c.slot, c.inst, c.opcode, c.status, c.vanished != 0);
}

// ---- locks

// Takes the lock slots j.locks[0, nr) in ascending order; false when the
// program stops first (nothing is held then).
__device__ bool bg_take_locks(IPCPage* page, uint32_t* stamp, BgJob& j, uint32_t nr) {
  j.lock_nr = lock_slots_normalise(j.locks, nr);
  j.locks_held = 0;
  while (!locks_take(j.locks, j.lock_nr, j.locks_held, BG_LOCK_TAG)) {
    ack_stamp(stamp);
    if (bg_stop_seen(page)) {
      j.stopping = 1;
      locks_release(j.locks, j.locks_held);
      return false;
    }
    // Keeping what it holds is safe: every taker goes in ascending order.
    gpu_wait(&j.word, ipc_load(j.word), 50000u);
  }
  return true;
}

// The locks of member blocks [mblock, mblock + blocks) of a mirror column.
__device__ bool bg_lock(IPCPage* page, uint32_t* stamp, BgJob& j, uint32_t column, uint64_t mblock, uint32_t blocks) {
  uint32_t nr = 0;
  for (uint64_t key = mblock / LOCK_SPAN_BLOCKS; key <= (mblock + blocks - 1) / LOCK_SPAN_BLOCKS; ++key)
    j.locks[nr++] = lock_slot_of(j.dg, column, key);
  return bg_take_locks(page, stamp, j, nr);
}

// The locks of stripes [stripe, stripe + count) of a parity group: the keys
// its foreground commands take.
__device__ bool bg_lock_stripes(IPCPage* page, uint32_t* stamp, BgJob& j, uint64_t stripe, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) j.locks[i] = lock_slot_of(j.dg, 0, stripe + i);
  return bg_take_locks(page, stamp, j, count);
}

__device__ void bg_unlock(BgJob& j) {
  if (j.locks_held == 0) return;
  locks_release(j.locks, j.locks_held);
  wake_lock_waiters(UINT32_MAX);
}

// ---- findings of a check

// place: a group block of a mirror, a stripe of a parity group.
__device__ void bg_find(BgJob& j, uint32_t kind, uint64_t place) {
  if (j.finding_nr < BG_FINDINGS_MAX) j.findings[j.finding_nr++] = cc_event_make(kind, place);
}

// Appends the step's findings once the service has taken the last ones
// (cc_event_flag clear); false when the program stops first.
__device__ bool bg_publish_findings(IPCPage* page, uint32_t* stamp, BgJob& j) {
  if (j.finding_nr == 0) return true;
  for (;;) {
    const uint32_t seen = ipc_load(j.word);
    ack_stamp(stamp);
    if (bg_stop_seen(page)) {
      j.stopping = 1;
      return false;
    }
    if (ipc_load(page->cc_event_flag) == 0) break;
    gpu_wait(&j.word, seen, IDLE_WAIT_NS);
  }
  uint32_t nr = ipc_load(cc_event_nr);
  for (uint32_t i = 0; i < j.finding_nr && nr < CC_EVENT_MAX; ++i) ipc_store(cc_event_list[nr++], j.findings[i]);
  ipc_store(cc_event_nr, nr);
  j.finding_nr = 0;
  __threadfence_system();
  ipc_store(page->cc_event_flag, uint16_t{1});
  flush_dma();
  return true;
}

#include "bg_mirror.cuh"
#include "bg_parity.cuh"

// ---- the job

__device__ void bg_publish_start(IPCPage* page, BgJob& j) {
  const IPCDriveGroup& g = bg_group(j);
  uint32_t nr = 0;
  if (j.kind == BG_REBUILD) {
    for (uint32_t s = 0; s < j.n; ++s)
      if ((j.targets >> s) & 1u) ipc_store(page->rebuild_pd_list[nr++], ipc_load(g.members[s].inst));
  }
  ipc_store(page->rebuild_pd_nr, nr);
  ipc_store(page->progress_end, j.end_units);
  ipc_store(page->progress_pos, bg_units(j, j.start_block));
  __threadfence_system();
  ipc_store(page->rebuilding_dg_id, static_cast<int16_t>(j.dg));
  flush_dma();
}

__device__ void bg_publish_progress(IPCPage* page, BgJob& j, uint64_t block) {
  if (j.kind == BG_RESYNC) {
    __threadfence();
    ipc_store(rebuild_4klba_start, block);
  }
  ipc_store(page->progress_pos, bg_units(j, block));
  flush_dma();
}

// Pause between steps below full speed, so foreground commands keep the members.
__device__ void bg_pace(IPCPage* page, uint32_t* stamp, BgJob& j) {
  const uint32_t speed = ipc_load(bg_group(j).rebuild_speed);
  if (speed >= RBS_FULL_SPEED || speed == 0) return;
  const uint32_t pause_ns = 16000000u / speed / 4;  // per MiB: 1 ms at 4, 4 ms at 1
  const uint32_t seen = ipc_load(j.word);
  ack_stamp(stamp);
  gpu_wait(&j.word, seen, pause_ns * (j.step_blocks / 256 ? j.step_blocks / 256 : 1));
}

static __device__ void bg_run(IPCPage* page, uint32_t* stamp) {
  BgJob& j = bg_job();
  j.word = 0;
  j.stopping = 0;
  j.rung = 0;
  j.cmd_nr = 0;
  j.active = 0;
  j.locks_held = 0;
  j.finding_nr = 0;
  for (uint16_t& v : j.inflight) v = 0;
  memset(&j.watch, 0, sizeof(j.watch));
  const IPCDriveGroup& g = bg_group(j);
  for (uint32_t s = 0; s < j.n; ++s)
    if (pd_state_in_use(ipc_load(g.members[s].state)))
      gpu_watch(&j.word, GPU_WAKE_PD_COMPLETE, ipc_load(g.members[s].inst), j.qid);
  gpu_watch(&j.word, GPU_WAKE_IPC_PAGE, 0, 0);
  bg_prepare_pages(j);
  if (bg_stop_seen(page)) {
    gpu_unwatch_all();
    return;
  }
  bg_publish_start(page, j);
  for (uint64_t m = j.start_block; m < j.end_block;) {
    ack_stamp(stamp);
    if (bg_stop_seen(page)) break;
    const uint64_t to_edge = j.step_blocks - m % j.step_blocks;
    const uint32_t b = static_cast<uint32_t>(to_edge < j.end_block - m ? to_edge : j.end_block - m);
    bool ok = true;
    uint32_t done = b;  // blocks of the step whose writes all completed
    if (j.copies == 0) {
      ok = bg_parity_step(page, stamp, j, m, b, &done);
    } else {
      for (uint32_t k = 0; k < j.width && ok; ++k) ok = bg_mirror_step(page, stamp, j, k, m, b);
    }
    if (j.stopping || bg_stop_seen(page)) break;
    if (!bg_publish_findings(page, stamp, j)) break;
    if (!ok) {
      // A parity step stopped by a block no source gives keeps what it did before it.
      if (done != 0 && done < b) bg_publish_progress(page, j, m + done);
      break;
    }
    m += b;
    bg_publish_progress(page, j, m);
    bg_pace(page, stamp, j);
  }
  // Whatever is still on the members ends before the warp leaves.
  bg_wait_all(page, stamp, j);
  bg_unlock(j);
  gpu_unwatch_all();
}

// Warp 0 of the secondary grid: the launch's job, then its heartbeat until the stop.
// Internal linkage, as bg_run: fitted into the secondary kernel's register budget.
static __device__ void serve_background(IPCPage* page, uint32_t* stamp) {
  if (!wait_for_plan(page, stamp)) return;
  if (bg_job().kind != BG_NONE) bg_run(page, stamp);
  serve_idle(page, stamp);
}
