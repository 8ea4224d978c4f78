// Groups as wide as the engine takes, on a host of 16 processors (12 shards,
// each with an even share of the GPU pool), with the default pool and with
// small ones. A step of a wide RAID5/6 group is cut to what one share holds, so
// the largest writes complete; a group no share could ever hold is refused at
// create with the pool it needs. A DG command that waits long is reported once
// in the service log. Every transfer is bounded by the rig's watchdog.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine_rig.h"
#include "kavro/base/testing/test_support.h"
#include "kavro/emu/driver/nvme_controller.h"
#include "kavro/emu/emu_clock.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

constexpr int WIDE_HOST_CPUS = 16;
constexpr std::uint64_t WIDE_VD_BYTES = 16ull << 20;
constexpr std::uint64_t BIG_WRITE_BLOCKS = 512;  // 2 MiB, the most one transfer piece holds

struct BudgetCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  std::uint64_t gpu_pool;  // bytes; 0: the default (64 MiB)
  const char* refusal;     // the create's refusal, or null when the group is served
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class EngineBudget : public ::testing::TestWithParam<BudgetCase> {};

auto host_of(std::uint64_t gpu_pool) {
  return [gpu_pool](emu::HostDescription& d) {
    d.cpus = WIDE_HOST_CPUS;
    if (gpu_pool != 0) d.dma_gpu_pool = gpu_pool;
  };
}

TEST_P(EngineBudget, LargestWritesCompleteOrTheCreateIsRefused) {
  const BudgetCase& c = GetParam();
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  EngineRig rig(c.members, host_of(c.gpu_pool));

  if (c.refusal != nullptr) {
    ASSERT_TRUE(rig.add_pds(c.members));
    kvapi::DriveGroupCreateRequest req;
    req.set_mode(c.mode);
    for (int i = 0; i < c.members; ++i) req.add_pd_ids(static_cast<std::uint32_t>(i));
    kvapi::DriveGroupCreateReply reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const auto status = rig.fixture().stub().DriveGroupCreate(&ctx, req, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), c.refusal);
    // Nothing of the group is left: its members are free for a group the pool serves.
    EXPECT_EQ(rig.pd_state(0), kvapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_GE(rig.create_group(kvapi::DGM_RAID5, {0, 1, 2}), 0);
    return;
  }

  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, WIDE_VD_BYTES, seed, dg);
  ASSERT_TRUE(vd);
  // Writers on several queues at once, each over its own part in the largest
  // pieces, so that several steps of whole windows compete for one shard.
  constexpr int WRITERS = 4;
  const std::uint64_t part = vd->blocks() / WRITERS;
  std::vector<std::future<DWORD>> writers;
  for (int w = 0; w < WRITERS; ++w)
    writers.push_back(std::async(std::launch::async, [&, w] {
      for (std::uint64_t b = w * part; b < (w + 1) * part; b += BIG_WRITE_BLOCKS) {
        const std::uint64_t n = std::min(BIG_WRITE_BLOCKS, (w + 1) * part - b);
        if (const DWORD rc = vd->write(b, n, w % 2 == 1); rc != 0) return rc;
      }
      return DWORD{0};
    }));
  for (auto& w : writers) EXPECT_EQ(w.get(), 0u);
  // One transfer across every window boundary, starting inside a stripe.
  EXPECT_EQ(vd->write(7, vd->blocks() - 9), 0u);
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd), "");
  EXPECT_EQ(rig.watchdog().fired(), 0);
}

