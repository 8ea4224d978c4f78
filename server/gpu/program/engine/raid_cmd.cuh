// A drive-group command, whatever its group's shape: the pools of commands,
// the checks at fetch (opcode, range, read-only group, its PRPs lie in the
// kernel pool), the driver's pages, member commands and their submission, and
// the steps of the group blocks the launch plan gives a column group (at most
// DG_CMD_MAX_BLOCKS, fewer when the member commands of a whole step would not
// fit in a shard: engine_budget.h). What a step does is its shape's
// (raid_ops.cuh): raid_columns.cuh for the modes without parity (and every
// flush), raid_parity.cuh for RAID5/6. Member commands are at most 128 KiB.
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

#include "device_vars.cuh"
#include "dma_addr.cuh"
#include "member_health.cuh"
#include "member_io.cuh"
#include "nvme_defs.cuh"
#include "queues.cuh"

// ---- pools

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

// Group blocks a step of the command takes: the plan's cut for the modes
// without parity (parity groups cut their steps in stripes, raid_parity.cuh).
__device__ uint32_t rcmd_step_limit(const RaidCmd& r) {
  const GroupView v = group_view(r.dg);
  if (v.has_parity()) return DG_CMD_MAX_BLOCKS;
  return v.step != 0 && v.step < DG_CMD_MAX_BLOCKS ? v.step : DG_CMD_MAX_BLOCKS;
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
  const GroupView v = group_view(r.dg);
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
  if (!v.served()) return NVME_INTERNAL_ERROR;  // not a group the engine can serve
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
      if (!v.deallocates()) return NVME_OK;  // advisory (parity groups: the blocks keep their parity)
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
