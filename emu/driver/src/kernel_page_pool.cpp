/*
 * Hands out pages, held as 64-bit numbers, from a fixed set shared by several threads under mu_.
 * Blocking callers draw a ticket and are served strictly in that order, while try_alloc takes
 * pages just when nobody is queued. Pages given back through release wake the waiters.
 */
#include "kavro/emu/driver/kernel_page_pool.h"

namespace kavro::emu {

// Members are initialized in declaration order, so capacity_ must be declared before free_, which
// empties pages.
KernelPagePool::KernelPagePool(std::vector<std::uint64_t> pages) : capacity_(pages.size()), free_(std::move(pages)) {}

std::size_t KernelPagePool::available() const {
  std::scoped_lock lock(mu_);
  return free_.size();
}

// Needs mu_ held and n <= free_.size(); takes from the back, so the latest returned pages go out
// first.
std::vector<std::uint64_t> KernelPagePool::take_locked(std::size_t n) {
  std::vector<std::uint64_t> out(free_.end() - static_cast<std::ptrdiff_t>(n), free_.end());
  free_.resize(free_.size() - n);
  return out;
}

std::vector<std::uint64_t> KernelPagePool::alloc(std::size_t n) {
  if (n == 0 || n > capacity_) return {};
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  // With one page free, a first waiter wanting 3 also holds back a second wanting 1, so large
  // requests cannot starve.
  cv_.wait(lock, [&] { return serving_ == ticket && free_.size() >= n; });
  ++serving_;
  auto out = take_locked(n);
  lock.unlock();
  cv_.notify_all();  // the next in line may fit in what is left
  return out;
}

std::vector<std::uint64_t> KernelPagePool::try_alloc(std::size_t n) {
  if (n == 0 || n > capacity_) return {};
  std::scoped_lock lock(mu_);
  // Differing counters mean a ticket is still waiting, and this call must not overtake it.
  if (serving_ != next_ticket_ || free_.size() < n) return {};
  return take_locked(n);
}

void KernelPagePool::release(const std::vector<std::uint64_t>& pages) {
  if (pages.empty()) return;
  {
    std::scoped_lock lock(mu_);
    free_.insert(free_.end(), pages.begin(), pages.end());
  }
  cv_.notify_all();
}

}  // namespace kavro::emu
