// One step of a background job on a parity group (RAID5, RAID6): stripes
// [m, m + b), which are member blocks [m, m + b) of every member, under the
// lock of each stripe. Member k's block of stripe m + i lies in data page
// k * step_blocks + i; a check computes its own P and Q into the regions after
// the members'.
//   zero:    Write Zeroes (or zero-page writes where the member must not
//            deallocate) on every member that takes writes: parity of zeroes
//            is zero;
//   rebuild: read the readable members, recover the pass members' blocks,
//            write them;
//   resync:  read the readable members, recover what is unreadable, compute
//            P (and Q) from the data and write them; a member in rebuild gets
//            every block of the stripe (it is never read);
//   check:   read the readable members, recover what is unreadable, compute
//            P (and Q) and compare them with the parity read. Policy 1 reports
//            the first mismatching stripe and stops, policy 2 writes the
//            computed parity, except on a RAID6 stripe read whole whose P and
//            Q both mismatch and whose syndromes name one data block: that
//            block is rewritten instead. With a member down it checks the
//            redundancy left.
// A media error on a read leaves the member; its block is recovered and
// written back (a check reports it force-resynced). Other read errors and
// every write error fail the member. A stripe that loses more blocks than the
// redundancy: a rebuild or resync stops in front of it (nothing invented, the
// stripes before it are written and count as done), a check passes over it.
// Answers false when the job is to stop; *done is then the stripes finished.
#pragma once

#include <cstdint>
#include <cstring>

#include "bg_io.cuh"
#include "bg_mirror.cuh"  // bg_write_column, bg_blocks_equal
#include "device_vars.cuh"
#include "member_health.cuh"
#include "parity.cuh"
#include "raid_parity.cuh"  // role_bits, engine_gf_tables

__device__ __forceinline__ uint32_t bg_parity_page(const BgJob& j, uint32_t slot, uint32_t i) {
  return j.pages0 + slot * j.step_blocks + i;
}

__device__ __forceinline__ ParityShape bg_parity_shape(const BgJob& j) { return group_view(j.dg).parity_shape(); }

// Ends a batch of reads of stripes from m. On the first round a media error
// only marks its blocks for a read on their own (j.media); on the retry a
// block that fails again is lost, and stays marked when the member keeps it.
// Other errors lose the blocks and fail the member.
__device__ void bg_parity_reap_reads(IPCPage* page, uint32_t* stamp, BgJob& j, uint64_t m, bool first) {
  bg_wait_all(page, stamp, j);
  for (uint32_t ci = j.first; ci < j.cmd_nr; ++ci) {
    const BgCmd& c = j.cmds[ci];
    const uint32_t bit = 1u << c.slot;
    const uint32_t i0 = static_cast<uint32_t>(c.mblock - m);
    const bool media = (c.status >> 8) == NVME_SCT_MEDIA && !c.vanished;
    for (uint32_t i = i0; i < i0 + c.blocks; ++i) {
      if (c.status == NVME_OK) {
        j.media[i] &= ~bit;
      } else if (first && media) {
        j.media[i] |= bit;
      } else {
        j.lost[i] |= bit;
        if (!media) j.media[i] &= ~bit;
      }
    }
    // A first round's media error is the whole command's: the retry block by
    // block says which blocks count.
    if (c.status != NVME_OK && !(first && media)) bg_member_error(j, c);
  }
  j.cmd_nr = j.first;
}

