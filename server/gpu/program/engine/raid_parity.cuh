// The PARITY shape's commands (RAID5, RAID6): a drive-group command worked
// stripe by stripe. The layout is the shape's (raid_modes.h): group block g
// lies in stripe s = g / d at member block s, data index i = g % d, and within
// a stripe a block has a role: data 0..d-1, P = d, Q = d + 1 (role_member,
// member_role).
//
// A command goes in steps of the stripes the launch plan gives its group: at
// most PARITY_STEP_STRIPES, cut so that one step's pages and one round's member
// commands fit in a shard (engine_budget.h), so every step can get them. Steps
// are counted from the command's first stripe, so a command the driver cut on
// stripe boundaries to at most a step's stripes is one step, each member's
// part of it one member command. A step takes its buffer pages (before any
// lock: nobody waits for a lock holding pages another needs), a page per
// member and stripe, or only the parity's when every stripe is written whole;
// then the stripe locks (group, stripe), and then rounds:
//   reads  -> (a read failed: reconstruct, read what that needs) -> compute
//   -> writes -> check what landed.
// Per stripe (ParityJob) the plan is:
//   READ_DIRECT  requested data straight into the driver's pages;
//   READ_RECON   a requested block is unreadable: every readable block into
//                buffers, the lost ones recovered, the requested copied out;
//   FULL         every data block written: parity from the new data, no reads;
//   RMW / RCW    read-modify-write (old data and parity) or reconstruct-write
//                (the untouched data), whichever reads fewer blocks; always
//                RCW above a resync frontier (bg_parity_trusted);
//   RECON_WRITE  a member of the stripe is unusable: every readable block
//                into buffers, the lost recovered, parity from the new data.
// A media error makes its stripe recover the block and write it back (the
// member stays, as for mirrors); other errors fail the member. More losses than
// the redundancy: Unrecovered Read Error, or Write Fault for a write, before
// any byte of that stripe is written. A write succeeds only when, in every
// stripe, no more blocks than the redundancy are out of date.
#pragma once

#include <cstdint>

#include "bg_frontier.cuh"
#include "device_vars.cuh"
#include "member_health.cuh"
#include "parity.cuh"
#include "raid_cmd.cuh"
#include "raid_layout.cuh"
#include "range_lock.cuh"
#include "rcmd_complete.cuh"

__device__ __forceinline__ uint32_t role_bits(uint32_t first, uint32_t last) {
  return ((last >= 31 ? 0xFFFFFFFFu : ((1u << (last + 1)) - 1)) & ~((1u << first) - 1));
}
__device__ __forceinline__ uint32_t job_cmd_roles(const ParityJob& j) { return role_bits(j.first, j.last); }
__device__ __forceinline__ uint32_t parity_roles(const ParityShape& sh) { return role_bits(sh.d, sh.d + sh.red - 1); }
__device__ __forceinline__ uint32_t all_roles(const ParityShape& sh) { return role_bits(0, sh.d + sh.red - 1); }
__device__ __forceinline__ uint32_t popcount32(uint32_t x) {
  uint32_t c = 0;
  for (; x; x &= x - 1) ++c;
  return c;
}

// ---- buffer pages of a shard (GPU-pool pages set aside for parity work)

__device__ bool pages_take(ShardState& sh, uint32_t count, uint32_t* base) {
  uint32_t run = 0;
  for (uint32_t i = 0; i < sh.page_count; ++i) {
    if ((sh.page_used[i / 64] >> (i % 64)) & 1u) {
      run = 0;
      continue;
    }
    if (++run == count) {
      *base = i + 1 - count;
      for (uint32_t k = *base; k <= i; ++k) sh.page_used[k / 64] |= 1ull << (k % 64);
      return true;
    }
  }
  return false;
}
__device__ void pages_give(ShardState& sh, uint32_t base, uint32_t count) {
  for (uint32_t k = base; k < base + count; ++k) sh.page_used[k / 64] &= ~(1ull << (k % 64));
}
__device__ __forceinline__ uint64_t shard_page(const ShardState& sh, uint32_t i) { return gpu_pool_page(sh.page_first + i); }

// A page of zeros for Write Zeroes: the first page of the parity area.
__device__ __forceinline__ uint64_t zero_page_paddr() { return gpu_pool_page(gpu_pool_page_count() / 2); }

