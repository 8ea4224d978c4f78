// Launch and supervision on the emulated GPU, with a clock the test drives:
// a run that lasts until the version changes, the watchdog, the thermal rule,
// DMA error counters, and the assert path (parking, printf ring, D6).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "gpu_program.h"
#include "gpu_test_support.h"
#include "kavro/emu/emu_gpu.h"
#include "kavro/gpu/dma_space.h"
#include "kavro/gpu/gpu_device.h"
#include "kavro/gpu/gpu_launch.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/gpu/nvme_qp_table.h"

using emu_cuda::EmuGpu;
using emu_cuda::EmuGpuConfig;

namespace {

// Gives a typed, writable pointer to a variable of the emulated GPU program, which works because
// that memory can be reached from the test. The type is not checked against the variable, and an
// unknown name gives null, so the caller must get both right.
template <typename T>
T* gpu_var(const char* name) {
  return const_cast<T*>(static_cast<const T*>(gpu_symbol(name)));
}

// The supervision loop runs in its own thread while the test drives it through the fake clock, the
// IPC page and the kick. The mutex guards the requested version and the two condition variables;
// the grids and the test meet in the IPC page, which is read and written through ipc_load and
// ipc_store while a run is going.
class GpuLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { setup_gpu(EmuGpuConfig{}); }
  void TearDown() override {
    // A failed ASSERT leaves a test early with the runner still going, and destroying a joinable
    // std::thread ends the process. A parked run has to be released first, because stop() would
    // wait for it in join().
    if (runner.joinable()) {
      clock.release_park();
      stop();
    }
    // Grids that outlive a parked run end on the assert flag; they must be gone
    // before the IPC page is unmapped.
    cudaDeviceSynchronize();
    drop_pending_cuda_error();
  }

  void setup_gpu(const EmuGpuConfig& cfg) {
    EmuGpu::instance().reset(cfg);
    // The host queue table and the remembered clock lock live outside the fixture, so they have to
    // be put back by hand for each test.
    reset_host_nvme_qps();
    reset_gpu_locked_clock();
    device = GPUDevice::create(driver, 0);
    ASSERT_TRUE(device);
    dma = DMASpace::create(driver, device);
    ASSERT_TRUE(dma);
    ipc = dma->ipc_page_addrs();
    page = reinterpret_cast<IPCPage*>(ipc.host_addr);
    std::memset(page, 0, sizeof(IPCPage));
    // 0 would name a real drive group, so the idle value has to be set after the page is zeroed.
    page->rebuilding_dg_id = -1;
  }

  // One RAID1 group of two online drives whose queues have been built.
  void activate_group() {
    IPCDriveGroup& g = page->dg[0];
    g.mode = 2;
    g.state = 2;
    g.member_nr = 2;
    g.blocks = 1 << 20;
    for (int m = 0; m < 2; ++m) {
      g.members[m] = IPCMember{static_cast<uint8_t>(m), 1, 1, ipc_member_qd_lba(9, 12), 1};
      page->pd_states[m] = 1;
      // The descriptor is found by drive instance and queue number. After a reset the table's
      // entries count as not built, so it is zeroed and then marked built; the grids can reach the
      // drive only with that mark.
      NvmeQpDesc& d = host_nvme_qps()[nvme_qp_pd_index(m, 1)];
      std::memset(&d, 0, sizeof(d));
      d.qid = 1;
      d.built = 1;
      // The set names the table entries that changed, and start() hands it to the run together
      // with the page.
      entries.insert(nvme_qp_pd_index(m, 1));
    }
  }

  void start(int cpu_nr = 8) {
    // Reset before the thread exists; a true left from an earlier run would make this one look
    // finished.
    finished = false;
    runner = std::thread([this, cpu_nr] {
      // The run is entered with the mutex held and gives it up while it waits, which is what lets
      // kick() take it.
      std::unique_lock lock(mu);
      run_gpu_kernels(device, dma, lock, kick_cv, launch_cv, ipc, cpu_nr, PD_QUEUE_NR, entries, clock);
      finished = true;
    });
  }
  // The service's kick: raise the requested version and wake the loop.
  void kick() {
    std::lock_guard lock(mu);
    // The version changes under the mutex, so the loop can't check it, miss the change and then
    // sleep through the notification.
    ipc_store(page->req_version, page->req_version + 1);
    kick_cv.notify_all();
  }
  void stop() {
    kick();
    // Stalled warps can't react to the new version, so they are let go before the join.
    EmuGpu::instance().stall_warps(false);
    runner.join();
  }
  // One 500 ms tick, finished when the loop waits again.
  bool tick(std::chrono::milliseconds step = std::chrono::milliseconds(500)) {
    // The count is read before the clock moves. Read afterwards, it might already include the wait
    // this tick causes, and the test would then hold out for one more.
    const int before = clock.waits();
    clock.advance(step);
    return clock.wait_for_waits(before + 1);
  }
  // A warp acknowledges by setting its stamp to 0. Primary blocks that weren't launched have no
  // warps to answer, so only the given number is checked; the secondary grid is checked in full.
  bool all_stamps_acknowledged(int primary_blocks) {
    for (int b = 0; b < primary_blocks; ++b)
      for (int w = 0; w < IPC_PRIMARY_WARPS; ++w)
        if (ipc_load(page->primary_warp_stamp[b][w]) != 0) return false;
    for (int b = 0; b < IPC_SECONDARY_BLOCKS; ++b)
      for (int w = 0; w < IPC_SECONDARY_WARPS; ++w)
        if (ipc_load(page->secondary_warp_stamp[b][w]) != 0) return false;
    return true;
  }

