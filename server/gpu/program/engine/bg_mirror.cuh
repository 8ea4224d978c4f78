// One step of a background job on a mirror column (RAID1, RAID10): member
// blocks [m, m + b) of column k, under the column's range locks.
//   rebuild: read a readable copy, write the members of the pass;
//   resync:  read the source (bg_resync_source), write every other copy that
//            takes writes, a member in rebuild included;
//   zero:    Write Zeroes on every copy, writes of the zero page on members
//            that must not deallocate;
//   check:   read every readable copy and compare; policy 1 records the first
//            mismatch and stops, policy 2 writes the source's block over the
//            others. A copy whose read fails with a media error is rewritten
//            from a good copy (force-resynced).
// A read error other than a media error fails the member; the read goes to
// another copy. With no copy left to read the step fails and the job stops
// there: nothing is invented. Write errors fail the member; a rebuild whose
// members all failed stops. Answers false when the job is to stop.
#pragma once

#include <cstdint>

#include "bg_frontier.cuh"
#include "bg_io.cuh"
#include "device_vars.cuh"
#include "member_health.cuh"
#include "kavro/gpu/raid_modes.h"

// Device code has no memcmp: 8-byte words (the pages are page aligned).
__device__ bool bg_blocks_equal(const uint8_t* a, const uint8_t* b) {
  const uint64_t* x = reinterpret_cast<const uint64_t*>(a);
  const uint64_t* y = reinterpret_cast<const uint64_t*>(b);
  for (uint32_t i = 0; i < DMA_PAGE_BYTES / 8; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// Reads chunks `want` (bit c: blocks [m + 32c, ...)) of the column from its
// readable copies into data pages from `page0`, trying one copy after another.
// Answers the chunks no copy gave.
__device__ uint32_t bg_read_column(IPCPage* page, uint32_t* stamp, BgJob& j, uint32_t column, uint64_t m, uint32_t b,
                                   uint32_t page0, uint32_t want, uint32_t avoid) {
  const IPCDriveGroup& g = bg_group(j);
  const ColumnLayout l = bg_layout(j);
  uint32_t tried = avoid;
  for (;;) {
    if (want == 0 || j.stopping) return want;
    uint32_t src = bg_resync_source(g, l, j.n, column);
    if (src != UINT32_MAX && ((tried >> src) & 1u)) {
      src = UINT32_MAX;
      for (uint32_t c = 0; c < l.copies && src == UINT32_MAX; ++c) {
        const uint32_t s = column_copy_slot(l, j.n, column, c);
        if (!((tried >> s) & 1u) && member_usable(g, s, true)) src = s;
      }
    }
    if (src == UINT32_MAX) return want;
    tried |= 1u << src;
    j.cmd_nr = j.first;
    for (uint32_t off = 0, c = 0; off < b; off += BG_CHUNK, ++c) {
      if (!((want >> c) & 1u)) continue;
      const uint32_t n = b - off < BG_CHUNK ? b - off : BG_CHUNK;
      bg_submit(page, stamp, NVME_OP_READ, src, m + off, n, page0 + off);
    }
    bg_wait_all(page, stamp, j);
    for (uint32_t ci = j.first; ci < j.cmd_nr; ++ci) {
      const BgCmd& c = j.cmds[ci];
      if (c.status == NVME_OK) {
        want &= ~(1u << ((c.mblock - m) / BG_CHUNK));
      } else {
        bg_member_error(j, c);
      }
    }
    j.cmd_nr = j.first;
  }
}

// Sends the writes of blocks [m, m + b) from data pages at `page0` (or
// zeroes) to `slots`.
__device__ void bg_write_column_submit(IPCPage* page, uint32_t* stamp, BgJob& j, uint32_t slots, uint64_t m,
                                       uint32_t b, uint32_t page0, bool zero) {
  const IPCDriveGroup& g = bg_group(j);
  j.cmd_nr = j.first;
  for (uint32_t s = 0; s < j.n; ++s) {
    if (!((slots >> s) & 1u)) continue;
    const bool no_dealloc = (ipc_load(g.members[s].type_flags) & IPC_MEMBER_NO_DEALLOC) != 0;
    for (uint32_t off = 0; off < b; off += BG_CHUNK) {
      const uint32_t n = b - off < BG_CHUNK ? b - off : BG_CHUNK;
      if (zero && !no_dealloc) bg_submit(page, stamp, NVME_OP_WRITE_ZEROES, s, m + off, n, 0);
      else bg_submit(page, stamp, NVME_OP_WRITE, s, m + off, n, zero ? BG_ZERO_PAGE : page0 + off);
    }
  }
}

// Writes blocks [m, m + b) from data pages at `page0` (or zeroes) to `slots`;
// answers the slots whose writes all landed.
__device__ uint32_t bg_write_column(IPCPage* page, uint32_t* stamp, BgJob& j, uint32_t slots, uint64_t m, uint32_t b,
                                    uint32_t page0, bool zero) {
  bg_write_column_submit(page, stamp, j, slots, m, b, page0, zero);
  bg_wait_all(page, stamp, j);
  uint32_t landed = slots;
  for (uint32_t ci = j.first; ci < j.cmd_nr; ++ci) {
    const BgCmd& c = j.cmds[ci];
    if (c.status == NVME_OK) continue;
    landed &= ~(1u << c.slot);
    bg_member_error(j, c);
  }
  j.cmd_nr = j.first;
  return landed;
}

// Copy (rebuild, resync) and zero fill.
__device__ bool bg_mirror_fill(IPCPage* page, uint32_t* stamp, BgJob& j, uint32_t column, uint64_t m, uint32_t b) {
  const IPCDriveGroup& g = bg_group(j);
  const ColumnLayout l = bg_layout(j);
  uint32_t copies = 0;
  for (uint32_t c = 0; c < l.copies; ++c) copies |= 1u << column_copy_slot(l, j.n, column, c);
  uint32_t targets = 0;
  const uint32_t src = j.kind == BG_ZERO ? UINT32_MAX : bg_resync_source(g, l, j.n, column);
  for (uint32_t s = 0; s < j.n; ++s) {
    if (!((copies >> s) & 1u) || s == src || !member_usable(g, s, false)) continue;
    if (j.kind == BG_REBUILD && !((j.targets >> s) & 1u)) continue;
    targets |= 1u << s;
  }
  if (targets == 0) {
    // A rebuild whose members of this column all failed stops; a column
    // without one has nothing to do, nor has a mirror left with one copy.
    return !(j.kind == BG_REBUILD && (j.targets & copies) != 0);
  }
  if (j.kind != BG_ZERO && src == UINT32_MAX) return false;
  if (!bg_lock(page, stamp, j, column, m, b)) return false;
  const bool zero = j.kind == BG_ZERO;
  uint32_t landed = targets;
  if (!zero) {
    const uint32_t chunks = (b + BG_CHUNK - 1) / BG_CHUNK;
    const uint32_t missing = bg_read_column(page, stamp, j, column, m, b, j.pages0, (1u << chunks) - 1, targets);
    if (missing != 0 || j.stopping) {
      bg_unlock(j);
      return false;
    }
    // The step before's writes end here, before this one's go out: a member
    // they failed is written no more.
    bg_settle(page, stamp, j, true);
    for (uint32_t s = 0; s < j.n; ++s)
      if (!member_usable(g, s, false)) targets &= ~(1u << s);
    if (j.halt || j.stopping || targets == 0) {
      bg_unlock(j);
      return !j.halt && !j.stopping && j.kind != BG_REBUILD;
    }
    if (j.pipelined) {
      bg_write_column_submit(page, stamp, j, targets, m, b, j.pages0, false);
      bg_defer_writes(j, j.kind == BG_REBUILD ? targets & j.targets : 0, 0);
      return true;
    }
  }
  landed = bg_write_column(page, stamp, j, targets, m, b, j.pages0, zero);
  bg_unlock(j);
  if (j.stopping) return false;
  if (j.kind == BG_REBUILD && (landed & j.targets) == 0) return false;
  return true;
}

// Consistency check of one column's step.
__device__ bool bg_mirror_check(IPCPage* page, uint32_t* stamp, BgJob& j, uint32_t column, uint64_t m, uint32_t b) {
  const IPCDriveGroup& g = bg_group(j);
  const ColumnLayout l = bg_layout(j);
  uint32_t readers[IPC_MAX_DG_MEMBERS];
  uint32_t nr = 0;
  for (uint32_t c = 0; c < l.copies; ++c) {
    const uint32_t s = column_copy_slot(l, j.n, column, c);
    if (member_usable(g, s, true)) readers[nr++] = s;
  }
  if (nr < 2) return true;  // no redundancy left to check here
  if (!bg_lock(page, stamp, j, column, m, b)) return false;
  const uint32_t chunks = (b + BG_CHUNK - 1) / BG_CHUNK;
  const uint32_t region = j.step_blocks;
  j.cmd_nr = j.first;
  for (uint32_t r = 0; r < nr; ++r)
    for (uint32_t off = 0; off < b; off += BG_CHUNK)
      bg_submit(page, stamp, NVME_OP_READ, readers[r], m + off, b - off < BG_CHUNK ? b - off : BG_CHUNK,
                r * region + off);
  bg_wait_all(page, stamp, j);
  // good[r]: the chunks copy r gave; media[r]: the chunks it could not read but keeps.
  uint32_t good[IPC_MAX_DG_MEMBERS];
  uint32_t media[IPC_MAX_DG_MEMBERS];
  for (uint32_t r = 0; r < nr; ++r) {
    good[r] = (1u << chunks) - 1;
    media[r] = 0;
  }
  for (uint32_t ci = j.first; ci < j.cmd_nr; ++ci) {
    const BgCmd& c = j.cmds[ci];
    if (c.status == NVME_OK) continue;
    uint32_t r = 0;
    while (readers[r] != c.slot) ++r;
    const uint32_t bit = 1u << ((c.mblock - m) / BG_CHUNK);
    good[r] &= ~bit;
    if ((c.status >> 8) == NVME_SCT_MEDIA && !c.vanished) media[r] |= bit;
    bg_member_error(j, c);
  }
  j.cmd_nr = j.first;
  if (j.stopping) {
    bg_unlock(j);
    return false;
  }
  bool stop = false;
  // Writes go out in batches below the command table's size.
  auto write_block = [&](uint32_t slot, uint64_t mblock, uint32_t blocks, uint32_t first_page) {
    if (j.cmd_nr + 1 >= j.first + BG_BATCH_MAX) {
      bg_wait_all(page, stamp, j);
      for (uint32_t ci = j.first; ci < j.cmd_nr; ++ci)
        if (j.cmds[ci].status != NVME_OK) bg_member_error(j, j.cmds[ci]);
      j.cmd_nr = j.first;
    }
    bg_submit(page, stamp, NVME_OP_WRITE, slot, mblock, blocks, first_page);
  };
  for (uint32_t c = 0; c < chunks && !stop; ++c) {
    uint32_t ref = UINT32_MAX;
    for (uint32_t r = 0; r < nr && ref == UINT32_MAX; ++r)
      if ((good[r] >> c) & 1u) ref = r;
    if (ref == UINT32_MAX) continue;  // no copy gave it: nothing to compare against
    const uint32_t off = c * BG_CHUNK;
    const uint32_t n = b - off < BG_CHUNK ? b - off : BG_CHUNK;
    for (uint32_t r = 0; r < nr; ++r) {
      if (!((media[r] >> c) & 1u) || !member_usable(g, readers[r], false)) continue;
      write_block(readers[r], m + off, n, ref * region + off);
      bg_find(j, CCE_FORCE_RESYNCED, (m + off) * l.width + column);
    }
    for (uint32_t i = off; i < off + n && !stop; ++i) {
      const uint8_t* want = bg_data(j, ref * region + i);
      bool differs = false;
      for (uint32_t r = 0; r < nr; ++r) {
        if (r == ref || !((good[r] >> c) & 1u)) continue;
        if (bg_blocks_equal(want, bg_data(j, r * region + i))) continue;
        differs = true;
        if (j.cc_policy == CCP_AUTO_FIX_VALUE) write_block(readers[r], m + i, 1, ref * region + i);
      }
      if (!differs) continue;
      const uint64_t gblock = (m + i) * l.width + column;
      if (j.cc_policy == CCP_AUTO_FIX_VALUE) {
        bg_find(j, CCE_REPAIRED, gblock);
      } else {
        bg_find(j, CCE_FOUND_INCONSISTENT, gblock);
        stop = true;
      }
    }
  }
  bg_wait_all(page, stamp, j);
  for (uint32_t ci = j.first; ci < j.cmd_nr; ++ci)
    if (j.cmds[ci].status != NVME_OK) bg_member_error(j, j.cmds[ci]);
  j.cmd_nr = j.first;
  bg_unlock(j);
  return !stop && !j.stopping;
}

__device__ bool bg_mirror_step(IPCPage* page, uint32_t* stamp, BgJob& j, uint32_t column, uint64_t m, uint32_t b) {
  if (j.kind == BG_CHECK) return bg_mirror_check(page, stamp, j, column, m, b);
  return bg_mirror_fill(page, stamp, j, column, m, b);
}

// The COLUMNS shape's step: every column in turn.
__device__ bool bg_columns_step(IPCPage* page, uint32_t* stamp, BgJob& j, uint64_t m, uint32_t b) {
  bool ok = true;
  for (uint32_t k = 0; k < j.width && ok; ++k) ok = bg_mirror_step(page, stamp, j, k, m, b);
  return ok;
}
