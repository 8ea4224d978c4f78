// A member the engine failed stays failed across a relaunch of the GPU
// program, also while the service has not taken the failure up yet: the
// group's entry of the new launch still shows the member in use, and the
// service's own view of the drive writes ONLINE into its pd_states slot. The
// engine must remember the failure itself and write the member's failed
// state back, so that the service learns of it and the group goes on
// degraded without the member. Each row ends with the shadow compare and the
// checker over the members left.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "engine_rig.h"
#include "kavro/emu/driver/controller_faults.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/server/kavro_service.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

constexpr std::uint64_t FAILED_SET_VD_BYTES = 4ull << 20;

struct FailedSetCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  int slot;  // the member that fails
  kvapi::DriveGroupState degraded;
};

void PrintTo(const FailedSetCase& c, std::ostream* os) { *os << c.name; }

class FailedSetAcrossRelaunch : public ::testing::TestWithParam<FailedSetCase> {};

TEST_P(FailedSetAcrossRelaunch, TheEngineWritesTheFailureBackAndTheGroupGoesOnWithoutIt) {
  const FailedSetCase& c = GetParam();
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  // The group on the first drives; the last one makes another group, which is a relaunch.
  EngineRig rig(c.members + 1);
  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, FAILED_SET_VD_BYTES, seed, dg, c.members + 1);
  ASSERT_TRUE(vd);
  ASSERT_EQ(vd->write(0, vd->blocks()), 0u);
  const auto failing = rig.members(dg)[c.slot];
  IPCPage* page = rig.fixture().service().shared_ipc_page();
  std::uint32_t* slot_state = &page->pd_states[failing.instance];

  // One write fault fails the member; the write completes from the others.
  emu::ControllerFault once;
  once.action = emu::ControllerFault::Action::FAIL;
  once.status = emu::nvme::SC_WRITE_FAULT;
  once.opcode = emu::nvme::OP_WRITE;
  once.count = 1;
  rig.controller(failing)->inject(once);
  ASSERT_EQ(vd->write(0, vd->blocks()), 0u);
  ASSERT_EQ(ipc_load(*slot_state), static_cast<std::uint32_t>(kvapi::PDS_FAILED));

  // No worker pass yet: the service still counts the member in use, and the
  // entry of the new launch says so.
  const std::uint64_t launched = ipc_load(page->run_version);
  ASSERT_GE(rig.create_group(kvapi::DGM_RAID0, {static_cast<std::uint32_t>(c.members)}), 0);
  ASSERT_TRUE(EngineRig::await([&] { return ipc_load(page->run_version) != launched && !rig.stop_pending(); }))
      << "no new launch";
  ASSERT_TRUE(rig.served(*vd));
  ASSERT_EQ(rig.pd_state(failing.pd_id), kvapi::PDS_ONLINE) << "the service took the failure up too early";

  // The service's view of the drive, as its state derivation writes it.
  ipc_store(*slot_state, static_cast<std::uint32_t>(kvapi::PDS_ONLINE));
  ASSERT_TRUE(EngineRig::await([&] { return ipc_load(*slot_state) == static_cast<std::uint32_t>(kvapi::PDS_FAILED); },
                               std::chrono::seconds(10)))
      << "the engine forgot the member it failed before the relaunch";

  EXPECT_TRUE(rig.settle_pd_state(failing.pd_id, kvapi::PDS_FAILED));
  EXPECT_TRUE(rig.reach_state(dg, c.degraded)) << "state " << rig.describe_group(dg).state();
  // Everything written again and read back from the members left.
  ASSERT_EQ(vd->write(0, vd->blocks(), true), 0u);
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd, {c.slot}), "");
  EXPECT_EQ(rig.watchdog().fired(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    , FailedSetAcrossRelaunch,
    ::testing::Values(FailedSetCase{"Raid1Of2", kvapi::DGM_RAID1, 2, 1, kvapi::DGS_DEGRADED},
                      FailedSetCase{"Raid10Of4", kvapi::DGM_RAID10, 4, 2, kvapi::DGS_PARTIALLY_DEGRADED},
                      FailedSetCase{"Raid5Of3", kvapi::DGM_RAID5, 3, 0, kvapi::DGS_DEGRADED},
                      FailedSetCase{"Raid6Of4", kvapi::DGM_RAID6, 4, 3, kvapi::DGS_PARTIALLY_DEGRADED}),
    [](const ::testing::TestParamInfo<FailedSetCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavro::engine_testing
