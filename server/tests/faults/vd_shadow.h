// What a virtual drive may read back, per 4 KiB block, while faults strike.
//
// Every write fills its blocks with a pattern that names the block and the
// write (a 16-byte header: magic, block, generation; the rest derived from the
// three), so any block read is zeros (never written), the whole block one write
// put there, or wrong. Per block the shadow keeps the generations a read may
// find: after an acknowledged write only that write's; after a write that
// failed or that a kill cut off, also the ones it may not have replaced (each
// block is written whole or not at all on a member); and, for the promise "no
// byte that was never written", every generation the block ever had.
//
// Blocks are owned by one I/O thread each while I/O runs (IoLoad splits the
// drive), so the per-block entries need no lock; generations come from one
// atomic counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kavro::faults {

inline constexpr std::uint64_t BLOCK = 4096;

class VdShadow {
 public:
  VdShadow(std::uint64_t blocks, std::uint64_t seed);

  std::uint64_t blocks() const { return blocks_.size(); }
  std::uint64_t next_generation() { return next_.fetch_add(1) + 1; }

  // The bytes a write of generation `gen` puts into blocks [first, first + count).
  void fill(std::uint64_t first, std::uint64_t count, std::uint64_t gen, std::uint8_t* out) const;

  // The write of `gen` was acknowledged: a read finds it and nothing older.
  void acknowledged(std::uint64_t first, std::uint64_t count, std::uint64_t gen);
  // The write failed or was cut off: it may be there or not, block by block.
  void unacknowledged(std::uint64_t first, std::uint64_t count, std::uint64_t gen);

  // Empty when every block of the read is one a read may find; else the first
  // problem ("block 17: ...").
  std::string check(std::uint64_t first, std::uint64_t count, const std::uint8_t* data) const;
  // True when block b has more than one acceptable content (a write not known to
  // have landed, or lost promises).
  bool uncertain(std::uint64_t b) const { return blocks_[b].allowed.size() > 1; }
  // The highest generation handed out so far.
  std::uint64_t last_generation() const { return next_.load(); }

 private:
  struct Block {
    std::vector<std::uint64_t> allowed{0};  // generation 0: zeros
    std::vector<std::uint64_t> history{0};
  };
  std::uint64_t seed_;
  std::vector<Block> blocks_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace kavro::faults
