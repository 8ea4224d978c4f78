// A shard: one primary warp serving its share of the drive-group queues on its
// own queue of every member (qid = shard + 1), in one loop that never blocks:
//   reap member completions -> move commands on (recovery, next step, done)
//   -> retry what waits for locks or queue room -> post completions
//   -> fetch new commands (unless stopping) -> sleep on the wake word when
//   nothing moved.
// Stop: once req_version differs from run_version nothing is fetched; the
// shard returns when every command it took has completed. Commands on a member
// the service reports missing are dropped (a vanished controller never
// completes or touches memory again); every other one ends by completion or by
// the controller's abort at its time-out.
#pragma once

#include <cstdint>

#include "gpu_messages.cuh"
#include "raid_cmd.cuh"
#include "raid_parity.cuh"

// A warp's heartbeat: it answers the service's stamp while it runs (a stalled
// emulated GPU holds it here, as a hung GPU would not answer).
__device__ __forceinline__ void ack_stamp(uint32_t* stamp) {
  gpu_stall_point();
  if (ipc_load(*stamp) != 0) ipc_store(*stamp, 0u);
}

// ---- the launch plan

__device__ __forceinline__ uint32_t plan_value(uint32_t i) { return ipc_load(warp_sync_state[i]); }

// Number of member queues of driver instance `inst` built for this launch.
__device__ uint32_t pd_built_queues(uint32_t inst) {
  uint32_t q = 0;
  while (q < PD_QUEUE_NR && nvme_qps[nvme_qp_pd_index(static_cast<int>(inst), static_cast<int>(q) + 1)].built == 1) ++q;
  return q;
}

// The drive-group queues in use, in a fixed order: group by group, qid 1..cpus.
__device__ __forceinline__ uint32_t dg_queue_count(IPCPage* page) {
  uint32_t n = 0;
  for (int dg = 0; dg < IPC_MAX_DGS; ++dg)
    if (ipc_load(page->dg[dg].member_nr) != 0) n += g_active_dgq_nr;
  return n;
}

// The leader's part of a launch start, before any shard runs: member
// bookkeeping, the shard count, and every shard's pools.
__device__ void make_launch_plan(IPCPage* page) {
  refresh_failed_set(page);
  uint32_t online = 0;
  uint32_t min_queues = PD_QUEUE_NR;
  g_online_pd_nr = 0;
  for (int dg = 0; dg < IPC_MAX_DGS; ++dg) {
    const IPCDriveGroup& g = page->dg[dg];
    const uint32_t n = ipc_load(g.member_nr);
    for (uint32_t s = 0; s < n; ++s) {
      if (!member_usable(g, s, false)) continue;
      const uint32_t inst = ipc_load(g.members[s].inst);
      if ((online >> inst) & 1u) continue;
      online |= 1u << inst;
      g_online_pd_list[g_online_pd_nr++] = inst;
      const uint32_t q = pd_built_queues(inst);
      if (q < min_queues) min_queues = q;
    }
  }
  online_pd_mask = online;
  const uint32_t shards = engine_shard_count(min_queues, total_phyq_warps, dg_queue_count(page));
  const uint64_t pool = gpu_pool_page_count();
  const ShardBudget budget = shard_budget(pool, shards);
  const uint32_t rcmd_per = RCMD_NR / shards;
  const uint32_t mcmd_per = budget.mcmds;
  const uint32_t pages_per = budget.pages;
  // Each group's step, cut once to what one shard holds, so that every step a
  // shard starts can get its pages and member commands.
  for (uint32_t dg = 0; dg < IPC_MAX_DGS; ++dg) {
    const uint16_t mode = ipc_load(page->dg[dg].mode);
    const uint32_t n = ipc_load(page->dg[dg].member_nr);
    warp_sync_state[PLAN_GROUP_STEP + dg] = group_step_size(budget, mode, n);
  }
  for (uint32_t s = 0; s < shards; ++s) {
    ShardState& sh = shard_at(s);
    memset(&sh, 0, sizeof(sh));
    sh.rcmd_base = s * rcmd_per;
    sh.rcmd_nr = rcmd_per;
    sh.rcmd_free = rcmd_per;
    for (uint32_t i = 0; i < rcmd_per; ++i) {
      raid_pool_idx[sh.rcmd_base + i] = sh.rcmd_base + i;
      rcmd_at(sh.rcmd_base + i).state = RC_FREE;
    }
    // Buffer pages: the GPU pool's third quarter after the page of zeros.
    sh.page_first = static_cast<uint32_t>(pool / 2 + 1 + uint64_t{s} * pages_per);
    sh.page_count = pages_per;
    sh.mcmd_base = s * mcmd_per;
    sh.mcmd_nr = mcmd_per;
    sh.mcmd_free = mcmd_per;
    for (uint32_t i = 0; i < mcmd_per; ++i) {
      mcmd_free_stack()[sh.mcmd_base + i] = sh.mcmd_base + i;
      mcmd_at(sh.mcmd_base + i).state = MC_FREE;
    }
  }
  raid_pool_used = 0;
  warp_sync_state[PLAN_SHARDS] = shards;
  warp_sync_state[PLAN_PD_QUEUES] = min_queues;
  bg_plan_job(page);  // the background job, and the resync frontier foreground reads obey
  __threadfence();
  ipc_store(warp_sync_state[PLAN_READY], 1u);
}

