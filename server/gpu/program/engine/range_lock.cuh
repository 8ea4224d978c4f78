// Block-range locks shared by every warp: one word per slot of rcmd_lock_state,
// 0 when free, else its holder's tag. Keys (group, column, member block / 16)
// for mirrors; RAID5/6 stripes and background copies use the same table.
//
// A command hashes its keys to slots, sorts them ascending and drops repeats,
// then takes them in that order without ever waiting while holding anything
// another holder needs: a taker that finds a slot busy keeps what it has and
// tries again on a later pass. Every warp takes in the same order, so a chain
// of waiters always ends in a holder that waits for nothing but its own I/O.
#pragma once

#include <cstdint>

#include "device_vars.cuh"

// Tags: RaidCmd i holds with i + 1, MemberCmd i with (i + 1) | MCMD_LOCK_TAG.
constexpr uint32_t MCMD_LOCK_TAG = 0x80000000u;

// Sorts slots[0, nr) ascending and removes repeats; returns the new count.
__device__ uint32_t lock_slots_normalise(uint32_t* slots, uint32_t nr) {
  for (uint32_t i = 1; i < nr; ++i) {
    const uint32_t v = slots[i];
    uint32_t j = i;
    while (j > 0 && slots[j - 1] > v) {
      slots[j] = slots[j - 1];
      --j;
    }
    slots[j] = v;
  }
  uint32_t out = 0;
  for (uint32_t i = 0; i < nr; ++i)
    if (out == 0 || slots[out - 1] != slots[i]) slots[out++] = slots[i];
  return out;
}

// Takes slots[held, nr) in order; true once all are held.
template <typename Count>
__device__ bool locks_take(const uint32_t* slots, uint32_t nr, Count& held, uint32_t tag) {
  uint32_t* table = lock_table();
  while (held < nr) {
    if (atomicCAS(&table[slots[held]], 0u, tag) != 0u) return false;
    ++held;
  }
  __threadfence();
  return true;
}

template <typename Count>
__device__ void locks_release(const uint32_t* slots, Count& held) {
  uint32_t* table = lock_table();
  __threadfence();
  for (uint32_t i = 0; i < static_cast<uint32_t>(held); ++i) atomicExch(&table[slots[i]], 0u);
  held = 0;
}
