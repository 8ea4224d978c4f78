#include "kavro/emu/driver/dg_submitter.h"

#include <sched.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <utility>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/emu/emu_clock.h"
#include "kavro/emu/wake.h"
#include "kavro/emu/win32/win32_errors.h"

namespace kavro::emu {

using nvme::Cqe;
using nvme::Sqe;
using std::chrono::nanoseconds;

namespace {

// Where a group's queue memory lies among the preallocated regions.
constexpr std::size_t dg_sq_region(std::uint32_t dg, std::uint32_t qid) { return dg * 128 + qid; }
constexpr std::size_t dg_cq_region(std::uint32_t dg, std::uint32_t qid) { return 512 + dg * 128 + qid; }
constexpr std::size_t dg_doorbell_region(std::uint32_t dg) { return 5217 + dg; }
constexpr std::uint64_t DG_SQ_BYTES = DgSubmitter::QUEUE_DEPTH * sizeof(Sqe);
constexpr std::uint64_t DG_CQ_BYTES = DgSubmitter::QUEUE_DEPTH * sizeof(Cqe);

constexpr std::uint16_t SCT_MEDIA = 2;  // media and data integrity errors

// How long a caller spins for the completion of a piece of at most
// COMPLETION_POLL_MAX_BLOCKS before it sleeps: about what a small command
// takes through an engine that is awake.
constexpr nanoseconds COMPLETION_POLL = std::chrono::microseconds(50);
constexpr std::uint64_t COMPLETION_POLL_MAX_BLOCKS = 8;

// What a disk reports for a completion's status ((type << 8) | code).
DWORD windows_error(std::uint16_t status) {
  if (status == nvme::SC_SUCCESS) return 0;
  if ((status >> 8) == SCT_MEDIA) return ERROR_CRC;
  if (status == nvme::SC_NS_WRITE_PROTECTED) return ERROR_WRITE_PROTECT;
  return ERROR_IO_DEVICE;
}

std::uint32_t load(const std::uint32_t& word) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(word)).load(std::memory_order_acquire);
}

void store(std::uint32_t* word, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(*word).store(value, std::memory_order_release);
}

}  // namespace

struct DgSubmitter::Queue {
  std::uint32_t dg = 0;
  std::uint32_t qid = 0;
  std::mutex mu;
  std::uint32_t word = 0;  // the waiters' wake word
  wake::Registration on_complete;
  wake::Registration on_clock;
  Sqe* sq = nullptr;
  Cqe* cq = nullptr;
  std::uint32_t* sq_tail_db = nullptr;
  std::uint32_t* cq_head_db = nullptr;
  std::uint32_t sq_tail = 0;
  std::uint32_t sq_head = 0;  // as the last completion reported it
  std::uint32_t cq_head = 0;
  bool phase = true;
  bool gone = false;        // its group was destroyed
  std::uint64_t epoch = 0;  // raised by a reset: commands of older epochs are gone
  struct Slot {
    bool busy = false;
    bool done = false;
    bool abandoned = false;  // its caller gave up; the pages wait for the completion
    std::uint16_t status = 0;
    std::vector<std::uint64_t> pages;
  };
  std::array<Slot, QUEUE_DEPTH> slots;
  std::vector<std::uint16_t> free_cids;

  // Back to an empty queue pair; every command in it is forgotten.
  void clear_locked(KernelPagePool& pool) {
    ++epoch;
    for (auto& s : slots) {
      pool.release(s.pages);
      s = Slot{};
    }
    free_cids.clear();
    for (std::uint32_t c = QUEUE_DEPTH; c-- > 0;) free_cids.push_back(static_cast<std::uint16_t>(c));
    if (sq) std::memset(static_cast<void*>(sq), 0, DG_SQ_BYTES);
    if (cq) std::memset(static_cast<void*>(cq), 0, DG_CQ_BYTES);
    if (sq_tail_db) store(sq_tail_db, 0);
    if (cq_head_db) store(cq_head_db, 0);
    sq_tail = sq_head = cq_head = 0;
    phase = true;
    wake::notify_all(&word);
  }
};

struct DgSubmitter::Group {
  std::uint32_t id = 0;
  std::vector<std::unique_ptr<Queue>> queues;  // index qid - 1
};

struct DgSubmitter::Piece {
  Sqe sqe{};
  std::uint8_t* data = nullptr;  // the caller's bytes of this piece
  std::uint64_t blocks = 0;
  bool read = false;
  std::vector<std::uint64_t> pages;  // data pages, then the PRP list page
  std::uint16_t cid = 0;
  std::uint64_t epoch = 0;
  std::int64_t deadline = 0;  // on the emulation clock, from its submission
};