// ---- completing

__device__ void wake_lock_waiters(uint32_t self) {
  const uint32_t shards = plan_value(PLAN_SHARDS);
  for (uint32_t s = 0; s < shards; ++s) {
    if (s == self) continue;
    ShardState& other = shard_at(s);
    if (ipc_load(other.locking_nr) != 0) gpu_wake(&other.word);
  }
}

__device__ void rcmd_finish(ShardState& sh, uint32_t ri, uint16_t status, uint32_t* posted);

// A step's member commands have all completed.
__device__ void rcmd_step_done(ShardState& sh, uint32_t shard, uint32_t ri, uint32_t* rung, uint32_t* posted) {
  RaidCmd& r = rcmd_at(ri);
  if (r.locks_held != 0) {
    locks_release(r.locks, r.locks_held);
    wake_lock_waiters(shard);
  }
  if (r.status == NVME_OK && r.opcode != NVME_OP_READ) {
    // Every column needs a copy that took the whole step.
    const IPCDriveGroup& g = rcmd_group(r);
    const uint32_t n = ipc_load(g.member_nr);
    const ColumnLayout l = column_layout(ipc_load(g.mode), n);
    const ParityShape ps = parity_shape(ipc_load(g.mode), n);
    if (ps.d != 0) {
      // A flush of a parity group: no more members behind than the redundancy.
      uint32_t out = 0;
      for (uint32_t s = 0; s < n; ++s)
        out += (((r.issued_slots & ~r.failed_slots) >> s) & 1u) ? 0 : 1;
      if (out > ps.red) r.status = NVME_WRITE_FAULT;
    }
    for (uint32_t k = 0; k < l.width && r.status == NVME_OK; ++k) {
      if (r.opcode != NVME_OP_FLUSH && column_run(l, r.step_lba, r.step_blocks, k).count == 0) continue;
      uint32_t kept = 0;
      for (uint32_t c = 0; c < l.copies; ++c) kept |= 1u << column_copy_slot(l, n, k, c);
      if ((kept & r.issued_slots & ~r.failed_slots) == 0) r.status = NVME_WRITE_FAULT;
    }
  }
  if (r.status == NVME_OK && r.opcode != NVME_OP_FLUSH && rcmd_next_step(r)) {
    const ColumnLayout l = column_layout(ipc_load(rcmd_group(r).mode), ipc_load(rcmd_group(r).member_nr));
    if (!rcmd_plan_locks(r, l)) {
      rcmd_finish(sh, ri, NVME_INTERNAL_ERROR, posted);
      return;
    }
    r.state = RC_LOCKING;
    ++sh.locking_nr;
    return;
  }
  rcmd_finish(sh, ri, r.status, posted);
}