// The page of role `role` of job j: the driver's page for the command's data
// when `driver_page`, else the job's buffer page.
__device__ uint64_t job_page(const ShardState& sh, uint32_t ri, const ParityShape& ps, uint32_t j, uint32_t role,
                             bool driver_page) {
  const RaidCmd& r = rcmd_at(ri);
  if (driver_page) {
    if (r.opcode == NVME_OP_WRITE_ZEROES) return zero_page_paddr();
    const uint64_t g = pjob_at(ri, j).stripe * ps.d + role;
    return rcmd_page(r, static_cast<uint32_t>(g - r.slba));
  }
  // A full-stripe step has pages for the parity roles only (see parity_plan_step).
  return shard_page(sh, r.page_base + j * r.page_stride + (r.page_stride == ps.n ? role : role - ps.d));
}
// The command's pages are the driver's kernel-pool pages (rcmd_accept checked
// them); buffer pages and the page of zeros are the GPU pool's. `hint` keeps
// the node of the last kernel page: a command's pages mostly share one.
__device__ __forceinline__ uint8_t* job_ptr(const ShardState& sh, uint32_t ri, const ParityShape& ps, uint32_t j,
                                            uint32_t role, bool driver_page, DmaNodeHint* hint) {
  const uint64_t p = job_page(sh, ri, ps, j, role, driver_page);
  const bool kernel = driver_page && rcmd_at(ri).opcode != NVME_OP_WRITE_ZEROES;
  return dma_pointer(kernel ? DmaPool::KERNEL : DmaPool::GPU, p, DMA_PAGE_BYTES, hint);
}

__device__ __forceinline__ bool job_is_write(const RaidCmd& r) {
  return r.opcode == NVME_OP_WRITE || r.opcode == NVME_OP_WRITE_ZEROES;
}

// Where a role's current content lies for a computation: new data of a write
// in the driver's page; read data where it was read.
__device__ __forceinline__ bool role_in_driver_page(const RaidCmd& r, const ParityJob& j, uint32_t role) {
  if (job_is_write(r)) return (job_cmd_roles(j) >> role) & 1u;
  return (j.in_dg >> role) & 1u;
}

// ---- steps

// Stripes a step of the command's group takes in this launch (the plan's cut;
// a group it cuts to nothing is never fetched).
__device__ __forceinline__ uint32_t parity_step_limit(const RaidCmd& r) {
  const uint32_t stripes = group_view(r.dg).step;
  return stripes != 0 ? stripes : 1;
}

// The next step: the command's blocks in the plan's number of stripes from
// the step's first stripe on; false when none is left.
__device__ bool parity_next_step(RaidCmd& r, const ParityShape& ps) {
  const uint64_t end = r.slba + r.nblocks;
  const uint64_t from = r.step_blocks == 0 && r.step_lba == r.slba ? r.slba : r.step_lba + r.step_blocks;
  if (from >= end) return false;
  const uint64_t stop = (from / ps.d + parity_step_limit(r)) * ps.d;
  r.step_lba = from;
  r.step_blocks = static_cast<uint32_t>((stop < end ? stop : end) - from);
  return true;
}

// Plans the step's stripes and its locks; the pages come first (parity_take_pages).
__device__ void parity_plan_step(uint32_t ri, const ParityShape& ps) {
  RaidCmd& r = rcmd_at(ri);
  const IPCDriveGroup& g = rcmd_group(r);
  const uint64_t s0 = r.step_lba / ps.d;
  const uint64_t s1 = (r.step_lba + r.step_blocks - 1) / ps.d;
  r.job_nr = static_cast<uint8_t>(s1 - s0 + 1);
  r.lock_nr = 0;
  r.locks_held = 0;
  r.phase = PP_READ;
  bool all_full = true;
  for (uint32_t j = 0; j < r.job_nr; ++j) {
    ParityJob& job = pjob_at(ri, j);
    memset(&job, 0, sizeof(job));
    job.stripe = s0 + j;
    const uint64_t first_g = job.stripe * ps.d;
    const uint64_t a = r.step_lba > first_g ? r.step_lba - first_g : 0;
    const uint64_t last_g = r.step_lba + r.step_blocks - 1;
    const uint64_t b = last_g < first_g + ps.d - 1 ? last_g - first_g : ps.d - 1;
    job.first = static_cast<uint8_t>(a);
    job.last = static_cast<uint8_t>(b);
    for (uint32_t role = 0; role < ps.d + ps.red; ++role) {
      const uint32_t k = role_member(ps, job.stripe, role);
      if (!member_usable(g, k, true)) job.lost |= 1u << role;
    }
    const uint32_t cmd = job_cmd_roles(job);
    if (!job_is_write(r)) {
      job.mode = (job.lost & cmd) ? PJ_READ_RECON : PJ_READ_DIRECT;
    } else if (job.lost != 0) {
      job.mode = PJ_RECON_WRITE;
    } else if (job.first == 0 && job.last == ps.d - 1) {
      job.mode = PJ_FULL;
    } else {
      const uint32_t w = job.last - job.first + 1;
      job.mode = w + ps.red <= ps.d - w && bg_parity_trusted(g, job.stripe) ? PJ_RMW : PJ_RCW;
    }
    r.locks[r.lock_nr++] = lock_slot_of(r.dg, 0, job.stripe);
    if (job.mode != PJ_FULL) all_full = false;
  }
  r.lock_nr = static_cast<uint16_t>(lock_slots_normalise(r.locks, r.lock_nr));
  // A full-stripe job reads nothing and never turns into another mode (only
  // reads find members lost), so its new data stays in the driver's pages and
  // only its parity needs pages of the shard.
  r.page_stride = static_cast<uint8_t>(all_full ? ps.red : ps.n);
}