DgSubmitter::DgSubmitter(DmaMemory& dma, int cpus)
    : dma_(dma), cpus_(std::clamp(cpus, 1, static_cast<int>(MAX_QUEUES))), pool_(dma.kernel_pool_pages()) {}

DgSubmitter::~DgSubmitter() {
  for (std::uint32_t dg = 0; dg < MAX_GROUPS; ++dg) remove_group(dg);
}

void* DgSubmitter::page(std::uint64_t paddr, std::uint64_t length) const { return dma_.view(paddr, length); }

std::shared_ptr<DgSubmitter::Group> DgSubmitter::make_group(std::uint32_t dg) {
  auto g = std::make_shared<Group>();
  g->id = dg;
  const auto& pre = dma_.prealloc();
  auto* doorbells = static_cast<std::uint8_t*>(page(pre.paddr[dg_doorbell_region(dg)], DmaMemory::PAGE));
  for (std::uint32_t qid = 1; qid <= static_cast<std::uint32_t>(cpus_); ++qid) {
    auto q = std::make_unique<Queue>();
    q->dg = dg;
    q->qid = qid;
    q->sq = static_cast<Sqe*>(page(pre.paddr[dg_sq_region(dg, qid)], DG_SQ_BYTES));
    q->cq = static_cast<Cqe*>(page(pre.paddr[dg_cq_region(dg, qid)], DG_CQ_BYTES));
    if (doorbells) {
      // Doorbell stride 4: SQ tail at 8 x qid, CQ head right after it.
      q->sq_tail_db = reinterpret_cast<std::uint32_t*>(doorbells + 8 * qid);
      q->cq_head_db = reinterpret_cast<std::uint32_t*>(doorbells + 8 * qid + 4);
    }
    if (!q->sq || !q->cq || !doorbells) {
      spdlog::default_logger()->error("emulated driver: DG{} queue {} has no DMA memory", dg, qid);
      q->gone = true;
    }
    q->clear_locked(pool_);
    q->on_complete = wake::Registration({wake::SourceKind::DG_COMPLETE, dg, qid}, &q->word);
    // A time-out is measured on the emulation clock; a test moving it must wake us.
    q->on_clock = wake::Registration({wake::SourceKind::CLOCK}, &q->word);
    g->queues.push_back(std::move(q));
  }
  return g;
}

void DgSubmitter::add_group(std::uint32_t dg) {
  if (dg >= MAX_GROUPS) return;
  auto g = make_group(dg);
  std::shared_ptr<Group> old;
  {
    std::scoped_lock lock(mu_);
    old = std::exchange(groups_[dg], std::move(g));
  }
  if (old)
    for (auto& q : old->queues) {
      std::scoped_lock lock(q->mu);
      q->gone = true;
    }
}

void DgSubmitter::reset_group(std::uint32_t dg) {
  if (dg >= MAX_GROUPS) return;
  std::shared_ptr<Group> g;
  {
    std::scoped_lock lock(mu_);
    g = groups_[dg];
  }
  if (!g) return;
  for (auto& q : g->queues) {
    std::scoped_lock lock(q->mu);
    q->clear_locked(pool_);
  }
}

void DgSubmitter::remove_group(std::uint32_t dg) {
  if (dg >= MAX_GROUPS) return;
  std::shared_ptr<Group> g;
  {
    std::scoped_lock lock(mu_);
    g = std::exchange(groups_[dg], nullptr);
  }
  if (!g) return;
  for (auto& q : g->queues) {
    std::scoped_lock lock(q->mu);
    q->gone = true;
    q->clear_locked(pool_);
  }
}

void DgSubmitter::add_vd(const kavro::driver::VdCreatePayload& p) {
  Vd vd{};
  vd.dg = p.dg_id;
  vd.nsid = p.vd_id + 1;
  vd.first_block = p.first_block;
  vd.blocks = p.blocks;
  // The I/O size value is in KiB; a piece must also fit the pool with its PRP list.
  const std::uint64_t fit = pool_.capacity() > 1 ? pool_.capacity() - 1 : 1;
  vd.piece_blocks = std::clamp<std::uint64_t>(p.limit / (BLOCK / 1024), 1, std::min<std::uint64_t>(MAX_PIECE_BLOCKS, fit));
  vd.stripe_blocks = std::uint64_t{p.parity_data} + 1;
  std::scoped_lock lock(mu_);
  vds_[kavro::driver::vd_key(p.dg_id, p.vd_id)] = vd;
}