__device__ void rcmd_post_or_hold(ShardState& sh, uint32_t ri, uint32_t* posted) {
  RaidCmd& r = rcmd_at(ri);
  NvmeQpDesc& d = nvme_qps[nvme_qp_dg_index(r.dg, r.qid)];
  if (dg_post(d, r.cid, r.status)) {
    *posted = 1;
    gpu_notify(GPU_WAKE_DG_COMPLETE, r.dg, r.qid);
    rcmd_free(sh, ri);
  } else if (r.state != RC_DONE) {
    r.state = RC_DONE;
    ++sh.unposted_nr;
  }
}

__device__ void rcmd_finish(ShardState& sh, uint32_t ri, uint16_t status, uint32_t* posted) {
  RaidCmd& r = rcmd_at(ri);
  r.status = status;
  r.state = RC_RUNNING;
  rcmd_post_or_hold(sh, ri, posted);
}

// Takes a step's locks (when it has any) and sends it, once the member
// commands it may need are free (it sends them all at once).
__device__ bool rcmd_try_run(ShardState& sh, uint32_t shard, uint32_t ri, uint32_t* rung, uint32_t* posted) {
  RaidCmd& r = rcmd_at(ri);
  const uint32_t n = ipc_load(rcmd_group(r).member_nr);
  if (sh.mcmd_free < column_step_mcmds(column_layout(ipc_load(rcmd_group(r).mode), n), n, r.step_blocks)) return false;
  if (!locks_take(r.locks, r.lock_nr, r.locks_held, ri + 1)) return false;
  r.state = RC_RUNNING;
  const uint16_t st = rcmd_issue_step(sh, shard, ri, rung);
  if (st != NVME_OK && r.status == NVME_OK) r.status = st;
  if (r.pending == 0) rcmd_step_done(sh, shard, ri, rung, posted);
  return true;
}

__device__ void print_member_error(uint32_t inst, uint16_t field, uint32_t ri) {
  const NvmeStatusPrintArgs a = nvme_status_print_args(field);
  ring_printf(GPU_MSG_PD_ERROR, static_cast<unsigned>(blockIdx.x), static_cast<unsigned>(threadIdx.x),
              static_cast<int>(inst), a.name, a.crd, a.more, a.dnr, ri);
}

// Sends a recovery read of mc's blocks to another copy, once its locks are held.
__device__ void mcmd_recover(ShardState& sh, uint32_t shard, uint32_t mi, uint32_t* rung, uint32_t* posted);

__device__ void mcmd_release(ShardState& sh, uint32_t shard, uint32_t mi) {
  MemberCmd& mc = mcmd_at(mi);
  if (mc.locks_held != 0) {
    locks_release(mc.locks, mc.locks_held);
    wake_lock_waiters(shard);
  }
  mcmd_free(sh, mi);
}

// The member command is over (its outcome already in its RaidCmd).
__device__ void mcmd_done(ShardState& sh, uint32_t shard, uint32_t mi, uint32_t* rung, uint32_t* posted) {
  const uint32_t ri = mcmd_at(mi).rcmd;
  mcmd_release(sh, shard, mi);
  RaidCmd& r = rcmd_at(ri);
  if (--r.pending == 0) rcmd_step_done(sh, shard, ri, rung, posted);
}