  LogCapture log;
  FakeClock clock;
  // Members are destroyed in reverse order, so the fixture lets go of the DMA space first, then
  // the device it maps through, then the driver.
  std::shared_ptr<FakeDmaDriver> driver = std::make_shared<FakeDmaDriver>();
  std::shared_ptr<GPUDevice> device;
  std::shared_ptr<DMASpace> dma;
  DMAAddr ipc{};
  IPCPage* page = nullptr;
  std::set<int> entries;
  std::mutex mu;
  std::condition_variable kick_cv;
  std::condition_variable launch_cv;
  std::thread runner;
  // Written by the runner and read by the test without the mutex, hence atomic.
  std::atomic<bool> finished{false};
};

TEST_F(GpuLaunchTest, RunLastsUntilTheVersionChanges) {
  activate_group();
  start();
  // The loop's first wait on the clock comes after the launches, so from here on their results can
  // be checked.
  ASSERT_TRUE(clock.wait_for_waits(1));
  for (const char* k : {"launch:gpu_init_ipc", "launch:gpu_init_grid", "launch:gpu_init_state",
                        "launch:gpu_nvme_main", "launch:gpu_k2"})
    EXPECT_TRUE(has_op(k)) << k;
  EXPECT_EQ(ipc_load(page->primary_block_nr), 3u);
  // The grids acknowledge the stamps written before the launch, and again after a tick re-arms them.
  EXPECT_TRUE(eventually([&] { return all_stamps_acknowledged(3); }));
  ASSERT_TRUE(tick());  // re-arms the stamps, which the grids acknowledge again
  EXPECT_TRUE(eventually([&] { return all_stamps_acknowledged(3); }));
  EXPECT_FALSE(finished);
  EXPECT_EQ(ipc_load(page->pd_states[0]), 1u);  // reachable members stay as they are

  // A rebuild is left marked as going on; the end of the run has to set the field back to -1.
  page->rebuilding_dg_id = 2;
  kick();
  runner.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(ipc_load(page->rebuilding_dg_id), -1);
  EXPECT_FALSE(log.has("no response"));
  EXPECT_TRUE(has_op("cudaStreamDestroy"));
  EXPECT_TRUE(has_op("cudaFree"));  // the printf ring
}

// A shard with nothing in hand parks (its bit in the parked mask, the first
// word of the primary grid's, lives in the variable the engine lends it):
// the keeper answers its re-armed stamp, and a stop wakes it at once rather
// than after its longest sleep.
TEST_F(GpuLaunchTest, IdleShardsParkAndAStopStillWakesThem) {
  activate_group();
  start();
  ASSERT_TRUE(clock.wait_for_waits(1));
  const uint32_t* parked = gpu_var<uint32_t>("raid_comp_pending");
  EXPECT_TRUE(eventually([&] { return (ipc_load(parked[0]) & 1u) != 0; }));  // shard 0
  // Two rounds show that a parked shard goes on answering: the first answer alone could come from
  // before it parked.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(tick());
    EXPECT_TRUE(eventually([&] { return all_stamps_acknowledged(3); })) << round;
  }
  EXPECT_TRUE(eventually([&] { return (ipc_load(parked[0]) & 1u) != 0; }));
  kick();
  // A join has no time limit, so it runs in a task whose future can be waited on for a bounded
  // time.
  auto ended = std::async(std::launch::async, [&] { runner.join(); });
  // Far less than a parked warp's longest sleep (30 s).
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The task uses the runner by reference, so it must be over before TearDown asks whether the
  // runner is joinable.
  ended.wait();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(log.has("no response"));
}