// Reads stripes [m, m + b) of `readers` into their regions; a block that did
// not come is marked in j.lost (and j.media when the member keeps it). A
// media error fails a whole command, so its blocks are read again one by one:
// only those that cannot be read are lost.
__device__ void bg_parity_read(IPCPage* page, uint32_t* stamp, BgJob& j, uint32_t readers, uint64_t m, uint32_t b) {
  j.cmd_nr = j.first;
  for (uint32_t s = 0; s < j.n; ++s) {
    if (!((readers >> s) & 1u)) continue;
    for (uint32_t off = 0; off < b; off += BG_CHUNK)
      bg_submit(page, stamp, NVME_OP_READ, s, m + off, b - off < BG_CHUNK ? b - off : BG_CHUNK,
                bg_parity_page(j, s, off));
  }
  bg_parity_reap_reads(page, stamp, j, m, true);
  const IPCDriveGroup& g = bg_group(j);
  for (uint32_t s = 0; s < j.n && !j.stopping; ++s) {
    const bool usable = member_usable(g, s, true);
    for (uint32_t i = 0; i < b; ++i) {
      if (!((j.media[i] >> s) & 1u) || ((j.lost[i] >> s) & 1u)) continue;
      if (!usable) {
        j.lost[i] |= 1u << s;  // failed by another of its reads meanwhile
        continue;
      }
      if (j.cmd_nr + 1 >= j.first + BG_BATCH_MAX) bg_parity_reap_reads(page, stamp, j, m, false);
      bg_submit(page, stamp, NVME_OP_READ, s, m + i, 1, bg_parity_page(j, s, i));
    }
  }
  bg_parity_reap_reads(page, stamp, j, m, false);
}

// Ends the batch of writes: fails the members whose writes failed; answers them.
__device__ uint32_t bg_parity_reap_writes(IPCPage* page, uint32_t* stamp, BgJob& j) {
  bg_wait_all(page, stamp, j);
  uint32_t failed = 0;
  for (uint32_t ci = j.first; ci < j.cmd_nr; ++ci) {
    const BgCmd& c = j.cmds[ci];
    if (c.status == NVME_OK) continue;
    failed |= 1u << c.slot;
    bg_member_error(j, c);
  }
  j.cmd_nr = j.first;
  return failed;
}

// Sends, for stripes [m, m + nr), the blocks marked in j.writes from their
// pages, one command per run of stripes. A run that starts inside a PRP-list
// chunk goes out in commands of at most two pages until it reaches the next
// chunk (the lists only serve runs from a chunk's start). Answers the slots
// with a failed write among the batches it had to end on the way.
__device__ uint32_t bg_parity_write_submit(IPCPage* page, uint32_t* stamp, BgJob& j, uint64_t m, uint32_t nr) {
  const IPCDriveGroup& g = bg_group(j);
  uint32_t failed = 0;
  j.cmd_nr = j.first;
  for (uint32_t s = 0; s < j.n; ++s) {
    uint32_t i = 0;
    while (i < nr) {
      if (!((j.writes[i] >> s) & 1u)) {
        ++i;
        continue;
      }
      if (!member_usable(g, s, false)) break;  // failed meanwhile: written no more
      uint32_t e = i + 1;
      const uint32_t edge = (i / BG_CHUNK + 1) * BG_CHUNK;
      while (e < nr && e < edge && ((j.writes[e] >> s) & 1u)) ++e;
      if (i % BG_CHUNK != 0 && e - i > 2) e = i + 2;
      if (j.cmd_nr + 1 >= j.first + BG_BATCH_MAX) failed |= bg_parity_reap_writes(page, stamp, j);
      bg_submit(page, stamp, NVME_OP_WRITE, s, m + i, e - i, bg_parity_page(j, s, i));
      i = e;
    }
  }
  return failed;
}

// The same, waiting for the writes: answers the slots with a failed write.
__device__ uint32_t bg_parity_write(IPCPage* page, uint32_t* stamp, BgJob& j, uint64_t m, uint32_t nr) {
  const uint32_t failed = bg_parity_write_submit(page, stamp, j, m, nr);
  return failed | bg_parity_reap_writes(page, stamp, j);
}

// The page of slot k's region for stripe m + i: from the region's run
// (runs[k], see bg_data_run), else translated on its own.
__device__ __forceinline__ uint8_t* bg_parity_data(const BgJob& j, const BgRun* runs, uint32_t k, uint32_t i) {
  uint8_t* p = bg_run_page(runs[k], i);
  return p ? p : bg_data(j, bg_parity_page(j, k, i));
}

