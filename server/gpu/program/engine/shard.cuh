// A shard: one primary warp serving its share of the drive-group queues on its
// own queue of every member (qid = shard + 1), in one loop that never blocks:
//   reap member completions -> move commands on (recovery, next step, done)
//   -> retry what waits for locks or queue room -> post completions
//   -> fetch new commands (unless stopping) -> sleep on the wake word when
//   nothing moved.
// Stop: once req_version differs from run_version nothing is fetched; the
// shard returns when every command it took has completed. A member command
// ends by its completion, by the controller's abort at its time-out, or by the
// engine giving up on its member (member_io.cuh), which waits only for the
// service's member-failure handler: a stop never waits for the service mutex
// nor for a drive that stopped answering.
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
    // Every column needs a copy that took the whole step ...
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
    // ... and one that can be read: a member still in rebuild alone is no
    // copy a read may come from.
    uint32_t readable = 0;
    for (uint32_t s = 0; s < n; ++s)
      if (member_usable(g, s, true)) readable |= 1u << s;
    for (uint32_t k = 0; k < l.width && r.status == NVME_OK; ++k) {
      if (r.opcode != NVME_OP_FLUSH && column_run(l, r.step_lba, r.step_blocks, k).count == 0) continue;
      uint32_t kept = 0;
      for (uint32_t c = 0; c < l.copies; ++c) kept |= 1u << column_copy_slot(l, n, k, c);
      if ((kept & r.issued_slots & ~r.failed_slots & readable) == 0) r.status = NVME_WRITE_FAULT;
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
    r.unposted_ms = gpu_now_ms();
    ++sh.unposted_nr;
  }
}

// The members a write depends on: every member of a parity group, else the
// copies of the columns its steps touched.
__device__ uint32_t rcmd_record_slots(const RaidCmd& r) {
  if (!rcmd_is_write(r)) return 0;
  const IPCDriveGroup& g = rcmd_group(r);
  const uint32_t n = ipc_load(g.member_nr);
  if (parity_shape(ipc_load(g.mode), n).d != 0) return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
  return r.touched_slots;
}

