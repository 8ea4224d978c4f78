// How a drive-group command ends, for every shape: its completion is posted, or
// held until the member failures it depends on are on record (member_io.cuh),
// or kept until the driver has room for it in the CQ. And the wake-up of the
// other shards when a command gives its locks back.
#pragma once

#include <cstdint>

#include "device_vars.cuh"
#include "member_io.cuh"
#include "queues.cuh"
#include "raid_cmd.cuh"

// Wakes the shards (not `self`) with commands waiting for locks.
__device__ void wake_lock_waiters(uint32_t self) {
  const uint32_t shards = plan_shards();
  for (uint32_t s = 0; s < shards; ++s) {
    if (s == self) continue;
    ShardState& other = shard_at(s);
    if (ipc_load(other.locking_nr) != 0) gpu_wake(&other.word);
  }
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
  return group_view(r.dg).write_depends_on(r.touched_slots);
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
