// The kernel pool's usable pages as the emulated driver hands them out: bounce
// pages and PRP lists of drive-group commands. A request takes all its pages at
// once and waits until they are free, never failing; waiting requests are served
// in arrival order, so a large one is not starved by a stream of small ones.
// Thread-safe (one mutex).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kavro::emu {

class KernelPagePool {
 public:
  explicit KernelPagePool(std::vector<std::uint64_t> pages);

  std::size_t capacity() const { return capacity_; }
  std::size_t available() const;
  // `n` pages (1 <= n <= capacity()), waiting until they are free.
  std::vector<std::uint64_t> alloc(std::size_t n);
  // The same without waiting: empty when they are not free now or others wait first.
  std::vector<std::uint64_t> try_alloc(std::size_t n);
  void release(const std::vector<std::uint64_t>& pages);

 private:
  std::vector<std::uint64_t> take_locked(std::size_t n);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> free_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace kavro::emu
