// Ringing a doorbell on the emulated machine.
//
// On the real machine the store alone reaches the device. Here the device is a
// thread asleep on a word of its own, so every ring is the store followed by a
// notify of the source that device serves; ring() does both, so no ringer can
// forget the second half. Sources by doorbell:
//   - a member's SQ-tail and CQ-head doorbells: PD_SUBMIT {instance, qid}
//     (its controller sleeps on both: new commands, and room in a full CQ);
//   - a drive group's SQ-tail doorbell: DG_SUBMIT {group, qid}.
// Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "kavro/emu/wake.h"

namespace kavro::emu::wake {

inline void ring(std::uint32_t* doorbell, std::uint32_t value, Source source) {
  // Release: the entries written before the ring are seen by whoever reads the value.
  std::atomic_ref<std::uint32_t>(*doorbell).store(value, std::memory_order_release);
  notify(source);
}

}  // namespace kavro::emu::wake
