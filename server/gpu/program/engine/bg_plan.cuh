// The leader warp's choice of the launch's background job (one a launch):
// across groups a RECOVERY group's rebuild first, then an INIT/RESYNC group's
// sync (a zero-init group is zero-filled instead), then a group with cc_policy
// set. A rebuild pass takes the members in rebuild whose pd_rebuild_pos equals
// the smallest one; the others wait for a pass of their own. Made from the
// groups' views once they are in the plan; a resync's frontier is set here,
// before the plan is out, so no foreground read of the launch precedes it.
#pragma once

#include <cstdint>

#include "device_vars.cuh"
#include "dma_addr.cuh"
#include "member_health.cuh"
#include "raid_ops.cuh"

// width: columns of a mirror, data blocks a stripe of a parity group.
__device__ uint64_t bg_end_units(const IPCDriveGroup& g, uint32_t width) {
  return ipc_load(g.blocks) / width * 8;  // the service's member sectors
}

// A rebuild pass of group g, if it has a member in rebuild it can write.
__device__ bool bg_plan_rebuild(IPCPage* page, BgJob& j, const IPCDriveGroup& g) {
  uint64_t start = UINT64_MAX;
  for (uint32_t s = 0; s < j.n; ++s) {
    if (ipc_load(g.members[s].state) != PDS_REBUILD_VALUE || !member_usable(g, s, false)) continue;
    const uint64_t pos = ipc_load(page->pd_rebuild_pos[ipc_load(g.members[s].inst)]);
    if (pos < start) start = pos;
  }
  if (start == UINT64_MAX) return false;
  j.targets = 0;
  for (uint32_t s = 0; s < j.n; ++s) {
    if (ipc_load(g.members[s].state) != PDS_REBUILD_VALUE || !member_usable(g, s, false)) continue;
    if (ipc_load(page->pd_rebuild_pos[ipc_load(g.members[s].inst)]) == start) j.targets |= 1u << s;
  }
  j.kind = BG_REBUILD;
  j.half_units = 0;
  j.start_block = start / 8;
  return true;
}

__device__ void bg_plan_job(IPCPage* page) {
  BgJob& j = bg_job();
  j.kind = BG_NONE;
  ipc_store(rebuild_dgid, int32_t{-1});
  const uint32_t queues = ipc_load(launch_plan().pd_queues);
  if (queues < 2) return;  // the shards use every queue there is
  const uint64_t count = gpu_pool_page_count();
  const uint64_t base = count / 4 * 3;
  uint64_t chunks = count > base + 2 ? (count - base - 2) / (BG_CHUNK + 1) : 0;
  if (chunks > BG_MAX_CHUNKS) chunks = BG_MAX_CHUNKS;
  if (chunks == 0) return;

  for (uint32_t want = BG_REBUILD; want <= BG_CHECK && j.kind == BG_NONE; ++want) {
    if (want == BG_ZERO) continue;  // chosen with the sync
    for (uint32_t dg = 0; dg < IPC_MAX_DGS && j.kind == BG_NONE; ++dg) {
      const IPCDriveGroup& g = page->dg[dg];
      const GroupView v = group_view(dg);
      const uint32_t n = v.members;
      if (n == 0) continue;
      const bool mirror = v.mirrored();
      if (!mirror && !v.has_parity()) continue;  // RAID0 has nothing to rebuild, sync or check
      const uint32_t width = v.data;
      const uint16_t state = ipc_load(g.state);
      j.dg = dg;
      j.n = n;
      j.width = width;
      j.copies = mirror ? v.copies : 0;
      j.cc_policy = 0;
      j.targets = 0;
      const bool zero = ipc_load(g.zero_init) != 0;
      const uint64_t sync_pos = ipc_load(g.sync_pos);
      if (want == BG_REBUILD) {
        if (state != DGS_RECOVERY_VALUE || !bg_plan_rebuild(page, j, g)) continue;
      } else if (want == BG_RESYNC) {
        if (state != DGS_INIT_VALUE && state != DGS_RESYNC_VALUE) continue;
        j.kind = zero ? BG_ZERO : BG_RESYNC;
      } else {
        j.cc_policy = ipc_load(g.cc_policy);
        if (j.cc_policy == 0) continue;
        j.kind = BG_CHECK;
      }
      if (j.kind != BG_REBUILD) {
        j.half_units = v.half_sync_units && !zero ? 1 : 0;
        j.start_block = j.half_units ? sync_pos / 4 : sync_pos / 8;
      }
      j.end_units = bg_end_units(g, width) >> j.half_units;
      j.end_block = (ipc_load(g.blocks) + width - 1) / width;
      if (j.start_block > j.end_block) j.start_block = j.end_block;
    }
  }
  if (j.kind == BG_NONE) return;
  j.qid = queues;
  j.page_base = base;
  j.data_pages = static_cast<uint32_t>(chunks * BG_CHUNK);
  // A rebuild or resync reads the next step while the last one's writes are
  // in flight (background.cuh): two buffer sets when both fit, else one.
  const uint32_t buffers = bg_buffers(group_view(j.dg), j.kind);
  j.pipelined = 0;
  j.step_blocks = j.data_pages / buffers / BG_CHUNK * BG_CHUNK;
  if (j.step_blocks > BG_STEP_BLOCKS) j.step_blocks = BG_STEP_BLOCKS;
  if (j.step_blocks == 0) {
    j.kind = BG_NONE;
    return;
  }
  if ((j.kind == BG_REBUILD || j.kind == BG_RESYNC) && j.data_pages / (2 * buffers) >= BG_CHUNK) {
    j.pipelined = 1;
    const uint32_t half = j.data_pages / (2 * buffers) / BG_CHUNK * BG_CHUNK;
    if (half < j.step_blocks) j.step_blocks = half;
  }
  j.region = buffers * j.step_blocks;
  if (j.kind == BG_RESYNC) {
    ipc_store(rebuild_4klba_start, j.start_block);
    __threadfence();
    ipc_store(rebuild_dgid, static_cast<int32_t>(j.dg));
  }
}
