/*
 * Drives the host side of one NVMe queue pair in emulated DMA memory. Commands are copied into the
 * submission ring and reach the controller once the new tail is rung; completions are taken in
 * ring order while their phase bit matches the expected one. Waiting repeats that reaping and
 * sleeps on a wake word in between.
 */
#include "kavro/emu/driver/queue_host.h"

#include <atomic>
#include <cstring>

#include "kavro/emu/doorbell.h"

namespace kavro::emu {

using namespace nvme;

// Doorbell addresses are resolved once here, so a host built before forwarding is switched keeps
// the old doorbells. entries_ must be declared before sq_ and cq_, whose sizes use it.
QueueHost::QueueHost(NvmeController& controller, DmaMemory& dma, std::uint32_t qid)
    : controller_(controller),
      qid_(qid),
      entries_(controller.queue_entries()),
      sq_(static_cast<std::uint8_t*>(dma.view(controller.sq_paddr(qid), std::uint64_t{entries_} * SQE_BYTES))),
      cq_(static_cast<std::uint8_t*>(dma.view(controller.cq_paddr(qid), std::uint64_t{entries_} * CQE_BYTES))),
      sq_doorbell_(static_cast<std::uint32_t*>(dma.view(controller.sq_doorbell_paddr(qid), 4))),
      cq_doorbell_(static_cast<std::uint32_t*>(dma.view(controller.cq_doorbell_paddr(qid), 4))),
      completions_({wake::SourceKind::PD_COMPLETE, controller.config().instance, qid}, &word_) {}

void QueueHost::push(const Sqe& sqe) {
  std::memcpy(sq_ + std::size_t{sq_tail_} * SQE_BYTES, &sqe, SQE_BYTES);
  // The caller must keep fewer than entries_ commands outstanding, since a tail that catches up
  // with the head reads as an empty ring.
  sq_tail_ = (sq_tail_ + 1) % entries_;
}

void QueueHost::ring() {
  wake::ring(sq_doorbell_, sq_tail_, {wake::SourceKind::PD_SUBMIT, controller_.config().instance, qid_});
}

void QueueHost::ring_head() {
  wake::ring(cq_doorbell_, cq_head_, {wake::SourceKind::PD_SUBMIT, controller_.config().instance, qid_});
}

std::vector<Cqe> QueueHost::reap(std::size_t max, bool ring) {
  std::vector<Cqe> out;
  while (out.size() < max) {
    std::uint8_t* e = cq_ + std::size_t{cq_head_} * CQE_BYTES;
    // The acquire load comes before the copy, so the rest of the entry is at least as new as its
    // phase bit.
    const std::uint32_t dw3 =
        std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(e + 12)).load(std::memory_order_acquire);
    if (((dw3 >> 16) & 1) != (phase_ ? 1u : 0u)) break;
    Cqe c;
    std::memcpy(&c, e, CQE_BYTES);
    out.push_back(c);
    sq_head_ = c.sq_head;
    // With 512 entries, slot 511 is followed by slot 0 and the expected phase flips, so entries of
    // the previous lap are not taken again.
    if (++cq_head_ == entries_) {
      cq_head_ = 0;
      phase_ = !phase_;
    }
  }
  if (ring && !out.empty()) ring_head();
  return out;
}

std::vector<Cqe> QueueHost::wait(std::size_t want, bool ring_head, std::chrono::nanoseconds limit) {
  std::vector<Cqe> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Read before reaping: a completion that lands after the reap has then changed the word, and
    // the wait below does not sleep through it.
    const std::uint32_t seen = std::atomic_ref<std::uint32_t>(word_).load(std::memory_order_acquire);
    auto got = reap(want - out.size(), ring_head);
    out.insert(out.end(), got.begin(), got.end());
    const auto left = end - std::chrono::steady_clock::now();
    if (out.size() >= want || left.count() <= 0) return out;
    wake::wait(&word_, seen, left);
  }
}

}  // namespace kavro::emu