// The refusals' sizes: 12 shards share the pool; a parity group needs one
// buffer page and one member command per member in each share (shares of
// (pages / 4 - 1) / 12 and (pages / 2) / 12), a RAID1 group of n members
// n x 17 member commands for a step of 512 blocks, n for one of a block.
//   RAID5 of 22: pages / 4 - 1 >= 264, 1,060 pages, 4.1 MiB: "needs 5 MiB";
//   RAID6 of 32: pages / 4 - 1 >= 384, 1,540 pages, 6.02 MiB: "needs 7 MiB".
// With 8 MiB (2,048 pages: shares of 42 pages and 85 member commands) steps of
// one stripe fit even 32 members.
INSTANTIATE_TEST_SUITE_P(
    , EngineBudget,
    ::testing::Values(BudgetCase{"Raid5Of22DefaultPool", kvapi::DGM_RAID5, 22, 0, nullptr},
                      BudgetCase{"Raid6Of22DefaultPool", kvapi::DGM_RAID6, 22, 0, nullptr},
                      BudgetCase{"Raid5Of32DefaultPool", kvapi::DGM_RAID5, 32, 0, nullptr},
                      BudgetCase{"Raid6Of32DefaultPool", kvapi::DGM_RAID6, 32, 0, nullptr},
                      BudgetCase{"Raid5Of22SmallPool", kvapi::DGM_RAID5, 22, 8ull << 20, nullptr},
                      BudgetCase{"Raid6Of22SmallPool", kvapi::DGM_RAID6, 22, 8ull << 20, nullptr},
                      BudgetCase{"Raid5Of32SmallPool", kvapi::DGM_RAID5, 32, 8ull << 20, nullptr},
                      BudgetCase{"Raid6Of32SmallPool", kvapi::DGM_RAID6, 32, 8ull << 20, nullptr},
                      BudgetCase{"Raid1Of8SmallPool", kvapi::DGM_RAID1, 8, 8ull << 20, nullptr},
                      BudgetCase{"Raid5Of22TinyPool", kvapi::DGM_RAID5, 22, 4ull << 20,
                                 "GPU pool too small for RAID5 of 22 PDs: needs 5 MiB"},
                      BudgetCase{"Raid6Of32TinyPool", kvapi::DGM_RAID6, 32, 4ull << 20,
                                 "GPU pool too small for RAID6 of 32 PDs: needs 7 MiB"}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

// A write whose member holds its completion waits; a few seconds on, the
// engine reports it once (with its group), and the supervision puts that into
// the service log while the grids run. A second such write, reported after
// the first had waited twice as long, shows the first was not reported again.
TEST(EngineBudgetWaits, ALongWaitIsLoggedOnce) {
  kavro::testing::LogCapture log;
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  EngineRig rig(2);
  int dg = -1;
  auto vd = rig.group_with_vd(kvapi::DGM_RAID1, 2, 1ull << 20, seed, dg);
  ASSERT_TRUE(vd);
  const auto ms = rig.members(dg);
  const auto held = rig.controller(ms[1]);
  const std::string line = "DG" + std::to_string(dg) + " cid=";
  std::vector<std::future<DWORD>> writes;
  // Two writes far enough apart not to share a range lock, both held by member 1.
  int waiting = 0;
  for (std::uint64_t b : {0, 2 * 16}) {
    rig.hold_write(ms[1].pd_id, vd->first_block() + b);  // RAID1: member block = group block
    writes.push_back(std::async(std::launch::async, [&vd, b] { return vd->write(b, 1); }));
    ++waiting;
    ASSERT_TRUE(EngineRig::await([&] { return held->outstanding() == static_cast<std::size_t>(waiting); }));
    EXPECT_EQ(log.count(line), waiting - 1);
    emu::clock::advance(std::chrono::seconds(6));
    EXPECT_TRUE(EngineRig::await([&] { return log.count(line) == waiting; })) << log.text();
  }
  EXPECT_EQ(log.count(line), 2) << log.text();
  EXPECT_EQ(log.count(" s for members"), 2) << log.text();
  for (const auto& l : log.lines()) {
    if (l.find(line) == std::string::npos) continue;
    EXPECT_EQ(l.rfind("warning [", 0), 0u) << l;
  }

  EXPECT_EQ(held->release_held(), 2);
  for (auto& w : writes) EXPECT_EQ(w.get(), 0u);
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.watchdog().fired(), 0);
}

}  // namespace
}  // namespace kavro::engine_testing