// What a member command's completion (or its member's disappearance) means.
__device__ void mcmd_complete(ShardState& sh, uint32_t shard, uint32_t mi, uint16_t field, bool vanished,
                              uint32_t* rung, uint32_t* posted) {
  MemberCmd& mc = mcmd_at(mi);
  RaidCmd& r = rcmd_at(mc.rcmd);
  const uint16_t status = vanished ? NVME_ABORT_REQUESTED : nvme_cqe_status(field);
  if (!vanished && sh.inflight[mc.inst] != 0) --sh.inflight[mc.inst];
  if (status == NVME_OK && mc.prebuilt) {
    parity_mcmd_complete(sh, shard, mi, status, vanished, rung, posted);
    return;
  }
  if (status == NVME_OK) {
    if (mc.purpose == MP_RECOVER_READ && mc.bad_media && member_usable(rcmd_group(r), mc.bad_slot, false)) {
      // The good copy is in the driver's pages: write it back where the read failed.
      mc.purpose = MP_REWRITE;
      mc.opcode = NVME_OP_WRITE;
      mc.slot = mc.bad_slot;
      mc.inst = ipc_load(rcmd_group(r).members[mc.bad_slot].inst);
      mc.fua = 0;
      mcmd_launch(sh, shard, mi, rung);
      return;
    }
    mcmd_done(sh, shard, mi, rung, posted);
    return;
  }
  if (!vanished) print_member_error(mc.inst, field, mc.rcmd);
  if (mc.prebuilt) {
    parity_mcmd_complete(sh, shard, mi, status, vanished, rung, posted);
    return;
  }
  const bool media = (status >> 8) == NVME_SCT_MEDIA;
  if (status == NVME_DATA_TRANSFER_ERROR) count_dma_error(mc.inst);
  if (mc.opcode == NVME_OP_READ) {
    bool keep = media && !vanished;
    if (keep && ++sh.media_errors[mc.inst] >= MEDIA_ERRORS_TO_FAIL) keep = false;
    if (!keep) fail_member(r.dg, mc.slot, mc.inst, vanished);
    if (mc.purpose == MP_NORMAL) {
      mc.bad_slot = mc.slot;
      mc.bad_media = keep ? 1 : 0;
    }
    mc.tried_slots |= 1u << mc.slot;
    mcmd_recover(sh, shard, mi, rung, posted);
    return;
  }
  // A write that did not land: that copy is stale from now on.
  fail_member(r.dg, mc.slot, mc.inst, vanished);
  if (mc.purpose != MP_REWRITE) r.failed_slots |= 1u << mc.slot;
  mcmd_done(sh, shard, mi, rung, posted);
}

__device__ void mcmd_recover(ShardState& sh, uint32_t shard, uint32_t mi, uint32_t* rung, uint32_t* posted) {
  MemberCmd& mc = mcmd_at(mi);
  RaidCmd& r = rcmd_at(mc.rcmd);
  const IPCDriveGroup& g = rcmd_group(r);
  const uint32_t n = ipc_load(g.member_nr);
  const ColumnLayout l = column_layout(ipc_load(g.mode), n);
  // The column of the failed slot.
  uint32_t column = 0;
  if (l.copies == 1) column = mc.bad_slot;
  else if (l.width > 1) column = mc.bad_slot < l.width ? mc.bad_slot : n - 1 - mc.bad_slot;
  const uint32_t s = pick_read_copy(g, l, n, column, mc.mblock, mc.tried_slots, mc.blocks);
  if (s == UINT32_MAX) {
    r.status = NVME_UNRECOVERED_READ;
    mcmd_done(sh, shard, mi, rung, posted);
    return;
  }
  if (mc.lock_nr == 0) {
    // Under the range lock no writer can slip between the read of the good
    // copy and its write-back.
    uint32_t nr = 0;
    for (uint64_t key = mc.mblock / LOCK_SPAN_BLOCKS; key <= (mc.mblock + mc.blocks - 1) / LOCK_SPAN_BLOCKS; ++key)
      mc.locks[nr++] = lock_slot_of(r.dg, column, key);
    mc.lock_nr = static_cast<uint8_t>(lock_slots_normalise(mc.locks, nr));
  }
  mc.purpose = MP_RECOVER_READ;
  mc.opcode = NVME_OP_READ;
  mc.slot = static_cast<uint8_t>(s);
  mc.inst = ipc_load(g.members[s].inst);
  if (!locks_take(mc.locks, mc.lock_nr, mc.locks_held, (mi + 1) | MCMD_LOCK_TAG)) {
    mc.state = MC_LOCKING;
    ++sh.locking_nr;
    return;
  }
  mcmd_launch(sh, shard, mi, rung);
}

// ---- the loop's passes

