// The GPU thread and its kick on a running service without drive groups.

#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/server/service_fixture.h"
#include "kavro/storage/kavro_config.h"

namespace kavro::server {
namespace {

using kavro::testing::LogCapture;
using testing::ServiceFixture;

uint64_t req_version(KavroService& s) { return ipc_load(s.ipc_page->req_version); }
uint64_t run_version(KavroService& s) { return ipc_load(s.ipc_page->run_version); }

TEST(GpuThread, RestartKickWithoutGroupsSavesFailsTheLaunchAndReturns) {
  LogCapture log;
  ServiceFixture f;
  ASSERT_EQ(f.init_result(), 0);
  auto& s = f.service();
  const uint64_t epoch = f.config()->record().config_epoch();
  {
    std::scoped_lock lock(s.service_mutex);
    s.kick_gpu_thread(false);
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
    std::scoped_lock lock(s.service_mutex);
    s.kick_gpu_thread(false);
    EXPECT_EQ(req_version(s), n);
    EXPECT_EQ(run_version(s), n);
  }
}

TEST(GpuThread, KickAfterTheThreadEndedChangesNothing) {
  LogCapture log;
  ServiceFixture f;
  ASSERT_EQ(f.init_result(), 0);
  auto& s = f.service();
  std::unique_lock lock(s.service_mutex);
  s.end_gpu_thread();
  EXPECT_FALSE(s.gpu_thread_handle.joinable());
  EXPECT_TRUE(log.has("info gpu thread: exited"));
  const uint64_t req = req_version(s);
  s.kick_gpu_thread(false);
  EXPECT_EQ(req_version(s), req);
  lock.unlock();
}

TEST(GpuThread, KickAndStopAfterAGpuAssertNeitherHangNorTerminate) {
  ServiceFixture f;
  ASSERT_EQ(f.init_result(), 0);
  auto& s = f.service();
  ipc_store(s.ipc_page->gpu_assert, uint32_t{1});
  {
    std::scoped_lock lock(s.service_mutex);
    s.kick_gpu_thread(false);
  }
  EXPECT_EQ(req_version(s), 1u);
  // The service refuses to stop now; the fixture's stop is refused too, and
  // destroying the service still ends its threads (no joinable thread left).
  EXPECT_FALSE(s.can_stop());
  s.shutdown();
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(s.gpu_thread_handle.joinable());
}

}  // namespace
}  // namespace kavro::server