// Roles a job needs in place before it can compute.
__device__ uint32_t job_needs(const RaidCmd& r, const ParityShape& ps, const ParityJob& j) {
  const uint32_t cmd = job_cmd_roles(j);
  switch (j.mode) {
    case PJ_READ_DIRECT: return cmd;
    case PJ_FULL: return 0;
    case PJ_RMW: return cmd | parity_roles(ps);
    case PJ_RCW: return role_bits(0, ps.d - 1) & ~cmd;
    default: return all_roles(ps) & ~j.lost;  // the reconstructing modes
  }
}

// Roles a job writes: the changed ones (its data and parity of a write) and
// blocks to write back after a media error, on members that take writes.
__device__ uint32_t job_write_set(const RaidCmd& r, const ParityShape& ps, const ParityJob& j) {
  uint32_t set = j.rewrite;
  if (job_is_write(r)) set |= job_cmd_roles(j) | parity_roles(ps);
  const IPCDriveGroup& g = rcmd_group(r);
  uint32_t out = 0;
  for (uint32_t role = 0; role < ps.d + ps.red; ++role)
    if (((set >> role) & 1u) && member_usable(g, role_member(ps, j.stripe, role), false)) out |= 1u << role;
  return out;
}

// Sends member commands for what the round still lacks, one command per run of
// consecutive stripes on a member. Returns false when member commands ran out
// (the rest is sent on a later pass).
__device__ bool parity_send_round(ShardState& sh, uint32_t shard, uint32_t ri, const ParityShape& ps, bool writes,
                                  uint32_t* rung) {
  RaidCmd& r = rcmd_at(ri);
  if (!writes) {
    // A member that failed since the plan is read no more: its blocks are lost.
    const IPCDriveGroup& g = rcmd_group(r);
    for (uint32_t jn = 0; jn < r.job_nr; ++jn) {
      ParityJob& job = pjob_at(ri, jn);
      const uint32_t want = job_needs(r, ps, job) & ~(job.in_dg | job.in_buf | job.lost | job.issued);
      for (uint32_t role = 0; role < ps.d + ps.red; ++role) {
        if (!((want >> role) & 1u) || member_usable(g, role_member(ps, job.stripe, role), true)) continue;
        job.lost |= 1u << role;
        job.mode = job_is_write(r) ? PJ_RECON_WRITE : PJ_READ_RECON;
      }
    }
  }
  // What each job writes this round, worked out once rather than per member.
  uint32_t write_set[PARITY_STEP_STRIPES] = {};
  if (writes)
    for (uint32_t jn = 0; jn < r.job_nr; ++jn) write_set[jn] = job_write_set(r, ps, pjob_at(ri, jn));
  for (uint32_t k = 0; k < ps.n; ++k) {
    uint32_t j = 0;
    while (j < r.job_nr) {
      // The first job of a run: one that wants member k's role now.
      uint32_t j0 = j;
      auto wants = [&](uint32_t jj) -> bool {
        const ParityJob& job = pjob_at(ri, jj);
        const uint32_t role = member_role(ps, job.stripe, k);
        const uint32_t bit = 1u << role;
        if (job.issued & bit) return false;
        if (writes) return (write_set[jj] & bit) != 0;
        return (job_needs(r, ps, job) & ~(job.in_dg | job.in_buf | job.lost) & bit) != 0;
      };
      while (j0 < r.job_nr && !wants(j0)) ++j0;
      if (j0 == r.job_nr) break;
      uint32_t j1 = j0 + 1;
      while (j1 < r.job_nr && wants(j1)) ++j1;
      const uint32_t mi = mcmd_alloc(sh);
      if (mi == UINT32_MAX) return false;
      MemberCmd& mc = mcmd_at(mi);
      memset(&mc, 0, sizeof(mc));
      mc.rcmd = ri;
      mc.opcode = writes ? NVME_OP_WRITE : NVME_OP_READ;
      mc.slot = static_cast<uint8_t>(k);
      mc.inst = ipc_load(rcmd_group(r).members[k].inst);
      mc.mblock = pjob_at(ri, j0).stripe;
      mc.blocks = static_cast<uint16_t>(j1 - j0);
      mc.first_page = static_cast<uint16_t>(j0);
      mc.fua = writes ? r.fua : 0;
      mc.prebuilt = 1;
      uint64_t* list = reinterpret_cast<uint64_t*>(dma_pointer(DmaPool::GPU, pd_prplst_addrs[mi], DMA_PAGE_BYTES));
      for (uint32_t jj = j0; jj < j1; ++jj) {
        ParityJob& job = pjob_at(ri, jj);
        const uint32_t role = member_role(ps, job.stripe, k);
        job.issued |= 1u << role;
        // Reads of the command's own data go straight to the driver's pages
        // unless the stripe reconstructs; writes take the role's current content.
        const bool to_driver = writes ? role_in_driver_page(r, job, role)
                                      : (job.mode == PJ_READ_DIRECT && ((job_cmd_roles(job) >> role) & 1u));
        if (!writes && to_driver) job.to_dg |= 1u << role;
        const uint64_t page = job_page(sh, ri, ps, jj, role, to_driver);
        if (jj == j0) mc.prp1 = page;
        else list[jj - j0 - 1] = page;
      }
      ++r.pending;
      mcmd_launch(sh, shard, mi, rung);
      j = j1;
    }
  }
  return true;
}

