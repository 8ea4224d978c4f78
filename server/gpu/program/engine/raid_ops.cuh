// The one place where the engine picks a shape's code. A group's shape comes
// from its mode's row (raid_modes.h) through the launch's GroupView; every
// operation whose code differs by shape is reached through here, so the shard
// and background loops never ask which mode a group is.
//
// A shape's operations, and where each shape has them:
//                          COLUMNS (RAID0/1/10)     PARITY (RAID5/6)
//   rcmd_start             column_start             parity_start
//   rcmd_retry             column_retry             parity_retry
//   mcmd_complete          column_mcmd_complete     parity_mcmd_complete
//                          (raid_columns.cuh)       (raid_parity.cuh)
//   bg_step                bg_columns_step          bg_parity_step
//   bg_buffers             (bg_mirror.cuh)          (bg_parity.cuh)
// and in engine_budget.h, for the service too, group_step_size and
// group_step_mcmds; the placement of blocks is raid_modes.h's. A flush is
// every member's whatever the shape: the column code serves it.
// Inlined switches rather than a table of pointers: the GPU compiles each
// loop with its callees to fit the kernels' register budgets.
#pragma once

#include <cstdint>

#include "bg_mirror.cuh"
#include "bg_parity.cuh"
#include "device_vars.cuh"
#include "raid_columns.cuh"
#include "raid_parity.cuh"

// The shape whose code serves a command.
__device__ __forceinline__ RaidShape rcmd_shape(const RaidCmd& r) {
  return r.opcode == NVME_OP_FLUSH ? RaidShape::COLUMNS : group_view(r.dg).shape;
}

// ---- foreground

// The first step of a command fetched and accepted (rcmd_accept).
__device__ __forceinline__ void rcmd_start(ShardState& sh, uint32_t shard, uint32_t ri, uint32_t* rung,
                                           uint32_t* posted) {
  switch (rcmd_shape(rcmd_at(ri))) {
    case RaidShape::PARITY: parity_start(sh, shard, ri, rung, posted); break;
    default: column_start(sh, shard, ri, rung, posted); break;
  }
}

// A command that waited in `state` (locks, pages, member commands) tries
// again; true when it went on.
__device__ __forceinline__ bool rcmd_retry(ShardState& sh, uint32_t shard, uint32_t ri, uint8_t state, uint32_t* rung,
                                           uint32_t* posted) {
  switch (rcmd_shape(rcmd_at(ri))) {
    case RaidShape::PARITY: return parity_retry(sh, shard, ri, state, rung, posted);
    default: return column_retry(sh, shard, ri, state, rung, posted);
  }
}

// What a member command's end means: its status, or Command Abort Requested
// for one abandoned with its member (`gone` when the member vanished).
__device__ __forceinline__ void mcmd_complete(ShardState& sh, uint32_t shard, uint32_t mi, uint16_t status, bool gone,
                                              uint32_t* rung, uint32_t* posted) {
  switch (rcmd_shape(rcmd_at(mcmd_at(mi).rcmd))) {
    case RaidShape::PARITY: parity_mcmd_complete(sh, shard, mi, status, gone, rung, posted); break;
    default: column_mcmd_complete(sh, shard, mi, status, gone, rung, posted); break;
  }
}

// ---- background

// One step of the job over member blocks [m, m + b); *done: the blocks whose
// writes all completed, when it stops inside the step.
__device__ __forceinline__ bool bg_step(IPCPage* page, uint32_t* stamp, BgJob& j, uint64_t m, uint32_t b,
                                        uint32_t* done) {
  switch (group_view(j.dg).shape) {
    case RaidShape::PARITY: return bg_parity_step(page, stamp, j, m, b, done);
    default: return bg_columns_step(page, stamp, j, m, b);
  }
}

// Buffer regions of step_blocks pages a step of `kind` needs: a parity step
// one for every member, and a check one more for each parity block it computes
// to compare; a mirror step copies through one, a check reads every copy into
// its own.
__device__ __forceinline__ uint32_t bg_buffers(const GroupView& v, uint32_t kind) {
  switch (v.shape) {
    case RaidShape::PARITY: return v.members + (kind == BG_CHECK ? v.parity : 0u);
    default: return kind == BG_CHECK ? v.copies : 1u;
  }
}
