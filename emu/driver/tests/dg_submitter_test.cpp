// The driver as drive-group submitter, against a stand-in engine that serves the
// group's queues from this test (stand_in_engine.h).
#include "kavro/emu/driver/dg_submitter.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <future>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/emu/emu_clock.h"
#include "kavro/emu/temp_host.h"
#include "kavro/emu/wake.h"
#include "kavro/emu/win32/win32.h"
#include "stand_in_engine.h"

using namespace kavro::emu;
using kavro::emu::testing::service_irp;
using kavro::emu::testing::StandInEngine;
using nvme::Cqe;
using nvme::Sqe;

namespace {

constexpr std::uint32_t DG = 1;
constexpr std::uint64_t GROUP_BLOCKS = 4096;
constexpr std::uint64_t BLOCK = 4096;

struct Submitter : ::testing::Test {
  static constexpr int CPUS = 4;
  explicit Submitter(std::uint64_t kernel_pool = 16ull << 20)
      : host({.nvme_count = 0, .edit = [kernel_pool](HostDescription& d) {
                d.cpus = CPUS;
                d.dma_kernel_pool = kernel_pool;
                d.dma_gpu_pool = 1ull << 20;
              }}) {
    drv = host.machine()->part<EmuDriver>("driver");
    EXPECT_EQ(kavro::emu::testing::create_dg(*drv, DG, GROUP_BLOCKS), 0u);
  }

  // A VD of the group: RAID5 of 4 members unless told otherwise (3 data members,
  // I/O size value 372 KiB), not ready: the ready value must not refuse I/O.
  std::uint32_t create_vd(std::uint32_t vd_id, std::uint64_t first_block, std::uint64_t blocks,
                          std::uint32_t limit = 372, std::uint32_t parity_data = 2) {
    EXPECT_EQ(kavro::emu::testing::create_vd(*drv, DG, vd_id, first_block, blocks, limit, parity_data), 0u);
    return kavro::driver::vd_key(DG, vd_id);
  }
  DWORD io(std::uint32_t key, DgSubmitter::Kind kind, std::uint64_t offset, void* buf, std::uint64_t length,
           bool fua = false) {
    return drv->dg_submitter().transfer(key, {kind, offset, buf, length, fua});
  }
  DWORD reset_group() { return service_irp(*drv, kavro::driver::IOCTL_DG_RESET, &DG, 4); }

  TempHost host;
  std::shared_ptr<EmuDriver> drv;
};

// Runs `f` on a thread of its own bound to the first CPU this process may use,
// so that callers share that CPU's queue.
template <typename F>
auto on_first_cpu(F f) {
  return std::async(std::launch::async, [f] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    return f();
  });
}

std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> v(bytes);
  for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<std::uint8_t>(seed * 131 + i * 7 + i / 4096);
  return v;
}

struct PieceAt {
  std::uint64_t slba;
  std::uint32_t nlb;  // blocks - 1
};

// The commands fetched from `first` on are `op` pieces of namespace `nsid` at
// these places, with forced unit access as told.
void expect_pieces(const std::vector<StandInEngine::Fetched>& f, std::size_t first, std::uint8_t op, std::uint32_t nsid,
                   const std::vector<PieceAt>& want, bool fua) {
  ASSERT_EQ(f.size(), first + want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Sqe& e = f[first + i].sqe;
    EXPECT_EQ(e.opcode, op) << "piece " << i;
    EXPECT_EQ(e.nsid, nsid) << "piece " << i;
    EXPECT_EQ(e.slba(), want[i].slba) << "piece " << i;
    EXPECT_EQ(e.cdw12 & 0xFFFF, want[i].nlb) << "piece " << i;
    EXPECT_EQ((e.cdw12 & nvme::FUA_BIT) != 0, fua) << "piece " << i;
  }
}

}  // namespace