TEST_F(GpuLaunchTest, MembersThatCannotBeReachedAreReportedMissing) {
  activate_group();
  host_nvme_qps()[nvme_qp_pd_index(1, 1)].built = 0xFF;  // drive 1's queues were never built
  start();
  ASSERT_TRUE(clock.wait_for_waits(1));
  EXPECT_TRUE(eventually([&] { return ipc_load(page->pd_states[1]) == 6; }));  // PDS_MISSING
  EXPECT_EQ(ipc_load(page->pd_states[0]), 1u);
  stop();
}

TEST_F(GpuLaunchTest, MissingMemberWithoutAnInstanceIsNoInconsistency) {
  activate_group();
  // A member that went missing: its entry carries no driver instance (all ones).
  page->dg[0].members[1].inst = 0xFF;
  // In the assert test further down, an online member with instance 40 makes the program assert.
  // Here the state says missing, and the check has to pass over the instance.
  page->dg[0].members[1].state = 6;  // PDS_MISSING
  start();
  ASSERT_TRUE(clock.wait_for_waits(1));
  ASSERT_TRUE(tick());
  EXPECT_EQ(ipc_load(page->gpu_assert), 0u);
  EXPECT_EQ(ipc_load(page->pd_states[0]), 1u);
  stop();
  // Looked up after the stop, so anything logged while the run ends counts as well.
  EXPECT_FALSE(log.has("Assert["));
}

TEST_F(GpuLaunchTest, WatchdogReportsWarpsThatDoNotAcknowledge) {
  activate_group();
  // Set before the launch, or the grids could acknowledge the first stamps before the stall
  // begins.
  EmuGpu::instance().stall_warps(true);  // a hung GPU: no warp acknowledges
  start();
  ASSERT_TRUE(clock.wait_for_waits(1));
  ASSERT_TRUE(tick(std::chrono::milliseconds(1000)));
  ASSERT_TRUE(tick(std::chrono::milliseconds(1000)));
  EXPECT_FALSE(log.has("no response"));  // 2 s overdue is not reported
  ASSERT_TRUE(tick(std::chrono::milliseconds(1000)));
  EXPECT_TRUE(log.has("[error] GPU Kernel 1 Block 0 Warp 0 no response over 3 seconds"));
  EXPECT_TRUE(log.has("[error] GPU Kernel 1 Block 2 Warp 11 no response over 3 seconds"));
  EXPECT_TRUE(log.has("[error] GPU Kernel 2 Block 2 Warp 31 no response over 3 seconds"));
  // Every warp is reported once: 3 primary blocks of 12 warps and 3 secondary blocks of 32 make 36
  // + 96 = 132 lines.
  EXPECT_EQ(log.count("no response over 3 seconds"), 3u * 12 + 3u * 32);
  // Four seconds is not one of the reporting times, so a lasting hang doesn't fill the log on each
  // pass.
  ASSERT_TRUE(tick(std::chrono::milliseconds(1000)));
  EXPECT_FALSE(log.has("over 4 seconds"));
  stop();
}

TEST(GpuWatchdog, ReportsAtTheScheduledOverdueTimes) {
  LogCapture log;
  const int64_t now = 1'800'000'000;
  struct Case {
    int64_t overdue;
    bool reported;
  };
  // The rows fit a schedule that thins out: 3 seconds, tens of seconds up to a minute, steps of
  // ten minutes up to an hour, then whole hours. So 55 and 70 are silent, 600 is reported, 3300 is
  // not a multiple of 600, and 4200 is one but lies past the hour.
  const Case cases[] = {{1, false},   {2, false},    {3, true},     {4, false},    {10, true},
                        {20, true},   {55, false},   {60, true},    {70, false},   {120, false},
                        {600, true},  {1200, true},  {3000, true},  {3300, false}, {3600, true},
                        {4200, false}, {7200, true}, {36000, true}};
  for (const Case& c : cases) {
    log.clear();
    check_warp_heartbeat(2, 1, 7, static_cast<uint32_t>(now - c.overdue), now);
    const std::string line = "[error] GPU Kernel 2 Block 1 Warp 7 no response over " + std::to_string(c.overdue) +
                             " seconds";
    EXPECT_EQ(log.has(line), c.reported) << c.overdue;
  }
}

