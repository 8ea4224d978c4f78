// One drive-group command from fetch to completion, for the modes without
// parity (raid_layout.cuh).
//
// A command is checked (opcode, range, read-only group, its PRPs lie in the
// kernel pool), then worked in steps of the group blocks the launch plan gives
// its group (at most DG_CMD_MAX_BLOCKS, fewer when the member commands of a
// whole step would not fit in a shard: engine_budget.h). A mirror write step
// first takes its range locks; then it sends member commands of at most
// 128 KiB straight from the driver's pages, and completes when they have.
//
// Errors:
//   - a read's media error: the block is read from another copy (under the
//     range lock) and written back to the member, which stays; without another
//     copy the command fails with Unrecovered Read Error. MEDIA_ERRORS_TO_FAIL
//     of them fail the member;
//   - any other read error, any write error, a failed write-back, a vanished
//     member: the member is failed (member_health.cuh) and the command goes on
//     with the copies left; a column with no copy left fails it (Write Fault /
//     Unrecovered Read Error). Success is never posted for data that is not on
//     every usable copy.
#pragma once

#include <cstdint>

#include "dma_addr.cuh"
#include "engine_state.cuh"
#include "member_health.cuh"
#include "member_io.cuh"
#include "bg_frontier.cuh"
#include "nvme_defs.cuh"
#include "queues.cuh"
#include "raid_layout.cuh"
#include "range_lock.cuh"

// ---- pools

__device__ __forceinline__ RaidCmd& rcmd_at(uint32_t i) {
  return *reinterpret_cast<RaidCmd*>(raid_cmd_pool + static_cast<size_t>(i) * 1024);
}
__device__ __forceinline__ MemberCmd& mcmd_at(uint32_t i) {
  return reinterpret_cast<MemberCmd*>(raid_comp_idx)[i];
}
__device__ __forceinline__ ShardState& shard_at(uint32_t s) {
  return reinterpret_cast<ShardState*>(sq_head_bitmask)[s];
}
__device__ __forceinline__ uint32_t* mcmd_free_stack() { return wdp_rcmd_idx; }

__device__ uint32_t rcmd_alloc(ShardState& sh) {
  if (sh.rcmd_free == 0) return UINT32_MAX;
  const uint32_t i = raid_pool_idx[sh.rcmd_base + --sh.rcmd_free];
  ++sh.rcmd_active;
  atomicAdd(&raid_pool_used, 1u);
  return i;
}
__device__ void rcmd_free(ShardState& sh, uint32_t i) {
  rcmd_at(i).state = RC_FREE;
  raid_pool_idx[sh.rcmd_base + sh.rcmd_free++] = i;
  --sh.rcmd_active;
  atomicAdd(&raid_pool_used, 0xFFFFFFFFu);
}
__device__ uint32_t mcmd_alloc(ShardState& sh) {
  if (sh.mcmd_free == 0) return UINT32_MAX;
  return mcmd_free_stack()[sh.mcmd_base + --sh.mcmd_free];
}
__device__ void mcmd_free(ShardState& sh, uint32_t i) {
  mcmd_at(i).state = MC_FREE;
  mcmd_free_stack()[sh.mcmd_base + sh.mcmd_free++] = i;
}

// ---- the command's pages

__device__ uint64_t rcmd_page(const RaidCmd& r, uint32_t i) {
  if (i == 0) return r.prp1;
  if (r.nblocks == 2) return r.prp2;
  const uint64_t* list = qp_ptr<const uint64_t>(r.prp_list);
  return list[i - 1];
}

// Every data page must be a whole page of the kernel pool: the driver's bounce
// pages. Anything else is refused before a member sees it.
__device__ bool rcmd_pages_valid(RaidCmd& r) {
  DmaNodeHint hint;
  if ((r.prp1 & (DMA_PAGE_BYTES - 1)) != 0) return false;
  r.prp_list = 0;
  if (r.nblocks > 2) {
    if ((r.prp2 & 7) != 0 || (r.prp2 & (DMA_PAGE_BYTES - 1)) + (r.nblocks - 1) * 8 > DMA_PAGE_BYTES) return false;
    const uint8_t* list = dma_pointer(DmaPool::KERNEL, r.prp2, (r.nblocks - 1) * 8, &hint);
    if (list == nullptr) return false;
    r.prp_list = reinterpret_cast<uintptr_t>(list);
  }
  for (uint32_t i = 0; i < r.nblocks; ++i) {
    const uint64_t p = rcmd_page(r, i);
    if ((p & (DMA_PAGE_BYTES - 1)) != 0 || dma_pointer(DmaPool::KERNEL, p, DMA_PAGE_BYTES, &hint) == nullptr)
      return false;
  }
  return true;
}