TEST_F(Submitter, SplitsAtTheIoSizeOnStripeBoundariesWithTheVdOffsetAdded) {
  StandInEngine engine(*drv, DG, CPUS);
  const std::uint32_t key = create_vd(2, 10, 1000);
  // VD block 4 is group block 14, in the middle of a 3-block stripe. 372 KiB is
  // 93 blocks, so: 14..105 (cut back to a stripe boundary), 105..198, 198..214.
  auto data = pattern(200 * BLOCK, 1);
  ASSERT_EQ(io(key, DgSubmitter::Kind::WRITE, 4 * BLOCK, data.data(), data.size(), true), 0u);
  auto f = engine.fetched();
  const std::vector<PieceAt> pieces = {{14, 90}, {105, 92}, {198, 15}};
  expect_pieces(f, 0, nvme::OP_WRITE, 3, pieces, true);
  ASSERT_EQ(f.size(), 3u);
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(f[i].prps_ok);
    ASSERT_EQ(f[i].written.size(), (pieces[i].nlb + 1) * BLOCK);
    EXPECT_EQ(0, std::memcmp(f[i].written.data(), data.data() + at, f[i].written.size())) << "piece " << i;
    at += f[i].written.size();
  }

  std::vector<std::uint8_t> back(200 * BLOCK);
  ASSERT_EQ(io(key, DgSubmitter::Kind::READ, 4 * BLOCK, back.data(), back.size()), 0u);
  f = engine.fetched();
  expect_pieces(f, 3, nvme::OP_READ, 3, pieces, false);  // no FUA on reads
  for (std::size_t i = 3; i < f.size(); ++i) EXPECT_TRUE(f[i].prps_ok);
  EXPECT_EQ(back, data);

  ASSERT_EQ(io(key, DgSubmitter::Kind::FLUSH, 0, nullptr, 0), 0u);
  f = engine.fetched();
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[6].sqe.opcode, nvme::OP_FLUSH);
  EXPECT_EQ(f[6].sqe.nsid, 3u);
  EXPECT_EQ(drv->dg_submitter().pages().available(), drv->dg_submitter().pages().capacity());
}

// Write Zeroes and deallocation move no data: no pages, pieces of up to
// ZERO_PIECE_BLOCKS cut back to a stripe boundary, the VD offset added.
TEST_F(Submitter, WriteZeroesAndDeallocationGoInLargePiecesWithoutData) {
  constexpr std::uint32_t BIG_DG = 2;
  constexpr std::uint64_t BIG_BLOCKS = 20000;
  ASSERT_EQ(kavro::emu::testing::create_dg(*drv, BIG_DG, BIG_BLOCKS), 0u);
  // RAID5 of 4: 3-block stripes; VD block 4 is group block 14.
  ASSERT_EQ(kavro::emu::testing::create_vd(*drv, BIG_DG, 0, 10, BIG_BLOCKS - 10, 372, 2), 0u);
  const std::uint32_t key = kavro::driver::vd_key(BIG_DG, 0);
  StandInEngine engine(*drv, BIG_DG, CPUS, true, BIG_BLOCKS);
  for (std::uint64_t b = 13; b <= 17014; ++b) std::memset(engine.block(b), 0x77, BLOCK);

  // 17,000 blocks from group block 14: 14..8205 (8,192 cut back to the stripe
  // boundary 8205 = 3 x 2735), 8205..16395, 16395..17014.
  ASSERT_EQ(io(key, DgSubmitter::Kind::WRITE_ZEROES, 4 * BLOCK, nullptr, 17000 * BLOCK, true), 0u);
  auto f = engine.fetched();
  expect_pieces(f, 0, nvme::OP_WRITE_ZEROES, 1, {{14, 8190}, {8205, 8189}, {16395, 618}}, true);
  for (const auto& piece : f) {
    EXPECT_EQ(piece.sqe.prp1, 0u);
    EXPECT_EQ(piece.sqe.prp2, 0u);
  }
  EXPECT_EQ(engine.block(13)[0], 0x77);
  EXPECT_EQ(engine.block(14)[0], 0);
  EXPECT_EQ(engine.block(17013)[BLOCK - 1], 0);
  EXPECT_EQ(engine.block(17014)[0], 0x77);

  // A deallocation: Dataset Management with the deallocate attribute, one range
  // a piece in a kernel-pool page.
  ASSERT_EQ(io(key, DgSubmitter::Kind::DEALLOCATE, 17004 * BLOCK, nullptr, 9000 * BLOCK), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(io(key, DgSubmitter::Kind::DEALLOCATE, 17004 * BLOCK, nullptr, 900 * BLOCK), 0u);
  f = engine.fetched();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[3].sqe.opcode, nvme::OP_DSM);
  EXPECT_EQ(f[3].sqe.nsid, 1u);
  EXPECT_EQ(f[3].sqe.cdw10, 0u);  // one range
  EXPECT_EQ(f[3].sqe.cdw11, nvme::DSM_DEALLOCATE);
  EXPECT_TRUE(f[3].prps_ok);
  ASSERT_EQ(f[3].ranges.size(), 1u);
  EXPECT_EQ(f[3].ranges[0].slba, 17014u);
  EXPECT_EQ(f[3].ranges[0].blocks, 900u);
  EXPECT_EQ(engine.block(17014)[0], 0);
  EXPECT_EQ(drv->dg_submitter().pages().available(), drv->dg_submitter().pages().capacity());
}