__device__ bool reap_members(ShardState& sh, uint32_t shard, uint32_t* rung, uint32_t* posted) {
  bool progress = false;
  const uint32_t qid = shard + 1;
  for (uint32_t i = 0; i < g_online_pd_nr; ++i) {
    const uint32_t inst = g_online_pd_list[i];
    if (sh.inflight[inst] == 0) continue;
    NvmeQpDesc& d = nvme_qps[nvme_qp_pd_index(static_cast<int>(inst), static_cast<int>(qid))];
    const uint32_t entries = PD_QUEUE_MAX_ENTRIES;  // the controller's queue size (1 << 9)
    NvmeCqe cqe;
    bool any = false;
    while (pd_reap(d, entries, &cqe)) {
      any = true;
      const uint32_t mi = cqe.cid;
      if (mi < sh.mcmd_base || mi >= sh.mcmd_base + sh.mcmd_nr || mcmd_at(mi).state != MC_INFLIGHT ||
          mcmd_at(mi).inst != inst) {
        ring_printf(GPU_MSG_WRONG_PD_IO_STAT, static_cast<unsigned>(blockIdx.x), static_cast<unsigned>(threadIdx.x));
        continue;
      }
      mcmd_complete(sh, shard, mi, cqe.status, false, rung, posted);
    }
    if (any) {
      pd_ring_cq(d, inst);
      progress = true;
    }
  }
  return progress;
}

__device__ bool retry_waiting(ShardState& sh, uint32_t shard, uint32_t* rung, uint32_t* posted) {
  bool progress = false;
  if (sh.locking_nr != 0 || sh.waiting_nr != 0) {
    for (uint32_t i = 0; i < sh.rcmd_nr; ++i) {
      const uint32_t ri = sh.rcmd_base + i;
      RaidCmd& r = rcmd_at(ri);
      const uint8_t state = r.state;
      if (state != RC_LOCKING && state != RC_WAIT_PAGES && state != RC_WAIT_MCMDS) continue;
      if (state == RC_LOCKING) --sh.locking_nr;
      else --sh.waiting_nr;
      const bool parity = parity_shape(ipc_load(rcmd_group(r).mode), ipc_load(rcmd_group(r).member_nr)).d != 0 &&
                          r.opcode != NVME_OP_FLUSH;
      if (!parity) {
        if (!rcmd_try_run(sh, shard, ri, rung, posted)) ++sh.locking_nr;
        else progress = true;
        continue;
      }
      r.state = RC_RUNNING;
      if (state == RC_WAIT_MCMDS) parity_send(sh, shard, ri, rung, posted);
      else parity_begin_step(sh, shard, ri, rung, posted);
      if (r.state != state) progress = true;
    }
    for (uint32_t i = 0; i < sh.mcmd_nr && sh.locking_nr != 0; ++i) {
      const uint32_t mi = sh.mcmd_base + i;
      MemberCmd& mc = mcmd_at(mi);
      if (mc.state != MC_LOCKING) continue;
      if (locks_take(mc.locks, mc.lock_nr, mc.locks_held, (mi + 1) | MCMD_LOCK_TAG)) {
        --sh.locking_nr;
        mcmd_launch(sh, shard, mi, rung);
        progress = true;
      }
    }
  }
  if (sh.pending_nr != 0) {
    for (uint32_t i = 0; i < sh.mcmd_nr && sh.pending_nr != 0; ++i) {
      const uint32_t mi = sh.mcmd_base + i;
      if (mcmd_at(mi).state != MC_PENDING) continue;
      if (mcmd_try_submit(sh, shard, mi, rung)) {
        --sh.pending_nr;
        progress = true;
      }
    }
  }
  if (sh.unposted_nr != 0) {
    for (uint32_t i = 0; i < sh.rcmd_nr && sh.unposted_nr != 0; ++i) {
      const uint32_t ri = sh.rcmd_base + i;
      if (rcmd_at(ri).state != RC_DONE) continue;
      uint32_t p = 0;
      rcmd_post_or_hold(sh, ri, &p);
      if (p) {
        --sh.unposted_nr;
        progress = true;
        *posted = 1;
      }
    }
  }
  return progress;
}

