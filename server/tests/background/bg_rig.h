// The engine tests' rig under the names the background-job tests use: the
// whole service on an emulated machine of small NVMe drives, worker passes on
// a manual clock (pass()), so the service takes up what the engine publishes
// only when a test says so. Drive "nvme<i>" is PD i. Every wait is bounded in
// real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine_rig.h"
#include "shadow_vd.h"
#include "transfer_watchdog.h"

namespace kavro::bg_testing {

constexpr std::uint64_t BLOCK = engine_testing::ShadowVd::BLOCK;

namespace detail {
// Built before the shadow that watches its transfers with it.
struct OwnWatchdog {
  engine_testing::TransferWatchdog dog{std::chrono::seconds(20)};
};
}  // namespace detail

// One VD: the engine tests' shadow with a watchdog of its own.
class ShadowVd : private detail::OwnWatchdog, public engine_testing::ShadowVd {
 public:
  ShadowVd(emu::EmuDriver& driver, std::uint32_t dg_id, std::uint32_t vd_id);
  std::string verify_all() { return compare_all(); }
  // The block as the shadow holds it.
  std::vector<std::uint8_t> expected(std::uint64_t block) const;
};

class BgRig : public engine_testing::EngineRig {
 public:
  using EngineRig::EngineRig;
  std::unique_ptr<ShadowVd> open_vd(int dg_id, int vd_id);
  // PDs over the first `members` drives, a group of `mode` over them and a VD
  // of `bytes` that the engine serves; null (the failure recorded) when a step
  // fails. `dg` gets the group's id.
  std::unique_ptr<ShadowVd> group_with_vd(kvapi::DriveGroupMode mode, int members, std::uint64_t bytes, int& dg);
  // P (and Q) of stripes [0, rows) of a RAID5 or RAID6 group read from the
  // images, whatever VDs hold; empty when every stripe's parity is its data's.
  std::string check_parity(int dg_id, std::uint64_t rows);
};

}  // namespace kavro::bg_testing