TEST(GpuWatchdog, AcknowledgedStampsAreRearmed) {
  LogCapture log;
  IPCPage page;
  std::memset(&page, 0, sizeof(page));
  const int64_t now = 1'800'000'100;
  // A stamp that is still set must keep its old time. Writing the current time over it would
  // restart the count, and the overdue time would never grow.
  page.primary_warp_stamp[0][3] = static_cast<uint32_t>(now - 10);
  page.primary_warp_stamp[2][0] = 0;  // block 2 is not part of a two-block launch
  // With two blocks launched, blocks 0 and 1 are re-armed where the stamp is 0, while block 2
  // keeps its 0. The secondary grid has no such limit and is re-armed up to its last block.
  check_gpu_heartbeats(page, now, 2);
  EXPECT_EQ(page.primary_warp_stamp[0][0], static_cast<uint32_t>(now));
  EXPECT_EQ(page.primary_warp_stamp[1][11], static_cast<uint32_t>(now));
  EXPECT_EQ(page.primary_warp_stamp[0][3], static_cast<uint32_t>(now - 10));
  EXPECT_EQ(page.primary_warp_stamp[2][0], 0u);
  EXPECT_EQ(page.secondary_warp_stamp[2][31], static_cast<uint32_t>(now));
  EXPECT_TRUE(log.has("[error] GPU Kernel 1 Block 0 Warp 3 no response over 10 seconds"));
  EXPECT_EQ(log.count("no response"), 1u);
}

TEST_F(GpuLaunchTest, ThermalRuleLowersTheLockedClock) {
  struct Case {
    unsigned clock;
    unsigned locked_after;
  };
  // The rows run in order against one lock that only goes down. A clock below the lock moves it to
  // 15 MHz under that clock: 1700 is below 1740 and gives 1685. 1690 isn't below 1685, so the lock
  // stays. 450 is the floor, also for a clock of 0.
  const Case cases[] = {{1800, 1740}, {1740, 1740}, {1700, 1685}, {1690, 1685}, {1600, 1585},
                        {465, 450},   {464, 450},   {0, 450}};
  for (const Case& c : cases) {
    EmuGpu::instance().set_sm_clock(c.clock);
    apply_thermal_rule(*device);
    EXPECT_EQ(gpu_locked_clock(), c.locked_after) << c.clock;
  }
  EXPECT_EQ(EmuGpu::instance().locked_clock_min(), 450u);
  EXPECT_EQ(EmuGpu::instance().locked_clock_max(), 450u);
  EXPECT_TRUE(log.has("[warning] GPU Thermal Throttled: Under clock to 1685 MHz"));
  // Three messages for 1685, 1585 and 450: a row that leaves the lock where it is logs nothing,
  // and neither does the 1740 it starts from.
  EXPECT_EQ(log.count("GPU Thermal Throttled"), 3u);
}

TEST_F(GpuLaunchTest, DmaErrorsAreLoggedEveryTickUntilTheNextLaunch) {
  activate_group();
  page->pd_dma_errors[7] = 9;  // left from an earlier run: cleared at launch
  start();
  ASSERT_TRUE(clock.wait_for_waits(1));
  EXPECT_EQ(ipc_load(page->pd_dma_errors[7]), 0u);
  ipc_store(page->pd_dma_errors[7], 5u);
  // The loop reports the counter without clearing it, so the same 5 errors show up again at the
  // next tick.
  ASSERT_TRUE(tick());
  EXPECT_EQ(log.count("[error] PDInst[7] have 5 DMA errors"), 1u);
  ASSERT_TRUE(tick());
  EXPECT_EQ(log.count("[error] PDInst[7] have 5 DMA errors"), 2u);
  EXPECT_FALSE(log.has("PDInst[6]"));
  stop();
}

TEST_F(GpuLaunchTest, AssertParksWithoutHoldingTheLockAndKeepsTheRing) {
  activate_group();
  page->dg[0].members[1].inst = 40;  // an inconsistent page: the program asserts
  EmuGpu::instance().stall_warps(true);  // ... once the supervision loop waits
  start();
  ASSERT_TRUE(clock.wait_for_waits(1));
  // The loop is waiting now, so the assert is raised under supervision and not during the launch.
  EmuGpu::instance().stall_warps(false);
  ASSERT_TRUE(eventually([&] { return ipc_load(page->gpu_assert) != 0; }));

  // A kick arriving now waits for the launch state once; the parked thread must release it.
  std::atomic<bool> kick_returned{false};
  // This thread acts as a service's kick that also waits to hear about the launch. It keeps the
  // mutex until launch_cv.wait() gives it up, so the signal can't come too early.
  std::thread kicker([&] {
    std::unique_lock lock(mu);
    ipc_store(page->req_version, page->req_version + 1);
    kick_cv.notify_all();
    launch_cv.wait(lock);
    kick_returned = true;
  });
  ASSERT_TRUE(clock.wait_parked());
  kicker.join();
  EXPECT_TRUE(kick_returned);
  EXPECT_FALSE(finished);  // parked: run_gpu_kernels has not returned
  // If the parked thread kept the mutex, the thread that wants to stop or kick the run would block
  // for as long as the park lasts.
  ASSERT_TRUE(mu.try_lock());  // a later kick or stop can take the lock at once
  mu.unlock();
  EXPECT_EQ(ipc_load(page->rebuilding_dg_id), -1);

  EXPECT_FALSE(has_op("cudaStreamDestroy"));  // the streams stay for the diagnostic report
  fetch_assert_info();
  EXPECT_TRUE(log.has("[error] Assert[0,0]: 2 cnt=1\n")) << log.text();

  log.clear();
  fetch_assert_info();  // the read position moved on: nothing is read twice
  EXPECT_FALSE(log.has("Assert["));

  clock.release_park();
  runner.join();
  cudaDeviceSynchronize();  // the grids end on the assert flag

  // A parked run keeps its ring for good; the next run that ends normally lets
  // it go, so no later run or test finds it.
  std::memset(page, 0, sizeof(IPCPage));
  // Zeroing the page has also removed the assert flag, on which the new grids would end; the
  // rebuild field needs its idle value again.
  page->rebuilding_dg_id = -1;
  entries.clear();
  activate_group();
  // The clock counts waits across runs, so the new run's first wait is measured from here.
  const int waits = clock.waits();
  start();
  ASSERT_TRUE(clock.wait_for_waits(waits + 1));
  stop();
  log.clear();
  fetch_assert_info();
  EXPECT_TRUE(log.has("[error] Failed to get assert info, 52"));
}