__device__ bool fetch_commands(ShardState& sh, uint32_t shard, IPCPage* page, uint32_t* rung, uint32_t* posted) {
  bool progress = false;
  const uint32_t shards = plan_value(PLAN_SHARDS);
  uint32_t j = 0;
  for (uint32_t dg = 0; dg < IPC_MAX_DGS; ++dg) {
    const IPCDriveGroup& g = page->dg[dg];
    const uint32_t n = ipc_load(g.member_nr);
    if (n == 0) continue;
    const ColumnLayout l = column_layout(ipc_load(g.mode), n);
    const ParityShape ps = parity_shape(ipc_load(g.mode), n);
    // The member commands the group's step needs at most: one round of a
    // parity step, or a step of the other modes. A group the budget cannot
    // serve at all has its commands refused rather than left waiting.
    const uint32_t step = plan_value(PLAN_GROUP_STEP + dg);
    const uint32_t need = ps.d != 0 ? n * step : column_step_mcmds(l, n, step);
    for (uint32_t qid = 1; qid <= g_active_dgq_nr; ++qid, ++j) {
      if (j % shards != shard) continue;
      NvmeQpDesc& d = nvme_qps[nvme_qp_dg_index(static_cast<int>(dg), static_cast<int>(qid))];
      if (d.built != 1) continue;
      NvmeSqe sqe;
      // Nothing new starts while a command waits for pages or member
      // commands: what the shard holds goes to the waiters first.
      while (sh.rcmd_free != 0 && (step == 0 || (sh.waiting_nr == 0 && sh.mcmd_free >= need)) && dg_peek(d, &sqe)) {
        dg_consume(d);
        progress = true;
        const uint32_t ri = rcmd_alloc(sh);
        RaidCmd& r = rcmd_at(ri);
        memset(&r, 0, sizeof(r));
        r.dg = static_cast<uint8_t>(dg);
        r.qid = static_cast<uint16_t>(qid);
        r.state = RC_RUNNING;
        r.fetched_ms = gpu_now_ms();
        uint16_t st = rcmd_accept(r, sqe);
        if (st == NVME_OK && step == 0) st = NVME_INTERNAL_ERROR;
        if (st != NVME_OK || (r.opcode != NVME_OP_FLUSH && r.step_blocks == 0)) {
          rcmd_finish(sh, ri, st, posted);
          continue;
        }
        if (ps.d != 0 && r.opcode != NVME_OP_FLUSH) {
          r.step_lba = r.slba;
          r.step_blocks = 0;
          parity_next_step(r, ps);
          parity_plan_step(ri, ps);
          parity_begin_step(sh, shard, ri, rung, posted);
          continue;
        }
        if (!rcmd_plan_locks(r, l)) {
          rcmd_finish(sh, ri, NVME_INTERNAL_ERROR, posted);
          continue;
        }
        if (!rcmd_try_run(sh, shard, ri, rung, posted)) {
          r.state = RC_LOCKING;
          ++sh.locking_nr;
        }
      }
    }
  }
  return progress;
}

// A drive-group command waiting this long (for locks, pages, member commands,
// its members or room to post) is reported once in the printf ring.
constexpr uint32_t CMD_WAIT_REPORT_MS = 5000;
constexpr uint32_t CMD_WAIT_CHECK_MS = 1000;

__device__ const char* rcmd_wait_text(uint8_t state) {
  switch (state) {
    case RC_LOCKING: return "locks";
    case RC_WAIT_PAGES: return "buffer pages";
    case RC_WAIT_MCMDS: return "member commands";
    case RC_DONE: return "completion queue room";
    default: return "members";
  }
}

