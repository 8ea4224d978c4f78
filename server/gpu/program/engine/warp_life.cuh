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

// A warp with no queues: it keeps its heartbeat until the program stops. It
// sleeps until the service tells it of a new version, and at most
// IDLE_PAGE_WAIT_NS: the service re-arms stamps without a wake-up, so that
// time-out is when it answers its stamp.
__device__ void serve_idle(IPCPage* page, uint32_t* stamp) {
  uint32_t word = 0;
  gpu_watch(&word, GPU_WAKE_IPC_PAGE, 0, 0);
  for (;;) {
    const uint32_t seen = ipc_load(word);
    ack_stamp(stamp);
    if (program_stopping(page)) break;
    gpu_wait(&word, seen, IDLE_PAGE_WAIT_NS);
  }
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
