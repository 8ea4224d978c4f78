/*
 * Keeps one growing offset over the steady clock, from which deadlines are measured.
 */
#include "kavro/emu/emu_clock.h"

#include <atomic>

#include "kavro/emu/wake.h"

namespace kavro::emu::clock {
namespace {

std::atomic<long long> offset_ns{0};

}  // namespace

std::chrono::nanoseconds now() {
  auto steady = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady) + std::chrono::nanoseconds(offset_ns.load());
}

void advance(std::chrono::nanoseconds by) {
  if (by.count() > 0) offset_ns.fetch_add(by.count());
  // Notified after the add, so woken sleepers read the moved time.
  wake::notify({wake::SourceKind::CLOCK});
}

std::chrono::nanoseconds until_deadline(std::chrono::nanoseconds deadline) {
  auto left = deadline - now();
  // Never negative: wake::wait() would take -1 ns as no limit and sleep on.
  return left.count() > 0 ? left : std::chrono::nanoseconds{0};
}

}  // namespace kavro::emu::clock