// Points ptrs[role] at the blocks of stripe i and lists the roles lost
// (the first two); answers them as bits.
__device__ uint32_t bg_parity_stripe(const BgJob& j, const ParityShape& ps, uint64_t m, uint32_t i,
                                     const BgRun* runs, uint8_t** ptrs, uint32_t* lost, uint32_t* lost_nr) {
  const uint64_t s = m + i;
  uint32_t roles = 0;
  *lost_nr = 0;
  for (uint32_t role = 0; role < ps.d + ps.red; ++role) {
    const uint32_t k = role_member(ps, s, role);
    ptrs[role] = bg_parity_data(j, runs, k, i);
    if (!((j.lost[i] >> k) & 1u)) continue;
    roles |= 1u << role;
    if (*lost_nr < 2) lost[*lost_nr] = role;
    ++*lost_nr;
  }
  return roles;
}

// Auto fix of a RAID6 stripe read whole whose P and Q both mismatch its data:
// when the syndromes name one data block on a member in use, that block is
// put right from the P read (recovered as if it were lost) and goes out, and
// P and Q stay; rewriting them would make the corruption the stripe's truth.
// False when they point nowhere: the caller treats the parity as the bad part.
// st: the stripe with the parity of its data in the P and Q places.
__device__ bool bg_parity_fix_data(const GfTables& t, const ParityStripe& st, const ParityShape& ps, uint64_t s,
                                   uint8_t* const* read_pq, uint32_t usable, uint32_t* writes) {
  uint8_t** ptrs = st.blocks;
  const int z = parity_locate(t, read_pq[0], ptrs[ps.d], read_pq[1], ptrs[ps.d + 1], st.len, ps.d);
  if (z < 0) return false;
  const uint32_t k = role_member(ps, s, static_cast<uint32_t>(z));
  if (!((usable >> k) & 1u)) return false;
  uint8_t* data_pq[2] = {ptrs[ps.d], ptrs[ps.d + 1]};
  ptrs[ps.d] = read_pq[0];
  ptrs[ps.d + 1] = read_pq[1];
  const uint32_t bad = static_cast<uint32_t>(z);
  const bool ok = parity_recover(t, st, &bad, 1) == 0;
  ptrs[ps.d] = data_pq[0];
  ptrs[ps.d + 1] = data_pq[1];
  if (ok) *writes |= 1u << k;
  return ok;
}

