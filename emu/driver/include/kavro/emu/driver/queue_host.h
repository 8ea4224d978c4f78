// The host side of one queue pair of an emulated controller, for tests and
// benchmarks: it writes commands at the SQ tail, rings the SQ-tail doorbell,
// takes completions by their phase tag and rings the CQ-head doorbell, as the
// engine does with a member's queues. It keeps the SQ head the controller last
// reported, so it never overruns the SQ.
// One thread at a time; the controller and the DMA memory outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavro/emu/driver/dma_memory.h"
#include "kavro/emu/driver/nvme_controller.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/emu/wake.h"

namespace kavro::emu {

class QueueHost {
 public:
  QueueHost(NvmeController& controller, DmaMemory& dma, std::uint32_t qid);

  // Room for one more command.
  bool can_submit() const { return (sq_tail_ + 1) % entries_ != sq_head_; }
  // Writes the command at the tail; the controller sees it at the next ring().
  void push(const nvme::Sqe& sqe);
  // Rings the SQ-tail doorbell.
  void ring();
  // Takes the completions posted so far (at most `max`); rings the CQ head
  // after them unless `ring_head` is false.
  std::vector<nvme::Cqe> reap(std::size_t max = SIZE_MAX, bool ring_head = true);
  // Rings the CQ head at the entries taken so far.
  void ring_head();
  // Takes completions until `want` arrived or `limit` of real time passed.
  std::vector<nvme::Cqe> wait(std::size_t want, bool ring_head = true,
                              std::chrono::nanoseconds limit = std::chrono::seconds(20));

  std::uint32_t entries() const { return entries_; }

 private:
  NvmeController& controller_;
  std::uint32_t qid_;
  std::uint32_t entries_;
  std::uint8_t* sq_;
  std::uint8_t* cq_;
  std::uint32_t* sq_doorbell_;
  std::uint32_t* cq_doorbell_;
  std::uint32_t sq_tail_ = 0;
  std::uint32_t sq_head_ = 0;
  std::uint32_t cq_head_ = 0;
  bool phase_ = true;
  std::uint32_t word_ = 0;
  wake::Registration completions_;
};

}  // namespace kavro::emu
