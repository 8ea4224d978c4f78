// The COLUMNS shape's commands (RAID0, RAID1, RAID10; raid_modes.h), and every
// flush: a step sends its member commands straight from the driver's pages,
// a mirror write step after its range locks, and completes when they have.
// Column k of a step's group blocks is one run of member blocks on each copy
// (raid_layout.cuh). A read's media error is read from another copy under the
// range lock and written back; other errors fail the member and the step goes
// on with the copies left (raid_cmd.cuh has the rules).
#pragma once

#include <cstdint>

#include "bg_frontier.cuh"
#include "device_vars.cuh"
#include "member_health.cuh"
#include "member_io.cuh"
#include "raid_cmd.cuh"
#include "raid_layout.cuh"
#include "range_lock.cuh"
#include "rcmd_complete.cuh"

// Mirror writes lock every key their step covers.
__device__ bool rcmd_plan_locks(RaidCmd& r, const ColumnLayout& l) {
  r.lock_nr = 0;
  r.locks_held = 0;
  if (l.copies < 2 || !rcmd_is_write(r)) return true;
  uint32_t nr = 0;
  for (uint32_t k = 0; k < l.width; ++k) {
    const ColumnRun run = column_run(l, r.step_lba, r.step_blocks, k);
    if (run.count == 0) continue;
    for (uint64_t key = run.mblock / LOCK_SPAN_BLOCKS; key <= (run.mblock + run.count - 1) / LOCK_SPAN_BLOCKS; ++key) {
      if (nr == RCMD_MAX_LOCKS) return false;
      r.locks[nr++] = lock_slot_of(r.dg, k, key);
    }
  }
  r.lock_nr = static_cast<uint16_t>(lock_slots_normalise(r.locks, nr));
  return true;
}

// A readable copy of column k that is not in `tried`; UINT32_MAX when none. The
// choice spreads reads of a column's runs over its copies.
__device__ uint32_t pick_read_copy(const IPCDriveGroup& g, const ColumnLayout& l, uint32_t n, uint32_t column,
                                   uint64_t mblock, uint32_t tried, uint32_t blocks = 1) {
  // A mirror under resync answers from its source above the frontier.
  const uint32_t pinned = bg_read_pin(g, l, n, column, mblock, blocks, tried);
  if (pinned != UINT32_MAX) return pinned;
  uint32_t slots[IPC_MAX_DG_MEMBERS];
  uint32_t cnt = 0;
  for (uint32_t c = 0; c < l.copies; ++c) {
    const uint32_t s = column_copy_slot(l, n, column, c);
    if (!((tried >> s) & 1u) && member_usable(g, s, true)) slots[cnt++] = s;
  }
  if (cnt == 0) return UINT32_MAX;
  return slots[(mblock / MEMBER_CMD_MAX_BLOCKS) % cnt];
}

// Sends the member commands of the current step. Returns a status to fail the
// command with, or NVME_OK.
__device__ uint16_t rcmd_issue_step(ShardState& sh, uint32_t shard, uint32_t ri, uint32_t* rung) {
  RaidCmd& r = rcmd_at(ri);
  const IPCDriveGroup& g = rcmd_group(r);
  const GroupView v = group_view(r.dg);
  const uint32_t n = v.members;
  const ColumnLayout l = v.columns();
  r.issued_slots = 0;
  r.failed_slots = 0;

  if (r.opcode == NVME_OP_FLUSH) {
    if (v.has_parity()) {
      uint32_t out = 0;
      for (uint32_t s = 0; s < n; ++s) out += member_usable(g, s, false) ? 0 : 1;
      if (out > v.parity) return NVME_WRITE_FAULT;
    }
    for (uint32_t k = 0; k < l.width; ++k) {
      bool any = false;
      for (uint32_t c = 0; c < l.copies; ++c) any = any || member_usable(g, column_copy_slot(l, n, k, c), false);
      if (!any) return NVME_WRITE_FAULT;
    }
    for (uint32_t s = 0; s < n; ++s) {
      if (!member_usable(g, s, false)) continue;
      r.issued_slots |= 1u << s;
      mcmd_launch(sh, shard, mcmd_new(sh, ri, NVME_OP_FLUSH, s, 0, 0, 0, 0), rung);
    }
    return NVME_OK;
  }

  const bool write = rcmd_is_write(r);
  const uint8_t op = r.opcode;
  // Every column the step touches needs a copy before anything is sent.
  for (uint32_t k = 0; k < l.width; ++k) {
    const ColumnRun run = column_run(l, r.step_lba, r.step_blocks, k);
    if (run.count == 0) continue;
    bool any = false;
    for (uint32_t c = 0; c < l.copies; ++c) any = any || member_usable(g, column_copy_slot(l, n, k, c), !write);
    if (!any) return write ? NVME_WRITE_FAULT : NVME_UNRECOVERED_READ;
  }
  const uint32_t page_base = static_cast<uint32_t>(r.step_lba - r.slba);
  for (uint32_t k = 0; k < l.width; ++k) {
    const ColumnRun run = column_run(l, r.step_lba, r.step_blocks, k);
    if (run.count == 0) continue;
    for (uint32_t c = 0; c < l.copies; ++c) {
      uint32_t s = column_copy_slot(l, n, k, c);
      if (write) {
        r.touched_slots |= 1u << s;
        if (!member_usable(g, s, false)) continue;
      } else {
        if (c > 0) break;
        s = pick_read_copy(g, l, n, k, run.mblock, 0, run.count);
      }
      r.issued_slots |= 1u << s;
      for (uint32_t done = 0; done < run.count; done += MEMBER_CMD_MAX_BLOCKS) {
        const uint32_t blocks = run.count - done < MEMBER_CMD_MAX_BLOCKS ? run.count - done : MEMBER_CMD_MAX_BLOCKS;
        mcmd_launch(sh, shard,
                    mcmd_new(sh, ri, op, s, run.mblock + done, blocks, page_base + run.first + done * l.width, l.width),
                    rung);
      }
    }
  }
  return NVME_OK;
}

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
    const GroupView v = group_view(r.dg);
    const uint32_t n = v.members;
    const ColumnLayout l = v.columns();
    if (v.has_parity()) {
      // A flush of a parity group: no more members behind than the redundancy.
      uint32_t out = 0;
      for (uint32_t s = 0; s < n; ++s)
        out += (((r.issued_slots & ~r.failed_slots) >> s) & 1u) ? 0 : 1;
      if (out > v.parity) r.status = NVME_WRITE_FAULT;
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
    if (!rcmd_plan_locks(r, group_view(r.dg).columns())) {
      rcmd_finish(sh, ri, NVME_INTERNAL_ERROR, posted);
      return;
    }
    r.state = RC_LOCKING;
    ++sh.locking_nr;
    return;
  }
  rcmd_finish(sh, ri, r.status, posted);
}

