// Which members the engine may use, and the members it failed.
//
// A member the engine fails (a write error, a time-out, a transfer error, a
// failed rewrite, repeated read errors) or finds vanished is never read or
// written again until a launch's published entry shows its slot out of use.
// The set outlives launches: failed_pd_mask has a bit per driver instance and
// pd_inst_map[instance] the group (bits 5-6), the slot (bits 0-4) and whether
// it vanished (bit 7). While a member is in the set the engine keeps its state
// in pd_states, writing it again whenever it finds another value there.
#pragma once

#include <cstdint>

#include "device_vars.cuh"
#include "flush_dma.h"

constexpr uint8_t FAILED_MAP_MISSING = 0x80;

__device__ __forceinline__ bool pd_state_in_use(uint32_t state) {
  return state == PDS_ONLINE_VALUE || state == PDS_REBUILD_VALUE;
}

__device__ __forceinline__ bool member_in_failed_set(uint32_t inst) {
  return inst < IPC_MAX_PDS && ((ipc_load(failed_pd_mask) >> inst) & 1u) != 0;
}

__device__ __forceinline__ uint32_t failed_state_of(uint32_t inst) {
  return (ipc_load(pd_inst_map[inst]) & FAILED_MAP_MISSING) ? PDS_MISSING_VALUE : PDS_FAILED_VALUE;
}

// May the engine send this member `for_read` reads (or, otherwise, writes)?
// A member in rebuild takes writes but gives no reads.
__device__ bool member_usable(const IPCDriveGroup& g, uint32_t slot, bool for_read) {
  const uint32_t state = ipc_load(g.members[slot].state);
  if (for_read ? state != PDS_ONLINE_VALUE : !pd_state_in_use(state)) return false;
  const uint32_t inst = ipc_load(g.members[slot].inst);
  if (inst >= IPC_MAX_PDS || member_in_failed_set(inst)) return false;
  if (!pd_state_in_use(ipc_load(ipc->pd_states[inst]))) return false;
  return nvme_qps[nvme_qp_pd_index(static_cast<int>(inst), 1)].built == 1;
}

// ---- the member-failure handler's hand-shake (IPC page, member_fail_seq/ack)

// The failure of `inst` most recently reported has been handled: its
// controller is disabled (nothing of it completes or moves data again) and the
// failure is on record, or could not be recorded (member_failure_unrecorded).
__device__ __forceinline__ bool member_failure_handled(uint32_t inst) {
  return ((ipc_load(ipc->member_fail_ack[inst]) ^ ipc_load(ipc->member_fail_seq[inst])) & MEMBER_FAIL_SEQ_MASK) == 0;
}
__device__ __forceinline__ bool member_failure_unrecorded(uint32_t inst) {
  return (ipc_load(ipc->member_fail_ack[inst]) & MEMBER_FAIL_UNRECORDED) != 0;
}

// Tells the handler (it polls the page; the emulation wakes it with the page's
// source, which also wakes the warps that wait for its answer).
__device__ void report_member_failure(uint32_t inst) {
  const uint32_t seq = (ipc_load(ipc->member_fail_seq[inst]) + 1) & MEMBER_FAIL_SEQ_MASK;
  ipc_store(ipc->member_fail_seq[inst], seq);
  flush_dma();
  gpu_notify(GPU_WAKE_IPC_PAGE, 0, 0);
}

// Puts a member into the failed set and reports it. A vanished member is
// reported missing, also when it had failed before. Every change is reported
// to the member-failure handler.
__device__ void fail_member(uint32_t dg, uint32_t slot, uint32_t inst, bool vanished) {
  if (inst >= IPC_MAX_PDS) return;
  const uint8_t code = static_cast<uint8_t>((vanished ? FAILED_MAP_MISSING : 0) | ((dg & 3) << 5) | (slot & 31));
  if (member_in_failed_set(inst)) {
    if (!vanished || (ipc_load(pd_inst_map[inst]) & FAILED_MAP_MISSING)) return;
    ipc_store(pd_inst_map[inst], static_cast<uint8_t>(ipc_load(pd_inst_map[inst]) | FAILED_MAP_MISSING));
  } else {
    ipc_store(pd_inst_map[inst], code);
    __threadfence();
    atomicOr(&failed_pd_mask, 1u << inst);
  }
  ipc_store(ipc->pd_states[inst], failed_state_of(inst));
  flush_dma();
  report_member_failure(inst);
}

// Writes the state of every member in the failed set where pd_states shows another.
__device__ void reassert_failed_states(IPCPage* page) {
  const uint32_t mask = ipc_load(failed_pd_mask);
  bool wrote = false;
  for (uint32_t inst = 0; inst < IPC_MAX_PDS; ++inst) {
    if (!((mask >> inst) & 1u)) continue;
    const uint32_t want = failed_state_of(inst);
    if (ipc_load(page->pd_states[inst]) != want) {
      ipc_store(page->pd_states[inst], want);
      wrote = true;
    }
  }
  if (wrote) flush_dma();
}

// Launch start: forget members whose slot the published entries show out of
// use, and report the others again. A driver instance no group uses any more
// starts its media-error count afresh (rebuild_scmd_pending_cntr, member_io.cuh).
__device__ void refresh_failed_set(IPCPage* page) {
  uint32_t used = 0;
  for (int dg = 0; dg < IPC_MAX_DGS; ++dg) {
    const IPCDriveGroup& g = page->dg[dg];
    const uint32_t n = ipc_load(g.member_nr);
    for (uint32_t s = 0; s < n && s < IPC_MAX_DG_MEMBERS; ++s)
      if (pd_state_in_use(ipc_load(g.members[s].state)) && ipc_load(g.members[s].inst) < IPC_MAX_PDS)
        used |= 1u << ipc_load(g.members[s].inst);
  }
  for (uint32_t inst = 0; inst < IPC_MAX_PDS; ++inst)
    if (!((used >> inst) & 1u)) ipc_store(rebuild_scmd_pending_cntr[inst], 0u);
  uint32_t mask = ipc_load(failed_pd_mask);
  for (uint32_t inst = 0; inst < IPC_MAX_PDS; ++inst) {
    if (!((mask >> inst) & 1u)) continue;
    const uint8_t code = ipc_load(pd_inst_map[inst]);
    const IPCDriveGroup& g = page->dg[(code >> 5) & 3];
    const uint32_t slot = code & 31;
    const bool in_use = ipc_load(g.member_nr) > slot && ipc_load(g.members[slot].inst) == inst &&
                        pd_state_in_use(ipc_load(g.members[slot].state));
    if (!in_use) {
      atomicAnd(&failed_pd_mask, ~(1u << inst));
      ipc_store(pd_inst_map[inst], uint8_t{0});
    }
  }
  reassert_failed_states(page);
}

// A transfer (DMA) error of a member's command.
__device__ void count_dma_error(uint32_t inst) {
  if (inst < IPC_MAX_PDS) atomicAdd(&ipc->pd_dma_errors[inst], 1u);
}