// ---- member commands

__device__ __forceinline__ const IPCDriveGroup& rcmd_group(const RaidCmd& r) { return ipc->dg[r.dg]; }

__device__ __forceinline__ uint32_t member_entries(const IPCMember& m) {
  const uint32_t e = 1u << (ipc_load(m.qd_lba) & 0x0F);
  return e < PD_QUEUE_MAX_ENTRIES ? e : PD_QUEUE_MAX_ENTRIES;
}

__device__ void mcmd_build_sqe(uint32_t mi, const MemberCmd& mc, const RaidCmd& r, NvmeSqe* sqe) {
  const IPCMember& m = rcmd_group(r).members[mc.slot];
  const bool rw = mc.opcode == NVME_OP_READ || mc.opcode == NVME_OP_WRITE;
  member_sqe(sqe, m, mc.opcode, static_cast<uint16_t>(mi), mc.mblock, mc.blocks, rw && mc.fua);
  const uint64_t own_page = pd_prplst_addrs[mi];
  switch (mc.opcode) {
    case NVME_OP_READ:
    case NVME_OP_WRITE:
      if (mc.prebuilt) {
        // Parity steps put the pages in the command's own page when they send it.
        sqe->prp1 = mc.prp1;
        if (mc.blocks == 2)
          sqe->prp2 = *reinterpret_cast<const uint64_t*>(dma_pointer(DmaPool::GPU, own_page, DMA_PAGE_BYTES));
        else if (mc.blocks > 2)
          sqe->prp2 = own_page;
        break;
      }
      sqe->prp1 = rcmd_page(r, mc.first_page);
      if (mc.blocks == 2) {
        sqe->prp2 = rcmd_page(r, mc.first_page + mc.page_stride);
      } else if (mc.blocks > 2) {
        uint64_t* list = reinterpret_cast<uint64_t*>(dma_pointer(DmaPool::GPU, own_page, DMA_PAGE_BYTES));
        for (uint32_t j = 1; j < mc.blocks; ++j) list[j - 1] = rcmd_page(r, mc.first_page + j * mc.page_stride);
        sqe->prp2 = own_page;
      }
      break;
    case NVME_OP_WRITE_ZEROES: break;
    case NVME_OP_DSM: {
      // The range goes into the command's own page; the words name the list.
      NvmeDsmRange range{0, sqe->cdw12 + 1, (uint64_t{sqe->cdw11} << 32) | sqe->cdw10};
      memcpy(dma_pointer(DmaPool::GPU, own_page, DMA_PAGE_BYTES), &range, sizeof(range));
      sqe->prp1 = own_page;
      sqe->cdw10 = 0;
      sqe->cdw11 = NVME_DSM_DEALLOCATE;
      sqe->cdw12 = 0;
      break;
    }
    default:  // Flush names no blocks
      sqe->cdw10 = sqe->cdw11 = sqe->cdw12 = 0;
      break;
  }
}

// Sends it if its queue has room; otherwise it waits as pending.
__device__ bool mcmd_try_submit(ShardState& sh, uint32_t shard, uint32_t mi, uint32_t* rung) {
  MemberCmd& mc = mcmd_at(mi);
  const RaidCmd& r = rcmd_at(mc.rcmd);
  const IPCMember& m = rcmd_group(r).members[mc.slot];
  const uint32_t entries = member_entries(m);
  if (sh.inflight[mc.inst] + 1u >= entries) return false;
  NvmeSqe sqe;
  mcmd_build_sqe(mi, mc, r, &sqe);
  pd_post(nvme_qps[nvme_qp_pd_index(mc.inst, static_cast<int>(shard) + 1)], sqe, entries);
  ++sh.inflight[mc.inst];
  mc.state = MC_INFLIGHT;
  mc.sent_ms = gpu_now_ms();
  *rung |= 1u << mc.inst;
  return true;
}

