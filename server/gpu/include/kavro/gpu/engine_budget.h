// What the RAID engine makes of a drive group and of the GPU pool, written once
// for the GPU program and the service: the number of shards of a launch, each
// shard's share of the GPU pool, and how large a step of a group one shard can
// take (the modes and their shapes: raid_modes.h). The engine plans every launch with these
// functions and the service refuses at create a group no shard could ever
// serve, so a group that is served can always make progress.
//
// The GPU pool, in pages: the first half (at most MCMD_MAX pages) is one page
// per member command, split evenly among the shards; the page at pool / 2 holds
// zeros; the quarter after it, less that page, is the shards' buffer pages
// (parity steps), split evenly; the last quarter belongs to background jobs.
// Steps are cut to a shard's share: a parity step to the stripes whose pages
// and member commands fit, a step of the other modes to the group blocks whose
// member commands fit.
//
// Plain constexpr C++: nvcc compiles it for the device (relaxed constexpr).
#pragma once

#include <cstdint>

#include "kavro/gpu/raid_modes.h"  // the modes, their shapes and geometry

constexpr uint32_t ENGINE_MAX_SHARDS = 12;
constexpr uint32_t MCMD_MAX = 16384;            // member commands of all shards together
constexpr uint32_t MEMBER_CMD_MAX_BLOCKS = 32;  // 128 KiB a member command
constexpr uint32_t DG_CMD_MAX_BLOCKS = 512;     // one PRP list page
constexpr uint32_t PARITY_STEP_STRIPES = 32;    // the most stripes a parity step takes
constexpr uint32_t SHARD_MAX_PAGES = 4096;      // a shard's buffer-page bitmap
// A step's stripes on one member are one member command.
static_assert(PARITY_STEP_STRIPES <= MEMBER_CMD_MAX_BLOCKS);

// Shards of a launch: each owns one queue of every member, whose last queue
// stays free for background work; no more than the warps that serve them nor
// than the drive-group queues to share out (0: not known, no limit).
constexpr uint32_t engine_shard_count(uint32_t member_queues, uint32_t warps, uint32_t dg_queues) {
  uint32_t shards = member_queues > 1 ? member_queues - 1 : 1;
  if (shards > warps) shards = warps;
  if (shards > ENGINE_MAX_SHARDS) shards = ENGINE_MAX_SHARDS;
  if (dg_queues != 0 && shards > dg_queues) shards = dg_queues;
  return shards == 0 ? 1 : shards;
}

// Member commands of all shards: one GPU-pool page each.
constexpr uint32_t engine_mcmd_total(uint64_t pool_pages) {
  return pool_pages / 2 < MCMD_MAX ? static_cast<uint32_t>(pool_pages / 2) : MCMD_MAX;
}
// Buffer pages of all shards.
constexpr uint32_t engine_buffer_pages(uint64_t pool_pages) {
  return pool_pages / 4 > 1 ? static_cast<uint32_t>(pool_pages / 4 - 1) : 0;
}

// What one shard owns for the whole launch.
struct ShardBudget {
  uint32_t pages;  // buffer pages
  uint32_t mcmds;  // member commands
};

constexpr ShardBudget shard_budget(uint64_t pool_pages, uint32_t shards) {
  if (shards == 0) shards = 1;
  const uint32_t pages = engine_buffer_pages(pool_pages) / shards;
  return {pages < SHARD_MAX_PAGES ? pages : SHARD_MAX_PAGES, engine_mcmd_total(pool_pages) / shards};
}

// Member commands a step of `blocks` group blocks of a column layout may need
// at most: every copy of every column it touches, cut into member commands of
// at most MEMBER_CMD_MAX_BLOCKS (no more than one a block); a flush takes one
// a member.
constexpr uint32_t column_step_mcmds(ColumnLayout l, uint32_t members, uint32_t blocks) {
  const uint32_t chunks = blocks / MEMBER_CMD_MAX_BLOCKS + l.width;
  const uint32_t bound = l.copies * (chunks < blocks ? chunks : blocks);
  return bound > members ? bound : members;
}

// Group blocks a step of a column layout takes in a shard: the most, up to
// DG_CMD_MAX_BLOCKS, whose member commands fit in its share. 0 when not even
// one block's do: the shard cannot serve the group.
constexpr uint32_t column_step_blocks(ShardBudget b, ColumnLayout l, uint32_t members) {
  if (l.width == 0) return 0;
  for (uint32_t blocks = DG_CMD_MAX_BLOCKS; blocks != 0; --blocks)
    if (column_step_mcmds(l, members, blocks) <= b.mcmds) return blocks;
  return 0;
}

// Stripes a parity step of an n-member group takes in a shard: each stripe
// needs a buffer page per member and, in one round, at most a member command
// per member. 0 when not even one stripe fits: the shard cannot serve the group.
constexpr uint32_t parity_step_stripes(ShardBudget b, uint32_t members) {
  if (members == 0) return 0;
  const uint32_t fit = (b.pages < b.mcmds ? b.pages : b.mcmds) / members;
  return fit < PARITY_STEP_STRIPES ? fit : PARITY_STEP_STRIPES;
}

// The budget's part of a shape's operations (engine/raid_ops.cuh has the
// engine's part): a step of a group in a shard with budget `b` (stripes for
// PARITY, group blocks for COLUMNS; 0 when the shard cannot serve the group at
// all), and the member commands a step of `step` may need at most (one round
// of a parity step).
constexpr uint32_t group_step_size(ShardBudget b, const GroupView& v) {
  switch (v.shape) {
    case RaidShape::PARITY: return parity_step_stripes(b, v.members);
    case RaidShape::COLUMNS: return column_step_blocks(b, v.columns(), v.members);
    default: return 0;
  }
}
constexpr uint32_t group_step_mcmds(const GroupView& v, uint32_t step) {
  switch (v.shape) {
    case RaidShape::PARITY: return v.members * step;
    default: return column_step_mcmds(v.columns(), v.members, step);
  }
}
constexpr uint32_t group_step_size(ShardBudget b, uint16_t mode, uint32_t members) {
  return group_step_size(b, raid_geometry(mode, members));
}

constexpr bool shard_serves(ShardBudget b, uint16_t mode, uint32_t members) {
  return group_step_size(b, mode, members) != 0;
}

// The smallest GPU pool (pages) whose shards, `shards` of them, serve a group
// of that mode and size; 0 when no pool would.
constexpr uint64_t engine_pool_pages_needed(uint16_t mode, uint32_t members, uint32_t shards) {
  uint64_t high = uint64_t{1} << 26;  // 256 GiB
  if (!shard_serves(shard_budget(high, shards), mode, members)) return 0;
  uint64_t low = 0;  // serves not; high serves
  while (high - low > 1) {
    const uint64_t mid = low + (high - low) / 2;
    if (shard_serves(shard_budget(mid, shards), mode, members)) high = mid;
    else low = mid;
  }
  return high;
}
