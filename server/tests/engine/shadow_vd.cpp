/*
 * Writes go out with freshly generated bytes and enter the shadow only after the driver reports
 * success; reads come back into a per-thread buffer and are compared with that shadow block by
 * block. The known_ flags decide which blocks are judged: a failed write, zeroing or deallocation
 * clears them, and a later successful write or zeroing sets them again. While a transfer is in
 * flight the shadow still holds the old bytes, so a read overlapping another thread's write could
 * be judged against the wrong content.
 */
#include "shadow_vd.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kavro/driver_records.h"

namespace kavro::engine_testing {

namespace {

// The SplitMix64 step: a one-to-one scramble, so different inputs never give the same output.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t word(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

// The shadow takes as much memory as the VD has bytes, and all of it starts as known zeros.
ShadowVd::ShadowVd(emu::EmuDriver& driver, std::uint32_t dg_id, std::uint32_t vd_id, TransferWatchdog& dog,
                   std::uint64_t seed)
    : driver_(driver), dog_(dog), seed_(seed), key_(driver::vd_key(dg_id, vd_id)) {
  const auto vd = driver.virtual_drive(key_);
  if (!vd) throw std::runtime_error("ShadowVd: the driver has no VD " + std::to_string(dg_id) + "/" + std::to_string(vd_id));
  blocks_ = vd->payload.blocks;
  first_block_ = vd->payload.first_block;
  // The driver's own rule (dg_submitter.h): the I/O size value in KiB, at most 512 blocks.
  piece_blocks_ = std::clamp<std::uint64_t>(vd->payload.limit / (BLOCK / 1024), 1, emu::DgSubmitter::MAX_PIECE_BLOCKS);
  shadow_.assign(blocks_ * BLOCK, 0);
  known_.assign(blocks_, 1);
}

DWORD ShadowVd::transfer(Kind kind, std::uint64_t block, void* buffer, std::uint64_t count, bool fua) {
  auto ticket = dog_.enter();
  emu::DgSubmitter::Transfer t;
  t.kind = kind;
  t.offset = block * BLOCK;
  t.buffer = buffer;
  t.length = count * BLOCK;
  t.fua = fua;
  return driver_.dg_submitter().transfer(key_, t);
}

// All blocks of one call share a serial. Serials start at 1, so a written block is never all zeros
// and describe() can tell it from a zeroed one.
void ShadowVd::fill(std::uint64_t block, std::uint64_t count, std::uint8_t* out) {
  const std::uint64_t serial = serial_.fetch_add(1);
  for (std::uint64_t b = 0; b < count; ++b) {
    std::uint8_t* p = out + b * BLOCK;
    const std::uint64_t head[2] = {serial, block + b};
    std::memcpy(p, head, sizeof(head));
    // The shift keeps serial and block apart for blocks below 2^24: serial 3 and block 40 give
    // 0x3000028 before the seed is mixed in.
    std::uint64_t state = mix(seed_ ^ (serial << 24) ^ (block + b));
    for (std::uint64_t off = sizeof(head); off < BLOCK; off += 8) {
      state = mix(state);
      std::memcpy(p + off, &state, 8);
    }
  }
}

namespace {

// One buffer per thread, kept: a fresh allocation per transfer costs a map and
// an unmap of its pages each time.
std::uint8_t* scratch(std::uint64_t bytes) {
  // The next call on the same thread reuses these bytes and may move them, so a pointer is good
  // only until then.
  thread_local std::vector<std::uint8_t> buffer;
  if (buffer.size() < bytes) buffer.resize(bytes);
  return buffer.data();
}

}  // namespace

DWORD ShadowVd::write(std::uint64_t block, std::uint64_t count, bool fua) {
  std::uint8_t* data = scratch(count * BLOCK);
  fill(block, count, data);
  const DWORD rc = transfer(Kind::WRITE, block, data, count, fua);
  if (rc == 0) {
    std::memcpy(shadow_.data() + block * BLOCK, data, count * BLOCK);
    std::fill_n(known_.begin() + static_cast<std::ptrdiff_t>(block), count, std::uint8_t{1});
  } else {
    // Any part of it may have landed.
    std::fill_n(known_.begin() + static_cast<std::ptrdiff_t>(block), count, std::uint8_t{0});
  }
  return rc;
}

// A success without `zeros` changes neither array, so blocks that were unknown before stay
// unknown.
DWORD ShadowVd::settle(DWORD rc, std::uint64_t block, std::uint64_t count, bool zeros) {
  const auto from = static_cast<std::ptrdiff_t>(block);
  if (rc != 0) {
    // Any part of it may have landed.
    std::fill_n(known_.begin() + from, count, std::uint8_t{0});
  } else if (zeros) {
    std::fill_n(shadow_.begin() + from * static_cast<std::ptrdiff_t>(BLOCK), count * BLOCK, std::uint8_t{0});
    std::fill_n(known_.begin() + from, count, std::uint8_t{1});
  }
  return rc;
}

DWORD ShadowVd::zero(std::uint64_t block, std::uint64_t count, bool fua) {
  return settle(transfer(Kind::WRITE_ZEROES, block, nullptr, count, fua), block, count, true);
}

DWORD ShadowVd::deallocate(std::uint64_t block, std::uint64_t count, bool reads_zeros) {
  return settle(transfer(Kind::DEALLOCATE, block, nullptr, count), block, count, reads_zeros);
}

// Works on bytes because a hole may cut into blocks: from offset 32868 the first 100 bytes of
// block 8 stay expected. The known flags stay as they were.
void ShadowVd::zeroed(std::uint64_t offset, std::uint64_t bytes) {
  std::fill_n(shadow_.begin() + static_cast<std::ptrdiff_t>(offset), bytes, std::uint8_t{0});
}

DWORD ShadowVd::read(std::uint64_t block, std::uint64_t count, std::string& problem) {
  std::uint8_t* data = scratch(count * BLOCK);
  // The buffer may still hold the very bytes just written, so without this fill a read that
  // succeeds but moves no data could pass.
  std::memset(data, 0xEE, count * BLOCK);
  const DWORD rc = transfer(Kind::READ, block, data, count);
  // A problem already reported by the caller is kept, and the comparison is then skipped.
  if (rc == 0 && problem.empty()) problem = compare(block, count, data);
  return rc;
}

DWORD ShadowVd::flush() {
  auto ticket = dog_.enter();
  emu::DgSubmitter::Transfer t;
  t.kind = Kind::FLUSH;
  return driver_.dg_submitter().transfer(key_, t);
}

std::string ShadowVd::compare(std::uint64_t block, std::uint64_t count, const std::uint8_t* got) const {
  for (std::uint64_t b = 0; b < count; ++b) {
    if (!known(block + b)) continue;
    const std::uint8_t* want = expected(block + b);
    if (std::memcmp(want, got + b * BLOCK, BLOCK) == 0) continue;
    return "VD block " + std::to_string(block + b) + " (group block " + std::to_string(first_block_ + block + b) +
           "): expected " + describe(want) + ", read " + describe(got + b * BLOCK);
  }
  return {};
}

std::string ShadowVd::verify(std::uint64_t block, std::uint64_t count) {
  std::string problem;
  const DWORD rc = read(block, count, problem);
  if (rc != 0)
    return "read of VD blocks " + std::to_string(block) + "+" + std::to_string(count) + " failed: " + std::to_string(rc);
  return problem;
}

std::string ShadowVd::compare_all() {
  // 256 blocks; a VD of 40 MiB takes 40 reads, and the last one is cut to what remains.
  constexpr std::uint64_t CHUNK = (1u << 20) / BLOCK;
  for (std::uint64_t b = 0; b < blocks_; b += CHUNK) {
    auto problem = verify(b, std::min(CHUNK, blocks_ - b));
    if (!problem.empty()) return problem;
  }
  return {};
}

// Only the first two words name the write, so both sides of a mismatch can print alike when just
// the later bytes differ.
std::string ShadowVd::describe(const std::uint8_t* bytes) {
  bool zero = true;
  for (std::uint64_t i = 0; i < BLOCK && zero; ++i) zero = bytes[i] == 0;
  if (zero) return "zeros";
  return "write #" + std::to_string(word(bytes)) + " of VD block " + std::to_string(word(bytes + 8));
}

}  // namespace kavro::engine_testing