__device__ void report_long_waits(ShardState& sh) {
  if (sh.rcmd_active == 0) return;
  const uint32_t now = gpu_now_ms();
  if (now - sh.waits_checked_ms < CMD_WAIT_CHECK_MS) return;
  sh.waits_checked_ms = now;
  for (uint32_t i = 0; i < sh.rcmd_nr; ++i) {
    RaidCmd& r = rcmd_at(sh.rcmd_base + i);
    if (r.state == RC_FREE || r.wait_reported != 0 || now - r.fetched_ms < CMD_WAIT_REPORT_MS) continue;
    r.wait_reported = 1;
    ring_printf(GPU_MSG_DG_CMD_WAITED, static_cast<unsigned>(blockIdx.x), static_cast<unsigned>(threadIdx.x),
                static_cast<unsigned>(r.dg), static_cast<unsigned>(r.cid), static_cast<unsigned>(r.qid),
                (now - r.fetched_ms) / 1000u, rcmd_wait_text(r.state));
  }
}

// Commands on members the service reports missing are never completed by
// their controller: they end here.
__device__ bool drop_vanished(ShardState& sh, uint32_t shard, IPCPage* page, uint32_t* rung, uint32_t* posted) {
  uint32_t gone = 0;
  for (uint32_t i = 0; i < g_online_pd_nr; ++i) {
    const uint32_t inst = g_online_pd_list[i];
    if (sh.inflight[inst] != 0 && ipc_load(page->pd_states[inst]) == PDS_MISSING_VALUE) gone |= 1u << inst;
  }
  if (gone == 0) return false;
  for (uint32_t i = 0; i < sh.mcmd_nr; ++i) {
    const uint32_t mi = sh.mcmd_base + i;
    MemberCmd& mc = mcmd_at(mi);
    if (mc.state != MC_INFLIGHT || !((gone >> mc.inst) & 1u)) continue;
    --sh.inflight[mc.inst];
    mcmd_complete(sh, shard, mi, 0, true, rung, posted);
  }
  return true;
}

__device__ void ring_members(uint32_t shard, uint32_t rung) {
  while (rung != 0) {
    const uint32_t inst = gpu_lowest_bit(rung);
    rung &= rung - 1;
    pd_ring_sq(nvme_qps[nvme_qp_pd_index(static_cast<int>(inst), static_cast<int>(shard) + 1)], inst);
  }
}

__device__ __forceinline__ bool told_to_stop(IPCPage* page) {
  return ipc_load(page->req_version) != ipc_load(page->run_version);
}

__device__ void serve_shard(IPCPage* page, uint32_t shard, uint32_t* stamp) {
  ShardState& sh = shard_at(shard);
  const uint32_t shards = plan_value(PLAN_SHARDS);
  uint32_t j = 0;
  for (uint32_t dg = 0; dg < IPC_MAX_DGS; ++dg) {
    if (ipc_load(page->dg[dg].member_nr) == 0) continue;
    for (uint32_t qid = 1; qid <= g_active_dgq_nr; ++qid, ++j)
      if (j % shards == shard) gpu_watch(&sh.word, GPU_WAKE_DG_SUBMIT, dg, qid);
  }
  for (uint32_t i = 0; i < g_online_pd_nr; ++i) gpu_watch(&sh.word, GPU_WAKE_PD_COMPLETE, g_online_pd_list[i], shard + 1);
  gpu_watch(&sh.word, GPU_WAKE_IPC_PAGE, 0, 0);

  bool stopping = false;
  for (;;) {
    const uint32_t seen = ipc_load(sh.word);
    ack_stamp(stamp);
    if (ipc_load(page->gpu_assert) != 0) break;
    if (!stopping && told_to_stop(page)) stopping = true;
    uint32_t rung = 0;
    uint32_t posted = 0;
    bool progress = reap_members(sh, shard, &rung, &posted);
    progress = retry_waiting(sh, shard, &rung, &posted) || progress;
    if (!stopping) progress = fetch_commands(sh, shard, page, &rung, &posted) || progress;
    report_long_waits(sh);
    ring_members(shard, rung);
    if (stopping && sh.rcmd_active == 0) break;
    if (progress) continue;
    rung = 0;
    if (drop_vanished(sh, shard, page, &rung, &posted)) {
      ring_members(shard, rung);
      continue;
    }
    if (shard == 0) reassert_failed_states(page);
    gpu_wait(&sh.word, seen, sh.locking_nr != 0 ? 50000u : IDLE_WAIT_NS);
  }
  gpu_unwatch_all();
}