void DgSubmitter::remove_vd(std::uint32_t key) {
  std::scoped_lock lock(mu_);
  vds_.erase(key);
}

void DgSubmitter::reap_locked(Queue& q) {
  int reaped = 0;
  for (;;) {
    Cqe& e = q.cq[q.cq_head];
    const std::uint16_t tag = std::atomic_ref<std::uint16_t>(e.status).load(std::memory_order_acquire);
    if (((tag & 1) != 0) != q.phase) break;
    const std::uint16_t cid = e.cid;
    const std::uint16_t sq_head = e.sq_head;
    if (cid < QUEUE_DEPTH && q.slots[cid].busy && !q.slots[cid].done) {
      auto& s = q.slots[cid];
      if (s.abandoned) {
        pool_.release(s.pages);
        s = Queue::Slot{};
        q.free_cids.push_back(cid);
      } else {
        s.done = true;
        s.status = e.code();
      }
    } else {
      spdlog::default_logger()->error("emulated driver: DG{} queue {}: completion of command {} not in flight", q.dg,
                                      q.qid, cid);
    }
    if (sq_head < QUEUE_DEPTH) q.sq_head = sq_head;
    if (++q.cq_head == QUEUE_DEPTH) {
      q.cq_head = 0;
      q.phase = !q.phase;
    }
    ++reaped;
  }
  if (reaped == 0) return;
  store(q.cq_head_db, q.cq_head);
  // Other callers on this queue may have been waiting for what was just reaped,
  // and the engine may be waiting for room in the CQ.
  wake::notify_all(&q.word);
  wake::notify({wake::SourceKind::DG_SUBMIT, q.dg, q.qid});
}

DWORD DgSubmitter::submit(Queue& q, Piece& piece) {
  // The time-out runs from here: time spent waiting for pages is not the
  // command's, so a command is never given up on before the engine could see it.
  piece.deadline = (clock::now() + nanoseconds(DRIVER_IO_TIMEOUT)).count();
  for (;;) {
    const std::uint32_t seen = load(q.word);
    {
      std::scoped_lock lock(q.mu);
      if (q.gone) return ERROR_NOT_READY;
      reap_locked(q);
      const bool room = (q.sq_tail + 1) % QUEUE_DEPTH != q.sq_head && !q.free_cids.empty();
      if (room) {
        const std::uint16_t cid = q.free_cids.back();
        q.free_cids.pop_back();
        auto& s = q.slots[cid];
        s = Queue::Slot{};
        s.busy = true;
        s.pages = piece.pages;
        piece.cid = cid;
        piece.epoch = q.epoch;
        piece.sqe.cid = cid;
        std::memcpy(static_cast<void*>(&q.sq[q.sq_tail]), &piece.sqe, sizeof(piece.sqe));
        q.sq_tail = (q.sq_tail + 1) % QUEUE_DEPTH;
        store(q.sq_tail_db, q.sq_tail);
        break;
      }
    }
    const nanoseconds left = clock::until_deadline(nanoseconds(piece.deadline));
    if (left.count() == 0) return ERROR_IO_DEVICE;
    wake::wait(&q.word, seen, left);
  }
  wake::notify({wake::SourceKind::DG_SUBMIT, q.dg, q.qid});
  return 0;
}