__device__ void mcmd_launch(ShardState& sh, uint32_t shard, uint32_t mi, uint32_t* rung) {
  MemberCmd& mc = mcmd_at(mi);
  mc.state = MC_PENDING;
  if (!mcmd_try_submit(sh, shard, mi, rung)) ++sh.pending_nr;
}

__device__ uint32_t mcmd_new(ShardState& sh, uint32_t ri, uint8_t opcode, uint32_t slot, uint64_t mblock,
                             uint32_t blocks, uint32_t first_page, uint32_t stride) {
  const uint32_t mi = mcmd_alloc(sh);
  MemberCmd& mc = mcmd_at(mi);
  RaidCmd& r = rcmd_at(ri);
  memset(&mc, 0, sizeof(mc));
  mc.rcmd = ri;
  mc.opcode = opcode;
  mc.slot = static_cast<uint8_t>(slot);
  mc.inst = ipc_load(rcmd_group(r).members[slot].inst);
  mc.mblock = mblock;
  mc.blocks = static_cast<uint16_t>(blocks);
  mc.first_page = static_cast<uint16_t>(first_page);
  mc.page_stride = static_cast<uint16_t>(stride);
  mc.fua = r.fua;
  mc.purpose = MP_NORMAL;
  ++r.pending;
  return mi;
}

// ---- planning a step

