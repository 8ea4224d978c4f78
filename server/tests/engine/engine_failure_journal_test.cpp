// Start-up over a journal of member failures: a failure on record that the
// configuration does not show yet keeps the member out, so the group comes up
// degraded and still serves every block written before; records the
// configuration already shows, and a torn one, change nothing. Either way the
// start-up save leaves the journal empty.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine_rig.h"
#include "group_shape.h"
#include "kavro/os/install_paths.h"
#include "kavro/server/failure_journal.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/drive_group.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

using server::FailureJournal;

constexpr std::uint64_t JOURNAL_VD_BYTES = 4ull << 20;
constexpr std::uint64_t JOURNAL_WRITTEN = 256;  // VD blocks written before the stop

std::uint64_t group_uuid(EngineRig& rig, int dg) { return rig.fixture().service().hold().dgs().at(dg)->uuid; }

void put_record(std::uint64_t uuid, std::uint32_t slot, const std::string& drive) {
  std::uint64_t seq = 0;
  ASSERT_EQ(FailureJournal(os::get_failure_journal_path()).append(uuid, slot, drive, &seq), 0);
}

class JournalAtStartup : public ::testing::TestWithParam<GroupShape> {};

TEST_P(JournalAtStartup, MemberOnRecordComesUpFailedAndTheGroupDegradedAndReadable) {
  const GroupShape& c = GetParam();
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  EngineRig rig(c.members);
  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, JOURNAL_VD_BYTES, seed, dg);
  ASSERT_TRUE(vd);
  ASSERT_EQ(vd->write(0, JOURNAL_WRITTEN), 0u);
  const auto members = rig.members(dg);
  ASSERT_EQ(rig.describe_group(dg).state(), kvapi::DGS_OPTIMAL);
  const std::uint64_t uuid = group_uuid(rig, dg);

  rig.fixture().stop();
  put_record(uuid, 1, rig.fixture().nqn(members[1].drive));
  ASSERT_EQ(rig.fixture().start(), 0);

  EXPECT_EQ(rig.describe_group(dg).state(), kvapi::DGS_DEGRADED);
  EXPECT_EQ(rig.pd_state(members[1].pd_id), kvapi::PDS_FAILED);
  EXPECT_EQ(rig.pd_state(members[0].pd_id), kvapi::PDS_ONLINE);
  ASSERT_TRUE(rig.served(*vd));
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_TRUE(FailureJournal(os::get_failure_journal_path()).load().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, JournalAtStartup,
                         ::testing::Values(GroupShape{"raid1_of_2", kvapi::DGM_RAID1, 2},
                                           GroupShape{"raid5_of_3", kvapi::DGM_RAID5, 3}),
                         shape_name);

TEST(JournalAtStartupCovered, RecordsTheConfigurationShowsAndATornRecordChangeNothing) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  EngineRig rig(2);
  int dg = -1;
  auto vd = rig.group_with_vd(kvapi::DGM_RAID1, 2, JOURNAL_VD_BYTES, seed, dg);
  ASSERT_TRUE(vd);
  ASSERT_EQ(vd->write(0, JOURNAL_WRITTEN), 0u);
  const auto members = rig.members(dg);
  const std::uint64_t uuid = group_uuid(rig, dg);
  const std::string second = rig.fixture().nqn(members[1].drive);

  rig.fixture().stop();
  put_record(uuid, 0, second);         // another drive holds slot 0
  put_record(uuid ^ 0x40, 1, second);  // no group has that uuid
  put_record(uuid, 1, second);         // torn below: never acknowledged
  const std::string path = os::get_failure_journal_path();
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - FailureJournal::BLOCK_SIZE / 2);
  ASSERT_EQ(rig.fixture().start(), 0);

  EXPECT_EQ(rig.describe_group(dg).state(), kvapi::DGS_OPTIMAL);
  for (const auto& m : members) EXPECT_EQ(rig.pd_state(m.pd_id), kvapi::PDS_ONLINE) << m.drive;
  ASSERT_TRUE(rig.served(*vd));
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_TRUE(FailureJournal(path).load().empty());
}

}  // namespace
}  // namespace kavro::engine_testing