TEST_F(GpuLaunchTest, AssertInfoWithoutARingSaysSo) {
  fetch_assert_info();
  EXPECT_TRUE(log.has("[error] Failed to get assert info, 52"));
}

TEST_F(GpuLaunchTest, RunsThatCannotStartReleaseTheKick) {
  struct Case {
    int cpu_nr;
    bool active;
    const char* message;
  };
  // The first row is one processor above the limit with a group ready to run; the second has a
  // valid count but no group. Each fails for its own reason.
  const Case cases[] = {
      {129, true, "[error] cpunr(129) > NVMeMaxDGQNR(128)"},
      {8, false, "[info] No active DGs"},
  };
  for (const Case& c : cases) {
    std::memset(page, 0, sizeof(IPCPage));
    entries.clear();
    if (c.active) activate_group();
    log.clear();
    std::atomic<bool> released{false};
    std::atomic<bool> waiting{false};
    // Stands for a kick that waits for the launch result. A run that returns early without
    // signalling launch_cv would leave it waiting, and the join below would hang.
    std::thread waiter([&] {
      std::unique_lock lock(mu);
      waiting = true;
      launch_cv.wait(lock);
      released = true;
    });
    // The waiter holds the lock until it waits, so the run's signal cannot be missed.
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    std::unique_lock lock(mu);
    run_gpu_kernels(device, dma, lock, kick_cv, launch_cv, ipc, c.cpu_nr, PD_QUEUE_NR, entries, clock);
    // The waiter needs the mutex to return from its wait, so it has to be free before the join.
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(released) << c.message;
    EXPECT_TRUE(log.has(c.message)) << log.text();
    EXPECT_FALSE(has_op("launch:gpu_nvme_main"));
  }
}

TEST_F(GpuLaunchTest, ProcessorCountOf128IsAccepted) {
  activate_group();
  // 128 is the largest count accepted, the counterpart of the refused 129.
  start(128);
  ASSERT_TRUE(clock.wait_for_waits(1));
  EXPECT_TRUE(has_op("launch:gpu_k2"));
  stop();
}

TEST_F(GpuLaunchTest, PrimaryBlocksFollowTheMultiprocessorCount) {
  struct Case {
    int multiprocessors;
    int blocks;
  };
  // Three multiprocessors go to the secondary grid's three blocks and the primary grid gets the
  // rest, up to three: 4 leaves 1, 5 leaves 2, 6 leaves 3, and 84 still gives 3.
  for (const Case& c : {Case{4, 1}, Case{5, 2}, Case{6, 3}, Case{84, 3}}) {
    SCOPED_TRACE(c.multiprocessors);
    set_gpu_multiprocessor_count(c.multiprocessors);
    std::memset(page, 0, sizeof(IPCPage));
    entries.clear();
    activate_group();
    const int before = clock.waits();
    start();
    ASSERT_TRUE(clock.wait_for_waits(before + 1));
    EXPECT_EQ(ipc_load(page->primary_block_nr), static_cast<uint32_t>(c.blocks));
    EXPECT_TRUE(eventually([&] { return all_stamps_acknowledged(c.blocks); }));
    stop();
  }
}

