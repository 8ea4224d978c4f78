// The background job: rebuild, resynchronisation or initialisation, or a
// consistency check of one drive group, run by warp 0 of the secondary grid on
// the last queue of every member (the shards never use it).
//
// Choice: by the leader warp, at plan time (bg_plan.cuh).
//
// The job walks member blocks from its start in steps of up to 1 MiB a member;
// a mirror step works column by column under the range locks of (group,
// column, member block / 16), a parity step (RAID5/6, where a member block is
// a stripe) under the lock of every stripe it covers, so no foreground write
// slips between its read and its writes. What a step does is the shape's own
// (raid_ops.cuh: bg_mirror.cuh for RAID1/10, bg_parity.cuh for RAID5/6); only
// once every member write of the step has completed is the position
// published. A parity step that stops inside its range publishes the stripes
// before the stop.
// A rebuild or resync step leaves its writes in flight, with their locks,
// while the next step takes its own locks (only when it can without waiting;
// else the writes end first) and reads into the other buffer set, so reads and
// writes move side by side (bg_io.cuh: write-behind).
// Units are the service's: member sectors, or half member sectors for the
// sync or check of a RAID10 group without zero-init; the end is exactly the
// service's.
//
// A finished job keeps rebuilding_dg_id, progress_pos == progress_end, the
// rebuild list and the check's events until the service relaunches. A step
// that cannot finish (no source for a block, the member under rebuild failed,
// a check that stops at a mismatch) stops the job where it is, also holding.
// Stop: once req_version != run_version or gpu_assert is seen no job field is
// written again; commands on the members are let finish (or end with their
// member when the engine gives up on it, member_io.cuh), locks released, and
// the warp returns.
//
// Buffers, member commands and locks: bg_io.cuh.
#pragma once

#include <cstdint>

#include "bg_io.cuh"
#include "device_vars.cuh"
#include "raid_ops.cuh"
#include "warp_life.cuh"

constexpr uint8_t RBS_FULL_SPEED = RBS_HIGH_VALUE;

// ---- the job

__device__ void bg_publish_start(IPCPage* page, BgJob& j) {
  const IPCDriveGroup& g = bg_group(j);
  uint32_t nr = 0;
  if (j.kind == BG_REBUILD) {
    for (uint32_t s = 0; s < j.n; ++s)
      if ((j.targets >> s) & 1u) ipc_store(page->rebuild_pd_list[nr++], ipc_load(g.members[s].inst));
  }
  ipc_store(page->rebuild_pd_nr, nr);
  ipc_store(page->progress_end, j.end_units);
  ipc_store(page->progress_pos, bg_units(j, j.start_block));
  __threadfence_system();
  ipc_store(page->rebuilding_dg_id, static_cast<int16_t>(j.dg));
  flush_dma();
}

// Pause between steps below full speed, so foreground commands keep the
// members; the writes in flight end first, so no lock is held through a pause.
__device__ void bg_pace(IPCPage* page, uint32_t* stamp, BgJob& j) {
  const uint32_t speed = ipc_load(bg_group(j).rebuild_speed);
  if (speed >= RBS_FULL_SPEED || speed == 0) return;
  bg_settle(page, stamp, j, true);
  if (j.halt || j.stopping) return;
  const uint32_t pause_ns = 16000000u / speed / 4;  // per MiB: 1 ms at 4, 4 ms at 1
  const uint32_t seen = ipc_load(j.word);
  ack_stamp(stamp);
  gpu_wait(&j.word, seen, pause_ns * (j.step_blocks / 256 ? j.step_blocks / 256 : 1));
}

static __device__ void bg_run(IPCPage* page, uint32_t* stamp) {
  BgJob& j = bg_job();
  j.word = 0;
  j.stopping = 0;
  j.rung = 0;
  j.first = 0;
  j.cmd_nr = 0;
  j.active = 0;
  j.pend = 0;
  j.halt = 0;
  j.pages0 = 0;
  j.locks_held = 0;
  j.finding_nr = 0;
  for (uint16_t& v : j.inflight) v = 0;
  memset(&j.watch, 0, sizeof(j.watch));
  const IPCDriveGroup& g = bg_group(j);
  const uint32_t in_use = group_view(j.dg).in_use;
  for (uint32_t s = 0; s < j.n; ++s)
    if ((in_use >> s) & 1u) gpu_watch(&j.word, GPU_WAKE_PD_COMPLETE, ipc_load(g.members[s].inst), j.qid);
  gpu_watch(&j.word, GPU_WAKE_IPC_PAGE, 0, 0);
  bg_prepare_pages(j);
  if (program_stopping(page)) {
    gpu_unwatch_all();
    return;
  }
  bg_publish_start(page, j);
  for (uint64_t m = j.start_block; m < j.end_block;) {
    ack_stamp(stamp);
    if (program_stopping(page)) break;
    const uint64_t to_edge = j.step_blocks - m % j.step_blocks;
    const uint32_t b = static_cast<uint32_t>(to_edge < j.end_block - m ? to_edge : j.end_block - m);
    bool ok = true;
    uint32_t done = b;  // blocks of the step whose writes all completed
    ok = bg_step(page, stamp, j, m, b, &done);
    // Whatever the step leaves behind, the writes before it end before
    // anything of it is published.
    if (!ok || j.halt) bg_settle(page, stamp, j, true);
    if (j.stopping || program_stopping(page) || j.halt) break;
    if (!bg_publish_findings(page, stamp, j)) break;
    if (!ok) {
      // A parity step stopped by a block no source gives keeps what it did before it.
      if (done != 0 && done < b) bg_publish_progress(page, j, m + done);
      break;
    }
    m += b;
    if (j.pend) j.pend_publish = m;
    else bg_publish_progress(page, j, m);
    bg_pace(page, stamp, j);
    if (j.halt) break;
  }
  // Whatever is still on the members ends before the warp leaves; the last
  // step's writes publish its end unless a stop was seen.
  bg_settle(page, stamp, j, true);
  bg_wait_all(page, stamp, j);
  bg_unlock(j);
  gpu_unwatch_all();
}

// Warp 0 of the secondary grid: the launch's job, then its heartbeat until the stop.
// Internal linkage, as bg_run: fitted into the secondary kernel's register budget.
static __device__ void serve_background(IPCPage* page, uint32_t* stamp) {
  if (!wait_for_plan(page, stamp)) return;
  if (bg_job().kind != BG_NONE) bg_run(page, stamp);
  serve_idle(page, stamp);
}
