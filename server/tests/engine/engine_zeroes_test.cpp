// Write Zeroes and deallocation on a VD of every RAID shape, through the whole
// service: what they name reads back as the mode says (zeros, except that a
// deallocation keeps the data of a parity group, where it is advisory), the
// mirrors and parity read from the member images stay right, and where the
// members deallocate (RAID0/1/10) their images give the space back. Then the
// same through the disk view, where a hole punched in the VD's file arrives as
// the Windows trim request of the VD's disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine_rig.h"
#include "group_shape.h"
#include "kavro/emu/storage/disk_view.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

constexpr std::uint64_t BLOCK = ShadowVd::BLOCK;
// A hole splits an extent of the image; the file system's own records of the
// pieces may take a block or two of a member's image.
constexpr std::uint64_t RECORDS_SLACK = 64 << 10;

bool members_deallocate(kvapi::DriveGroupMode mode) {
  return mode == kvapi::DGM_RAID0 || mode == kvapi::DGM_RAID1 || mode == kvapi::DGM_RAID10;
}

// The members that hold each group block of a mode without parity.
std::uint64_t copies(kvapi::DriveGroupMode mode, int members) {
  if (mode == kvapi::DGM_RAID1) return static_cast<std::uint64_t>(members);
  return mode == kvapi::DGM_RAID10 ? 2 : 1;
}

// Bytes the members' images take on the file system now.
std::uint64_t allocated(const std::vector<EngineRig::Member>& members) {
  std::uint64_t bytes = 0;
  for (const auto& m : members) {
    struct stat st {};
    EXPECT_EQ(::stat(m.image->path().c_str(), &st), 0) << m.image->path();
    bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return bytes;
}

struct Range {
  std::uint64_t block;
  std::uint64_t count;
  std::uint64_t end() const { return block + count; }
};

// A group of the row's shape with one VD of 40 MiB.
class ZeroesOnAVd : public ::testing::TestWithParam<GroupShape> {
 protected:
  void SetUp() override {
    vd = rig.group_with_vd(c.mode, c.members, 40ull << 20, seed, dg);
    ASSERT_TRUE(vd);
  }

  const GroupShape& c = GetParam();
  const std::uint64_t seed = test_seed();
  ::testing::ScopedTrace seed_trace{__FILE__, __LINE__, seed_note(seed)};
  EngineRig rig{c.members};
  int dg = -1;
  std::unique_ptr<ShadowVd> vd;
};

class ZeroesAndDeallocation : public ZeroesOnAVd {};

TEST_P(ZeroesAndDeallocation, ReadBackAsTheModeSaysWithRedundancyKeptAndMemberSpaceFreed) {
  const std::uint64_t blocks = vd->blocks();
  const std::uint64_t piece = vd->piece_blocks();
  // Data at both ends, nothing between.
  const Range head{0, 1280}, tail{blocks - 512, 512};
  // Over pieces and rows, starting inside a row; one block written through;
  // a deallocation; and one Write Zeroes longer than the driver's largest
  // piece without data, from the head's last blocks to the tail's first.
  const Range zeroed{5, 3 * piece + 7}, one{1200, 1}, deallocated{700, 300};
  const Range long_run{head.end() - 3, tail.block + 100 - (head.end() - 3)};
  ASSERT_LE(zeroed.end(), deallocated.block) << "the piece size leaves the ranges overlapping";
  ASSERT_GT(long_run.count, emu::DgSubmitter::ZERO_PIECE_BLOCKS);

  ASSERT_EQ(vd->write(head.block, head.count), 0u);
  ASSERT_EQ(vd->write(tail.block, tail.count), 0u);
  ASSERT_EQ(vd->flush(), 0u);
  const auto members = rig.members(dg);
  const std::uint64_t before = allocated(members);

  const bool reads_zeros = members_deallocate(c.mode);
  EXPECT_EQ(vd->zero(zeroed.block, zeroed.count), 0u);
  EXPECT_EQ(vd->zero(one.block, one.count, true), 0u);
  EXPECT_EQ(vd->deallocate(deallocated.block, deallocated.count, reads_zeros), 0u);
  EXPECT_EQ(vd->zero(long_run.block, long_run.count), 0u);
  EXPECT_EQ(vd->flush(), 0u);

  // Whatever the engine holds or the members keep, the VD reads as the shadow says.
  EXPECT_EQ(vd->verify(zeroed.block - 1, zeroed.count + 2), "");
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd), "");
  if (reads_zeros) {
    // Every data block that now reads zeros is a hole on every copy.
    const std::uint64_t gone = zeroed.count + one.count + deallocated.count + 3 + 100;
    const std::uint64_t freed = before - std::min(before, allocated(members));
    EXPECT_GE(freed + RECORDS_SLACK * members.size(), gone * copies(c.mode, c.members) * BLOCK)
        << "freed " << freed << " of " << before << " bytes";
  }
  EXPECT_EQ(rig.watchdog().fired(), 0) << "a transfer was not served within the bound";
}

