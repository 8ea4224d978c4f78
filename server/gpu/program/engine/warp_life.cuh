// What every warp of the two persistent grids does besides its work: answer
// its heartbeat stamp, see the stop, wait for the leader's launch plan, and
// idle until the stop when it has nothing to serve.
#pragma once

#include <cstdint>

#include "device_vars.cuh"
#include "gpu_compat.h"

// A warp's heartbeat: it answers the service's stamp while it runs (a stalled
// emulated GPU holds it here, as a hung GPU would not answer).
__device__ __forceinline__ void ack_stamp(uint32_t* stamp) {
  gpu_stall_point();
  if (ipc_load(*stamp) != 0) ipc_store(*stamp, 0u);
}

// The program stops: asserted, or told to by a new requested version.
__device__ __forceinline__ bool program_stopping(IPCPage* page) {
  return ipc_load(page->gpu_assert) != 0 || ipc_load(page->req_version) != ipc_load(page->run_version);
}

// Warps with no queues keep their heartbeats until the program stops. Such a
// warp parks: it sleeps until the page changes (a new version, a report) and
// its grid's keeper, the first warp of the grid that is always idle, answers
// the stamps of the warps parked at that moment as it answers its own, at
// least every IDLE_PAGE_WAIT_NS (the service re-arms stamps without a
// wake-up). A shard with nothing in hand parks the same way on its own word,
// which its queues, its members' completions and the page wake. A warp leaves
// its parked bit before it does anything else, so a warp stuck anywhere goes
// unanswered as before, and a stalled GPU holds the keeper at its stall point.
// On the emulated GPU, where every warp is a thread, an idle service thus
// wakes two keepers a second instead of every warp.
struct IdleGrid {
  uint32_t* stamps;       // the grid's stamps in warp order (block-major)
  uint32_t count;
  uint32_t parked_first;  // index of its first word in parked_warps()
  uint32_t keeper;        // the keeper's place in the grid
  uint32_t running;       // warps this launch runs in the grid
};

// A warp's grid and place in it are where its stamp lies in the page. The
// primary grid's idle warps follow its shards; the secondary's first warp
// runs the background job before it idles.
__device__ IdleGrid idle_grid_of(IPCPage* page, const uint32_t* stamp) {
  uint32_t* primary = &page->primary_warp_stamp[0][0];
  const uint32_t primary_nr = IPC_PRIMARY_MAX_BLOCKS * IPC_PRIMARY_WARPS;
  if (stamp >= primary && stamp < primary + primary_nr)
    return {primary, primary_nr, PARKED_PRIMARY, ipc_load(launch_plan().shards),
            ipc_load(page->primary_block_nr) * IPC_PRIMARY_WARPS};
  const uint32_t secondary_nr = IPC_SECONDARY_BLOCKS * IPC_SECONDARY_WARPS;
  return {&page->secondary_warp_stamp[0][0], secondary_nr, PARKED_SECONDARY, 1, secondary_nr};
}

__device__ void answer_parked(const IdleGrid& g) {
  for (uint32_t w = 0; w * 32 < g.count; ++w) {
    uint32_t bits = ipc_load(parked_warps()[g.parked_first + w]);
    while (bits != 0) {
      const uint32_t b = gpu_lowest_bit(bits);
      bits &= bits - 1;
      ack_stamp(&g.stamps[w * 32 + b]);
    }
  }
}

// Sleeps on `word` (unchanged since `seen`) with the warp's parked bit set.
// Only where its grid has a keeper: otherwise nobody would answer the stamp,
// and the warp sleeps as long as its stamp allows.
__device__ void park_warp(IPCPage* page, const uint32_t* stamp, const uint32_t* word, uint32_t seen) {
  const IdleGrid grid = idle_grid_of(page, stamp);
  const uint32_t me = static_cast<uint32_t>(stamp - grid.stamps);
  if (grid.keeper >= grid.running || me == grid.keeper) {
    gpu_wait(word, seen, IDLE_PAGE_WAIT_NS);
    return;
  }
  uint32_t* parked = &parked_warps()[grid.parked_first + me / 32];
  const uint32_t bit = 1u << (me % 32);
  atomicOr(parked, bit);
  gpu_park(word, seen, PARKED_WAIT_MS);
  atomicAnd(parked, ~bit);
}

__device__ void serve_idle(IPCPage* page, uint32_t* stamp) {
  const IdleGrid grid = idle_grid_of(page, stamp);
  const bool keeper = static_cast<uint32_t>(stamp - grid.stamps) == grid.keeper;
  uint32_t word = 0;
  gpu_watch(&word, GPU_WAKE_IPC_PAGE, 0, 0);
  for (;;) {
    const uint32_t seen = ipc_load(word);
    ack_stamp(stamp);
    if (program_stopping(page)) break;
    if (keeper) answer_parked(grid);
    park_warp(page, stamp, &word, seen);
  }
  // Parked warps see the stop also when it came without a wake-up (an assert).
  if (keeper) gpu_notify(GPU_WAKE_IPC_PAGE, 0, 0);
  gpu_unwatch_all();
}

// Until the leader's plan is out: false when the launch ends first.
__device__ bool wait_for_plan(IPCPage* page, uint32_t* stamp) {
  LaunchPlan& plan = launch_plan();
  for (;;) {
    ack_stamp(stamp);
    if (ipc_load(plan.stopped) != 0 || program_stopping(page)) return false;
    if (ipc_load(plan.ready) != 0) return true;
    gpu_wait(&plan.ready, 0, 200000);
  }
}
