// A stand-in for the GPU program, for tests of the driver side of the drive-group
// queues: it serves the queues of one group from a thread of the test. It
// fetches SQEs on the SQ-tail doorbell, moves data through the PRPs into and out
// of a store of its own (group blocks 0 .. group_blocks-1; Write Zeroes and
// deallocation zero it), completes each batch
// newest first with the status the test picks, and honours the CQ-head doorbell.
// Every fetched command is kept for the test to check.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/emu/wake.h"
#include "kavro/driver_records.h"

namespace kavro::emu::testing {

using nvme::Cqe;
using nvme::Sqe;

inline constexpr std::uint64_t STAND_IN_BLOCK = 4096;

// One service request of the driver (DG/VD create, destroy, reset) straight to its device.
inline DWORD service_irp(EmuDriver& drv, std::uint32_t code, const void* payload, std::uint32_t length) {
  std::vector<std::uint8_t> buf(kavro::driver::service_irp_size(length));
  kavro::driver::ServiceIrpHeader h{code, length};
  std::memcpy(buf.data(), &h, sizeof(h));
  std::memcpy(buf.data() + sizeof(h), payload, length);
  DWORD n = 0;
  return drv.ioctl(kavro::driver::IOCTL_MINIPORT_PROCESS_SERVICE_IRP_CODE, buf.data(), static_cast<DWORD>(buf.size()),
                   buf.data(), static_cast<DWORD>(buf.size()), &n);
}

// A drive group of `blocks` group blocks: the driver's answer.
inline DWORD create_dg(EmuDriver& drv, std::uint32_t dg, std::uint64_t blocks) {
  kavro::driver::DgCreatePayload p{blocks, dg, 0};
  return service_irp(drv, kavro::driver::IOCTL_DG_CREATE, &p, sizeof(p));
}

// A VD of group `dg` at group blocks [first_block, first_block + blocks), not
// ready; I/O size value `limit` KiB, `parity_data` + 1 blocks a stripe.
inline DWORD create_vd(EmuDriver& drv, std::uint32_t dg, std::uint32_t vd_id, std::uint64_t first_block,
                       std::uint64_t blocks, std::uint32_t limit = 372, std::uint32_t parity_data = 0) {
  kavro::driver::VdCreatePayload p{};
  p.first_block = first_block;
  p.blocks = blocks;
  p.dg_id = dg;
  p.vd_id = vd_id;
  p.dg_ready = 0;
  p.limit = limit;
  p.parity_data = parity_data;
  std::string nqn = "nqn.test:vd" + std::to_string(vd_id);
  std::memcpy(p.nqn, nqn.data(), nqn.size());
  return service_irp(drv, kavro::driver::IOCTL_VD_CREATE, &p, sizeof(p));
}

inline std::uint32_t load(const std::uint32_t* w) {
  return std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(w)).load(std::memory_order_acquire);
}

// Serves the DG queues of one group like the GPU program would.
class StandInEngine {
 public:
  static constexpr std::uint64_t BLOCK = STAND_IN_BLOCK;
  struct Fetched {
    std::uint32_t qid;
    Sqe sqe;
    std::vector<std::uint8_t> written;  // a write's bytes as gathered through its PRPs
    bool prps_ok;                       // page aligned, in the kernel pool, none twice
    std::vector<nvme::DsmRange> ranges = {};  // a deallocation's list
  };
  // Status (SCT << 8 | SC) to complete a command with.
  using StatusOf = std::function<std::uint16_t(const Sqe&)>;

