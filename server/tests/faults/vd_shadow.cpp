/*
 * Makes blocks that identify themselves and judges what is read back by them. A block's content
 * follows from the seed, its number and the write's generation, so the shadow keeps generations
 * instead of data. Settled writes update the generations each block may hold, and the check
 * rebuilds the expected bytes from the generation found in the header. Nothing here locks, so a
 * block's updates and checks must not overlap.
 */
#include "vd_shadow.h"

#include <algorithm>
#include <cstring>

namespace kavro::faults {

namespace {

constexpr std::uint32_t MAGIC = 0x4B564654;  // "KVFT"

std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The header holds the magic, the low 32 bits of the block number and the generation; the rest is
// a pseudo-random stream. The full block number goes into the stream's state, so blocks that share
// their low 32 bits still differ. BLOCK must be a multiple of 8, or the last copy would run past
// the end.
void fill_block(std::uint64_t seed, std::uint64_t block, std::uint64_t gen, std::uint8_t* out) {
  const std::uint32_t magic = MAGIC;
  const auto b32 = static_cast<std::uint32_t>(block);
  std::memcpy(out, &magic, 4);
  std::memcpy(out + 4, &b32, 4);
  std::memcpy(out + 8, &gen, 8);
  std::uint64_t state = seed ^ (block * 0xD6E8FEB86659FD93ull) ^ (gen * 0xA0761D6478BD642Full);
  for (std::size_t at = 16; at < BLOCK; at += 8) {
    const std::uint64_t v = splitmix(state);
    std::memcpy(out + at, &v, 8);
  }
}

void add_once(std::vector<std::uint64_t>& v, std::uint64_t gen) {
  if (std::find(v.begin(), v.end(), gen) == v.end()) v.push_back(gen);
}

}  // namespace

VdShadow::VdShadow(std::uint64_t blocks, std::uint64_t seed) : seed_(seed), blocks_(blocks) {}

void VdShadow::fill(std::uint64_t first, std::uint64_t count, std::uint64_t gen, std::uint8_t* out) const {
  for (std::uint64_t i = 0; i < count; ++i) fill_block(seed_, first + i, gen, out + i * BLOCK);
}

void VdShadow::acknowledged(std::uint64_t first, std::uint64_t count, std::uint64_t gen) {
  for (std::uint64_t b = first; b < first + count; ++b) {
    // Replaces the whole set: a block allowed {3} becomes {3,5} when write 5 fails, then {7} once
    // write 7 is acknowledged.
    blocks_[b].allowed = {gen};
    add_once(blocks_[b].history, gen);
  }
}

void VdShadow::unacknowledged(std::uint64_t first, std::uint64_t count, std::uint64_t gen) {
  for (std::uint64_t b = first; b < first + count; ++b) {
    // A failed write may or may not have reached the drive, so the earlier generations stay
    // allowed beside the new one.
    add_once(blocks_[b].allowed, gen);
    add_once(blocks_[b].history, gen);
  }
}

std::string VdShadow::check(std::uint64_t first, std::uint64_t count, const std::uint8_t* data) const {
  std::vector<std::uint8_t> want(BLOCK);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t b = first + i;
    const std::uint8_t* got = data + i * BLOCK;
    std::uint64_t gen = 0;
    // An all-zero block has no header to verify and counts as generation 0.
    if (std::any_of(got, got + BLOCK, [](std::uint8_t c) { return c != 0; })) {
      std::uint32_t magic = 0, block = 0;
      std::memcpy(&magic, got, 4);
      std::memcpy(&block, got + 4, 4);
      std::memcpy(&gen, got + 8, 8);
      // Rebuilding from the generation just read means a block mixing two writes fails the
      // comparison, even if both were allowed.
      fill_block(seed_, b, gen, want.data());
      if (magic != MAGIC || block != static_cast<std::uint32_t>(b) || std::memcmp(got, want.data(), BLOCK) != 0) {
        std::size_t at = 0;
        while (at < BLOCK && got[at] == want[at]) ++at;
        return "block " + std::to_string(b) + ": wrong data (not a whole block any write put here; header block " +
               std::to_string(block) + " generation " + std::to_string(gen) + ", first bad byte " +
               std::to_string(at) + ")";
      }
    }
    const auto& allowed = blocks_[b].allowed;
    if (std::find(allowed.begin(), allowed.end(), gen) == allowed.end()) {
      std::string may;
      for (auto g : allowed) may += (may.empty() ? "" : ",") + std::to_string(g);
      // The history only words the message: it tells a generation once written here from one that
      // never was.
      return "block " + std::to_string(b) + ": read generation " + std::to_string(gen) + ", may be only " + may +
             (std::find(blocks_[b].history.begin(), blocks_[b].history.end(), gen) == blocks_[b].history.end()
                  ? " (never written here)"
                  : " (an older write: an acknowledged write was lost)");
    }
  }
  return {};
}

}  // namespace kavro::faults
