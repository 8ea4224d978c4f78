// The GPU thread and its kick on a running service: without drive groups, and
// with groups whose kernels run (the restart protocol: new groups reset once,
// deleted groups destroyed in the driver only after the kernels stopped, VDs
// started, resumed or stopped by their group's state, a GPU assert mid-launch).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/base/clock.h"
#include "kavro/base/testing/test_support.h"
#include "kavro/emu/cuda_runtime_emu.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/win32/device.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/gpu/supervision_clock.h"
#include "kavro/driver_records.h"
#include "kavro/server/service_fixture.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/virtual_drive.h"
#include "service_calls.h"

namespace kavro::server {
namespace {

using kavro::testing::LogCapture;
using testing::ServiceFixture;

uint64_t req_version(KavroService& s) { return ipc_load(s.shared_ipc_page()->req_version); }
uint64_t run_version(KavroService& s) { return ipc_load(s.shared_ipc_page()->run_version); }

TEST(GpuThread, RestartKickWithoutGroupsSavesFailsTheLaunchAndReturns) {
  LogCapture log;
  ServiceFixture f;
  ASSERT_EQ(f.init_result(), 0);
  auto& s = f.service();
  const uint64_t epoch = f.config()->record().config_epoch();
  {
    auto lock = s.hold();
    lock.kick_gpu(false);
  }
  EXPECT_EQ(req_version(s), 1u);
  EXPECT_EQ(run_version(s), 1u);
  EXPECT_EQ(f.config()->record().config_epoch(), epoch + 1);  // the preparation saved once
  EXPECT_TRUE(log.has("debug kick gpu thread Start: restart"));
  EXPECT_TRUE(log.has("debug gpu thread: version 0->1, prepare to launch gpu kernel"));
  EXPECT_TRUE(log.has("info No active DGs"));
  EXPECT_TRUE(log.has("debug kick gpu thread End"));
}

TEST(GpuThread, EachKickIsServedOnce) {
  ServiceFixture f;
  ASSERT_EQ(f.init_result(), 0);
  auto& s = f.service();
  for (uint64_t n = 1; n <= 3; ++n) {
    auto lock = s.hold();
    lock.kick_gpu(false);
    EXPECT_EQ(req_version(s), n);
    EXPECT_EQ(run_version(s), n);
  }
}

TEST(GpuThread, KickAfterTheThreadEndedChangesNothing) {
  LogCapture log;
  ServiceFixture f;
  ASSERT_EQ(f.init_result(), 0);
  auto& s = f.service();
  auto lock = s.hold();
  lock.end_gpu_thread();
  EXPECT_FALSE(lock.gpu_thread_running());
  EXPECT_TRUE(log.has("info gpu thread: exited"));
  const uint64_t req = req_version(s);
  lock.kick_gpu(false);
  EXPECT_EQ(req_version(s), req);
  lock.release();
}

// ---- with drive groups ----

using emu::win32::DeviceOp;
using emu::win32::DeviceRegistry;

// What the driver was asked through the service-request envelope: the inner
// request code of each, with the u32 that starts its payload (a group id or a
// VD key), oldest first.
struct DriverRequest {
  uint32_t code;
  uint32_t first_word;
};

uint32_t le32(const std::vector<BYTE>& bytes, size_t at) {
  uint32_t v = 0;
  for (int b = 3; b >= 0; --b) v = v << 8 | (at + b < bytes.size() ? bytes[at + b] : 0);
  return v;
}

std::vector<DriverRequest> envelope_requests(const std::vector<DeviceOp>& ops) {
  std::vector<DriverRequest> out;
  for (const auto& op : ops) {
    if (op.kind != "ioctl" || op.code != driver::IOCTL_MINIPORT_PROCESS_SERVICE_IRP_CODE) continue;
    out.push_back({le32(op.in, 0), le32(op.in, sizeof(driver::ServiceIrpHeader))});
  }
  return out;
}

std::vector<DriverRequest> driver_requests() {
  return envelope_requests(DeviceRegistry::instance().log(emu::EmuDriver::DEVICE));
}

// Requests of that inner code for that group id or VD key.
int count(const std::vector<DriverRequest>& requests, uint32_t code, uint32_t first_word) {
  int n = 0;
  for (const auto& r : requests) n += r.code == code && r.first_word == first_word;
  return n;
}

class GpuThreadGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceFixture::Options o;
    o.clock = clock_;  // the worker stays asleep: only the test changes groups
    f_ = std::make_unique<ServiceFixture>(o);
    ASSERT_EQ(f_->init_result(), 0);
    service_calls::add_nvme_pds(*f_, 4);
  }
  void TearDown() override { DeviceRegistry::instance().clear_rules(emu::EmuDriver::DEVICE); }