INSTANTIATE_TEST_SUITE_P(, ZeroesAndDeallocation,
                         ::testing::Values(GroupShape{"Raid0Of1", kvapi::DGM_RAID0, 1},
                                           GroupShape{"Raid0Of3", kvapi::DGM_RAID0, 3},
                                           GroupShape{"Raid1Of2", kvapi::DGM_RAID1, 2},
                                           GroupShape{"Raid1Of3", kvapi::DGM_RAID1, 3},
                                           GroupShape{"Raid10Of4", kvapi::DGM_RAID10, 4},
                                           GroupShape{"Raid10Of6", kvapi::DGM_RAID10, 6},
                                           GroupShape{"Raid5Of3", kvapi::DGM_RAID5, 3},
                                           GroupShape{"Raid5Of5", kvapi::DGM_RAID5, 5},
                                           GroupShape{"Raid6Of4", kvapi::DGM_RAID6, 4},
                                           GroupShape{"Raid6Of6", kvapi::DGM_RAID6, 6}),
                         shape_name);

// A hole punched in the VD's file of the disk view (and a range zeroed there):
// the whole sectors reach the engine as Write Zeroes through the Windows trim
// request, the sectors it cuts into are written with zeros, and the members
// give the space back where they deallocate.
class ZeroesThroughTheDiskView : public ZeroesOnAVd {};

TEST_P(ZeroesThroughTheDiskView, AHoleInTheVdsFileReadsBackZerosAndKeepsRedundancy) {
  int rc = 0;
  std::string reason;
  auto view = emu::storage::DiskView::start(rig.fixture().host().root() + "/disks", &rc, &reason);
  if (!view) GTEST_SKIP() << "no disk view on this machine (" << rc << "): " << reason;
  const std::string file = view->folder() + "/vd" + std::to_string(dg) + "_" + std::to_string(vd->key() & 0xFFFF);

  ASSERT_EQ(vd->write(0, 1024), 0u);
  ASSERT_EQ(vd->flush(), 0u);
  const auto members = rig.members(dg);
  const std::uint64_t before = allocated(members);

  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
  // From 100 bytes into VD block 8 to 100 bytes into block 308: blocks 9..307 whole.
  const std::uint64_t hole = 8 * BLOCK + 100, hole_bytes = 300 * BLOCK;
  EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(hole),
                        static_cast<off_t>(hole_bytes)),
            0)
      << std::strerror(errno);
  vd->zeroed(hole, hole_bytes);
  // Zeroing a range is the same trim: blocks 600..699 whole, no edges.
  EXPECT_EQ(::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 600 * BLOCK, 100 * BLOCK), 0)
      << std::strerror(errno);
  vd->zeroed(600 * BLOCK, 100 * BLOCK);
  ::close(fd);
  view.reset();

  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd), "");
  if (members_deallocate(c.mode)) {
    const std::uint64_t freed = before - std::min(before, allocated(members));
    EXPECT_GE(freed + RECORDS_SLACK * members.size(), (299 + 100) * copies(c.mode, c.members) * BLOCK)
        << "freed " << freed << " of " << before << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(, ZeroesThroughTheDiskView,
                         ::testing::Values(GroupShape{"Raid10Of4", kvapi::DGM_RAID10, 4},
                                           GroupShape{"Raid6Of4", kvapi::DGM_RAID6, 4}),
                         shape_name);

}  // namespace
}  // namespace kavro::engine_testing
