// The background job's machinery, for every shape's steps (bg_mirror.cuh,
// bg_parity.cuh): its buffers in the last quarter of the GPU pool (data pages,
// one PRP-list page per 32 data pages, a zero page and its PRP list), its
// member commands on the last queue of every member (the shards never use it),
// its range locks and the findings of a check. Job state lives in rjob_pool
// (BgJob, device_vars.cuh).
#pragma once

#include <cstdint>
#include <cstring>

#include "device_vars.cuh"
#include "dma_addr.cuh"
#include "member_health.cuh"
#include "member_io.cuh"
#include "queues.cuh"
#include "raid_cmd.cuh"
#include "raid_layout.cuh"
#include "range_lock.cuh"
#include "rcmd_complete.cuh"
#include "warp_life.cuh"

constexpr uint32_t BG_LOCK_TAG = 0x40000000u | 1u;
constexpr uint32_t BG_ZERO_PAGE = UINT32_MAX;  // a write of zeroes from the zero page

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
// Pages [i, i + nr) of the job translated once for a loop over them: as the
// part in the node the first page lies in, then the rest when it lies in the
// next node; a page of neither (the rest spans more nodes) is translated on
// its own (bg_data).
struct BgRun {
  uint8_t* head = nullptr;
  uint8_t* tail = nullptr;
  uint32_t head_pages = 0;
};

__device__ BgRun bg_data_run(const BgJob& j, uint32_t i, uint32_t nr) {
  BgRun r;
  const uint64_t per_node = dma_pool.gpu_pt_page;
  if (nr == 0 || per_node == 0) return r;
  const uint64_t to_node_end = per_node - (j.page_base + i) % per_node;
  r.head_pages = static_cast<uint32_t>(to_node_end < nr ? to_node_end : nr);
  r.head = dma_pointer(DmaPool::GPU, bg_page(j, i), uint64_t{r.head_pages} * DMA_PAGE_BYTES);
  if (r.head_pages < nr)
    r.tail = dma_pointer(DmaPool::GPU, bg_page(j, i + r.head_pages), uint64_t{nr - r.head_pages} * DMA_PAGE_BYTES);
  return r;
}

