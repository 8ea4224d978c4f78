// A shard: one primary warp serving its share of the drive-group queues on its
// own queue of every member (qid = shard + 1), in one loop that never blocks:
//   reap member completions -> move commands on (recovery, next step, done)
//   -> retry what waits for locks or queue room -> post completions
//   -> fetch new commands (unless stopping) -> when nothing moved, spin
//   briefly on the wake word if the shard just worked, else sleep on it.
// Stop: once req_version differs from run_version nothing is fetched; the
// shard returns when every command it took has completed. A member command
// ends by its completion, by the controller's abort at its time-out, or by the
// engine giving up on its member (member_io.cuh), which waits only for the
// service's member-failure handler: a stop never waits for the service mutex
// nor for a drive that stopped answering.
#pragma once

#include <cstdint>

#include "device_vars.cuh"
#include "gpu_print.cuh"
#include "member_health.cuh"
#include "member_io.cuh"
#include "queues.cuh"
#include "raid_cmd.cuh"
#include "raid_ops.cuh"
#include "rcmd_complete.cuh"
#include "warp_life.cuh"

// ---- the loop's passes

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
      if (rcmd_retry(sh, shard, ri, state, rung, posted)) progress = true;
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

__device__ bool fetch_commands(ShardState& sh, uint32_t shard, uint32_t* rung, uint32_t* posted) {
  bool progress = false;
  const uint32_t shards = plan_shards();
  uint32_t j = 0;
  for (uint32_t dg = 0; dg < IPC_MAX_DGS; ++dg) {
    const GroupView v = group_view(dg);
    if (v.members == 0) continue;
    // The member commands the group's step needs at most: one round of a
    // parity step, or a step of the other modes. A group the budget cannot
    // serve at all has its commands refused rather than left waiting.
    const uint32_t step = v.step;
    const uint32_t need = group_step_mcmds(v, step);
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
        rcmd_start(sh, shard, ri, rung, posted);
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
  const uint32_t silent = member_watch_silent(sh.watch, busy, overdue, long_overdue, now);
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

// A shard that just moved work spins this long for more before it sleeps: a
// caller at depth 1 submits its next command a few microseconds after its
// completion, and waking a sleeping shard costs more than that. Only work
// starts the spin, so an idle shard never spins.
constexpr uint32_t SHARD_BUSY_POLL_NS = 50000;

// Internal linkage: the compiler sees its one caller and fits it into that
// kernel's register budget (an external function is compiled on its own).
static __device__ void serve_shard(IPCPage* page, uint32_t shard, uint32_t* stamp) {
  ShardState& sh = shard_at(shard);
  const uint32_t shards = plan_shards();
  uint32_t j = 0;
  for (uint32_t dg = 0; dg < IPC_MAX_DGS; ++dg) {
    if (group_view(dg).members == 0) continue;
    for (uint32_t qid = 1; qid <= g_active_dgq_nr; ++qid, ++j)
      if (j % shards == shard) gpu_watch(&sh.word, GPU_WAKE_DG_SUBMIT, dg, qid);
  }
  for (uint32_t i = 0; i < g_online_pd_nr; ++i) gpu_watch(&sh.word, GPU_WAKE_PD_COMPLETE, g_online_pd_list[i], shard + 1);
  gpu_watch(&sh.word, GPU_WAKE_IPC_PAGE, 0, 0);

  bool stopping = false;
  uint32_t poll_left = 0;  // ns the shard still spins for more work before it sleeps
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
    if (!stopping) progress = fetch_commands(sh, shard, &rung, &posted) || progress;
    report_long_waits(sh);
    ring_members(shard, rung);
    if (stopping && sh.rcmd_active == 0) break;
    // An idle pass, and a busy loop now and then, looks for members that stopped answering.
    if ((!progress || gpu_now_ms() - sh.checked_ms >= MEMBER_CHECK_MS) && check_members(sh)) progress = true;
    if (stopping && sh.unposted_nr != 0) drop_unposted(sh);
    if (progress) {
      poll_left = SHARD_BUSY_POLL_NS;
      continue;
    }
    if (shard == 0) reassert_failed_states(page);
    if (poll_left != 0) {
      poll_left = gpu_poll(&sh.word, seen, poll_left);
      continue;
    }
    // With nothing taken there is no deadline to watch: the shard's sources
    // (its queues, its members' completions, the page) wake it. Shard 0 keeps
    // looking at the failed members' states while there are any.
    if (sh.rcmd_active == 0 && sh.locking_nr == 0 && sh.abandoned_nr == 0 &&
        (shard != 0 || ipc_load(failed_pd_mask) == 0))
      park_warp(page, stamp, &sh.word, seen);
    else
      gpu_wait(&sh.word, seen, sh.locking_nr != 0 ? 50000u : sh.rcmd_active == 0 ? IDLE_PAGE_WAIT_NS : IDLE_WAIT_NS);
  }
  gpu_unwatch_all();
}