  KavroService& s() { return f_->service(); }

  void create_dg(const std::vector<uint32_t>& ids) {
    kvapi::DriveGroupCreateRequest req;
    req.set_mode(kvapi::DGM_RAID1);
    for (uint32_t id : ids) req.add_pd_ids(id);
    kvapi::DriveGroupCreateReply reply;
    grpc::ClientContext ctx;
    auto status = f_->stub().DriveGroupCreate(&ctx, req, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  void create_vd(int dg_id) {
    kvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(dg_id);
    req.set_size(64ull << 20);
    kvapi::VirtualDriveCreateReply reply;
    grpc::ClientContext ctx;
    auto status = f_->stub().VirtualDriveCreate(&ctx, req, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  void kick(bool shutdown = false) {
    auto lock = s().hold();
    lock.kick_gpu(shutdown);
  }
  // An inconsistent group is FAILED whatever its members say; the state follows at the next staging.
  void set_inconsistent(int dg_id, bool on) {
    auto lock = s().hold();
    auto& flags = lock.dgs().at(dg_id)->flags;
    flags = on ? flags | kvapi::DGF_INCONSISTENT : flags & ~static_cast<uint32_t>(kvapi::DGF_INCONSISTENT);
  }
  int group_state(int dg_id) {
    auto lock = s().hold();
    return lock.dgs().at(dg_id)->state;
  }
  bool vd_started(int dg_id, int vd_id) {
    auto lock = s().hold();
    return lock.dgs().at(dg_id)->find_vd(vd_id)->started;
  }

  LogCapture log_;
  std::shared_ptr<ManualClock> clock_ = ManualClock::at_epoch(1700000000);
  std::unique_ptr<ServiceFixture> f_;
};

TEST_F(GpuThreadGroupTest, ANewGroupIsResetOnceAndAGroupThatStaysInUseIsNot) {
  DeviceRegistry::instance().clear_log(emu::EmuDriver::DEVICE);
  create_dg({0, 1});
  EXPECT_EQ(count(driver_requests(), driver::IOCTL_DG_RESET, 0), 1);
  EXPECT_TRUE(log_.has("debug gpu thread: launch gpu kernel"));
  EXPECT_FALSE(log_.contains("No active DGs"));

  kick();
  create_dg({2, 3});  // a kick that brings group 1 into use, while group 0 stays
  kick();
  auto requests = driver_requests();
  EXPECT_EQ(count(requests, driver::IOCTL_DG_RESET, 0), 1);
  EXPECT_EQ(count(requests, driver::IOCTL_DG_RESET, 1), 1);
  EXPECT_EQ(ipc_load(s().shared_ipc_page()->run_version), ipc_load(s().shared_ipc_page()->req_version));
}

TEST_F(GpuThreadGroupTest, ADeletedGroupIsDestroyedInTheDriverOnlyAfterItsKernelsStopped) {
  create_dg({0, 1});
  create_dg({2, 3});
  const uint64_t before = ipc_load(s().shared_ipc_page()->req_version);
  const int exits_before = log_.count("gpu thread: gpu kernel exited");

  // Every driver request is held until the test has looked at it.
  emu::win32::FaultRule hold;
  hold.action = emu::win32::FaultRule::Action::PEND;
  hold.code = driver::IOCTL_MINIPORT_PROCESS_SERVICE_IRP_CODE;
  hold.count = -1;
  hold.error = 0;
  auto gate = DeviceRegistry::instance().add_rule(emu::EmuDriver::DEVICE, hold);
  std::atomic<bool> done{false};
  kvapi::DriveGroupDeleteReply reply;
  grpc::Status status;
  std::thread deleter([&] {
    kvapi::DriveGroupDeleteRequest req;
    req.add_dg_ids(0);
    grpc::ClientContext ctx;
    status = f_->stub().DriveGroupDelete(&ctx, req, &reply);
    done = true;
  });
  struct Seen {
    uint64_t req, run;
    int exits;
  };
  std::vector<Seen> destroys;
  std::set<size_t> looked_at;
  while (!done) {
    if (!gate->wait_held(1, std::chrono::milliseconds(20))) continue;
    const auto ops = DeviceRegistry::instance().log(emu::EmuDriver::DEVICE);
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].result != ERROR_IO_PENDING || !looked_at.insert(i).second) continue;
      auto held = envelope_requests({ops[i]});
      if (!held.empty() && held[0].code == driver::IOCTL_DG_DESTROY)
        destroys.push_back({ipc_load(s().shared_ipc_page()->req_version), ipc_load(s().shared_ipc_page()->run_version),
                            log_.count("gpu thread: gpu kernel exited")});
    }
    gate->release_one();
  }
  deleter.join();
  DeviceRegistry::instance().clear_rules(emu::EmuDriver::DEVICE);
  gate->release_all();

  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.failed_dgs_size(), 0);
  ASSERT_EQ(destroys.size(), 1u);
  // The kick had raised the version, the old kernels had ended and the new ones were launched.
  EXPECT_EQ(destroys[0].req, before + 1);
  EXPECT_EQ(destroys[0].run, before + 1);
  EXPECT_EQ(destroys[0].exits, exits_before + 1);
  EXPECT_EQ(count(driver_requests(), driver::IOCTL_DG_DESTROY, 0), 1);
  EXPECT_EQ(f_->driver()->drive_groups(), std::set<uint32_t>{1});
  EXPECT_TRUE(pending_dg_destroy.empty());
}