TEST_F(GpuLaunchTest, TooFewMultiprocessorsFailThePrimaryLaunch) {
  // With three multiprocessors nothing is left for the primary grid, and CUDA refuses a grid of no
  // blocks. The primary grid is launched first, so the secondary one isn't tried.
  set_gpu_multiprocessor_count(3);
  activate_group();
  std::unique_lock lock(mu);
  run_gpu_kernels(device, dma, lock, kick_cv, launch_cv, ipc, 8, PD_QUEUE_NR, entries, clock);
  EXPECT_TRUE(log.has("[error] Launch primary grid Error: invalid configuration argument")) << log.text();
  EXPECT_FALSE(has_op("launch:gpu_k2"));
}

// The service relaunches after every failed start: a failed launch must give
// back both streams and the printf ring, and leave the versions as they were.
TEST_F(GpuLaunchTest, FailedGridLaunchFreesStreamsAndRing) {
  struct Case {
    const char* fail_op;
    const char* message;
  };
  // In the second row the primary grid has already been launched when the failure comes, so the
  // clean-up has more to undo than in the first.
  const Case cases[] = {
      {"launch:gpu_nvme_main", "[error] Launch primary grid Error: "},
      {"launch:gpu_k2", "[error] Launch secondary grid Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_op);
    std::memset(page, 0, sizeof(IPCPage));
    entries.clear();
    activate_group();
    // Equal versions mean no run was asked for beyond the current one. A failed launch that
    // changed either would confuse the service's next comparison.
    ipc_store(page->req_version, uint64_t{5});
    ipc_store(page->run_version, uint64_t{5});
    EmuGpu::instance().clear_ops();
    EmuGpu::instance().fail(c.fail_op, cudaErrorLaunchFailure);
    log.clear();
    {
      std::unique_lock lock(mu);
      run_gpu_kernels(device, dma, lock, kick_cv, launch_cv, ipc, 8, PD_QUEUE_NR, entries, clock);
    }
    EXPECT_TRUE(log.has(c.message)) << log.text();
    auto ops = EmuGpu::instance().ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "cudaStreamCreate"), 2);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "cudaStreamDestroy"), 2);
    // Allocations are compared with releases and not with a fixed number, so the check holds
    // however many buffers a launch takes.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "cudaMalloc"), std::count(ops.begin(), ops.end(), "cudaFree"));
    EXPECT_EQ(ipc_load(page->req_version), 5u);
    EXPECT_EQ(ipc_load(page->run_version), 5u);
    log.clear();
    fetch_assert_info();  // no ring is left behind
    EXPECT_TRUE(log.has("[error] Failed to get assert info, 52")) << log.text();
  }
}

TEST_F(GpuLaunchTest, GridAttributeFailureEndsTheRun) {
  activate_group();
  EmuGpu::instance().fail("cudaFuncSetAttribute:gpu_k2", 1);
  // The run is called on the test's own thread: it fails before supervision starts and so returns
  // by itself.
  std::unique_lock lock(mu);
  run_gpu_kernels(device, dma, lock, kick_cv, launch_cv, ipc, 8, PD_QUEUE_NR, entries, clock);
  EXPECT_TRUE(log.has("[error] Set secondary grid shared memory carve-out preference failed"));
  EXPECT_TRUE(log.has("[error] Set grid attribute Error: invalid argument"));
  EXPECT_FALSE(has_op("launch:gpu_nvme_main"));
}

TEST_F(GpuLaunchTest, UpdateCopiesOnlyTheRebuiltEntries) {
  NvmeQpTable& host = host_nvme_qps();
  auto* gpu = gpu_var<NvmeQpDesc>("nvme_qps");
  std::memset(gpu, 0, NVME_QPS_BYTES);
  host[5].qid = 6;
  host[5].built = 1;
  host[2080].qid = 1;
  host[2080].built = 1;
  // Both host entries have changed, but only index 5 is passed. Entry 2080 must stay zero on the
  // GPU, which shows that the set decides what is copied and not the built mark.
  EXPECT_EQ(update_nvme_qps({5}), 0);
  EXPECT_EQ(std::memcmp(&gpu[5], &host[5], sizeof(NvmeQpDesc)), 0);
  EXPECT_EQ(gpu[2080].built, 0u);
  EXPECT_EQ(gpu[4].built, 0u);
  // 2592 and -1 lie just outside the table on either side and are refused instead of being copied
  // from stray memory.
  EXPECT_EQ(update_nvme_qps({2592}), -5);
  EXPECT_EQ(update_nvme_qps({-1}), -5);
}