// Takes a step's locks (when it has any) and sends it, once the member
// commands it may need are free (it sends them all at once).
__device__ bool rcmd_try_run(ShardState& sh, uint32_t shard, uint32_t ri, uint32_t* rung, uint32_t* posted) {
  RaidCmd& r = rcmd_at(ri);
  const GroupView v = group_view(r.dg);
  if (sh.mcmd_free < column_step_mcmds(v.columns(), v.members, r.step_blocks)) return false;
  if (!locks_take(r.locks, r.lock_nr, r.locks_held, ri + 1)) return false;
  r.state = RC_RUNNING;
  const uint16_t st = rcmd_issue_step(sh, shard, ri, rung);
  if (st != NVME_OK && r.status == NVME_OK) r.status = st;
  if (r.pending == 0) rcmd_step_done(sh, shard, ri, rung, posted);
  return true;
}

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

// Sends a recovery read of mc's blocks to another copy, once its locks are held.
__device__ void mcmd_recover(ShardState& sh, uint32_t shard, uint32_t mi, uint32_t* rung, uint32_t* posted) {
  MemberCmd& mc = mcmd_at(mi);
  RaidCmd& r = rcmd_at(mc.rcmd);
  const IPCDriveGroup& g = rcmd_group(r);
  const GroupView v = group_view(r.dg);
  const uint32_t n = v.members;
  const ColumnLayout l = v.columns();
  const uint32_t column = column_of_slot(l, n, mc.bad_slot);  // the column of the failed slot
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

// What a member command's end means (a flush of any group, or a column
// group's command): its status, or Command Abort Requested
// for one abandoned with its member (`gone` when the member vanished).
__device__ void column_mcmd_complete(ShardState& sh, uint32_t shard, uint32_t mi, uint16_t status, bool gone,
                                     uint32_t* rung, uint32_t* posted) {
  MemberCmd& mc = mcmd_at(mi);
  RaidCmd& r = rcmd_at(mc.rcmd);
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

// ---- the shape's operations (raid_ops.cuh)

// The first step of a fetched command.
__device__ void column_start(ShardState& sh, uint32_t shard, uint32_t ri, uint32_t* rung, uint32_t* posted) {
  RaidCmd& r = rcmd_at(ri);
  if (!rcmd_plan_locks(r, group_view(r.dg).columns())) {
    rcmd_finish(sh, ri, NVME_INTERNAL_ERROR, posted);
    return;
  }
  if (!rcmd_try_run(sh, shard, ri, rung, posted)) {
    r.state = RC_LOCKING;
    ++sh.locking_nr;
  }
}

// A command that waited for its locks or member commands tries again; true
// when it went on.
__device__ bool column_retry(ShardState& sh, uint32_t shard, uint32_t ri, uint8_t state, uint32_t* rung,
                             uint32_t* posted) {
  (void)state;
  if (rcmd_try_run(sh, shard, ri, rung, posted)) return true;
  ++sh.locking_nr;
  return false;
}