// Posts a finished command, or holds it while a member failure it depends on
// is not on record yet (released in order by release_held).
__device__ void rcmd_finish(ShardState& sh, uint32_t ri, uint16_t status, uint32_t* posted) {
  RaidCmd& r = rcmd_at(ri);
  r.status = status;
  bool unrecorded = false;
  if (members_await_record(rcmd_group(r), rcmd_record_slots(r), &unrecorded)) {
    r.state = RC_HELD;
    r.hold_order = sh.hold_next++;
    ++sh.held_nr;
    return;
  }
  if (unrecorded) r.status = NVME_WRITE_FAULT;  // never acknowledged without its record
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

// What the failed command was and where it stood on its member's queue.
__device__ void print_member_command(const ShardState& sh, uint32_t shard, uint32_t mi) {
  const MemberCmd& mc = mcmd_at(mi);
  const RaidCmd& r = rcmd_at(mc.rcmd);
  const NvmeQpDesc& d = nvme_qps[nvme_qp_pd_index(mc.inst, static_cast<int>(shard) + 1)];
  uint32_t busy = 0;
  for (uint32_t i = 0; i < g_online_pd_nr; ++i)
    if (sh.inflight[g_online_pd_list[i]] != 0) busy |= 1u << g_online_pd_list[i];
  ring_printf(GPU_MSG_PD_QUEUE, static_cast<unsigned>(blockIdx.x), static_cast<unsigned>(threadIdx.x), shard + 1, busy,
              shard, static_cast<unsigned>(sh.inflight[mc.inst]));
  NvmeSqe sqe;
  member_sqe(&sqe, rcmd_group(r).members[mc.slot], mc.opcode, static_cast<uint16_t>(mi), mc.mblock, mc.blocks, mc.fua);
  const bool rw = mc.opcode == NVME_OP_READ || mc.opcode == NVME_OP_WRITE;
  const unsigned long long prp1 = !rw ? 0ull : mc.prebuilt ? mc.prp1 : rcmd_page(r, mc.first_page);
  ring_printf(GPU_MSG_PD_SQE, static_cast<unsigned>(blockIdx.x), static_cast<unsigned>(threadIdx.x),
              static_cast<unsigned>(d.sq_run_idx[0]), static_cast<unsigned>(sqe.opcode) | (unsigned{sqe.cid} << 16),
              static_cast<unsigned>(sqe.nsid), 0ull, prp1, static_cast<unsigned long long>(pd_prplst_addrs[mi]),
              static_cast<unsigned long long>(mc.mblock), static_cast<unsigned>(mc.blocks));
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

// What a member command's end means: its status, or Command Abort Requested
// for one abandoned with its member (`gone` when the member vanished).
__device__ void mcmd_complete(ShardState& sh, uint32_t shard, uint32_t mi, uint16_t status, bool gone,
                              uint32_t* rung, uint32_t* posted) {
  MemberCmd& mc = mcmd_at(mi);
  RaidCmd& r = rcmd_at(mc.rcmd);
  if (status == NVME_OK && mc.prebuilt) {
    parity_mcmd_complete(sh, shard, mi, status, gone, rung, posted);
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
  if (mc.prebuilt) {
    parity_mcmd_complete(sh, shard, mi, status, gone, rung, posted);
    return;
  }
  const bool keep = member_command_failed(r.dg, mc.slot, mc.inst, mc.opcode, status, gone);
  if (mc.opcode == NVME_OP_READ) {
    if (mc.purpose == MP_NORMAL) {
      mc.bad_slot = mc.slot;
      mc.bad_media = keep ? 1 : 0;
    }
    mc.tried_slots |= 1u << mc.slot;
    mcmd_recover(sh, shard, mi, rung, posted);
    return;
  }
  // A write that did not land: that copy is stale from now on (the rules
  // above failed its member).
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
        if (mi >= sh.mcmd_base && mi < sh.mcmd_base + sh.mcmd_nr)
          ring_printf(GPU_MSG_UNEXPECTED_RSTATE, static_cast<unsigned>(blockIdx.x),
                      static_cast<unsigned>(threadIdx.x), static_cast<unsigned>(mcmd_at(mi).state), 1u << inst);
        continue;
      }
      if (sh.inflight[inst] != 0) --sh.inflight[inst];
      member_answered(sh.watch, inst);
      const uint16_t status = nvme_cqe_status(cqe.status);
      if (status != NVME_OK) {
        print_member_error(inst, cqe.status, mcmd_at(mi).rcmd);
        print_member_command(sh, shard, mi);
      }
      mcmd_complete(sh, shard, mi, status, false, rung, posted);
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
    case RC_HELD: return "failure record";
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

// Gives up on the members whose commands no longer end by themselves
// (member_io.cuh): their commands in flight are abandoned until the
// member-failure handler has disabled them. True when it abandoned any.
__device__ bool check_members(ShardState& sh) {
  const uint32_t now = gpu_now_ms();
  sh.checked_ms = now;
  uint32_t busy = 0;
  for (uint32_t i = 0; i < g_online_pd_nr; ++i)
    if (sh.inflight[g_online_pd_list[i]] != 0) busy |= 1u << g_online_pd_list[i];
  if (busy == 0) return false;
  uint32_t overdue = 0;
  uint32_t long_overdue = 0;
  uint32_t where[IPC_MAX_PDS];  // a command of each member: its group and slot
  for (uint32_t i = 0; i < sh.mcmd_nr; ++i) {
    const MemberCmd& mc = mcmd_at(sh.mcmd_base + i);
    if (mc.state != MC_INFLIGHT) continue;
    where[mc.inst] = sh.mcmd_base + i;
    if (member_overdue(mc.sent_ms, now)) overdue |= 1u << mc.inst;
    if (member_overdue(mc.sent_ms, now, MEMBER_GIVE_UP_BUSY_MS)) long_overdue |= 1u << mc.inst;
  }
  const uint32_t silent = member_watch_silent(sh.watch, busy, overdue, long_overdue);
  uint32_t given_up = 0;
  for (uint32_t left = busy; left != 0; left &= left - 1) {
    const uint32_t inst = gpu_lowest_bit(left);
    const uint32_t verdict = member_verdict(inst, (silent >> inst) & 1u);
    if (verdict == MV_ANSWERS) continue;
    const MemberCmd& any = mcmd_at(where[inst]);
    member_give_up(rcmd_at(any.rcmd).dg, any.slot, inst, verdict);
    given_up |= 1u << inst;
    for (uint32_t i = 0; i < sh.mcmd_nr; ++i) {
      MemberCmd& mc = mcmd_at(sh.mcmd_base + i);
      if (mc.state != MC_INFLIGHT || mc.inst != inst) continue;
      mc.state = MC_ABANDONED;
      mc.abandoned_gone = verdict == MV_GONE ? 1 : 0;
      --sh.inflight[inst];
      ++sh.abandoned_nr;
    }
  }
  if (given_up != 0)
    ring_printf(GPU_MSG_PD_MASKS, static_cast<unsigned>(blockIdx.x), static_cast<unsigned>(threadIdx.x), given_up,
                busy, overdue | silent, ipc_load(failed_pd_mask));
  return given_up != 0;
}

// Abandoned member commands whose controller the handler has disabled end as
// failed; held completions whose failures are on record go out, in order.
__device__ bool release_answered(ShardState& sh, uint32_t shard, uint32_t* rung, uint32_t* posted) {
  bool progress = false;
  for (uint32_t i = 0; i < sh.mcmd_nr && sh.abandoned_nr != 0; ++i) {
    const uint32_t mi = sh.mcmd_base + i;
    MemberCmd& mc = mcmd_at(mi);
    if (mc.state != MC_ABANDONED || !member_failure_handled(mc.inst)) continue;
    mc.state = MC_INFLIGHT;
    --sh.abandoned_nr;
    mcmd_complete(sh, shard, mi, NVME_ABORT_REQUESTED, mc.abandoned_gone != 0, rung, posted);
    progress = true;
  }
  while (sh.held_nr != 0) {
    uint32_t first = UINT32_MAX;
    for (uint32_t i = 0; i < sh.rcmd_nr; ++i) {
      const uint32_t ri = sh.rcmd_base + i;
      if (rcmd_at(ri).state == RC_HELD && (first == UINT32_MAX || rcmd_at(ri).hold_order < rcmd_at(first).hold_order))
        first = ri;
    }
    if (first == UINT32_MAX) {
      sh.held_nr = 0;
      break;
    }
    RaidCmd& r = rcmd_at(first);
    bool unrecorded = false;
    if (members_await_record(rcmd_group(r), rcmd_record_slots(r), &unrecorded)) break;
    --sh.held_nr;
    rcmd_finish(sh, first, r.status, posted);
    progress = true;
  }
  return progress;
}

// While stopping, a completion that finds the drive-group CQ full for
// DG_POST_GIVE_UP_MS is dropped: nobody reaps that queue any more (every
// caller of the driver gave up on it), and the stop must not wait for one.
constexpr uint32_t DG_POST_GIVE_UP_MS = 5000;
__device__ void drop_unposted(ShardState& sh) {
  const uint32_t now = gpu_now_ms();
  for (uint32_t i = 0; i < sh.rcmd_nr && sh.unposted_nr != 0; ++i) {
    const uint32_t ri = sh.rcmd_base + i;
    RaidCmd& r = rcmd_at(ri);
    if (r.state != RC_DONE || static_cast<int32_t>(now - r.unposted_ms) < static_cast<int32_t>(DG_POST_GIVE_UP_MS))
      continue;
    const NvmeQpDesc& d = nvme_qps[nvme_qp_dg_index(r.dg, r.qid)];
    ring_printf(GPU_MSG_QUEUE_FULL, sh.unposted_nr, 0u, d.cq_run_idx[0], ipc_load(*qp_ptr<uint32_t>(d.cq_db_gaddr)));
    --sh.unposted_nr;
    rcmd_free(sh, ri);
  }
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

// Internal linkage: the compiler sees its one caller and fits it into that
// kernel's register budget (an external function is compiled on its own).
static __device__ void serve_shard(IPCPage* page, uint32_t shard, uint32_t* stamp) {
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
    progress = release_answered(sh, shard, &rung, &posted) || progress;
    progress = retry_waiting(sh, shard, &rung, &posted) || progress;
    if (!stopping) progress = fetch_commands(sh, shard, page, &rung, &posted) || progress;
    report_long_waits(sh);
    ring_members(shard, rung);
    if (stopping && sh.rcmd_active == 0) break;
    // An idle pass, and a busy loop now and then, looks for members that stopped answering.
    if ((!progress || gpu_now_ms() - sh.checked_ms >= MEMBER_CHECK_MS) && check_members(sh)) progress = true;
    if (stopping && sh.unposted_nr != 0) drop_unposted(sh);
    if (progress) continue;
    if (shard == 0) reassert_failed_states(page);
    // With nothing taken there is no deadline to watch: the shard's sources
    // (its queues, its members' completions, the page) wake it.
    gpu_wait(&sh.word, seen, sh.locking_nr != 0 ? 50000u : sh.rcmd_active == 0 ? IDLE_PAGE_WAIT_NS : IDLE_WAIT_NS);
  }
  gpu_unwatch_all();
}