// ---- the rest of a step

__device__ __forceinline__ GfTables engine_gf_tables() {
  return GfTables{glb_gf8pow2_tbl, glb_gf8log2_tbl, raid6_recover_abp};
}

// Parity and recovery of one job once its round of reads is in.
__device__ bool parity_compute(const ShardState& sh, uint32_t ri, const ParityShape& ps, uint32_t jn) {
  const RaidCmd& r = rcmd_at(ri);
  const ParityJob& j = pjob_at(ri, jn);
  const GfTables t = engine_gf_tables();
  DmaNodeHint hint;
  uint8_t* ptrs[IPC_MAX_DG_MEMBERS];
  uint32_t lost[2];
  uint32_t lost_nr = 0;
  for (uint32_t role = 0; role < ps.d + ps.red; ++role)
    if ((j.lost >> role) & 1u) {
      if (lost_nr == ps.red) return false;
      lost[lost_nr++] = role;
    }
  ParityStripe st{ptrs, ps.d, ps.raid6, static_cast<uint32_t>(DMA_PAGE_BYTES)};
  switch (j.mode) {
    case PJ_READ_DIRECT: return true;
    case PJ_READ_RECON: {
      for (uint32_t role = 0; role < ps.d + ps.red; ++role)
        ptrs[role] = job_ptr(sh, ri, ps, jn, role, (j.in_dg >> role) & 1u, &hint);
      if (lost_nr && parity_recover(t, st, lost, lost_nr) != 0) return false;
      for (uint32_t role = j.first; role <= j.last; ++role)
        if (!((j.in_dg >> role) & 1u)) memcpy(job_ptr(sh, ri, ps, jn, role, true, &hint), ptrs[role], DMA_PAGE_BYTES);
      return true;
    }
    case PJ_RMW: {
      for (uint32_t role = 0; role < ps.d + ps.red; ++role) ptrs[role] = job_ptr(sh, ri, ps, jn, role, false, &hint);
      for (uint32_t role = j.first; role <= j.last; ++role) {
        uint8_t* old = ptrs[role];
        const uint8_t* neu = job_ptr(sh, ri, ps, jn, role, true, &hint);
        for (uint32_t b = 0; b < DMA_PAGE_BYTES; ++b) old[b] ^= neu[b];
        parity_apply_delta(t, st, role, old);
      }
      return true;
    }
    case PJ_RECON_WRITE:
      // The lost blocks' old content first, from the old content of the rest.
      for (uint32_t role = 0; role < ps.d + ps.red; ++role) ptrs[role] = job_ptr(sh, ri, ps, jn, role, false, &hint);
      if (lost_nr && parity_recover(t, st, lost, lost_nr) != 0) return false;
      [[fallthrough]];
    default:  // FULL, RCW: parity from the new data and the untouched old data
      for (uint32_t role = 0; role < ps.d + ps.red; ++role)
        ptrs[role] = job_ptr(sh, ri, ps, jn, role, role < ps.d && role_in_driver_page(r, j, role), &hint);
      parity_gen(t, st);
      return true;
  }
}