TEST_F(Submitter, PrpsCoverExactlyTheCallersBytes) {
  StandInEngine engine(*drv, DG, CPUS);
  // RAID1: I/O size value 128 KiB, so 40 blocks go as 32 + 8.
  const std::uint32_t key = create_vd(0, 100, 1000, 128, 0);
  struct Case {
    std::uint64_t blocks;
    std::vector<std::uint32_t> nlb;
  };
  const Case cases[] = {{1, {0}}, {2, {1}}, {3, {2}}, {32, {31}}, {40, {31, 7}}};
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto data = pattern(c.blocks * BLOCK, static_cast<std::uint8_t>(c.blocks));
    ASSERT_EQ(io(key, DgSubmitter::Kind::WRITE, 8 * BLOCK, data.data(), data.size()), 0u);
    auto f = engine.fetched();
    ASSERT_EQ(f.size(), seen + c.nlb.size()) << c.blocks;
    std::vector<std::uint8_t> gathered;
    for (std::size_t i = 0; i < c.nlb.size(); ++i) {
      const auto& e = f[seen + i];
      EXPECT_EQ(e.sqe.cdw12, c.nlb[i]) << c.blocks;
      EXPECT_TRUE(e.prps_ok) << c.blocks;
      gathered.insert(gathered.end(), e.written.begin(), e.written.end());
    }
    EXPECT_EQ(f[seen].sqe.slba(), 108u);
    EXPECT_EQ(gathered, data) << c.blocks;
    EXPECT_EQ(0, std::memcmp(engine.block(108), data.data(), data.size()));
    seen = f.size();
  }
}

TEST_F(Submitter, CompletionStatusBecomesTheErrorADiskGives) {
  StandInEngine engine(*drv, DG, CPUS);
  const std::uint32_t key = create_vd(0, 0, 100);
  struct Case {
    std::uint8_t sct, sc;
    DWORD error;
  };
  const Case cases[] = {
      {0, 0x00, 0},
      {2, 0x81, ERROR_CRC},            // unrecovered read error
      {2, 0x80, ERROR_CRC},            // write fault
      {0, 0x20, ERROR_WRITE_PROTECT},  // read-only group
      {0, 0x01, ERROR_IO_DEVICE},      {0, 0x02, ERROR_IO_DEVICE}, {0, 0x04, ERROR_IO_DEVICE},
      {0, 0x06, ERROR_IO_DEVICE},      {0, 0x07, ERROR_IO_DEVICE}, {0, 0x80, ERROR_IO_DEVICE},
  };
  for (const auto& c : cases) {
    engine.set_status([&](const Sqe&) { return static_cast<std::uint16_t>(c.sct << 8 | c.sc); });
    std::vector<std::uint8_t> buf(2 * BLOCK, 0x5A);
    EXPECT_EQ(io(key, DgSubmitter::Kind::READ, 0, buf.data(), buf.size()), c.error) << int(c.sct) << "/" << int(c.sc);
    if (c.error != 0) {
      EXPECT_EQ(buf, std::vector<std::uint8_t>(2 * BLOCK, 0x5A));  // nothing copied back
    }
    EXPECT_EQ(io(key, DgSubmitter::Kind::WRITE, 0, buf.data(), buf.size()), c.error);
    EXPECT_EQ(io(key, DgSubmitter::Kind::FLUSH, 0, nullptr, 0), c.error);
  }
  EXPECT_EQ(drv->dg_submitter().pages().available(), drv->dg_submitter().pages().capacity());
}