__device__ bool bg_parity_step(IPCPage* page, uint32_t* stamp, BgJob& j, uint64_t m, uint32_t b, uint32_t* done) {
  const IPCDriveGroup& g = bg_group(j);
  const ParityShape ps = bg_parity_shape(j);
  *done = 0;
  uint32_t readers = 0, writers = 0;
  for (uint32_t s = 0; s < j.n; ++s) {
    if (member_usable(g, s, true)) readers |= 1u << s;
    if (member_usable(g, s, false)) writers |= 1u << s;
  }
  uint32_t targets = writers & j.targets;
  if (j.kind == BG_REBUILD && targets == 0) return false;  // every member of the pass failed
  if (!bg_lock_stripes(page, stamp, j, m, b)) return false;
  if (j.kind == BG_ZERO) {
    bg_write_column(page, stamp, j, writers, m, b, 0, true);
    bg_unlock(j);
    *done = b;
    return !j.stopping;
  }
  for (uint32_t i = 0; i < b; ++i) {
    j.lost[i] = ~readers & role_bits(0, j.n - 1);
    j.media[i] = 0;
    j.writes[i] = 0;
  }
  bg_parity_read(page, stamp, j, readers, m, b);
  // The step before's writes end here, before this one's go out: a member
  // they failed is written no more.
  bg_settle(page, stamp, j, true);
  for (uint32_t s = 0; s < j.n; ++s)
    if (!member_usable(g, s, false)) writers &= ~(1u << s);
  targets &= writers;
  if (j.stopping || j.halt || (j.kind == BG_REBUILD && targets == 0)) {
    bg_unlock(j);
    return false;
  }
  const GfTables t = engine_gf_tables();
  uint8_t* ptrs[IPC_MAX_DG_MEMBERS];
  // Each slot's region (members, then the check's P and Q pages) translated once.
  BgRun runs[IPC_MAX_DG_MEMBERS + 2];
  for (uint32_t k = 0; k < j.n + ps.red; ++k) runs[k] = bg_data_run(j, bg_parity_page(j, k, 0), b);
  ParityStripe st{ptrs, ps.d, ps.raid6, static_cast<uint32_t>(DMA_PAGE_BYTES)};
  bool stop = false;
  uint32_t i = 0;
  for (; i < b && !stop; ++i) {
    const uint64_t s = m + i;
    uint32_t lost[2];
    uint32_t lost_nr = 0;
    const uint32_t lost_roles = bg_parity_stripe(j, ps, m, i, runs, ptrs, lost, &lost_nr);
    // Media errors on members that still take writes get their block back.
    const uint32_t rewrite = j.media[i] & writers;
    if (lost_nr > ps.red) {
      if (j.kind == BG_CHECK) continue;  // nothing left to check against
      break;                             // no source: stop in front of it
    }
    if (lost_nr != 0 && parity_recover(t, st, lost, lost_nr) != 0) {
      if (j.kind == BG_CHECK) continue;
      break;
    }
    if (j.kind == BG_REBUILD) {
      j.writes[i] = targets | rewrite;
      continue;
    }
    if (j.kind == BG_RESYNC) {
      parity_gen(t, st);
      // Parity everywhere; a member in rebuild (written, never read) every block.
      uint32_t parity_slots = 0;
      for (uint32_t role = ps.d; role < ps.d + ps.red; ++role) parity_slots |= 1u << role_member(ps, s, role);
      j.writes[i] = writers & (parity_slots | ~readers | rewrite);
      continue;
    }
    // The check.
    for (uint32_t k = 0; k < j.n; ++k) {
      if (!((rewrite >> k) & 1u)) continue;
      j.writes[i] |= 1u << k;
      bg_find(j, CCE_FORCE_RESYNCED, s);
    }
    // The data's own parity goes to the check's pages, beside the parity read.
    uint8_t* read_pq[2] = {ptrs[ps.d], ps.raid6 ? ptrs[ps.d + 1] : nullptr};
    for (uint32_t r = 0; r < ps.red; ++r) ptrs[ps.d + r] = bg_parity_data(j, runs, j.n + r, i);
    parity_gen(t, st);
    uint32_t differs = 0;
    for (uint32_t r = 0; r < ps.red; ++r) {
      if ((lost_roles >> (ps.d + r)) & 1u) continue;  // recovered from the rest: nothing to compare
      if (!bg_blocks_equal(ptrs[ps.d + r], read_pq[r])) differs |= 1u << r;
    }
    if (differs == 0) continue;
    if (j.cc_policy != CCP_AUTO_FIX_VALUE) {
      bg_find(j, CCE_FOUND_INCONSISTENT, s);
      stop = true;
      continue;
    }
    // Only a stripe read whole locates: with a block lost (a member down or in
    // rebuild, an unreadable block) one syndrome went into recovering it.
    if (differs == 3u && lost_nr == 0 && bg_parity_fix_data(t, st, ps, s, read_pq, writers, &j.writes[i])) {
      bg_find(j, CCE_REPAIRED, s);
      continue;
    }
    for (uint32_t r = 0; r < ps.red; ++r) {
      const uint32_t k = role_member(ps, s, ps.d + r);
      if (!((differs >> r) & 1u) || !((writers >> k) & 1u)) continue;
      memcpy(read_pq[r], ptrs[ps.d + r], DMA_PAGE_BYTES);  // the member's page is what goes out
      j.writes[i] |= 1u << k;
    }
    bg_find(j, CCE_REPAIRED, s);
  }
  // A rebuild or resync that met a stripe no source gives ends in front of it
  // (i stopped there); a check that stopped ends past its mismatch.
  const bool blocked = !stop && i < b;
  if (j.pipelined && !blocked && !stop && (j.kind == BG_REBUILD || j.kind == BG_RESYNC)) {
    bg_defer_writes(j, targets, bg_parity_write_submit(page, stamp, j, m, i));
    *done = b;
    return true;
  }
  const uint32_t failed = bg_parity_write(page, stamp, j, m, i);
  bg_unlock(j);
  if (j.stopping) return false;
  if (j.kind == BG_REBUILD && (targets & ~failed) == 0) return false;
  *done = blocked ? i : (stop ? 0 : b);
  return !blocked && !stop;
}