__device__ void parity_step_end(ShardState& sh, uint32_t shard, uint32_t ri, uint32_t* rung, uint32_t* posted);

// Sends the current round; a round with nothing to send is over at once.
__device__ void parity_round_done(ShardState& sh, uint32_t shard, uint32_t ri, uint32_t* rung, uint32_t* posted);
__device__ void parity_send(ShardState& sh, uint32_t shard, uint32_t ri, uint32_t* rung, uint32_t* posted) {
  RaidCmd& r = rcmd_at(ri);
  const ParityShape ps = group_view(r.dg).parity_shape();
  if (!parity_send_round(sh, shard, ri, ps, r.phase == PP_WRITE, rung)) {
    r.state = RC_WAIT_MCMDS;
    ++sh.waiting_nr;
    return;
  }
  r.state = RC_RUNNING;
  if (r.pending == 0) parity_round_done(sh, shard, ri, rung, posted);
}

__device__ void parity_round_done(ShardState& sh, uint32_t shard, uint32_t ri, uint32_t* rung, uint32_t* posted) {
  RaidCmd& r = rcmd_at(ri);
  // Part of the round is still unsent (member commands ran out): the round
  // ends once retry_waiting has sent the rest and that has completed.
  if (r.state == RC_WAIT_MCMDS) return;
  const IPCDriveGroup& g = rcmd_group(r);
  const ParityShape ps = group_view(r.dg).parity_shape();
  const bool write = job_is_write(r);
  if (r.phase == PP_READ) {
    bool more = false;
    for (uint32_t jn = 0; jn < r.job_nr; ++jn) {
      ParityJob& j = pjob_at(ri, jn);
      j.issued = 0;
      const bool recon = j.mode == PJ_READ_RECON || j.mode == PJ_RECON_WRITE;
      if (recon && popcount32(j.lost) > ps.red) r.status = write ? NVME_WRITE_FAULT : NVME_UNRECOVERED_READ;
      if (job_needs(r, ps, j) & ~(j.in_dg | j.in_buf | j.lost)) more = true;
    }
    if (r.status != NVME_OK) {
      parity_step_end(sh, shard, ri, rung, posted);
      return;
    }
    if (more) {
      parity_send(sh, shard, ri, rung, posted);
      return;
    }
    for (uint32_t jn = 0; jn < r.job_nr; ++jn)
      if (!parity_compute(sh, ri, ps, jn)) r.status = write ? NVME_WRITE_FAULT : NVME_UNRECOVERED_READ;
    if (r.status != NVME_OK) {
      parity_step_end(sh, shard, ri, rung, posted);
      return;
    }
    r.phase = PP_WRITE;
    parity_send(sh, shard, ri, rung, posted);
    return;
  }
  // The writes are in: every stripe must be whole but for its redundancy.
  if (write) {
    for (uint32_t jn = 0; jn < r.job_nr; ++jn) {
      const ParityJob& j = pjob_at(ri, jn);
      // Out of date: a changed block that did not land, or a block no one can
      // read (a member out of use, or in rebuild) that this write did not renew.
      const uint32_t changed = job_cmd_roles(j) | parity_roles(ps);
      const uint32_t landed = changed & j.issued & ~j.wfail;
      uint32_t out = changed & ~landed;
      for (uint32_t role = 0; role < ps.d + ps.red; ++role)
        if (!((landed >> role) & 1u) && !member_usable(g, role_member(ps, j.stripe, role), true)) out |= 1u << role;
      if (popcount32(out) > ps.red) r.status = NVME_WRITE_FAULT;
    }
  }
  parity_step_end(sh, shard, ri, rung, posted);
}

