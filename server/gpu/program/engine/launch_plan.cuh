// The leader warp's part of a launch start, before any other warp works: the
// member bookkeeping, the shard count and every shard's pools, a view of each
// group (its mode's geometry, the slots in use, its step) and the background
// job, all published in the LaunchPlan (device_vars.cuh) that the other warps
// wait for (wait_for_plan).
#pragma once

#include <cstdint>
#include <cstring>

#include "bg_plan.cuh"
#include "device_vars.cuh"
#include "dma_addr.cuh"
#include "member_health.cuh"

// The view of one group for this launch; a group without members, or one the
// engine cannot serve, has shape NONE.
__device__ GroupView plan_group(const IPCDriveGroup& g, const ShardBudget& budget) {
  const uint32_t n = ipc_load(g.member_nr);
  GroupView v = raid_geometry(ipc_load(g.mode), n);
  for (uint32_t s = 0; s < n && s < IPC_MAX_DG_MEMBERS; ++s)
    if (pd_state_in_use(ipc_load(g.members[s].state))) v.in_use |= 1u << s;
  v.step = group_step_size(budget, v);
  return v;
}

// Number of member queues of driver instance `inst` built for this launch.
__device__ uint32_t pd_built_queues(uint32_t inst) {
  uint32_t q = 0;
  while (q < PD_QUEUE_NR && nvme_qps[nvme_qp_pd_index(static_cast<int>(inst), static_cast<int>(q) + 1)].built == 1) ++q;
  return q;
}

// The drive-group queues in use, in a fixed order: group by group, qid 1..cpus.
__device__ __forceinline__ uint32_t dg_queue_count(IPCPage* page) {
  uint32_t n = 0;
  for (int dg = 0; dg < IPC_MAX_DGS; ++dg)
    if (ipc_load(page->dg[dg].member_nr) != 0) n += g_active_dgq_nr;
  return n;
}

// The leader's part of a launch start, before any shard runs: member
// bookkeeping, the shard count, and every shard's pools.
__device__ void make_launch_plan(IPCPage* page) {
  refresh_failed_set(page);
  uint32_t online = 0;
  uint32_t min_queues = PD_QUEUE_NR;
  g_online_pd_nr = 0;
  for (int dg = 0; dg < IPC_MAX_DGS; ++dg) {
    const IPCDriveGroup& g = page->dg[dg];
    const uint32_t n = ipc_load(g.member_nr);
    for (uint32_t s = 0; s < n; ++s) {
      if (!member_usable(g, s, false)) continue;
      const uint32_t inst = ipc_load(g.members[s].inst);
      if ((online >> inst) & 1u) continue;
      online |= 1u << inst;
      g_online_pd_list[g_online_pd_nr++] = inst;
      const uint32_t q = pd_built_queues(inst);
      if (q < min_queues) min_queues = q;
    }
  }
  online_pd_mask = online;
  const uint32_t shards = engine_shard_count(min_queues, total_phyq_warps, dg_queue_count(page));
  const uint64_t pool = gpu_pool_page_count();
  const ShardBudget budget = shard_budget(pool, shards);
  const uint32_t rcmd_per = RCMD_NR / shards;
  const uint32_t mcmd_per = budget.mcmds;
  const uint32_t pages_per = budget.pages;
  // Each group's view, made once: the engine reads a group's layout nowhere
  // else. Its step is cut once to what one shard holds, so that every step a
  // shard starts can get its pages and member commands.
  LaunchPlan& plan = launch_plan();
  for (uint32_t dg = 0; dg < IPC_MAX_DGS; ++dg) plan.groups[dg] = plan_group(page->dg[dg], budget);
  for (uint32_t s = 0; s < shards; ++s) {
    ShardState& sh = shard_at(s);
    memset(&sh, 0, sizeof(sh));
    sh.rcmd_base = s * rcmd_per;
    sh.rcmd_nr = rcmd_per;
    sh.rcmd_free = rcmd_per;
    for (uint32_t i = 0; i < rcmd_per; ++i) {
      raid_pool_idx[sh.rcmd_base + i] = sh.rcmd_base + i;
      rcmd_at(sh.rcmd_base + i).state = RC_FREE;
    }
    // Buffer pages: the GPU pool's third quarter after the page of zeros.
    sh.page_first = static_cast<uint32_t>(pool / 2 + 1 + uint64_t{s} * pages_per);
    sh.page_count = pages_per;
    sh.mcmd_base = s * mcmd_per;
    sh.mcmd_nr = mcmd_per;
    sh.mcmd_free = mcmd_per;
    for (uint32_t i = 0; i < mcmd_per; ++i) {
      mcmd_free_stack()[sh.mcmd_base + i] = sh.mcmd_base + i;
      mcmd_at(sh.mcmd_base + i).state = MC_FREE;
    }
  }
  raid_pool_used = 0;
  plan.shards = shards;
  plan.pd_queues = min_queues;
  bg_plan_job(page);  // the background job, and the resync frontier foreground reads obey
  __threadfence();
  ipc_store(plan.ready, 1u);
  gpu_wake(&plan.ready);  // the warps waiting for the plan start now, not at their next look
}
