// Start-up, stop and restart of the whole service on the emulated machine.

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/base/resource_update_notifier.h"
#include "kavro/base/event_db.h"
#include "kavro/base/testing/test_support.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/emu_gpu.h"
#include "kavro/emu/win32/device.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/driver_records.h"
#include "kavro/os/install_paths.h"
#include "kavro/server/service_fixture.h"
#include "kavro/storage/kavro_config.h"

namespace kavro::server {
namespace {

using kavro::testing::LogCapture;
using testing::ServiceFixture;

// The whole service is started, stopped and restarted on an emulated machine, and each test then
// checks the return code, the active flag, the two threads, the GPU, the event database and the
// log. Tests about a normal start let the fixture start the service in its constructor. Tests that
// need a fault, a listener or other GPU settings build it stopped, prepare the machine and then
// call start(). The emulated GPU is one instance for the whole process, so it is reset before each
// test. A start that fails must leave the same state as a service that never ran. The two texts
// are compared in full, line break included.
constexpr const char* TCC_TEXT =
    "Service not activated\r\nDue to switch GPU to TCC mode, Please reboot system to active service.";
constexpr const char* HAGS_TEXT =
    "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to active "
    "service.";

// Builds the fixture without starting the service, which leaves room to change the machine or
// attach a listener before start().
ServiceFixture::Options stopped() {
  ServiceFixture::Options o;
  o.start = false;
  return o;
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// caller goes on to start the service. An existing file is overwritten, and an empty text leaves
// an empty file.
void write_server_options(const std::string& text) {
  const std::string path = os::get_server_conf_path();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

class ServiceStartTest : public ::testing::Test {
 protected:
  // Faults and driver settings made by an earlier test would otherwise still be in the shared GPU
  // instance.
  void SetUp() override { emu_cuda::EmuGpu::instance().reset(); }
  LogCapture log_;
};

TEST_F(ServiceStartTest, FreshMachineStartsActiveWithBothThreadsAndNoKick) {
  ServiceFixture f;
  ASSERT_EQ(f.init_result(), 0);
  // Each hold() here is a temporary that ends with its statement, so the next line can take the
  // hold again.
  EXPECT_TRUE(f.service().hold().active());
  EXPECT_TRUE(f.service().hold().gpu_thread_running());
  EXPECT_TRUE(f.service().hold().worker_running());
  EXPECT_NE(f.service().events(), nullptr);
  EXPECT_TRUE(f.service().has_gpu());
  ASSERT_NE(f.service().shared_ipc_page(), nullptr);
  EXPECT_EQ(ipc_load(f.service().shared_ipc_page()->rebuilding_dg_id), -1);
  // Without groups the kernels are not started: no kick, the versions stay at 0.
  EXPECT_EQ(log_.text().find("kick gpu thread Start"), std::string::npos);
  EXPECT_EQ(ipc_load(f.service().shared_ipc_page()->req_version), 0u);
  // No test code saves the configuration, so a readable file shows that the start wrote it.
  EXPECT_TRUE(std::ifstream(f.config_path()).good());
}

TEST_F(ServiceStartTest, RestartOverTheSameRootFindsTheConfigurationAgain) {
  ServiceFixture f;
  ASSERT_EQ(f.init_result(), 0);
  // Both values are copied before the restart, so the comparison does not depend on the
  // configuration object the restart replaces or reloads.
  const std::string uuid = f.config()->uuid_string();
  const uint64_t epoch = f.config()->record().config_epoch();

  ASSERT_EQ(f.restart(), 0);
  EXPECT_EQ(f.config()->uuid_string(), uuid);
  // The stop saved once and the new start saved once more.
  EXPECT_EQ(f.config()->record().config_epoch(), epoch + 2);
  EXPECT_TRUE(f.service().hold().active());
}

TEST_F(ServiceStartTest, StopEndsBothThreadsAndReleasesWhatStartMade) {
  ServiceFixture f;
  ASSERT_EQ(f.init_result(), 0);
  // The reference stays usable after shutdown(): a stop releases what the start made, not the
  // service object itself.
  auto& s = f.service();
  s.shutdown();
  EXPECT_FALSE(s.hold().active());
  EXPECT_FALSE(s.hold().gpu_thread_running());
  EXPECT_FALSE(s.hold().worker_running());
  EXPECT_FALSE(s.has_gpu());
  EXPECT_EQ(s.events(), nullptr);
  EXPECT_TRUE(log_.has("info gpu thread: exited"));
  EXPECT_TRUE(log_.has("info worker thread: exited"));
  EXPECT_TRUE(s.can_stop());
  // A second stop of an inactive service does nothing.
  s.shutdown();
  EXPECT_FALSE(s.hold().active());
}

// Records every notice it hears.
class NoticeRecorder : public ResourceUpdateListener {
 public:
  // The span only borrows the caller's list, so the types are copied. The lock lets a notice
  // arrive on another thread while the test reads.
  void on_resource_update(std::span<const kvapiv2::ResourceType> types) override {
    std::scoped_lock lock(mutex_);
    notices_.emplace_back(types.begin(), types.end());
  }
  // Returns a copy made under the lock, so the caller can compare it while further notices come
  // in.
  std::vector<std::vector<kvapiv2::ResourceType>> notices() {
    std::scoped_lock lock(mutex_);
    return notices_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<kvapiv2::ResourceType>> notices_;
};

// A refused stop (the GPU asserted) leaves the start made; the service's
// destruction must undo it without touching what it already destroyed, and
// the process goes on to run the next service.
TEST_F(ServiceStartTest, ServiceDestroyedAfterARefusedStopLetsTheNextOneRun) {
  {
    // The inner block matters: the fixture is destroyed at its end with the service still active,
    // before the next one is built.
    ServiceFixture f;
    ASSERT_EQ(f.init_result(), 0);
    // Setting the flag in the shared page stands for an asserted GPU. The shutdown then logs a
    // warning and returns with the service still active and the GPU still held.
    ipc_store(f.service().shared_ipc_page()->gpu_assert, uint32_t{1});
    f.service().shutdown();
    EXPECT_TRUE(log_.has("warning GPU Asserted: Force shutdown required."));
    EXPECT_TRUE(f.service().hold().active());
    EXPECT_TRUE(f.service().has_gpu());
  }
  ServiceFixture next;
  ASSERT_EQ(next.init_result(), 0);
  EXPECT_TRUE(next.service().hold().active());
  EXPECT_TRUE(next.service().has_gpu());
  ASSERT_NE(next.service().shared_ipc_page(), nullptr);
  // The new service must begin with a cleared flag. If the 1 set above carried over, its own
  // shutdown would be refused too.
  EXPECT_EQ(ipc_load(next.service().shared_ipc_page()->gpu_assert), 0u);
  next.service().shutdown();
  EXPECT_FALSE(next.service().hold().active());
  EXPECT_FALSE(next.service().has_gpu());
}

TEST_F(ServiceStartTest, StartAndStopEachAnnounceEveryKindOnce) {
  // The recorder is declared before the fixture so that it outlives the service that calls it. The
  // listener is added before start(), or the notice of the start would be missed.
  NoticeRecorder recorder;
  ServiceFixture f(stopped());
  f.notifier()->add_listener(&recorder);
  const std::vector<kvapiv2::ResourceType> all = {kvapiv2::KAVRO_PD, kvapiv2::KAVRO_DG, kvapiv2::KAVRO_VD,
                                                  kvapiv2::KAVRO_CC};
  ASSERT_EQ(f.start(), 0);
  // One notice that lists all four kinds is expected, in this order, not four notices of one kind
  // each. After the stop the same notice appears a second time.
  EXPECT_EQ(recorder.notices(), std::vector<std::vector<kvapiv2::ResourceType>>{all});
  f.stop();
  EXPECT_EQ(recorder.notices(), (std::vector<std::vector<kvapiv2::ResourceType>>{all, all}));
  f.notifier()->remove_listener(&recorder);
}

TEST_F(ServiceStartTest, SecondInitAnswersAlreadyActive) {
  ServiceFixture f;
  ASSERT_EQ(f.init_result(), 0);
  // The second call is refused with -103 and must leave the running start as it was, so the flags
  // are checked again afterwards.
  EXPECT_EQ(f.service().init(), -103);
  EXPECT_TRUE(f.service().hold().active());
  EXPECT_TRUE(f.service().has_gpu());
}

// One row of the start-up decision: the first three fields are the machine before the start, the
// others what the start must answer and which reboot it then waits for.
struct GpuModeCase {
  const char* options;
  int driver_model;   // 0 WDDM, 1 TCC
  const char* hwsch;  // the registry's HwSchMode before the start
  int result;
  const char* guard;  // empty: OK
  bool tcc_pending;
  bool hags_pending;
};

TEST_F(ServiceStartTest, GpuModeOptionsDecideWhetherTheServiceActivates) {
  const GpuModeCase cases[] = {
      {"", 1, "1", 0, "", false, false},                                 // already TCC
      {"", 0, "1", -22, TCC_TEXT, true, false},                          // switched, reboot needed
      {"[global]\ntcc=false\n", 0, "1", -22, HAGS_TEXT, false, true},    // scheduling turned on
      {"[global]\ntcc=false\n", 0, "2", 0, "", false, false},            // scheduling already on
      {"[global]\ntcc=false\nhags=false\n", 0, "1", 0, "", false, false},
  };
  // The TCC switch is decided first: row two also has HwSchMode "1", yet only the TCC reboot is
  // pending. With tcc=false the scheduling setting decides: "1" needs a reboot, "2" does not. With
  // hags=false as well, "1" no longer stops the start.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " HwSchMode " + c.hwsch);
    ServiceFixture::Options o = stopped();
    o.edit = [&](emu::HostDescription& d) {
      d.registry["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] = c.hwsch;
    };
    ServiceFixture f(o);
    // The options file and the driver model are set between construction and start(), since it is
    // the start whose decision they must affect.
    write_server_options(c.options);
    emu_cuda::EmuGpu::instance().set_driver_model(c.driver_model, c.driver_model);
    EXPECT_EQ(f.start(), c.result);
    auto& s = f.service();
    EXPECT_EQ(s.hold().tcc_reboot_pending(), c.tcc_pending);
    EXPECT_EQ(s.hold().hags_reboot_pending(), c.hags_pending);
    EXPECT_EQ(s.hold().active(), c.result == 0);
    EXPECT_EQ(s.hold().gpu_thread_running(), c.result == 0);
    // This hold has a name and lasts to the end of the loop body, so it comes after the
    // one-statement holds. Being declared after the fixture, it is released before the fixture is
    // destroyed.
    auto lock = s.hold();
    EXPECT_EQ(lock.guard().error_message(), c.guard);
  }
}

TEST_F(ServiceStartTest, FailedGpuStepsAreUndoneAndLeaveTheServiceInactive) {
  // Each row makes one GPU step fail, with the return code and log line expected for it. The
  // checks after the start are the same for every row, since the end state must not depend on
  // which step failed.
  struct Case {
    std::function<void()> inject;
    int result;
    const char* line;
  } cases[] = {
      {[] { emu_cuda::EmuGpu::instance().fail("cudaSetDevice", 100); }, -22, "error Failed to get GPU device"},
      {[] { emu::win32::DeviceRegistry::instance().fail_next(emu::EmuDriver::DEVICE, driver::IOCTL_GET_DMA_POOL); },
       -12, "error Failed to setup host DMA memory"},
      {[] { emu_cuda::EmuGpu::instance().fail("cudaMemcpyToSymbol:dma_pool", 1); }, -12,
       "error Failed to init GPU device resources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    emu_cuda::EmuGpu::instance().reset();
    // A capture of its own for each case, so a line logged by an earlier case cannot satisfy the
    // check.
    LogCapture log;
    ServiceFixture f(stopped());
    // The fault is set after the fixture is built and just before the start, so that the start is
    // what meets it.
    c.inject();
    EXPECT_EQ(f.start(), c.result);
    EXPECT_TRUE(log.has(c.line)) << log.text();
    auto& s = f.service();
    EXPECT_FALSE(s.hold().active());
    EXPECT_FALSE(s.has_gpu());
    EXPECT_EQ(s.events(), nullptr);
    EXPECT_FALSE(s.hold().gpu_thread_running());
    EXPECT_FALSE(s.hold().worker_running());
    auto lock = s.hold();
    EXPECT_EQ(lock.guard().error_message(), "Service not activated");
  }
}

TEST_F(ServiceStartTest, InactiveServiceMayAlwaysStop) {
  ServiceFixture f(stopped());
  emu_cuda::EmuGpu::instance().fail("cudaSetDevice", 100);
  // The start must fail for this test to mean anything: the point is that a service left inactive
  // by a failed start still agrees to a stop.
  ASSERT_NE(f.start(), 0);
  EXPECT_TRUE(f.service().can_stop());
  f.service().shutdown();  // nothing to stop
  EXPECT_FALSE(f.service().hold().active());
}

}  // namespace
}  // namespace kavro::server