TEST_F(GpuThreadGroupTest, RestartKicksStartResumeOrStopVirtualDrivesByTheirGroupsState) {
  create_dg({0, 1});
  create_vd(0);
  ASSERT_TRUE(vd_started(0, 0));
  const uint32_t key = 0;  // group 0, VD 0
  DeviceRegistry::instance().clear_log(emu::EmuDriver::DEVICE);

  kick();  // an active group: its started VD is resumed
  auto requests = driver_requests();
  EXPECT_EQ(count(requests, driver::IOCTL_VD_RESUME, key), 1);
  EXPECT_EQ(count(requests, driver::IOCTL_VD_DESTROY, key), 0);

  set_inconsistent(0, true);
  DeviceRegistry::instance().clear_log(emu::EmuDriver::DEVICE);
  kick();  // a failed group: its started VD is stopped, not resumed
  ASSERT_EQ(group_state(0), kvapi::DGS_FAILED);
  requests = driver_requests();
  EXPECT_EQ(count(requests, driver::IOCTL_VD_DESTROY, key), 1);
  EXPECT_EQ(count(requests, driver::IOCTL_VD_RESUME, key), 0);
  EXPECT_FALSE(vd_started(0, 0));
  EXPECT_TRUE(f_->driver()->virtual_drives().empty());

  set_inconsistent(0, false);
  DeviceRegistry::instance().clear_log(emu::EmuDriver::DEVICE);
  kick();  // active again: the VD that is not started is started
  ASSERT_EQ(group_state(0), kvapi::DGS_OPTIMAL);
  requests = driver_requests();
  int creates = 0;
  for (const auto& r : requests) creates += r.code == driver::IOCTL_VD_CREATE;
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(count(requests, driver::IOCTL_VD_RESUME, key), 0);
  EXPECT_TRUE(vd_started(0, 0));
  EXPECT_EQ(f_->driver()->virtual_drives().size(), 1u);
}

TEST_F(GpuThreadGroupTest, AShutdownKickDrainsTheDestroyListButLeavesTheVirtualDrivesAlone) {
  create_dg({0, 1});
  create_vd(0);
  create_dg({2, 3});
  {
    auto lock = s().hold();
    pending_dg_destroy.push_back(1);
  }
  DeviceRegistry::instance().clear_log(emu::EmuDriver::DEVICE);
  kick(true);
  auto requests = driver_requests();
  EXPECT_EQ(count(requests, driver::IOCTL_DG_DESTROY, 1), 1);
  EXPECT_TRUE(pending_dg_destroy.empty());
  for (const auto& r : requests) {
    EXPECT_NE(r.code, driver::IOCTL_VD_CREATE);
    EXPECT_NE(r.code, driver::IOCTL_VD_RESUME);
    EXPECT_NE(r.code, driver::IOCTL_VD_DESTROY);
  }
  EXPECT_TRUE(vd_started(0, 0));
  EXPECT_TRUE(log_.has("info gpu thread: exited"));
}

