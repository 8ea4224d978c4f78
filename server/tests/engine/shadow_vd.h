// One virtual drive as a test drives it: raw transfers on the VD's disk through
// the emulated driver's drive-group submitter, and a shadow copy of what every
// block must hold.
//
// Each write carries bytes of its own: every block starts with the write's
// serial number and the VD block it was meant for (little-endian 64-bit words),
// the rest is a seeded pseudo-random fill. A block read back from the wrong
// place, from an older write or from a write done twice over a newer one shows
// which write it came from. A fresh VD is known to read zeros (its group's
// members were deallocated at creation). A write that fails makes its range
// unknown: no read of it is judged until it is written again.
//
// Threads may drive one ShadowVd at once on disjoint block ranges. Every
// transfer holds a watchdog ticket, so none waits longer than its bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kavro/emu/driver/dg_submitter.h"
#include "kavro/emu/driver/emu_driver.h"
#include "transfer_watchdog.h"

namespace kavro::engine_testing {

class ShadowVd {
 public:
  static constexpr std::uint64_t BLOCK = 4096;
  using Kind = emu::DgSubmitter::Kind;

  // The VD must be known to the driver (virtual_drive(key) answers).
  ShadowVd(emu::EmuDriver& driver, std::uint32_t dg_id, std::uint32_t vd_id, TransferWatchdog& dog, std::uint64_t seed);

  std::uint32_t key() const { return key_; }
  std::uint64_t blocks() const { return blocks_; }
  // Group block of VD block 0.
  std::uint64_t first_block() const { return first_block_; }
  // The piece size the driver cuts transfers into (the VD's I/O size value), in blocks.
  std::uint64_t piece_blocks() const { return piece_blocks_; }

  // The raw transfer: 0 or the Windows error of a disk.
  DWORD transfer(Kind kind, std::uint64_t block, void* buffer, std::uint64_t count, bool fua = false);
  // Writes fresh bytes over [block, block + count).
  DWORD write(std::uint64_t block, std::uint64_t count, bool fua = false);
  // Write Zeroes over [block, block + count): it reads zeros from then on.
  DWORD zero(std::uint64_t block, std::uint64_t count, bool fua = false);
  // Deallocates [block, block + count). `reads_zeros`: the group's mode makes it
  // read zeros from then on (RAID0/1/10); otherwise it keeps its data, as the
  // deallocation is advisory there (RAID5/6).
  DWORD deallocate(std::uint64_t block, std::uint64_t count, bool reads_zeros);
  // Someone else zeroed `bytes` bytes from byte `offset` (a hole punched
  // through the VD's disk): the shadow learns it.
  void zeroed(std::uint64_t offset, std::uint64_t bytes);
  // Reads [block, block + count); when it succeeds, every known block must equal
  // the shadow, else `problem` tells the first that does not (it stays empty when all do).
  DWORD read(std::uint64_t block, std::uint64_t count, std::string& problem);
  // The same read judged whole: empty when it succeeded and every known block
  // matched, else the failed read or the first block that does not.
  std::string verify(std::uint64_t block, std::uint64_t count);
  DWORD flush();

  // Reads the whole VD back in 1 MiB pieces: empty when every read succeeded and
  // every known block matched, else the first problem.
  std::string compare_all();

  bool known(std::uint64_t block) const { return known_[block] != 0; }
  const std::uint8_t* expected(std::uint64_t block) const { return shadow_.data() + block * BLOCK; }
  // Says what a block holds ("write #12 of VD block 40", "zeros", ...), for messages.
  static std::string describe(const std::uint8_t* bytes);

 private:
  void fill(std::uint64_t block, std::uint64_t count, std::uint8_t* out);
  // What a transfer without data leaves: zeros when it succeeded and `zeros`,
  // the old bytes when it succeeded otherwise, unknown when it failed.
  DWORD settle(DWORD rc, std::uint64_t block, std::uint64_t count, bool zeros);
  std::string compare(std::uint64_t block, std::uint64_t count, const std::uint8_t* got) const;

  emu::EmuDriver& driver_;
  TransferWatchdog& dog_;
  const std::uint64_t seed_;
  std::uint32_t key_ = 0;
  std::uint64_t blocks_ = 0;
  std::uint64_t first_block_ = 0;
  std::uint64_t piece_blocks_ = 0;
  std::vector<std::uint8_t> shadow_;
  std::vector<std::uint8_t> known_;  // bytes, not bits: threads own disjoint blocks
  std::atomic<std::uint64_t> serial_{1};
};

}  // namespace kavro::engine_testing