TEST_F(GpuLaunchTest, DeviceResourcesAreLoadedAndFreed) {
  // A pool whose node in slot 3 has a two-page page table at its end.
  dma.reset();
  auto d2 = driver;  // mappings go through the driver the GPUDevice was made with
  d2->pool.node_nr = 1;
  d2->pool.node_ids[0] = 3;
  // Each node has four pages with its page table at the end. The host-memory table starts at page
  // 2 and takes two pages, 2 * 512 = 1024 entries; the GPU-memory table starts at page 3 and takes
  // one, 512 entries.
  d2->pool.kern_pages = 4;
  d2->pool.kern_pt_page = 2;
  d2->pool.gpu_pages = 4;
  d2->pool.gpu_pt_page = 3;
  d2->pool.kern_node_paddr[3] = 0x10000000ull;
  d2->pool.kern_pt_paddr[3] = 0x10000000ull + 2 * 4096;
  d2->pool.gpu_node_paddr[3] = 0x20000000ull;
  d2->pool.gpu_pt_paddr[3] = 0x20000000ull + 3 * 4096;
  auto space = DMASpace::create(d2, device);
  ASSERT_TRUE(space);
  // The pointer counts in 8-byte entries, so one 4096-byte page is 512 steps.
  auto* kern_pt = static_cast<uint64_t*>(d2->host_of(0x10000000ull)) + 2 * 512;
  kern_pt[0] = 0xAAAA000;
  // The first and last entries are marked, so a copy that stops after one page is noticed.
  kern_pt[1023] = 0xBBBB000;
  auto* gpu_pt = static_cast<uint64_t*>(d2->host_of(0x20000000ull)) + 3 * 512;
  gpu_pt[511] = 0xCCCC000;
  host_nvme_qps()[17].built = 1;

  ASSERT_EQ(init_device_resources(space->dma_pool(), space->dmapool_paddr(), 0, 0, 0, nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(std::memcmp(gpu_var<KAVRO_DMA_Pool>("dma_pool"), &space->dma_pool(), sizeof(KAVRO_DMA_Pool)), 0);
  EXPECT_EQ(std::memcmp(gpu_var<DmaPoolOffsets>("addr_offs"), &space->dmapool_paddr(), sizeof(DmaPoolOffsets)), 0);
  EXPECT_EQ(gpu_var<NvmeQpDesc>("nvme_qps")[17].built, 1u);
  EXPECT_EQ(gpu_var<NvmeQpDesc>("nvme_qps")[18].built, 0xFFu);
  const auto* kern_tbls = gpu_var<uint64_t>("kern_paddr_tbls");
  const auto* gpu_tbls = gpu_var<uint64_t>("gpu_paddr_tbls");
  ASSERT_NE(kern_tbls[3], 0u);
  // The arrays of tables are indexed by slot and not by position in the node list: the only node
  // sits in slot 3, and an unused slot holds 0.
  EXPECT_EQ(kern_tbls[2], 0u);
  EXPECT_EQ(reinterpret_cast<const uint64_t*>(kern_tbls[3])[0], 0xAAAA000u);
  EXPECT_EQ(reinterpret_cast<const uint64_t*>(kern_tbls[3])[1023], 0xBBBB000u);
  ASSERT_NE(gpu_tbls[3], 0u);
  EXPECT_EQ(reinterpret_cast<const uint64_t*>(gpu_tbls[3])[511], 0xCCCCu << 12);
  EXPECT_TRUE(has_op("launch:gpu_init_resources"));
  EXPECT_EQ(*gpu_var<uint64_t>("bar1_paddr_tbl"), 0u);
  // The RAID6 field tables: 2^8 = 0x1D under 0x11D, log 0x1D = 8, 1/2 = 0x8E.
  EXPECT_EQ(gpu_var<uint8_t>("glb_gf8pow2_tbl")[8], 0x1Du);
  // The power table repeats after 255 entries, so the sum of two logarithms can be used as an
  // index without reducing it first.
  EXPECT_EQ(gpu_var<uint8_t>("glb_gf8pow2_tbl")[255 + 8], 0x1Du);
  EXPECT_EQ(gpu_var<uint8_t>("glb_gf8log2_tbl")[0x1D], 8u);
  EXPECT_EQ(gpu_var<uint8_t>("raid6_recover_abp")[2], 0x8Eu);

  EmuGpu::instance().clear_ops();
  free_device_tables();
  const auto ops = EmuGpu::instance().ops();
  // One table for host memory and one for GPU memory, both belonging to the single node.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), std::string("cudaFree")), 2);
}

TEST_F(GpuLaunchTest, DeviceResourceFailures) {
  struct Case {
    const char* op;
    int rc;
    const char* message;
  };
  // Each row fails the upload of one variable and expects the message for that step. The pool here
  // has no nodes, yet the address-table arrays are still uploaded, so their rows fail as well.
  const Case cases[] = {
      {"cudaMemcpyToSymbol:dma_pool", -5, "[error] Unable to copy KAVRO_DMA_Pool to device memory"},
      {"cudaMemcpyToSymbol:addr_offs", -5, "[error] Unable to copy dmapool_paddr to device memory"},
      {"cudaMemcpyToSymbol:nvme_qps", -5, "[error] Unable to copy nvme_qps to device memory"},
      {"cudaMemcpyToSymbol:kern_paddr_tbls", -5, "[error] Unable to copy kern_apddr_tbls to device memory"},
      {"cudaMemcpyToSymbol:gpu_paddr_tbls", -5, "[error] Unable to copy gpu_apddr_tbls to device memory"},
      {"cudaMemcpyToSymbol:bar1_paddr_base", -5, "[error] Unable to copy bar1_paddr to device memory"},
      {"cudaMemcpyToSymbol:bar1_gaddr_pdp2p", -5, "[error] Unable to copy bar1_pdp2p to device memory"},
  };
  for (const Case& c : cases) {
    log.clear();
    EmuGpu::instance().fail(c.op, 1);
    EXPECT_EQ(init_device_resources(dma->dma_pool(), dma->dmapool_paddr(), 0, 0, 0, nullptr, 0, 0, nullptr), c.rc);
    EXPECT_TRUE(log.has(c.message)) << c.op;
  }
}

TEST_F(GpuLaunchTest, DiagnosticPoolsAreCopiedAtTheirOffsets) {
  *gpu_var<uint32_t>("raid_pool_used") = 0x1234;
  gpu_var<uint8_t>("raid_cmd_pool")[0] = 0x5A;
  size_t pjob_size = 0;
  gpu_symbol("pjob_pool", &pjob_size);
  ASSERT_EQ(pjob_size, 136314904u);
  // Marking the last byte of the last pool and finding it in the last byte of the buffer shows
  // that offsets and sizes add up without a gap or an overrun.
  gpu_var<uint8_t>("pjob_pool")[pjob_size - 1] = 0xA5;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[DIAG_POOLS_BYTES]);
  ASSERT_EQ(copy_diag_pools(buffer.get()), 0);
  uint32_t used;
  std::memcpy(&used, buffer.get(), 4);
  EXPECT_EQ(used, 0x1234u);
  // The command pool starts at byte 8, although the counter before it takes only 4 bytes.
  EXPECT_EQ(buffer[8], 0x5A);
  EXPECT_EQ(buffer[DIAG_POOLS_BYTES - 1], 0xA5);

  EmuGpu::instance().fail("cudaMemcpyFromSymbolAsync:raid_cmd_pool", 1);
  EXPECT_EQ(copy_diag_pools(buffer.get()), -1);
  EXPECT_TRUE(log.has("[error] Failed to copy RCMD pool, 1"));
}

TEST(GpuProgram, RegistersItsKernelsAndVariables) {
  EXPECT_EQ(gpu_symbol_count(), 116u);
  size_t size = 0;
  // The sizes tie the program's variables to the host's layouts: addr_offs is 4 arrays of 128
  // slots at 8 bytes, 4096 in all, and cc_event_list is 8192 events at 8 bytes, 65536. A layout
  // changed on one side only fails here.
  const std::pair<const char*, size_t> sizes[] = {
      {"dma_pool", 4264},           {"addr_offs", 4096},        {"kern_paddr_tbls", 1024},
      {"gpu_paddr_tbls", 1024},     {"nvme_qps", 331776},       {"bar1_counter_pages", 24},
      {"globalPrintfBuffer", 8},    {"printfBufferLength", 4},  {"printfBufferPtr", 8},
      {"cc_event_nr", 4},           {"cc_event_list", 65536},   {"raid_cmd_pool", 4210688},
      {"raid_pool_used", 4},        {"pjob_pool", 136314904},   {"CCE_REPAIRED", 4},
  };
  for (const auto& [name, want] : sizes) {
    ASSERT_NE(gpu_symbol(name, &size), nullptr) << name;
    EXPECT_EQ(size, want) << name;
  }
  // An unknown name gives null and no error, so users of gpu_symbol have to check for it.
  EXPECT_EQ(gpu_symbol("no_such_variable"), nullptr);
  for (GpuKernel k : {GpuKernel::gpu_init_ipc, GpuKernel::gpu_init_grid, GpuKernel::gpu_init_state,
                      GpuKernel::gpu_init_resources, GpuKernel::gpu_nvme_main, GpuKernel::gpu_k2}) {
    cudaFuncAttributes attr;
    EXPECT_EQ(cudaFuncGetAttributes(&attr, gpu_kernel_handle(k)), cudaSuccess);
  }
}

}  // namespace
