// Where a group block lies, for the modes without parity. All three are one
// shape: group blocks go round `width` columns (block g in column g % width, at
// member block g / width), and each column is kept on `copies` members.
//   RAID0   width n, column k on member k;
//   RAID1   width 1, the column on every member;
//   RAID10  width n/2, column (pair) k on members k and n-1-k.
// Writes go to every usable copy; a read takes one copy. Mirror writes lock
// (group, column, member block / LOCK_SPAN_BLOCKS).
#pragma once

#include <cstdint>

constexpr uint16_t DGM_RAID0_VALUE = 1;
constexpr uint16_t DGM_RAID1_VALUE = 2;
constexpr uint16_t DGM_RAID10_VALUE = 3;
constexpr uint16_t DGM_RAID5_VALUE = 4;
constexpr uint16_t DGM_RAID6_VALUE = 5;

struct ColumnLayout {
  uint32_t width;   // 0: not a column layout (or not a valid group)
  uint32_t copies;
};

// The per-mode table.
__device__ ColumnLayout column_layout(uint16_t mode, uint32_t members) {
  if (members == 0) return {0, 0};
  switch (mode) {
    case DGM_RAID0_VALUE: return {members, 1};
    case DGM_RAID1_VALUE: return {1, members};
    case DGM_RAID10_VALUE: return members >= 2 && members % 2 == 0 ? ColumnLayout{members / 2, 2} : ColumnLayout{0, 0};
    default: return {0, 0};
  }
}

// The parity modes (raid_parity.cuh) have a shape instead.
struct ParityShape {
  uint32_t n;
  uint32_t d;       // data blocks a stripe; 0: not a parity group
  uint32_t red;     // 1 or 2
  bool raid6;
};

__device__ ParityShape parity_shape(uint16_t mode, uint32_t n) {
  if (mode == DGM_RAID5_VALUE && n >= 3) return {n, n - 1, 1, false};
  if (mode == DGM_RAID6_VALUE && n >= 4) return {n, n - 2, 2, true};
  return {n, 0, 0, false};
}

// Member slot of copy c of column k.
__device__ __forceinline__ uint32_t column_copy_slot(const ColumnLayout& l, uint32_t members, uint32_t column,
                                                     uint32_t c) {
  if (l.copies == 1) return column;
  if (l.width == 1) return c;
  return c == 0 ? column : members - 1 - column;
}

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
