// What the shards and the background job share about their member commands:
// when a member counts as no longer answering, the error rules of a member
// command that failed, and the member's media-error count.
//
// Giving up on a member. A member is given up on when
//   - its doorbell page is its controller's own register page and reads all
//     ones (a surprise-removed PCIe device reads so; a forwarded doorbell page
//     has no such sign and is left to the deadline),
//   - the service reports it missing in pd_states,
//   - a command of it is still unanswered MEMBER_GIVE_UP_MS after it was sent
//     and the member has completed nothing for a while (the controller aborts
//     a command at the drive time-out; past that and a margin it has stopped
//     answering altogether: MemberWatch), or
//   - it failed earlier and the member-failure handler has since disabled its
//     controller: what was still in flight there never completes.
// The member fails (member_health.cuh reports it to the handler) and its
// commands in flight are abandoned: they keep every page they named, the
// driver's kernel-pool pages included, until the handler has disabled the
// controller (member_failure_handled), so no late completion or DMA can reach
// a page that went back to its owner. Only then do they end as failed.
//
// A write that finished without a member that failed in this launch is not
// acknowledged until that failure is on record (the handler's journal): its
// completion is held (RC_HELD), and fails with Write Fault when the handler
// could not record the failure.
#pragma once

#include <cstdint>

#include "device_vars.cuh"
#include "gpu_print.cuh"
#include "member_health.cuh"
#include "nvme_defs.cuh"
#include "nvme_status.cuh"
#include "queues.cuh"

// The drive time-out of a member (its controller aborts a command at it), and
// how long past it the engine still waits for an answer.
constexpr uint32_t MEMBER_TIMEOUT_MS = 30000;
constexpr uint32_t MEMBER_GIVE_UP_MS = MEMBER_TIMEOUT_MS + 5000;
// How often a loop that keeps moving checks its members all the same.
constexpr uint32_t MEMBER_CHECK_MS = 100;

// How long past MEMBER_GIVE_UP_MS a member that still completes other commands
// may keep one unanswered.
constexpr uint32_t MEMBER_GIVE_UP_BUSY_MS = 2 * MEMBER_GIVE_UP_MS;

__device__ __forceinline__ bool member_overdue(uint32_t sent_ms, uint32_t now_ms, uint32_t by = MEMBER_GIVE_UP_MS) {
  return static_cast<int32_t>(now_ms - sent_ms) >= static_cast<int32_t>(by);
}

// MemberWatch (engine_state.cuh): a member with a command overdue becomes a
// suspect; it is found silent when it has then completed nothing for
// MEMBER_QUIET_MS (a member that still completes commands is slow, not gone:
// its overdue command may be one that was on its way when the clock jumped,
// and a controller whose thread waits for a CPU answers late, not never), or
// at once when a command is overdue by MEMBER_GIVE_UP_BUSY_MS. A second look
// alone is no proof: two idle passes may come a few microseconds apart, before
// a busy host has let a healthy controller reach its queue, and every member
// of a mirror would fail together.
constexpr uint32_t MEMBER_QUIET_MS = 1000;

__device__ __forceinline__ void member_answered(MemberWatch& w, uint32_t inst) { ++w.answers[inst]; }

// Of the members `busy` (commands in flight), those with a command past
// MEMBER_GIVE_UP_MS (`overdue`) or past MEMBER_GIVE_UP_BUSY_MS (`long_overdue`)
// at `now_ms`: the ones that stopped answering.
__device__ uint32_t member_watch_silent(MemberWatch& w, uint32_t busy, uint32_t overdue, uint32_t long_overdue,
                                        uint32_t now_ms) {
  uint32_t silent = 0;
  for (uint32_t left = busy; left != 0; left &= left - 1) {
    const uint32_t inst = gpu_lowest_bit(left);
    const uint32_t bit = 1u << inst;
    if (!(overdue & bit)) {
      w.suspects &= ~bit;
      continue;
    }
    const bool quiet = (w.suspects & bit) && w.answers[inst] == w.seen[inst];
    if ((long_overdue & bit) || (quiet && member_overdue(w.since_ms[inst], now_ms, MEMBER_QUIET_MS))) {
      silent |= bit;
      w.suspects &= ~bit;
      continue;
    }
    if (quiet) continue;
    // A new suspect, or one that answered since: it is watched afresh.
    w.suspects |= bit;
    w.seen[inst] = w.answers[inst];
    w.since_ms[inst] = now_ms;
  }
  return silent;
}

enum MemberVerdict : uint32_t {
  MV_ANSWERS = 0,  // keep waiting
  MV_SILENT,       // a command past MEMBER_GIVE_UP_MS: the member fails
  MV_GONE,         // vanished or reported missing: the member is missing
  MV_DISABLED,     // failed before and its controller is disabled by now
};

