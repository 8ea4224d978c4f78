// Runs of a column group's blocks, and the lock keys of the engine. The
// COLUMNS shape (raid_modes.h): group blocks go round `width` columns (block g
// in column g % width, at member block g / width), and each column is kept on
// `copies` members (column_copy_slot). Writes go to every usable copy; a read
// takes one copy. Mirror writes lock (group, column, member block /
// LOCK_SPAN_BLOCKS); parity groups lock (group, 0, stripe).
#pragma once

#include <cstdint>

#include "engine_state.cuh"
#include "gpu_compat.h"
#include "kavro/gpu/raid_modes.h"

// Blocks of the group range [lba, lba + blocks) that fall in column k: the first
// of them (as an index into the range) and how many; member blocks are
// consecutive from (lba + first) / width.
struct ColumnRun {
  uint32_t first;
  uint32_t count;
  uint64_t mblock;
};
__device__ __forceinline__ ColumnRun column_run(const ColumnLayout& l, uint64_t lba, uint32_t blocks, uint32_t column) {
  const uint32_t lead = static_cast<uint32_t>((column + l.width - lba % l.width) % l.width);
  if (lead >= blocks) return {0, 0, 0};
  const uint32_t count = (blocks - lead + l.width - 1) / l.width;
  return {lead, count, (lba + lead) / l.width};
}

// The lock key of a mirror's member block run.
__device__ __forceinline__ uint32_t lock_slot_of(uint32_t dg, uint32_t column, uint64_t lock_index) {
  uint64_t h = (uint64_t{dg} << 56) ^ (uint64_t{column} << 48) ^ lock_index;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h % LOCK_SLOTS);
}
