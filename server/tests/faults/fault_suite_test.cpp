// The randomised fault suite over RAID0, RAID1, RAID10, RAID5 and RAID6
// (fault_rows.h says what a round does and promises). Seeded:
// KAVRO_FAULT_SEED=<n> replays a run (the seed is printed with every failure
// and at the start). By default a mode runs half the faults it allows, each
// once, in an order the seed draws: neighbours in the mode table (RAID1 and
// RAID10, RAID5 and RAID6) take the two halves, and the seed decides which
// takes which, so every run injects each fault into a mirror and a parity
// group and the short suite stays near two minutes. KAVRO_FAULT_ROUNDS=<n>
// runs n rounds a mode of faults drawn at random, and KAVRO_FAULT_LONG=1 runs
// the long suite (200 rounds a mode).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "fault_rig.h"
#include "fault_rows.h"
#include "kavro/base/testing/test_support.h"

namespace {

using kavro::faults::FaultRig;
using kavro::faults::FaultRow;
using kavro::faults::ModeRow;
using kavro::testing::TempDir;

constexpr int LONG_ROUNDS = 200;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtoull(text, nullptr, 0);
}

std::uint64_t suite_seed() {
  static const std::uint64_t seed = env_number("KAVRO_FAULT_SEED", std::random_device{}() | 1ull << 32);
  return seed;
}

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// The half of the table a short run gives a mode: the rows of one parity of
// their index, alternating along the mode table and flipped by the seed.
std::vector<FaultRow> short_share(const ModeRow& mode, const std::vector<FaultRow>& faults) {
  const auto& modes = kavro::faults::mode_rows();
  std::size_t index = 0;
  while (index < modes.size() && std::string_view(modes[index].name) != mode.name) ++index;
  const std::size_t half = (index + suite_seed()) % 2;
  std::vector<FaultRow> out;
  for (std::size_t i = 0; i < faults.size(); ++i)
    if (i % 2 == half) out.push_back(faults[i]);
  return out;
}

// The faults of the run, in order.
std::vector<FaultRow> schedule(const ModeRow& mode, std::mt19937_64& rng) {
  std::vector<FaultRow> faults = kavro::faults::faults_for(mode);
  std::uint64_t rounds = env_number("KAVRO_FAULT_ROUNDS", 0);
  if (!rounds && env_number("KAVRO_FAULT_LONG", 0)) rounds = LONG_ROUNDS;
  if (!rounds) {
    faults = short_share(mode, faults);
    std::shuffle(faults.begin(), faults.end(), rng);
    return faults;
  }
  std::vector<FaultRow> out;
  for (std::uint64_t i = 0; i < rounds; ++i) out.push_back(faults[rng() % faults.size()]);
  return out;
}

class FaultSuite : public ::testing::TestWithParam<ModeRow> {};

TEST_P(FaultSuite, RoundsOfRandomIoUnderFaultsKeepEveryPromise) {
  const ModeRow& mode = GetParam();
  const std::uint64_t seed = suite_seed() ^ std::hash<std::string>{}(mode.name);
  const std::string replay = "KAVRO_FAULT_SEED=" + hex(suite_seed());
  std::cout << mode.name << ": " << replay << std::endl;
  TempDir dir;
  FaultRig rig(dir.path().string(), {.mode = mode.mode, .members = mode.members});
  const std::string prepared = rig.prepare();
  ASSERT_TRUE(prepared.empty()) << prepared;

  std::mt19937_64 rng(seed);
  const auto rounds = schedule(mode, rng);
  std::map<std::string, int> injected;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    const auto began = std::chrono::steady_clock::now();
    bool no_view = false;
    const std::string why = rig.begin_round(&no_view);
    if (no_view) GTEST_SKIP() << "the disk view cannot be mounted here, so no I/O can reach the drive: " << why;
    ASSERT_TRUE(why.empty()) << "round " << r << ": " << why;
    const auto result = kavro::faults::run_round(rig, mode, rounds[r], rng());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::cout << "round " << r << " (" << took.count() << " ms): " << result.summary << std::endl;
    ASSERT_TRUE(result.failure.empty()) << "round " << r << " of " << mode.name << " (" << replay
                                        << "): " << result.failure;
    ++injected[rounds[r].name];
    rig.end_round();
  }
  std::cout << mode.name << ": " << rounds.size() << " rounds; faults injected:";
  for (const auto& [name, n] : injected) std::cout << " " << name << " " << n;
  std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultSuite, ::testing::ValuesIn(kavro::faults::mode_rows()),
                         [](const ::testing::TestParamInfo<ModeRow>& info) { return std::string(info.param.name); });

// The emulated host's control tool pulls a member of a running child service
// and puts it back: the service sees both as it would see a real removal.
TEST(FaultRigHotPlug, AMemberPulledAndPutBackThroughTheToolIsSeenByTheService) {
  TempDir dir;
  FaultRig rig(dir.path().string(), {.mode = kvapi::DGM_RAID1, .members = 2});
  const std::string prepared = rig.prepare();
  ASSERT_TRUE(prepared.empty()) << prepared;
  bool no_view = false;
  const std::string why = rig.begin_round(&no_view, false);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_EQ(rig.pd_state(rig.member_pd(1)), kvapi::PDS_ONLINE);

  std::string out;
  ASSERT_EQ(rig.emuctl("hot-remove " + rig.member_device(1), &out), 0) << out;
  EXPECT_TRUE(FaultRig::wait_for([&] { return rig.pd_state(rig.member_pd(1)) == kvapi::PDS_MISSING; },
                                 std::chrono::seconds(10)))
      << kvapi::PhysicalDriveState_Name(rig.pd_state(rig.member_pd(1))) << "\n" << rig.log_tail();
  EXPECT_EQ(rig.pd_state(rig.member_pd(0)), kvapi::PDS_ONLINE);
  EXPECT_EQ(rig.dg_state(), kvapi::DGS_DEGRADED);

  ASSERT_EQ(rig.emuctl("hot-add " + rig.member_device(1), &out), 0) << out;
  EXPECT_TRUE(FaultRig::wait_for([&] { return rig.pd_state(rig.member_pd(1)) != kvapi::PDS_MISSING; },
                                 std::chrono::seconds(10)))
      << rig.log_tail();
  // Back in its group, to be rebuilt: the group recovers.
  EXPECT_EQ(rig.pd_state(rig.member_pd(1)), kvapi::PDS_REBUILD);
  EXPECT_EQ(rig.dg_state(), kvapi::DGS_RECOVERY);
  rig.end_round();
}

}  // namespace