// The command words of a member command over member blocks [mblock, mblock +
// blocks), in the member's own LBAs; the caller adds the data pointers.
__device__ void member_sqe(NvmeSqe* sqe, const IPCMember& m, uint8_t opcode, uint16_t cid, uint64_t mblock,
                           uint32_t blocks, bool fua) {
  const uint32_t shift = 12u - (ipc_load(m.qd_lba) >> 4);  // member LBAs per block, as a shift
  memset(sqe, 0, sizeof(*sqe));
  sqe->opcode = opcode;
  sqe->cid = cid;
  sqe->nsid = ipc_load(m.kind_value);
  const uint64_t lba = mblock << shift;
  sqe->cdw10 = static_cast<uint32_t>(lba);
  sqe->cdw11 = static_cast<uint32_t>(lba >> 32);
  sqe->cdw12 = ((blocks << shift) - 1) | (fua && opcode != NVME_OP_READ ? NVME_RW_FUA : 0);
}

// Reads the first word of the member's doorbell page: the admin queue's SQ
// tail, which the engine never rings.
__device__ bool member_vanished(uint32_t inst) {
  const NvmeQpDesc& d = nvme_qps[nvme_qp_pd_index(static_cast<int>(inst), 1)];
  if (d.built != 1 || d.sq_db_gaddr == 0) return false;
  const uint32_t* word = qp_ptr<const uint32_t>(d.sq_db_gaddr & ~static_cast<uint64_t>(DMA_PAGE_BYTES - 1));
  return ipc_load(*word) == 0xFFFFFFFFu;
}

// What to make of a member that has commands in flight; `silent` when its
// loop's MemberWatch found it so.
__device__ uint32_t member_verdict(uint32_t inst, bool silent) {
  if (member_in_failed_set(inst) && member_failure_handled(inst)) return MV_DISABLED;
  if (ipc_load(ipc->pd_states[inst]) == PDS_MISSING_VALUE || member_vanished(inst)) return MV_GONE;
  return silent ? MV_SILENT : MV_ANSWERS;
}

// Fails the member by a verdict (nothing for MV_DISABLED: it failed already).
__device__ void member_give_up(uint32_t dg, uint32_t slot, uint32_t inst, uint32_t verdict) {
  if (verdict == MV_SILENT || verdict == MV_GONE) fail_member(dg, slot, inst, verdict == MV_GONE);
}

// The error rules of a member command that ended with `status` (not success):
// a transfer error is counted; a media error on a read leaves the member
// until it has returned MEDIA_ERRORS_TO_FAIL of them; anything else, and a
// member that is gone, fails it. True when the member keeps serving.
__device__ bool member_command_failed(uint32_t dg, uint32_t slot, uint32_t inst, uint8_t opcode, uint16_t status,
                                      bool gone) {
  if (status == NVME_DATA_TRANSFER_ERROR) count_dma_error(inst);
  bool keep = !gone && opcode == NVME_OP_READ && (status >> 8) == NVME_SCT_MEDIA;
  if (keep && inst < IPC_MAX_PDS && atomicAdd(&member_media_errors()[inst], 1u) + 1 >= MEDIA_ERRORS_TO_FAIL)
    keep = false;
  if (!keep) fail_member(dg, slot, inst, gone);
  return keep;
}

// Of the members `slots` of group entry g: does one of them have a failure in
// the failed set that the handler has not answered yet (wait), or answered
// without a record (*unrecorded)?
__device__ bool members_await_record(const IPCDriveGroup& g, uint32_t slots, bool* unrecorded) {
  *unrecorded = false;
  while (slots != 0) {
    const uint32_t s = gpu_lowest_bit(slots);
    slots &= slots - 1;
    const uint32_t inst = ipc_load(g.members[s].inst);
    if (!pd_state_in_use(ipc_load(g.members[s].state)) || !member_in_failed_set(inst)) continue;
    if (!member_failure_handled(inst)) return true;
    if (member_failure_unrecorded(inst)) *unrecorded = true;
  }
  return false;
}

// The printf ring's line of a member command that failed.
__device__ void print_member_error(uint32_t inst, uint16_t field, uint32_t ri) {
  const NvmeStatusPrintArgs a = nvme_status_print_args(field);
  ring_printf(GPU_MSG_PD_ERROR, static_cast<unsigned>(blockIdx.x), static_cast<unsigned>(threadIdx.x),
              static_cast<int>(inst), a.name, a.crd, a.more, a.dnr, ri);
}
