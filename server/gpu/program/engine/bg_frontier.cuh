// What the foreground needs to know of the background job (background.cuh):
// the frontier of a resynchronisation.
//
// Above the frontier the copies of a mirror under resync may still differ, so
// a read there must take the copy the resync copies from (bg_resync_source),
// or two reads of one block could answer two versions. Below it every copy
// took the source's data under the range locks. For RAID5/6 the frontier is a
// stripe: above it parity is not trusted, so a partial write there works its
// parity out from the data (reconstruct-write) instead of patching the old
// parity (read-modify-write), which would carry a stale parity on. rebuild_dgid names the group
// (-1: none) and rebuild_4klba_start holds the frontier in member blocks; the
// leader warp sets both before it publishes the launch plan (so no read of the
// launch precedes them), and only the job raises the frontier, once the
// member writes beneath it have completed.
//
// Rebuilds need nothing here: a member in rebuild gives no reads at all, and
// every write reaches it (member_usable), on both sides of its frontier. A
// degraded parity read above a resync frontier recovers from the parity there
// by the same rule the resync will (parity_recover over the blocks read), so
// the block it answers is the block the resync keeps.
#pragma once

#include <cstdint>

#include "device_vars.cuh"
#include "member_health.cuh"
#include "kavro/gpu/raid_modes.h"

// The copy a resync of column k reads: its first readable copy.
__device__ uint32_t bg_resync_source(const IPCDriveGroup& g, const ColumnLayout& l, uint32_t n, uint32_t column) {
  for (uint32_t c = 0; c < l.copies; ++c) {
    const uint32_t s = column_copy_slot(l, n, column, c);
    if (member_usable(g, s, true)) return s;
  }
  return UINT32_MAX;
}

// Are member blocks below `end` of this group below its resync frontier (or is
// no resync running on it)?
__device__ bool bg_synced_below(const IPCDriveGroup& g, uint64_t end) {
  const int32_t dg = static_cast<int32_t>(&g - ipc->dg);
  if (ipc_load(rebuild_dgid) != dg) return true;
  __threadfence();
  return end <= ipc_load(rebuild_4klba_start);
}

// The copy a read of member blocks [mblock, mblock + blocks) of column k must
// take, or UINT32_MAX when any readable copy will do.
__device__ uint32_t bg_read_pin(const IPCDriveGroup& g, const ColumnLayout& l, uint32_t n, uint32_t column,
                                uint64_t mblock, uint32_t blocks, uint32_t tried) {
  if (l.copies < 2 || bg_synced_below(g, mblock + blocks)) return UINT32_MAX;
  const uint32_t s = bg_resync_source(g, l, n, column);
  return s != UINT32_MAX && !((tried >> s) & 1u) ? s : UINT32_MAX;
}

// May a write patch the parity of stripe `stripe` of a parity group with a
// delta? Not above its resync frontier, where the parity is not yet the data's.
__device__ bool bg_parity_trusted(const IPCDriveGroup& g, uint64_t stripe) {
  return bg_synced_below(g, stripe + 1);
}
