// Drives against the emulated kernel driver: registration, the driver numbers
// it hands out, and metadata written through its internal I/O onto the
// drive's image, right behind the usable size the driver reports.
#include <gtest/gtest.h>

#include <cstring>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/temp_host.h"
#include "kavro/os/kavro_handle.h"
#include "kavro/server/ports/driver_pd_platform.h"
#include "kavro/storage/nvme_pci_drive.h"
#include "pd_test_doubles.h"

namespace kavro::storage {
namespace {

using testing::PdRig;
using testing::pd_conf;

// The Windows storage stack's part of moving a controller between drivers,
// which the emulated driver does on request.
class BindingQueries : public testing::FakePlatform {
 public:
  explicit BindingQueries(std::shared_ptr<emu::EmuDriver> drv) : drv_(std::move(drv)) {}
  int nvme_bind(const std::string& nqn) override { return drv_->take_controller(nqn) >= 0 ? 0 : -19; }
  int nvme_unbind_devpath(const std::string& nqn, const std::string&) override {
    return drv_->release_controller(nqn);
  }
  int nvme_get_devpath(const std::string& nqn, std::string* path, int) override {
    *path = "emu#" + nqn;
    return 0;
  }
  int get_slot_bdf_by_nqn(const std::string&, uint64_t*, int) override { return -2; }

 private:
  std::shared_ptr<emu::EmuDriver> drv_;
};

TEST(PdOnEmulatedDriver, FakeAndNvmeDrivesComeUpAndKeepMetadataBehindUsableSectors) {
  emu::TempHost host({.nvme_count = 2});
  auto machine = host.machine();
  auto drv = machine->part<emu::EmuDriver>("driver");
  ASSERT_TRUE(drv);
  auto handle = os::open_kavro_interface();
  ASSERT_TRUE(os::is_valid_handle(handle));
  auto ctrls = drv->controllers();
  ASSERT_EQ(ctrls.size(), 2u);
  const emu::HostDevice dev = ctrls[0].desc;

  PdRig rig;
  PdContext ctx = rig.ctx();
  ctx.platform = std::make_shared<server::DriverPdPlatform>(handle, std::make_shared<BindingQueries>(drv));

  auto fake = KavroPhysicalDrive::create_drive(ctx, pd_conf(0, kvapi::PDT_FAKE, "kavro.fake:0"));
  ASSERT_EQ(fake->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  const int fake_id = fake->instance();
  ASSERT_TRUE(drv->instance(fake_id));
  EXPECT_EQ(drv->instance(fake_id)->kind, emu::EmuDriver::InstanceKind::ALLOCATED);

  auto nvme = KavroPhysicalDrive::create_drive(ctx, pd_conf(1, kvapi::PDT_NVME_PCI, dev.nqn));
  ASSERT_EQ(nvme->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  ASSERT_TRUE(drv->controller(dev.nqn)->held);
  EXPECT_EQ(nvme->instance(), drv->controller(dev.nqn)->instance);
  EXPECT_NE(nvme->instance(), fake_id);
  EXPECT_EQ(nvme->nr_sects() * 512, emu::usable_size(dev.size));
  EXPECT_EQ(rig.ipc->pd_states[nvme->instance()], static_cast<uint32_t>(kvapi::PDS_UNCONFIGURED_GOOD));

  kvapi::KavroConfig conf;
  conf.set_config_epoch(3);
  conf.set_uuid_low(0x2000000000000011ULL);
  conf.set_uuid_high(0x2000000000000022ULL);
  const std::string bytes = conf.SerializeAsString();
  ASSERT_EQ(nvme->write_config_copy(make_meta_header(conf.uuid_low(), conf.uuid_high(), bytes, 1), bytes), 0);
  EXPECT_EQ(nvme->check_metadata(3, conf.uuid_high(), conf.uuid_low()), 0);
  EXPECT_EQ(nvme->check_metadata(4, conf.uuid_high(), conf.uuid_low()), -22);

  // On the image: the header 64 MiB before the 4 KiB-aligned end, the copy behind it.
  auto image = machine->image(dev.name);
  ASSERT_TRUE(image);
  char magic[16] = {};
  ASSERT_EQ(image->read(emu::usable_size(dev.size), magic, sizeof(magic)), 0);
  EXPECT_EQ(std::memcmp(magic, "KavroTech Magic", 16), 0);
  std::string copy(bytes.size(), '\0');
  ASSERT_EQ(image->read(emu::usable_size(dev.size) + 4096, copy.data(), copy.size()), 0);
  EXPECT_EQ(copy, bytes);

  fake.reset();  // gives its driver number back
  const auto freed = drv->instance(fake_id);
  EXPECT_TRUE(!freed || freed->kind == emu::EmuDriver::InstanceKind::NONE);
}

TEST(PdOnEmulatedDriver, ControllerTheDriverDoesNotHoldEndsMissing) {
  emu::TempHost host({.nvme_count = 1});
  auto drv = host.machine()->part<emu::EmuDriver>("driver");
  auto handle = os::open_kavro_interface();
  const std::string nqn = drv->controllers()[0].desc.nqn;
  PdRig rig;
  PdContext ctx = rig.ctx();
  // The binding claims success but never moves the controller.
  struct NoBind : BindingQueries {
    using BindingQueries::BindingQueries;
    int nvme_bind(const std::string&) override { return 0; }
  };
  auto nobind = std::make_shared<NoBind>(drv);
  ctx.platform = std::make_shared<server::DriverPdPlatform>(handle, nobind);
  auto pd = KavroPhysicalDrive::create_drive(ctx, pd_conf(1, kvapi::PDT_NVME_PCI, nqn, 0, 0, 1000));
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
  EXPECT_EQ(nobind->sleeps, 20);  // twenty one-second attempts, on the double's clock
}

}  // namespace
}  // namespace kavro::storage