__device__ __forceinline__ bool rcmd_is_write(const RaidCmd& r) {
  return r.opcode == NVME_OP_WRITE || r.opcode == NVME_OP_WRITE_ZEROES || r.opcode == NVME_OP_DSM;
}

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
  const uint32_t n = ipc_load(g.member_nr);
  const ColumnLayout l = column_layout(ipc_load(g.mode), n);
  r.issued_slots = 0;
  r.failed_slots = 0;

  if (r.opcode == NVME_OP_FLUSH) {
    const ParityShape ps = parity_shape(ipc_load(g.mode), n);
    if (ps.d != 0) {
      uint32_t out = 0;
      for (uint32_t s = 0; s < n; ++s) out += member_usable(g, s, false) ? 0 : 1;
      if (out > ps.red) return NVME_WRITE_FAULT;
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

// Group blocks a step of the command takes: the plan's cut for the modes
// without parity (parity groups cut their steps in stripes, raid_parity.cuh).
__device__ uint32_t rcmd_step_limit(const RaidCmd& r) {
  const IPCDriveGroup& g = rcmd_group(r);
  if (parity_shape(ipc_load(g.mode), ipc_load(g.member_nr)).d != 0) return DG_CMD_MAX_BLOCKS;
  const uint32_t blocks = ipc_load(warp_sync_state[PLAN_GROUP_STEP + r.dg]);
  return blocks != 0 && blocks < DG_CMD_MAX_BLOCKS ? blocks : DG_CMD_MAX_BLOCKS;
}

// The next step; false when none is left.
__device__ bool rcmd_next_step(RaidCmd& r) {
  const uint32_t limit = rcmd_step_limit(r);
  if (r.opcode == NVME_OP_DSM) {
    // The list lies in the driver's memory: read each range once a step and
    // keep it inside the group whatever it says now.
    const NvmeDsmRange* ranges = qp_ptr<const NvmeDsmRange>(r.prp_list);
    const uint64_t blocks = ipc_load(rcmd_group(r).blocks);
    while (r.dsm_range < r.dsm_ranges) {
      NvmeDsmRange cur;
      memcpy(&cur, &ranges[r.dsm_range], sizeof(cur));
      const uint64_t end = cur.slba < blocks && cur.blocks <= blocks - cur.slba ? cur.slba + cur.blocks : 0;
      const uint64_t from = r.step_blocks == 0 ? cur.slba : r.step_lba + r.step_blocks;
      if (from < end) {
        r.step_lba = from;
        r.step_blocks = static_cast<uint32_t>(end - from < limit ? end - from : limit);
        return true;
      }
      ++r.dsm_range;
      r.step_blocks = 0;
    }
    return false;
  }
  const uint64_t from = r.step_lba + r.step_blocks;
  const uint64_t end = r.slba + r.nblocks;
  if (from >= end) return false;
  r.step_lba = from;
  r.step_blocks = static_cast<uint32_t>(end - from < limit ? end - from : limit);
  return true;
}

// ---- fetch: checks and the first step

// Reads the command into RaidCmd ri; answers NVME_OK when it is to be served,
// else the status to complete it with at once.
__device__ uint16_t rcmd_accept(RaidCmd& r, const NvmeSqe& sqe) {
  const IPCDriveGroup& g = rcmd_group(r);
  const uint32_t n = ipc_load(g.member_nr);
  const ColumnLayout l = column_layout(ipc_load(g.mode), n);
  const uint64_t blocks = ipc_load(g.blocks);
  const bool readonly = (ipc_load(g.flags) & IPC_DG_FLAG_READONLY) != 0;
  r.opcode = sqe.opcode;
  r.cid = sqe.cid;
  r.fua = (sqe.cdw12 & NVME_RW_FUA) ? 1 : 0;
  r.prp1 = sqe.prp1;
  r.prp2 = sqe.prp2;
  r.slba = (uint64_t{sqe.cdw11} << 32) | sqe.cdw10;
  r.nblocks = (sqe.cdw12 & 0xFFFF) + 1;
  r.step_lba = r.slba;
  r.step_blocks = 0;
  r.dsm_range = 0;
  r.dsm_ranges = 0;
  r.prp_list = 0;
  const ParityShape ps = parity_shape(ipc_load(g.mode), n);
  if (l.width == 0 && ps.d == 0) return NVME_INTERNAL_ERROR;  // not a group the engine can serve
  switch (sqe.opcode) {
    case NVME_OP_FLUSH:
      r.slba = 0;
      r.nblocks = 0;
      return NVME_OK;
    case NVME_OP_READ:
    case NVME_OP_WRITE:
    case NVME_OP_WRITE_ZEROES: {
      if (sqe.opcode != NVME_OP_READ && readonly) return NVME_NS_WRITE_PROTECTED;
      if (r.slba >= blocks || r.nblocks > blocks - r.slba) return NVME_LBA_OUT_OF_RANGE;
      if (sqe.opcode == NVME_OP_WRITE_ZEROES) return rcmd_next_step(r) ? NVME_OK : NVME_INVALID_FIELD;
      if (r.nblocks > DG_CMD_MAX_BLOCKS) return NVME_INVALID_FIELD;
      if (!rcmd_pages_valid(r)) return NVME_DATA_TRANSFER_ERROR;
      return rcmd_next_step(r) ? NVME_OK : NVME_INVALID_FIELD;
    }
    case NVME_OP_DSM: {
      if (!(sqe.cdw11 & NVME_DSM_DEALLOCATE)) return NVME_OK;  // hints only: nothing to do
      if (readonly) return NVME_NS_WRITE_PROTECTED;
      if (ps.d != 0) return NVME_OK;  // advisory on parity groups: the blocks keep their parity
      r.dsm_ranges = (sqe.cdw10 & 0xFF) + 1;
      const uint8_t* list = (sqe.prp1 & 15) == 0 && (sqe.prp1 & (DMA_PAGE_BYTES - 1)) + r.dsm_ranges * 16 <= DMA_PAGE_BYTES
                                ? dma_pointer(DmaPool::KERNEL, sqe.prp1, r.dsm_ranges * 16)
                                : nullptr;
      if (list == nullptr) return NVME_DATA_TRANSFER_ERROR;
      r.prp_list = reinterpret_cast<uintptr_t>(list);
      const NvmeDsmRange* ranges = qp_ptr<const NvmeDsmRange>(r.prp_list);
      for (uint32_t i = 0; i < r.dsm_ranges; ++i)
        if (ranges[i].slba >= blocks || ranges[i].blocks > blocks - ranges[i].slba) return NVME_LBA_OUT_OF_RANGE;
      r.slba = 0;
      r.nblocks = 0;
      rcmd_next_step(r);  // no step at all: every range is empty
      return NVME_OK;
    }
    default: return NVME_INVALID_OPCODE;
  }
}
