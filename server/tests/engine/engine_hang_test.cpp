// A member pulled while a management call relaunches the GPU program: the
// call holds the service mutex and waits for the running kernels to stop,
// while the pulled member's commands never complete and the removal event
// waits for that same mutex. Every call must still return within its bound,
// and the group keeps every acknowledged write.
//
// The member is slowed (each command 50 ms) so that I/O is in flight on it
// when it goes; the pull lands before, during and after the relaunch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_rig.h"
#include "vd_load.h"
#include "kavro/emu/driver/controller_faults.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t HANG_VD_BYTES = 4ull << 20;
constexpr auto HANG_CALL_BOUND = 30s;  // a relaunch ends within the drive time-out and a margin of real time here

enum class HangPull { BEFORE_KICK, DURING_KICK, AFTER_KICK };

struct HangCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  HangPull pull;
};

void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

// Random writes and verified reads, each of two threads on its own half of the VD.
VdLoad::Transfer halves(const ShadowVd& vd, int thread, std::mt19937_64& rng) {
  const std::uint64_t half = vd.blocks() / 2;
  VdLoad::Transfer x;
  x.count = std::uniform_int_distribution<std::uint64_t>(1, 16)(rng);
  x.start = thread * half + std::uniform_int_distribution<std::uint64_t>(0, half - x.count)(rng);
  x.write = rng() % 2 != 0;
  return x;
}

class KickWhilePulled : public ::testing::TestWithParam<HangCase> {};

TEST_P(KickWhilePulled, EveryCallReturnsAndEveryAcknowledgedWriteReadsBack) {
  const HangCase& c = GetParam();
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  EngineRig rig(c.members);
  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, HANG_VD_BYTES, seed, dg);
  ASSERT_TRUE(vd);
  for (std::uint64_t b = 0; b < vd->blocks(); b += 256)
    ASSERT_EQ(vd->write(b, std::min<std::uint64_t>(256, vd->blocks() - b)), 0u);
  const auto members = rig.members(dg);
  const EngineRig::Member pulled = members[1];
  auto ctl = rig.controller(pulled);
  ASSERT_TRUE(ctl);
  emu::ControllerFault slow;
  slow.action = emu::ControllerFault::Action::DELAY;
  slow.delay = 50ms;
  slow.count = 0;
  ctl->inject(slow);

  VdLoad load(*vd, 2, seed, [&vd](int t, std::mt19937_64& rng) { return halves(*vd, t, rng); });
  ASSERT_TRUE(EngineRig::await([&] { return ctl->outstanding() > 0; })) << "no I/O reached the slowed member";

  // Each relaunch changes the group's rebuild speed (a new group's is high),
  // so that it really relaunches.
  const char* speed = "low";
  auto kick = [&] {
    return std::async(std::launch::async, [&rig, dg, speed] { return rig.edit_dg(dg, "rebuild_speed", speed); });
  };
  auto pull = [&] {
    EXPECT_EQ(rig.hot_remove(pulled), 0);
    return std::async(std::launch::async, [&rig, pulled] { rig.report_removal(pulled); });
  };
  auto returns = [](auto& f, const char* what) {
    const bool in_time = f.wait_for(HANG_CALL_BOUND) == std::future_status::ready;
    EXPECT_TRUE(in_time) << what << " did not return within its bound";
    return in_time;
  };
  auto relaunched = [&](std::future<grpc::Status>& edit) {
    if (!returns(edit, "the relaunching edit")) return false;
    const grpc::Status st = edit.get();
    EXPECT_TRUE(st.ok()) << st.error_message();
    return true;
  };

  bool in_time = true;
  switch (c.pull) {
    case HangPull::BEFORE_KICK: {
      auto removal = pull();
      auto edit = kick();
      in_time = relaunched(edit) && returns(removal, "the removal event");
      break;
    }
    case HangPull::DURING_KICK: {
      auto edit = kick();
      EngineRig::await([&] { return rig.stop_pending() || edit.wait_for(0s) == std::future_status::ready; });
      auto removal = pull();
      in_time = relaunched(edit) && returns(removal, "the removal event");
      break;
    }
    case HangPull::AFTER_KICK: {
      auto edit = kick();
      in_time = relaunched(edit);
      auto removal = pull();
      in_time = in_time && returns(removal, "the removal event");
      break;
    }
  }
  // A hang leaves nothing sound to check, and nothing that could end it.
  ASSERT_TRUE(in_time);

  ASSERT_TRUE(load.await_ops(40)) << "the VD's transfers stopped moving";
  speed = "normal";
  auto again = kick();
  ASSERT_TRUE(relaunched(again));
  load.stop();
  EXPECT_EQ(load.codes(), std::set<DWORD>{0});
  EXPECT_EQ(load.problem(), "");
  EXPECT_TRUE(rig.settle_pd_state(pulled.pd_id, kvapi::PDS_MISSING));
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd, {pulled.slot}), "");
  EXPECT_EQ(rig.watchdog().fired(), 0) << "a transfer was not served within the bound";
}

INSTANTIATE_TEST_SUITE_P(
    , KickWhilePulled,
    ::testing::Values(HangCase{"Raid1PullBeforeKick", kvapi::DGM_RAID1, 2, HangPull::BEFORE_KICK},
                      HangCase{"Raid1PullDuringKick", kvapi::DGM_RAID1, 2, HangPull::DURING_KICK},
                      HangCase{"Raid1PullAfterKick", kvapi::DGM_RAID1, 2, HangPull::AFTER_KICK},
                      HangCase{"Raid10PullBeforeKick", kvapi::DGM_RAID10, 4, HangPull::BEFORE_KICK},
                      HangCase{"Raid10PullDuringKick", kvapi::DGM_RAID10, 4, HangPull::DURING_KICK},
                      HangCase{"Raid10PullAfterKick", kvapi::DGM_RAID10, 4, HangPull::AFTER_KICK},
                      HangCase{"Raid5PullBeforeKick", kvapi::DGM_RAID5, 3, HangPull::BEFORE_KICK},
                      HangCase{"Raid5PullDuringKick", kvapi::DGM_RAID5, 3, HangPull::DURING_KICK},
                      HangCase{"Raid5PullAfterKick", kvapi::DGM_RAID5, 3, HangPull::AFTER_KICK},
                      HangCase{"Raid6PullBeforeKick", kvapi::DGM_RAID6, 4, HangPull::BEFORE_KICK},
                      HangCase{"Raid6PullDuringKick", kvapi::DGM_RAID6, 4, HangPull::DURING_KICK},
                      HangCase{"Raid6PullAfterKick", kvapi::DGM_RAID6, 4, HangPull::AFTER_KICK}),
    [](const ::testing::TestParamInfo<HangCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavro::engine_testing