DWORD DgSubmitter::finish(Queue& q, Piece& piece, std::uint16_t* status_out) {
  // A small piece's completion comes within microseconds of its submission
  // while the engine is awake: the caller spins that long before it sleeps,
  // as a sleep and its wake-up would cost more than the wait. A large piece
  // takes long enough to sleep through at once. One caller spins at a time:
  // many callers spinning would take the CPUs that the engine and the
  // controllers need to complete their commands.
  bool spinner = false;
  if (piece.blocks != 0 && piece.blocks <= COMPLETION_POLL_MAX_BLOCKS)
    spinner = !polling_.exchange(true, std::memory_order_acq_rel);
  struct EndSpin {
    std::atomic<bool>& polling;
    bool& spinner;
    ~EndSpin() {
      if (spinner) polling.store(false, std::memory_order_release);
    }
  } end_spin{polling_, spinner};
  nanoseconds poll_left = spinner ? COMPLETION_POLL : nanoseconds(0);
  for (;;) {
    const std::uint32_t seen = load(q.word);
    bool done = false;
    std::uint16_t status = 0;
    std::vector<std::uint64_t> pages;
    {
      std::scoped_lock lock(q.mu);
      if (piece.epoch != q.epoch) return ERROR_IO_DEVICE;  // a reset failed it
      reap_locked(q);
      auto& s = q.slots[piece.cid];
      if (!s.done) {
        if (clock::until_deadline(nanoseconds(piece.deadline)).count() == 0) {
          s.abandoned = true;
          return ERROR_IO_DEVICE;
        }
      } else {
        done = true;
        status = s.status;
        pages = std::move(s.pages);
        s = Queue::Slot{};
        q.free_cids.push_back(piece.cid);
      }
    }
    if (done) {
      if (status_out) *status_out = status;
      const DWORD rc = windows_error(status);
      if (rc == 0 && piece.read)
        for (std::uint64_t i = 0; i < piece.blocks; ++i)
          std::memcpy(piece.data + i * BLOCK, page(pages[i], BLOCK), BLOCK);
      pool_.release(pages);
      return rc;
    }
    if (poll_left.count() > 0) {
      poll_left = wake::poll(&q.word, seen, poll_left);
      if (poll_left.count() > 0) continue;
      polling_.store(false, std::memory_order_release);  // asleep from here: another may spin
      spinner = false;
    }
    wake::wait(&q.word, seen, clock::until_deadline(nanoseconds(piece.deadline)));
  }
}

DWORD DgSubmitter::transfer(std::uint32_t key, const Transfer& t) {
  Vd vd{};
  std::shared_ptr<Group> g;
  {
    std::scoped_lock lock(mu_);
    auto it = vds_.find(key);
    if (it == vds_.end()) return ERROR_NOT_READY;
    vd = it->second;
    g = vd.dg < MAX_GROUPS ? groups_[vd.dg] : nullptr;
  }
  if (!g || !dma_.ok()) return ERROR_NOT_READY;
  const bool moves_data = t.kind == Kind::READ || t.kind == Kind::WRITE;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  if (t.kind != Kind::FLUSH) {
    if (t.offset % BLOCK != 0 || t.length % BLOCK != 0) return ERROR_INVALID_PARAMETER;
    if (t.length == 0) return 0;
    first = t.offset / BLOCK;
    count = t.length / BLOCK;
    if ((moves_data && !t.buffer) || first > vd.blocks || count > vd.blocks - first) return ERROR_INVALID_PARAMETER;
  }
  const int cpu = sched_getcpu();
  Queue& q = *g->queues[static_cast<std::size_t>(cpu < 0 ? 0 : cpu) % g->queues.size()];

  auto command = [&](nvme::Opcode op, std::uint64_t group_block, std::uint64_t blocks) {
    Piece p;
    if (blocks == 0 || op == nvme::OP_DSM) {  // Flush names no blocks; a deallocation names them in its list
      p.sqe.opcode = op;
      p.sqe.nsid = vd.nsid;
      return p;
    }
    p.sqe = nvme::block_command(op, 0, vd.nsid, group_block, static_cast<std::uint32_t>(blocks), 0);
    if ((op == nvme::OP_WRITE || op == nvme::OP_WRITE_ZEROES) && t.fua) p.sqe.cdw12 |= nvme::FUA_BIT;
    p.blocks = blocks;
    p.read = op == nvme::OP_READ;
    return p;
  };
  if (t.kind == Kind::FLUSH) {
    Piece p = command(nvme::OP_FLUSH, 0, 0);
    if (DWORD rc = submit(q, p)) return rc;
    return finish(q, p);
  }

  std::deque<Piece> in_flight;
  DWORD result = 0;
  auto settle_oldest = [&] {
    const DWORD rc = finish(q, in_flight.front());
    if (result == 0) result = rc;
    in_flight.pop_front();
  };
  nvme::Opcode op = nvme::OP_READ;
  switch (t.kind) {
    case Kind::WRITE: op = nvme::OP_WRITE; break;
    case Kind::WRITE_ZEROES: op = nvme::OP_WRITE_ZEROES; break;
    case Kind::DEALLOCATE: op = nvme::OP_DSM; break;
    default: break;
  }
  const std::uint64_t most = moves_data ? vd.piece_blocks : ZERO_PIECE_BLOCKS;
  auto* bytes = static_cast<std::uint8_t*>(t.buffer);
  for (std::uint64_t block = first, end = first + count; block < end && result == 0;) {
    const std::uint64_t group_block = vd.first_block + block;
    std::uint64_t n = std::min(end - block, most);
    if (block + n < end) {
      // Cut on a stripe boundary, so the pieces of a long write stay full-stripe.
      const std::uint64_t cut = (group_block + n) / vd.stripe_blocks * vd.stripe_blocks;
      if (cut > group_block) n = cut - group_block;
    }
    Piece p = command(op, group_block, n);
    // Pieces without data take no pages to bound them: a count does.
    if (!moves_data && in_flight.size() >= ZERO_PIECES_IN_FLIGHT) {
      settle_oldest();
      if (result != 0) break;
    }
    const std::size_t need = moves_data ? n + (n > 2 ? 1 : 0) : op == nvme::OP_DSM ? 1 : 0;
    if (need > 0) {
      // Never wait for pages while holding some: two large transfers would each
      // hold what the other waits for.
      p.pages = pool_.try_alloc(need);
      while (p.pages.empty() && !in_flight.empty()) {
        settle_oldest();
        if (result == 0) p.pages = pool_.try_alloc(need);
        else break;
      }
      if (result != 0) {
        pool_.release(p.pages);
        break;
      }
      if (p.pages.empty()) p.pages = pool_.alloc(need);
    }

    if (op == nvme::OP_DSM) {
      // One range, in the list page the command names.
      const nvme::DsmRange range{0, static_cast<std::uint32_t>(n), group_block};
      std::memset(page(p.pages[0], BLOCK), 0, BLOCK);
      std::memcpy(page(p.pages[0], BLOCK), &range, sizeof(range));
      p.sqe.prp1 = p.pages[0];
      p.sqe.cdw10 = 0;  // ranges - 1
      p.sqe.cdw11 = nvme::DSM_DEALLOCATE;
    } else if (moves_data) {
      p.data = bytes + (block - first) * BLOCK;
      if (!p.read)
        for (std::uint64_t i = 0; i < n; ++i) std::memcpy(page(p.pages[i], BLOCK), p.data + i * BLOCK, BLOCK);
      p.sqe.prp1 = p.pages[0];
      if (n == 2) {
        p.sqe.prp2 = p.pages[1];
      } else if (n > 2) {
        auto* list = static_cast<std::uint64_t*>(page(p.pages[n], BLOCK));
        for (std::uint64_t i = 1; i < n; ++i) list[i - 1] = p.pages[i];
        p.sqe.prp2 = p.pages[n];
      }
    }
    if (DWORD rc = submit(q, p)) {
      pool_.release(p.pages);
      result = rc;
      break;
    }
    in_flight.push_back(std::move(p));
    block += n;
  }
  while (!in_flight.empty()) settle_oldest();
  return result;
}