// Pages, then locks, then the first round of a step.
__device__ void parity_begin_step(ShardState& sh, uint32_t shard, uint32_t ri, uint32_t* rung, uint32_t* posted) {
  RaidCmd& r = rcmd_at(ri);
  if (r.page_nr == 0) {
    const uint32_t want = r.job_nr * r.page_stride;
    if (!pages_take(sh, want, &r.page_base)) {
      if (r.state != RC_WAIT_PAGES) {
        r.state = RC_WAIT_PAGES;
        ++sh.waiting_nr;
      }
      return;
    }
    r.page_nr = want;
  }
  if (!locks_take(r.locks, r.lock_nr, r.locks_held, ri + 1)) {
    if (r.state != RC_LOCKING) {
      r.state = RC_LOCKING;
      ++sh.locking_nr;
    }
    return;
  }
  r.state = RC_RUNNING;
  parity_send(sh, shard, ri, rung, posted);
}

__device__ void parity_step_end(ShardState& sh, uint32_t shard, uint32_t ri, uint32_t* rung, uint32_t* posted) {
  RaidCmd& r = rcmd_at(ri);
  if (r.locks_held != 0) {
    locks_release(r.locks, r.locks_held);
    wake_lock_waiters(shard);
  }
  if (r.page_nr != 0) {
    pages_give(sh, r.page_base, r.page_nr);
    r.page_nr = 0;
  }
  const ParityShape ps = group_view(r.dg).parity_shape();
  if (r.status == NVME_OK && parity_next_step(r, ps)) {
    parity_plan_step(ri, ps);
    r.state = RC_RUNNING;
    parity_begin_step(sh, shard, ri, rung, posted);
    return;
  }
  rcmd_finish(sh, ri, r.status, posted);
}

// A member command of a parity step is over.
__device__ void parity_mcmd_complete(ShardState& sh, uint32_t shard, uint32_t mi, uint16_t status, bool vanished,
                                     uint32_t* rung, uint32_t* posted) {
  MemberCmd& mc = mcmd_at(mi);
  const uint32_t ri = mc.rcmd;
  RaidCmd& r = rcmd_at(ri);
  const ParityShape ps = group_view(r.dg).parity_shape();
  const bool read = mc.opcode == NVME_OP_READ;
  const bool media = !vanished && (status >> 8) == NVME_SCT_MEDIA;
  if (status != NVME_OK) member_command_failed(r.dg, mc.slot, mc.inst, mc.opcode, status, vanished);
  for (uint32_t b = 0; b < mc.blocks; ++b) {
    ParityJob& j = pjob_at(ri, mc.first_page + b);
    const uint32_t role = member_role(ps, j.stripe, mc.slot);
    const uint32_t bit = 1u << role;
    if (!read) {
      if (status != NVME_OK) j.wfail |= bit;
      continue;
    }
    if (status == NVME_OK) {
      // Where it was sent decides where it is, whatever the job became since.
      if (j.to_dg & bit) j.in_dg |= bit;
      else j.in_buf |= bit;
      continue;
    }
    j.lost |= bit;
    if (media && member_usable(rcmd_group(r), mc.slot, false)) j.rewrite |= bit;
    j.mode = job_is_write(r) ? PJ_RECON_WRITE : PJ_READ_RECON;
  }
  mcmd_free(sh, mi);
  if (--r.pending == 0) parity_round_done(sh, shard, ri, rung, posted);
}

// ---- the shape's operations (raid_ops.cuh)

// The first step of a fetched command.
__device__ void parity_start(ShardState& sh, uint32_t shard, uint32_t ri, uint32_t* rung, uint32_t* posted) {
  RaidCmd& r = rcmd_at(ri);
  const ParityShape ps = group_view(r.dg).parity_shape();
  r.step_lba = r.slba;
  r.step_blocks = 0;
  parity_next_step(r, ps);
  parity_plan_step(ri, ps);
  parity_begin_step(sh, shard, ri, rung, posted);
}

// A step that waited in `state` (for pages, locks or member commands) tries
// again; true when it went on.
__device__ bool parity_retry(ShardState& sh, uint32_t shard, uint32_t ri, uint8_t state, uint32_t* rung,
                             uint32_t* posted) {
  RaidCmd& r = rcmd_at(ri);
  r.state = RC_RUNNING;
  if (state == RC_WAIT_MCMDS) parity_send(sh, shard, ri, rung, posted);
  else parity_begin_step(sh, shard, ri, rung, posted);
  return r.state != state;
}