// A supervision clock whose ticks the test gives, and whose park keeps the
// parked GPU thread for good (as the real one does).
class TickingClock : public SupervisionClock {
 public:
  int64_t wall_seconds() override { return 1800000000; }
  TimePoint steady_now() override { return TimePoint{}; }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint) override {
    if (take_tick()) return true;
    cv.wait(lock);
    return take_tick();
  }
  void park() override {
    std::unique_lock lock(mu_);
    parked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [] { return false; });
  }
  // One 500 ms tick: the wake-up takes the loop's mutex, so the loop is
  // either before its wait (and takes the tick there) or inside it (and is
  // woken).
  void tick(KavroService& s) {
    {
      std::scoped_lock lock(mu_);
      tick_ = true;
    }
    s.wake_gpu_thread();
  }
  bool wait_parked() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return parked_; });
  }

 private:
  bool take_tick() {
    std::scoped_lock lock(mu_);
    return std::exchange(tick_, false);
  }
  std::mutex mu_;
  std::condition_variable changed_;
  bool tick_ = false;
  bool parked_ = false;
};

// The body of the test below; run in a process of its own.
void assert_mid_launch() {
  LogCapture log;
  // Never freed: the parked GPU thread waits on it past the end of the service.
  auto* supervision = new TickingClock;
  ServiceFixture::Options o;
  o.clock = ManualClock::at_epoch(1700000000);  // no diagnostic report in this test
  o.before_init = [supervision](KavroService& s) { s.set_supervision_clock(supervision); };
  ServiceFixture f(o);
  ASSERT_EQ(f.init_result(), 0);
  auto& s = f.service();
  service_calls::add_nvme_pds(f, 2);
  {
    kvapi::DriveGroupCreateRequest req;
    req.set_mode(kvapi::DGM_RAID1);
    req.add_pd_ids(0);
    req.add_pd_ids(1);
    kvapi::DriveGroupCreateReply reply;
    grpc::ClientContext ctx;
    ASSERT_TRUE(f.stub().DriveGroupCreate(&ctx, req, &reply).ok());
  }
  ASSERT_TRUE(s.in_gpu_launch());  // the thread is inside a wait of its supervision

  // The GPU asserts; the next supervision tick sees it and the thread parks.
  ipc_store(s.shared_ipc_page()->gpu_assert, uint32_t{1});
  supervision->tick(s);
  ASSERT_TRUE(supervision->wait_parked());

  const uint64_t req = req_version(s);
  const uint64_t run = run_version(s);
  std::atomic<bool> kicked{false};
  std::thread kicker([&] {
    auto lock = s.hold();
    lock.kick_gpu(false);
    kicked = true;
  });
  // Bounded, so that a kick that waits for the parked thread fails here.
  for (int i = 0; i < 30000 && !kicked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(kicked) << "the kick waits for a parked GPU thread";
  kicker.join();
  EXPECT_EQ(req_version(s), req + 1);
  EXPECT_EQ(run_version(s), run);  // nothing was relaunched

  EXPECT_FALSE(s.can_stop());
  s.shutdown();
  EXPECT_TRUE(s.hold().active());
  EXPECT_TRUE(s.hold().gpu_thread_running());
  EXPECT_TRUE(log.has("warning GPU Asserted: Force shutdown required."));

  // The grids end on the assert flag; they are gone before the DMA memory goes.
  cudaDeviceSynchronize();
  // Destroying the service lets the parked thread go instead of joining it
  // (a join would hang, a joinable thread left behind would end the process).
  f.stop();
  EXPECT_FALSE(f.running());
}

// The parked GPU thread stays for good, as in the product, where a forced stop
// ends the process: the test runs in a process of its own and leaves nothing
// behind for the tests after it.
TEST(GpuThread, AnAssertMidLaunchLeavesKickAndStopFreeAndTheServiceRunning) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        assert_mid_launch();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}
}  // namespace
}  // namespace kavro::server