TEST_F(Submitter, RefusesUnalignedAndOutOfRangeTransfersAndUnknownDrives) {
  StandInEngine engine(*drv, DG, CPUS);
  const std::uint32_t key = create_vd(0, 0, 100);
  std::vector<std::uint8_t> buf(3 * BLOCK);
  EXPECT_EQ(io(key, DgSubmitter::Kind::READ, 512, buf.data(), BLOCK), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(io(key, DgSubmitter::Kind::WRITE, 0, buf.data(), BLOCK + 512), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(io(key, DgSubmitter::Kind::WRITE, 0, buf.data(), 512), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(io(key, DgSubmitter::Kind::READ, 98 * BLOCK, buf.data(), 3 * BLOCK), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(io(key, DgSubmitter::Kind::READ, 101 * BLOCK, buf.data(), BLOCK), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(io(kavro::driver::vd_key(DG, 9), DgSubmitter::Kind::READ, 0, buf.data(), BLOCK), ERROR_NOT_READY);
  // Without data the same rules hold, and an empty range sends nothing.
  for (auto kind : {DgSubmitter::Kind::WRITE_ZEROES, DgSubmitter::Kind::DEALLOCATE}) {
    EXPECT_EQ(io(key, kind, 512, nullptr, BLOCK), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(io(key, kind, 0, nullptr, BLOCK + 512), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(io(key, kind, 98 * BLOCK, nullptr, 3 * BLOCK), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(io(key, kind, 50 * BLOCK, nullptr, 0), 0u);
  }
  EXPECT_EQ(io(key, DgSubmitter::Kind::READ, 97 * BLOCK, buf.data(), 3 * BLOCK), 0u);  // the last blocks
  EXPECT_EQ(engine.fetched().size(), 1u);
}

TEST_F(Submitter, ACallerGivesUpAtTheIoTimeOutOnTheEmulationClock) {
  StandInEngine engine(*drv, DG, CPUS, /*serving=*/false);
  const std::uint32_t key = create_vd(0, 0, 100);
  auto& pool = drv->dg_submitter().pages();
  std::vector<std::uint8_t> buf(3 * BLOCK, 1);
  auto caller = on_first_cpu([&] { return io(key, DgSubmitter::Kind::WRITE, 0, buf.data(), buf.size()); });
  engine.await_submitted(1);
  clock::advance(DRIVER_IO_TIMEOUT - std::chrono::seconds(1));
  // Not yet: the caller is still waiting one second before its deadline.
  EXPECT_EQ(caller.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock::advance(std::chrono::seconds(2));
  EXPECT_EQ(caller.get(), ERROR_IO_DEVICE);
  // The command is still in the SQ: its pages stay taken until it completes.
  EXPECT_EQ(pool.available(), pool.capacity() - 4);

  // Completed late, it lands in pages nobody else holds; the next caller on its
  // queue reaps it.
  engine.serve(true);
  engine.await_completed(1);
  EXPECT_EQ(on_first_cpu([&] { return io(key, DgSubmitter::Kind::WRITE, 0, buf.data(), buf.size()); }).get(), 0u);
  EXPECT_EQ(pool.available(), pool.capacity());
}

TEST_F(Submitter, GroupResetFailsTheCallersWaitingAndClearsTheQueues) {
  auto engine = std::make_unique<StandInEngine>(*drv, DG, CPUS, /*serving=*/false);
  const std::uint32_t key = create_vd(0, 0, 100);
  std::vector<std::future<DWORD>> callers;
  std::vector<std::vector<std::uint8_t>> bufs(3, std::vector<std::uint8_t>(BLOCK, 7));
  for (int i = 0; i < 3; ++i)
    callers.push_back(std::async(std::launch::async, [&, i] {
      return io(key, DgSubmitter::Kind::READ, static_cast<std::uint64_t>(i) * BLOCK, bufs[i].data(), BLOCK);
    }));
  engine->await_submitted(3);
  ASSERT_EQ(reset_group(), 0u);
  for (auto& c : callers) EXPECT_EQ(c.get(), ERROR_IO_DEVICE);
  for (const auto& b : bufs) EXPECT_EQ(b, std::vector<std::uint8_t>(BLOCK, 7));
  auto& pool = drv->dg_submitter().pages();
  EXPECT_EQ(pool.available(), pool.capacity());
  // Queue memory and doorbells are cleared, so nothing old is served later.
  const auto& pre = drv->dma().prealloc();
  for (std::uint32_t qid = 1; qid <= CPUS; ++qid) {
    auto* sq = static_cast<const std::uint8_t*>(drv->dma().view(pre.paddr[DG * 128 + qid], 65536));
    EXPECT_EQ(std::count(sq, sq + 65536, 0), 65536) << qid;
  }
  auto* db = static_cast<const std::uint8_t*>(drv->dma().view(pre.paddr[5217 + DG], 4096));
  EXPECT_EQ(std::count(db, db + 4096, 0), 4096);

  // Served again from a fresh start, the group works.
  engine = std::make_unique<StandInEngine>(*drv, DG, CPUS);
  std::vector<std::uint8_t> buf(BLOCK);
  EXPECT_EQ(io(key, DgSubmitter::Kind::READ, 0, buf.data(), BLOCK), 0u);
  EXPECT_EQ(engine->fetched().size(), 1u);
}

TEST_F(Submitter, VdDestroyRefusesNewTransfersWithoutWaitingForThoseInFlight) {
  StandInEngine engine(*drv, DG, CPUS, /*serving=*/false);
  const std::uint32_t key = create_vd(0, 0, 100);
  std::vector<std::uint8_t> buf(BLOCK, 3);
  auto caller = std::async(std::launch::async, [&] { return io(key, DgSubmitter::Kind::WRITE, 0, buf.data(), BLOCK); });
  engine.await_submitted(1);
  // Returns while the caller still waits on a queue nobody serves.
  ASSERT_EQ(service_irp(*drv, kavro::driver::IOCTL_VD_DESTROY, &key, 4), 0u);
  EXPECT_EQ(io(key, DgSubmitter::Kind::WRITE, 0, buf.data(), BLOCK), ERROR_NOT_READY);
  EXPECT_EQ(caller.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  engine.serve(true);
  EXPECT_EQ(caller.get(), 0u);
  EXPECT_EQ(engine.fetched().size(), 1u);
}

TEST_F(Submitter, ManyThreadsOnSeveralQueuesLoseAndRepeatNothing) {
  StandInEngine engine(*drv, DG, CPUS);
  const std::uint32_t key = create_vd(0, 0, GROUP_BLOCKS, 128, 0);
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 20;
  constexpr std::uint64_t SPAN = GROUP_BLOCKS / THREADS;  // blocks each thread owns
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      // Spread the callers over CPUs, so they use several queues.
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(static_cast<unsigned>(t) % cpus, &set);
      pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
      for (int r = 0; r < ROUNDS; ++r) {
        const std::uint64_t blocks = 1 + (t * 7 + r * 13) % 48;  // 1 to 48 blocks: one or two pieces
        const std::uint64_t at = t * SPAN + (r * 17) % (SPAN - blocks);
        auto data = pattern(blocks * BLOCK, static_cast<std::uint8_t>(t * ROUNDS + r));
        if (io(key, DgSubmitter::Kind::WRITE, at * BLOCK, data.data(), data.size()) != 0) ++failures;
        std::vector<std::uint8_t> back(data.size());
        if (io(key, DgSubmitter::Kind::READ, at * BLOCK, back.data(), back.size()) != 0 || back != data) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(engine.cid_clashes(), 0);
  auto f = engine.fetched();
  std::set<std::uint32_t> qids;
  std::size_t pieces = 0;
  for (const auto& e : f) {
    qids.insert(e.qid);
    EXPECT_TRUE(e.prps_ok);
  }
  for (int t = 0; t < THREADS; ++t)
    for (int r = 0; r < ROUNDS; ++r) pieces += 2 * ((1 + (t * 7 + r * 13) % 48) > 32 ? 2 : 1);
  EXPECT_EQ(f.size(), pieces);  // each piece fetched exactly once
  if (cpus >= 2) {
    EXPECT_GE(qids.size(), 2u);
  }
  auto& pool = drv->dg_submitter().pages();
  EXPECT_EQ(pool.available(), pool.capacity());
}

TEST_F(Submitter, ASmallTransferEndsWhetherItsCompletionComesWhileTheCallerSpinsOrAfterItSlept) {
  // A caller of a small piece spins a short while for its completion, then
  // sleeps: the engine's pace decides which of the two sees it. Every pace must
  // end the transfer with its data (a lost wake-up would end it only at the
  // driver's I/O time-out, as an error).
  StandInEngine engine(*drv, DG, CPUS);
  const std::uint32_t key = create_vd(0, 0, GROUP_BLOCKS, 128, 0);
  struct Case {
    std::uint32_t engine_us;  // the engine's busy work before it completes a command
    std::uint64_t blocks;
  };
  const Case cases[] = {{0, 1}, {5, 1}, {40, 2}, {60, 1}, {120, 8}, {2000, 1}, {0, 9}, {300, 16}};
  std::atomic<std::uint32_t> pace{0};
  engine.set_status([&](const Sqe&) -> std::uint16_t {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pace.load());
    while (std::chrono::steady_clock::now() < until) {
    }
    return 0;
  });
  std::uint64_t at = 0;
  for (const auto& c : cases) {
    pace = c.engine_us;
    for (int round = 0; round < 20; ++round, at = (at + c.blocks) % (GROUP_BLOCKS - 16)) {
      auto data = pattern(c.blocks * BLOCK, static_cast<std::uint8_t>(round + c.engine_us));
      ASSERT_EQ(io(key, DgSubmitter::Kind::WRITE, at * BLOCK, data.data(), data.size()), 0u)
          << c.engine_us << " us, " << c.blocks << " blocks, round " << round;
      std::vector<std::uint8_t> back(data.size());
      ASSERT_EQ(io(key, DgSubmitter::Kind::READ, at * BLOCK, back.data(), back.size()), 0u)
          << c.engine_us << " us, " << c.blocks << " blocks, round " << round;
      EXPECT_EQ(back, data) << c.engine_us << " us, " << c.blocks << " blocks, round " << round;
    }
  }
  auto& pool = drv->dg_submitter().pages();
  EXPECT_EQ(pool.available(), pool.capacity());
}

namespace {

// A kernel pool of 16 usable pages.
struct SmallPool : Submitter {
  SmallPool() : Submitter(64 << 10) {}
};

}  // namespace

TEST_F(SmallPool, WhenKernelPagesRunOutTheSubmitterWaits) {
  auto& pool = drv->dg_submitter().pages();
  ASSERT_EQ(pool.capacity(), 16u);
  StandInEngine engine(*drv, DG, CPUS, /*serving=*/false);
  // 128 KiB pieces do not fit 16 pages with their PRP list: they shrink to 15 blocks.
  const std::uint32_t key = create_vd(0, 0, 100, 128, 0);
  auto big = pattern(15 * BLOCK, 1);
  auto small = pattern(BLOCK, 2);
  auto first = std::async(std::launch::async, [&] { return io(key, DgSubmitter::Kind::WRITE, 0, big.data(), big.size()); });
  engine.await_submitted(1);
  EXPECT_EQ(pool.available(), 0u);
  auto second =
      std::async(std::launch::async, [&] { return io(key, DgSubmitter::Kind::WRITE, 50 * BLOCK, small.data(), BLOCK); });
  engine.serve(true);
  EXPECT_EQ(first.get(), 0u);
  EXPECT_EQ(second.get(), 0u);  // waited for pages, did not fail

  // One transfer longer than the pool goes through piece by piece.
  auto data = pattern(64 * BLOCK, 3);
  ASSERT_EQ(io(key, DgSubmitter::Kind::WRITE, 20 * BLOCK, data.data(), data.size()), 0u);
  std::vector<std::uint8_t> back(data.size());
  ASSERT_EQ(io(key, DgSubmitter::Kind::READ, 20 * BLOCK, back.data(), back.size()), 0u);
  EXPECT_EQ(back, data);
  auto f = engine.fetched();
  ASSERT_GE(f.size(), 3u);
  EXPECT_EQ(f[2].sqe.cdw12, 14u);
  EXPECT_EQ(f[2].sqe.slba(), 20u);
  EXPECT_EQ(pool.available(), 16u);
}

TEST_F(Submitter, QueuesWrapAndTheCqHeadDoorbellFollows) {
  StandInEngine engine(*drv, DG, CPUS);
  const std::uint32_t key = create_vd(0, 0, 100, 128, 0);
  // 1,500 commands on one queue: its SQ and CQ of 1,024 entries wrap, the phase
  // tag flips, and the engine only has room because the doorbell says so.
  const int qid = on_first_cpu([&] {
                    std::vector<std::uint8_t> buf(BLOCK);
                    for (int i = 0; i < 1500; ++i) {
                      buf[0] = static_cast<std::uint8_t>(i);
                      if (io(key, DgSubmitter::Kind::WRITE, (i % 100) * BLOCK, buf.data(), BLOCK) != 0) return -1;
                    }
                    return sched_getcpu() % CPUS + 1;
                  }).get();
  ASSERT_GT(qid, 0);
  EXPECT_EQ(engine.fetched().size(), 1500u);
  const auto& pre = drv->dma().prealloc();
  auto* db = static_cast<const std::uint32_t*>(drv->dma().view(pre.paddr[5217 + DG], 4096));
  EXPECT_EQ(db[2 * qid], 1500u % 1024);      // SQ tail
  EXPECT_EQ(db[2 * qid + 1], 1500u % 1024);  // CQ head
  EXPECT_EQ(engine.block(99)[0], static_cast<std::uint8_t>(1499));
}