  StandInEngine(EmuDriver& drv, std::uint32_t dg, int queues, bool serving = true,
                std::uint64_t group_blocks = 4096)
      : drv_(drv), dg_(dg), serving_(serving), store_(group_blocks * BLOCK) {
    for (std::uint64_t p : drv.dma().kernel_pool_pages()) pool_pages_.insert(p);
    const auto& pre = drv.dma().prealloc();
    auto* db = static_cast<std::uint8_t*>(drv.dma().view(pre.paddr[5217 + dg], 4096));
    for (std::uint32_t qid = 1; qid <= static_cast<std::uint32_t>(queues); ++qid) {
      Q q;
      q.qid = qid;
      q.sq = static_cast<Sqe*>(drv.dma().view(pre.paddr[dg * 128 + qid], 65536));
      q.cq = static_cast<Cqe*>(drv.dma().view(pre.paddr[512 + dg * 128 + qid], 16384));
      q.sq_tail_db = reinterpret_cast<std::uint32_t*>(db + 8 * qid);
      q.cq_head_db = reinterpret_cast<std::uint32_t*>(db + 8 * qid + 4);
      regs_.emplace_back(wake::Source{wake::SourceKind::DG_SUBMIT, dg, qid}, &word_);
      queues_.push_back(q);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~StandInEngine() {
    stop_ = true;
    wake::notify_all(&word_);
    thread_.join();
  }

  void serve(bool on) {
    serving_ = on;
    wake::notify_all(&word_);
  }
  void set_status(StatusOf f) {
    std::scoped_lock lock(mu_);
    status_of_ = std::move(f);
  }
  // Waits until `n` commands were submitted in all (fetched or waiting in an SQ).
  void await_submitted(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fetched_.size() + waiting_ >= n; });
  }
  // Waits until `n` completions were posted in all.
  void await_completed(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return completed_ >= n; });
  }
  std::vector<Fetched> fetched() {
    std::scoped_lock lock(mu_);
    return fetched_;
  }
  std::uint8_t* block(std::uint64_t b) { return store_.data() + b * BLOCK; }
  int cid_clashes() const { return cid_clashes_; }

 private:
  struct Q {
    std::uint32_t qid;
    Sqe* sq;
    Cqe* cq;
    std::uint32_t* sq_tail_db;
    std::uint32_t* cq_head_db;
    std::uint32_t head = 0;
    std::uint32_t cq_tail = 0;
    bool phase = true;
  };

  void* page(std::uint64_t paddr) { return drv_.dma().view(paddr, BLOCK); }

  std::vector<std::uint64_t> prp_pages(const Sqe& e, bool& ok) {
    const std::uint64_t n = (e.cdw12 & 0xFFFF) + 1;
    std::vector<std::uint64_t> pages{e.prp1};
    if (n == 2) pages.push_back(e.prp2);
    if (n > 2) {
      ok = ok && pool_pages_.count(e.prp2);
      auto* list = static_cast<std::uint64_t*>(page(e.prp2));
      for (std::uint64_t i = 0; i + 1 < n; ++i) pages.push_back(list[i]);
    }
    if (n <= 1) ok = ok && e.prp2 == 0;
    std::set<std::uint64_t> distinct(pages.begin(), pages.end());
    ok = ok && distinct.size() == pages.size() && (n <= 2 || !distinct.count(e.prp2));
    for (std::uint64_t p : pages) ok = ok && p % BLOCK == 0 && pool_pages_.count(p);
    return pages;
  }

  // Fetches everything the queue holds, then completes it newest first.
  bool serve_queue(Q& q) {
    const std::uint32_t tail = load(q.sq_tail_db);
    std::vector<std::pair<std::uint16_t, std::uint16_t>> done;  // cid, status
    std::set<std::uint16_t> in_batch;
    while (q.head != tail) {
      if ((q.cq_tail + done.size() + 1) % 1024 == load(q.cq_head_db)) break;  // no room to complete it
      Sqe e;
      std::memcpy(&e, &q.sq[q.head], sizeof(e));
      q.head = (q.head + 1) % 1024;
      if (!in_batch.insert(e.cid).second) ++cid_clashes_;
      Fetched f{q.qid, e, {}, true};
      std::uint16_t status = 0;
      {
        std::scoped_lock lock(mu_);
        if (status_of_) status = status_of_(e);
      }
      if (e.opcode == nvme::OP_READ || e.opcode == nvme::OP_WRITE) {
        auto pages = prp_pages(e, f.prps_ok);
        for (std::size_t i = 0; i < pages.size(); ++i) {
          std::uint8_t* g = block(e.slba() + i);
          if (e.opcode == nvme::OP_WRITE) {
            f.written.insert(f.written.end(), static_cast<std::uint8_t*>(page(pages[i])),
                             static_cast<std::uint8_t*>(page(pages[i])) + BLOCK);
            if (status == 0) std::memcpy(g, page(pages[i]), BLOCK);
          } else {
            // A failed read leaves rubbish in the pages; the caller must not see it.
            if (status == 0) std::memcpy(page(pages[i]), g, BLOCK);
            else std::memset(page(pages[i]), 0xEE, BLOCK);
          }
        }
      } else if (e.opcode == nvme::OP_WRITE_ZEROES) {
        if (status == 0) std::memset(block(e.slba()), 0, e.blocks() * BLOCK);
      } else if (e.opcode == nvme::OP_DSM) {
        f.prps_ok = pool_pages_.count(e.prp1) != 0;
        f.ranges.resize((e.cdw10 & 0xFF) + 1);
        if (f.prps_ok) std::memcpy(f.ranges.data(), page(e.prp1), f.ranges.size() * sizeof(nvme::DsmRange));
        for (const auto& r : f.ranges)
          if (status == 0 && f.prps_ok) std::memset(block(r.slba), 0, std::uint64_t{r.blocks} * BLOCK);
      }
      {
        std::scoped_lock lock(mu_);
        fetched_.push_back(std::move(f));
      }
      done.emplace_back(e.cid, status);
    }
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      Cqe& c = q.cq[q.cq_tail];
      c.result = 0;
      c.sq_head = static_cast<std::uint16_t>(q.head);
      c.sq_id = static_cast<std::uint16_t>(q.qid);
      c.cid = it->first;
      const auto status = static_cast<std::uint16_t>((it->second & 0x7FF) << 1 | (q.phase ? 1 : 0));
      std::atomic_ref<std::uint16_t>(c.status).store(status, std::memory_order_release);
      if (++q.cq_tail == 1024) {
        q.cq_tail = 0;
        q.phase = !q.phase;
      }
    }
    if (done.empty()) return false;
    {
      std::scoped_lock lock(mu_);
      completed_ += done.size();
    }
    wake::notify({wake::SourceKind::DG_COMPLETE, dg_, q.qid});
    return true;
  }

  void run() {
    while (!stop_) {
      const std::uint32_t seen = load(&word_);
      bool worked = false;
      std::size_t waiting = 0;
      for (Q& q : queues_) {
        if (serving_) worked = serve_queue(q) || worked;
        waiting += (load(q.sq_tail_db) + 1024 - q.head) % 1024;
      }
      {
        std::scoped_lock lock(mu_);
        waiting_ = waiting;
      }
      cv_.notify_all();
      if (!worked) wake::wait(&word_, seen, std::chrono::nanoseconds(-1));
    }
  }

  EmuDriver& drv_;
  std::uint32_t dg_;
  std::atomic<bool> serving_;
  std::atomic<bool> stop_{false};
  std::vector<std::uint8_t> store_;
  std::unordered_set<std::uint64_t> pool_pages_;
  std::vector<Q> queues_;
  std::uint32_t word_ = 0;
  std::vector<wake::Registration> regs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Fetched> fetched_;
  std::size_t waiting_ = 0;
  std::size_t completed_ = 0;
  StatusOf status_of_;
  std::atomic<int> cid_clashes_{0};
  std::thread thread_;
};

}  // namespace kavro::emu::testing
