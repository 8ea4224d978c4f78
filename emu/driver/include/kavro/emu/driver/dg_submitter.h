// The emulated driver as the submitter of drive-group commands: raw transfers on
// a virtual drive's disk become NVMe commands on the group's queues, which the
// GPU program serves like a controller.
//
// A transfer (4,096-byte sectors; an unaligned offset or length is refused) is
// cut into pieces of at most the VD's I/O size value, on the group's stripe
// boundaries (stripe = data members for RAID5/6, one block otherwise) and never
// above 512 blocks, so one PRP list page covers a piece. Each piece is bounced
// through kernel-pool pages and submitted on the queue of the calling CPU (qid
// 1..cpus); the caller then sleeps on that queue's wake word until its
// completion arrives, the group is reset, or the driver's I/O time-out, counted
// on the emulation clock from the command's submission, passes. Waiters reap
// the CQ for each other, ring its CQ-head doorbell and notify DG_SUBMIT too, for
// an engine that waits for room in the CQ.
//
// Pages: a piece takes its pages at once; when the pool is short the transfer
// first waits for its own pieces in flight, and with none it waits for pages
// (never fails). A command given up on at its time-out keeps its pages and its
// command id until its completion arrives or its group is reset, so nothing
// late can land in reused memory.
//
// Locks: one mutex per queue (its ring state and command slots), one for the VD
// and group tables; never both at once. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kavro/emu/driver/dma_memory.h"
#include "kavro/emu/driver/kernel_page_pool.h"
#include "kavro/emu/win32/win32_types.h"
#include "kavro/driver_records.h"

namespace kavro::emu {

class DgSubmitter {
 public:
  static constexpr std::uint32_t QUEUE_DEPTH = 1024;
  static constexpr std::uint32_t MAX_QUEUES = 128;
  static constexpr std::uint32_t MAX_GROUPS = 4;
  static constexpr std::uint64_t BLOCK = 4096;
  static constexpr std::uint32_t MAX_PIECE_BLOCKS = 512;

  enum class Kind { READ, WRITE, FLUSH };
  struct Transfer {
    Kind kind = Kind::READ;
    std::uint64_t offset = 0;  // bytes into the VD
    void* buffer = nullptr;    // read: filled; write: read from
    std::uint64_t length = 0;  // bytes
    bool fua = false;          // write: forced unit access
  };

  // `cpus` drive-group queues per group (1..128).
  DgSubmitter(DmaMemory& dma, int cpus);
  ~DgSubmitter();
  DgSubmitter(const DgSubmitter&) = delete;
  DgSubmitter& operator=(const DgSubmitter&) = delete;

  // The raw transfer on VD `key`: 0 or the Windows error a disk gives.
  DWORD transfer(std::uint32_t key, const Transfer& t);

  // --- the driver's requests ---
  void add_group(std::uint32_t dg);
  // Clears the group's queues (memory, doorbells, ring state) and fails every
  // caller still waiting on them.
  void reset_group(std::uint32_t dg);
  void remove_group(std::uint32_t dg);
  void add_vd(const kavro::driver::VdCreatePayload& vd);
  // New transfers on it get ERROR_NOT_READY; transfers in flight finish.
  void remove_vd(std::uint32_t key);

  int queue_count() const { return cpus_; }
  KernelPagePool& pages() { return pool_; }

  struct Queue;
  struct Group;

 private:
  struct Vd {
    std::uint32_t dg;
    std::uint32_t nsid;
    std::uint64_t first_block;
    std::uint64_t blocks;
    std::uint64_t piece_blocks;
    std::uint64_t stripe_blocks;
  };
  struct Piece;

  std::shared_ptr<Group> make_group(std::uint32_t dg);
  DWORD submit(Queue& q, Piece& piece);
  DWORD finish(Queue& q, Piece& piece);
  void reap_locked(Queue& q);
  void* page(std::uint64_t paddr, std::uint64_t length) const;

  DmaMemory& dma_;
  const int cpus_;
  KernelPagePool pool_;
  std::mutex mu_;
  std::map<std::uint32_t, Vd> vds_;
  std::array<std::shared_ptr<Group>, MAX_GROUPS> groups_{};
};

}  // namespace kavro::emu