int DgSubmitter::command(std::uint32_t dg, const nvme::Sqe& sqe, std::uint32_t pages, const CommandEdit& edit) {
  std::shared_ptr<Group> g;
  {
    std::scoped_lock lock(mu_);
    g = dg < MAX_GROUPS ? groups_[dg] : nullptr;
  }
  if (!g || g->queues.empty() || !dma_.ok()) return -1;
  Queue& q = *g->queues.front();
  Piece p;
  p.sqe = sqe;
  std::uint64_t* list = nullptr;
  if (pages > 0) {
    p.pages = pool_.alloc(std::min<std::size_t>(pages + (pages > 2 ? 1 : 0), pool_.capacity()));
    for (std::uint64_t paddr : p.pages) std::memset(page(paddr, BLOCK), 0, BLOCK);
    p.sqe.prp1 = p.pages[0];
    if (pages == 2 && p.pages.size() > 1) {
      p.sqe.prp2 = p.pages[1];
    } else if (pages > 2 && p.pages.size() > pages) {
      list = static_cast<std::uint64_t*>(page(p.pages[pages], BLOCK));
      for (std::uint32_t i = 1; i < pages; ++i) list[i - 1] = p.pages[i];
      p.sqe.prp2 = p.pages[pages];
    }
  }
  if (edit) edit(p.sqe, list);
  if (submit(q, p) != 0) {
    pool_.release(p.pages);
    return -1;
  }
  constexpr std::uint16_t NONE = 0xFFFF;  // beyond every (type << 8) | code
  std::uint16_t status = NONE;
  finish(q, p, &status);
  return status == NONE ? -1 : status;
}

}  // namespace kavro::emu
