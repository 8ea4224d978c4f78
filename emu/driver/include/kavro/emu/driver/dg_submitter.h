// The emulated driver as the submitter of drive-group commands: raw transfers on
// a virtual drive's disk become NVMe commands on the group's queues, which the
// GPU program serves like a controller.
//
// A transfer (4,096-byte sectors; an unaligned offset or length is refused) is
// cut into pieces of at most the VD's I/O size value, on the group's stripe
// boundaries (stripe = data members for RAID5/6, one block otherwise) and never
// above 512 blocks, so one PRP list page covers a piece. Write Zeroes (what a
// trim of the VD's disk becomes: the range reads back zeros in every mode) and
// deallocation move no data: their pieces are cut the same way but up to
// ZERO_PIECE_BLOCKS, at most ZERO_PIECES_IN_FLIGHT of them at once, so the last
// one's time-out does not run while the engine works through the first ones. A
// deallocation is one Dataset Management range a piece, its list in one
// kernel-pool page; no Windows request sends one today, it is how a caller
// reaches the engine's deallocation (advisory on RAID5/6: what it names keeps
// its data there). A piece's data is bounced through kernel-pool pages; each
// piece is submitted on the queue of the calling CPU (qid 1..cpus); the caller
// then waits on that queue's wake word (a small piece first spins briefly on
// it, see finish()) until its completion arrives, the
// group is reset, or the driver's I/O time-out, counted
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
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kavro/emu/driver/dma_memory.h"
#include "kavro/emu/driver/kernel_page_pool.h"
#include "kavro/emu/driver/nvme_io.h"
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
  static constexpr std::uint32_t ZERO_PIECE_BLOCKS = 8192;  // 32 MiB
  static constexpr std::size_t ZERO_PIECES_IN_FLIGHT = 8;

  enum class Kind { READ, WRITE, FLUSH, WRITE_ZEROES, DEALLOCATE };
  struct Transfer {
    Kind kind = Kind::READ;
    std::uint64_t offset = 0;  // bytes into the VD
    void* buffer = nullptr;    // read: filled; write: read from; none for the kinds without data
    std::uint64_t length = 0;  // bytes
    bool fua = false;          // write, Write Zeroes: forced unit access
  };

  // `cpus` drive-group queues per group (1..128).
  DgSubmitter(DmaMemory& dma, int cpus);
  ~DgSubmitter();
  DgSubmitter(const DgSubmitter&) = delete;
  DgSubmitter& operator=(const DgSubmitter&) = delete;

  // The raw transfer on VD `key`: 0 or the Windows error a disk gives.
  DWORD transfer(std::uint32_t key, const Transfer& t);

  // One command as a test builds it, for what the engine refuses on its own:
  // submitted on queue 1 of group `dg` with `pages` zero-filled kernel-pool
  // pages in its PRPs (a PRP list beyond two), once `edit` (when given) has
  // changed the command or its PRP list (null without one). The completion's
  // status ((type << 8) | code); -1 when the group has no queues or no
  // completion came within the driver's I/O time-out.
  using CommandEdit = std::function<void(nvme::Sqe& sqe, std::uint64_t* prp_list)>;
  int command(std::uint32_t dg, const nvme::Sqe& sqe, std::uint32_t pages, const CommandEdit& edit = {});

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
  // 0 or the Windows error; `status` gets the completion's status when one came.
  DWORD finish(Queue& q, Piece& piece, std::uint16_t* status = nullptr);
  void reap_locked(Queue& q);
  void* page(std::uint64_t paddr, std::uint64_t length) const;

  DmaMemory& dma_;
  const int cpus_;
  KernelPagePool pool_;
  std::atomic<bool> polling_{false};  // a caller spins for its completion now (one at a time)
  std::mutex mu_;
  std::map<std::uint32_t, Vd> vds_;
  std::array<std::shared_ptr<Group>, MAX_GROUPS> groups_{};
};

}  // namespace kavro::emu