// Page k of a run (k below the run's length), or null when it must be translated on its own.
__device__ __forceinline__ uint8_t* bg_run_page(const BgRun& r, uint32_t k) {
  if (k < r.head_pages) return r.head ? r.head + uint64_t{k} * DMA_PAGE_BYTES : nullptr;
  return r.tail ? r.tail + uint64_t{k - r.head_pages} * DMA_PAGE_BYTES : nullptr;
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

// ---- member commands on the background queue

// Is command ci of the current batch, or of the writes still in flight?
__device__ __forceinline__ bool bg_cmd_live(const BgJob& j, uint32_t ci) {
  return (ci >= j.first && ci < j.cmd_nr) || (j.pend && ci >= j.pend_lo && ci < j.pend_hi);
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
      if (ci >= BG_CMD_MAX || !bg_cmd_live(j, ci) || j.cmds[ci].done || j.cmds[ci].inst != inst) {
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
  for (uint32_t ci = 0; ci < BG_CMD_MAX; ++ci) {
    const BgCmd& c = j.cmds[ci];
    if (!bg_cmd_live(j, ci) || c.done) continue;
    busy |= 1u << c.inst;
    slot_of[c.inst] = c.slot;
    if (member_overdue(c.sent_ms, now)) overdue |= 1u << c.inst;
    if (member_overdue(c.sent_ms, now, MEMBER_GIVE_UP_BUSY_MS)) long_overdue |= 1u << c.inst;
  }
  const uint32_t silent = member_watch_silent(j.watch, busy, overdue, long_overdue, now);
  for (uint32_t inst = 0; inst < IPC_MAX_PDS; ++inst) {
    if (j.inflight[inst] == 0 || !((busy >> inst) & 1u)) continue;
    const uint32_t slot = slot_of[inst];
    const uint32_t verdict = member_verdict(inst, (silent >> inst) & 1u);
    if (verdict == MV_ANSWERS) continue;
    member_give_up(j.dg, slot, inst, verdict);
    if (!member_failure_handled(inst)) continue;  // the handler's answer wakes this warp
    const bool gone = verdict == MV_GONE || (ipc_load(pd_inst_map[inst]) & FAILED_MAP_MISSING) != 0;
    for (uint32_t ci = 0; ci < BG_CMD_MAX; ++ci) {
      BgCmd& c = j.cmds[ci];
      if (!bg_cmd_live(j, ci) || c.done || c.inst != inst) continue;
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
  if (program_stopping(page)) j.stopping = 1;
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
  if (j.cmd_nr == j.first + BG_BATCH_MAX) return;  // the steps size their batches below this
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

// ---- progress

__device__ void bg_publish_progress(IPCPage* page, BgJob& j, uint64_t block) {
  if (j.kind == BG_RESYNC) {
    __threadfence();
    ipc_store(rebuild_4klba_start, block);
  }
  ipc_store(page->progress_pos, bg_units(j, block));
  flush_dma();
}

// ---- write-behind

// The current batch is a step's writes: they stay in flight with the step's
// locks while the next step reads into the other buffer set and the other half
// of the command table. targets: for a rebuild, the slots they must reach;
// failed: slots whose writes already failed.
__device__ void bg_defer_writes(BgJob& j, uint32_t targets, uint32_t failed) {
  j.pend = 1;
  j.pend_lo = j.first;
  j.pend_hi = j.cmd_nr;
  j.pend_targets = targets;
  j.pend_failed = failed;
  j.pend_publish = UINT64_MAX;
  for (uint32_t i = 0; i < j.locks_held; ++i) j.pend_locks[i] = j.locks[i];
  j.pend_lock_nr = j.lock_nr;
  j.pend_locks_held = j.locks_held;
  j.locks_held = 0;
  j.lock_nr = 0;
  j.first = j.first == 0 ? BG_BATCH_MAX : 0;
  j.cmd_nr = j.first;
  j.pages0 = j.pages0 == 0 ? j.region : 0;
}

// Waits for the writes in flight, fails the members whose writes failed,
// releases their locks and, when `publish` and no stop is seen, publishes
// their step's end. A rebuild whose writes reached no member of the pass
// stops (j.halt) without publishing it.
__device__ void bg_settle(IPCPage* page, uint32_t* stamp, BgJob& j, bool publish) {
  if (!j.pend) return;
  for (;;) {
    uint32_t open = 0;
    for (uint32_t ci = j.pend_lo; ci < j.pend_hi; ++ci) open += j.cmds[ci].done ? 0u : 1u;
    if (open == 0) break;
    bg_wait_once(page, stamp, j);
  }
  __threadfence_system();
  uint32_t failed = j.pend_failed;
  for (uint32_t ci = j.pend_lo; ci < j.pend_hi; ++ci) {
    const BgCmd& c = j.cmds[ci];
    if (c.status == NVME_OK) continue;
    failed |= 1u << c.slot;
    bg_member_error(j, c);
  }
  j.pend = 0;
  locks_release(j.pend_locks, j.pend_locks_held);
  wake_lock_waiters(UINT32_MAX);
  if (j.kind == BG_REBUILD && (j.pend_targets & ~failed) == 0) {
    j.halt = 1;
    return;
  }
  if (program_stopping(page)) j.stopping = 1;
  if (publish && !j.stopping && j.pend_publish != UINT64_MAX) bg_publish_progress(page, j, j.pend_publish);
}

// ---- locks

// Takes the lock slots j.locks[0, nr) in ascending order; false when the
// program stops first or the writes in flight end the job (nothing is held
// then).
__device__ bool bg_take_locks(IPCPage* page, uint32_t* stamp, BgJob& j, uint32_t nr) {
  j.lock_nr = lock_slots_normalise(j.locks, nr);
  j.locks_held = 0;
  if (j.pend) {
    if (locks_take(j.locks, j.lock_nr, j.locks_held, BG_LOCK_TAG)) return true;
    // Never wait while holding the locks of the writes in flight (nor for one
    // of them): they end first.
    locks_release(j.locks, j.locks_held);
    bg_settle(page, stamp, j, true);
    if (j.halt) return false;
  }
  while (!locks_take(j.locks, j.lock_nr, j.locks_held, BG_LOCK_TAG)) {
    ack_stamp(stamp);
    if (program_stopping(page)) {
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
    if (program_stopping(page)) {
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
