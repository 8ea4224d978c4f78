// What a stop of the running service checks and undoes around its virtual
// drives: a stop is refused while a stripe-cache target is open, and the stop
// tries to remove every stripe cache before the GPU thread ends.
//
// The stripe cache is linked as start-up restores it and set up on the
// emulated device mapper; this platform cannot remove a target, which the stop
// must log and get past.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kavro/base/clock.h"
#include "kavro/base/testing/test_support.h"
#include "kavro/emu/driver/emu_device_mapper.h"
#include "kavro/server/kavro_service.h"
#include "kavro/server/service_fixture.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/virtual_drive.h"
#include "service_calls.h"

namespace kavro::server {
namespace {

using testing::ServiceFixture;

class StopChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceFixture::Options o;
    o.nvme_count = 2;
    o.clock = std::make_shared<ManualClock>();  // the worker stays asleep
    f_ = std::make_unique<ServiceFixture>(o);
    ASSERT_EQ(f_->init_result(), 0);
    auto ids = service_calls::add_nvme_pds(*f_, 2);
    {
      kvapi::DriveGroupCreateRequest req;
      req.set_mode(kvapi::DGM_RAID0);
      for (uint32_t id : ids) req.add_pd_ids(id);
      kvapi::DriveGroupCreateReply reply;
      grpc::ClientContext ctx;
      ASSERT_TRUE(f_->stub().DriveGroupCreate(&ctx, req, &reply).ok());
    }
    for (int i = 0; i < 2; ++i) {
      kvapi::VirtualDriveCreateRequest req;
      req.set_dg_id(0);
      req.set_size(1 << 20);
      kvapi::VirtualDriveCreateReply reply;
      grpc::ClientContext ctx;
      ASSERT_TRUE(f_->stub().VirtualDriveCreate(&ctx, req, &reply).ok());
    }
    // VD0 cached by VD1, its target set up.
    auto& s = f_->service();
    auto lock = s.hold();
    auto& dg = *lock.dgs().at(0);
    storage::KavroVirtualDrive* backend = dg.find_vd(0);
    storage::KavroVirtualDrive* cache = dg.find_vd(1);
    lock.link_stripe_cache(backend, cache);
    ASSERT_EQ(backend->setup_stripe_cache(false), 0);
    dm_ = f_->machine()->part<emu::EmuDeviceMapper>("device_mapper");
    ASSERT_TRUE(dm_);
    ASSERT_TRUE(dm_->target("dg0vd0"));
  }

  kavro::testing::LogCapture log_;
  std::unique_ptr<ServiceFixture> f_;
  std::shared_ptr<emu::EmuDeviceMapper> dm_;
};

TEST_F(StopChecksTest, AStopIsRefusedWhileAVirtualDriveIsOpen) {
  auto& s = f_->service();
  EXPECT_TRUE(s.can_stop());
  dm_->set_open_count("dg0vd0", 1);
  EXPECT_FALSE(s.can_stop());
  EXPECT_TRUE(log_.has("warning DG0/VD0 busy; Abort shutdown!"));
  EXPECT_TRUE(s.hold().active());
  dm_->set_open_count("dg0vd0", 0);
  EXPECT_TRUE(s.can_stop());
}

TEST_F(StopChecksTest, StopTriesToRemoveEveryStripeCacheBeforeTheGpuThreadEnds) {
  f_->stop();
  EXPECT_TRUE(log_.has("error Failed to remove stripe cache: -130"));
  EXPECT_TRUE(log_.has("warning Failed to remove cache of DG0/VD0"));
  EXPECT_TRUE(dm_->target("dg0vd0"));  // the platform keeps it
  const std::string text = log_.text();
  const auto removal = text.find("Failed to remove cache of DG0/VD0");
  const auto exited = text.find("gpu thread: exited");
  ASSERT_NE(exited, std::string::npos);
  EXPECT_LT(removal, exited);
}

}  // namespace
}  // namespace kavro::server
