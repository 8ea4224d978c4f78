// A group and its virtual drive against the emulated kernel driver: the
// requests it records (inside the service-request envelope), the group and the
// virtual drive's disk that come and go.
#include <gtest/gtest.h>

#include <cstring>

#include "dg_test_doubles.h"
#include "kavro/emu/driver/emu_device_mapper.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/win32/emulated_programs.h"
#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/device.h"
#include "kavro/os/kavro_handle.h"
#include "kavro/server/ports/driver_dg_port.h"

namespace kavro::storage {
namespace {

using testing::DgRig;
using testing::vd_entry;

// The service-request envelope of one inner request: code, payload length,
// payload, then eight zero bytes.
std::vector<uint8_t> envelope(uint32_t code, const void* payload, uint32_t len) {
  // The vector starts zeroed, so the trailing eight bytes need no write of their own. A 4-byte id
  // gives 8 + 4 + 8 = 20 bytes.
  std::vector<uint8_t> out(8 + len + 8, 0);
  std::memcpy(out.data(), &code, 4);
  std::memcpy(out.data() + 4, &len, 4);
  std::memcpy(out.data() + 8, payload, len);
  return out;
}

// Picks the enveloped requests out of the device log in recorded order and drops other operations.
// The log belongs to a shared registry, so a test that counts requests clears it first.
std::vector<std::vector<uint8_t>> service_requests() {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& op : emu::win32::DeviceRegistry::instance().log(emu::EmuDriver::DEVICE))
    if (op.kind == "ioctl" && op.code == driver::IOCTL_MINIPORT_PROCESS_SERVICE_IRP_CODE) out.push_back(op.in);
  return out;
}

// Runs a group and one virtual drive through their whole life, then compares what the driver
// recorded with the expected bytes. Refused calls are made on purpose, to show that the driver
// keeps the order of creation and removal.
TEST(DgOnEmulatedDriver, CreateStartStopWithTheirRecordedRequests) {
  emu::TempHost host({.nvme_count = 1});
  auto drv = host.machine()->part<emu::EmuDriver>("driver");
  ASSERT_TRUE(drv);
  auto handle = os::open_kavro_interface();
  ASSERT_TRUE(os::is_valid_handle(handle));
  // Done after the handle is opened, so index 0 of the recorded requests is the group's first
  // create.
  emu::win32::DeviceRegistry::instance().clear_log(emu::EmuDriver::DEVICE);

  DgRig rig;
  // The group must reach the emulated driver through the DriverDgPort in ctx, so the rig's own
  // driver is dropped.
  rig.driver = nullptr;
  DgContext ctx{std::make_shared<server::DriverDgPort>(handle), rig.events, rig.cc};
  auto dg = KavroDriveGroup::create(2, kvapi::DGM_RAID1, 5000, rig.members("OO", 2), rig.pds.ipc.get(), ctx,
                                    kvapi::DGF_SKIP_HEAD_STRIPE, 0x41, SYNC_POS_DONE, kvapi::DGIT_DEFAULT,
                                    kvapi::RBS_HIGH, DgOrigin::NEW_REQUEST);
  ASSERT_EQ(dg->state, kvapi::DGS_OPTIMAL);
  ASSERT_EQ(dg->start(), 0);
  EXPECT_EQ(drv->drive_groups(), std::set<uint32_t>{2});
  // A second registration of the same id is refused by the driver.
  EXPECT_EQ(dg->start(), -5);

  KavroVirtualDrive* vd = dg->create_vd(vd_entry(2, 0, 1, 64, "00000000000000AB"));
  ASSERT_NE(vd, nullptr);
  ASSERT_EQ(vd->start(), 0);
  // The key holds the group id above the low 16 bits and the virtual drive id below: (2 << 16) | 0
  // = 0x20000.
  auto shown = drv->virtual_drive(0x20000);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->payload.first_block, 1u);
  EXPECT_EQ(shown->payload.blocks, 64u);
  EXPECT_EQ(std::string(shown->payload.nqn), vd->nqn);
  EXPECT_TRUE(drv->virtual_drive(0x20000));
  // The group cannot go while its virtual drive is there.
  EXPECT_EQ(dg->stop(), -5);

  // The group is reset before its virtual drive resumes, and ready is checked after both.
  ASSERT_EQ(dg->reset(), 0);
  ASSERT_EQ(vd->resume(), 0);
  EXPECT_TRUE(drv->virtual_drive(0x20000)->ready);
  // The virtual drive goes first this time, which is what lets the same group stop succeed below.
  ASSERT_EQ(vd->stop(), 0);
  EXPECT_FALSE(drv->virtual_drive(0x20000));
  ASSERT_EQ(dg->stop(), 0);
  EXPECT_TRUE(drv->drive_groups().empty());

  // Carries the 5000 and the id 2 that were passed to KavroDriveGroup::create, and both create
  // requests must match it.
  const driver::DgCreatePayload create{5000, 2, 0};
  const uint32_t id = 2;
  const uint32_t key = 0x20000;
  // The resume payload is 64 bits wide, with 1 in the upper half and the drive key in the lower:
  // 0x100020000.
  const uint64_t resume = (1ull << 32) | key;
  auto reqs = service_requests();
  // The two refused calls are recorded as well: create, refused create, drive create, refused
  // destroy, reset, resume, drive destroy, destroy.
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[0], envelope(driver::IOCTL_DG_CREATE, &create, 16));
  EXPECT_EQ(reqs[1], envelope(driver::IOCTL_DG_CREATE, &create, 16));
  // Only the length and the code of this request are compared here; the payload was checked
  // through the driver's view of the drive above.
  EXPECT_EQ(reqs[2].size(), 8u + 392u + 8u);
  // The code is stored low byte first, so these four bytes read as 0x00042438.
  EXPECT_EQ(std::vector<uint8_t>(reqs[2].begin(), reqs[2].begin() + 4),
            (std::vector<uint8_t>{0x38, 0x24, 0x04, 0x00}));  // IOCTL_VD_CREATE
  EXPECT_EQ(reqs[3], envelope(driver::IOCTL_DG_DESTROY, &id, 4));
  EXPECT_EQ(reqs[4], envelope(driver::IOCTL_DG_RESET, &id, 4));
  EXPECT_EQ(reqs[5], envelope(driver::IOCTL_VD_RESUME, &resume, 8));
  EXPECT_EQ(reqs[6], envelope(driver::IOCTL_VD_DESTROY, &key, 4));
  EXPECT_EQ(reqs[7], envelope(driver::IOCTL_DG_DESTROY, &id, 4));
}

// Puts a cache drive in front of a data drive, then follows the device-mapper target through
// setup, use, flush and a removal that fails.
TEST(DgOnEmulatedDriver, StripeCacheThroughTheEmulatedDmsetup) {
  emu::TempHost host({.nvme_count = 1});
  auto drv = host.machine()->part<emu::EmuDriver>("driver");
  auto dm = host.machine()->part<emu::EmuDeviceMapper>("device_mapper");
  ASSERT_TRUE(drv && dm);
  auto handle = os::open_kavro_interface();
  ASSERT_TRUE(os::is_valid_handle(handle));
  // The run list is shared, so it is emptied here for runs.front() to be this test's create
  // command.
  emu::win32::EmulatedPrograms::instance().clear_runs();

  DgRig rig;
  DgContext ctx{std::make_shared<server::DriverDgPort>(handle), rig.events, rig.cc};
  auto dg = KavroDriveGroup::create(1, kvapi::DGM_RAID5, 3000, rig.members("OOO", 1), rig.pds.ipc.get(), ctx, 0,
                                    0x41, SYNC_POS_DONE, kvapi::DGIT_DEFAULT, kvapi::RBS_HIGH, DgOrigin::STARTUP);
  ASSERT_EQ(dg->start(), 0);
  KavroVirtualDrive* data = dg->create_vd(vd_entry(1, 0, 0, 100, "D1"));
  KavroVirtualDrive* cache = dg->create_vd(vd_entry(1, 1, 100, 50, "C1"));
  ASSERT_TRUE(data && cache);
  ASSERT_EQ(data->start(), 0);
  ASSERT_EQ(cache->start(), 0);
  // The pair is linked by hand in both directions before setup. Setup is called on the data drive
  // yet needs the cache drive's path, and the cache drive's check below answers for the target
  // named after the data drive.
  data->cache_vd = cache;
  cache->cached_vd = data;
  const std::string data_path = data->get_disk_path();
  const std::string cache_path = cache->get_disk_path();
  // Both paths go into the target's table, so a placeholder has to be caught before setup.
  ASSERT_NE(data_path, "N/A");
  ASSERT_NE(cache_path, "N/A");

  ASSERT_EQ(data->setup_stripe_cache(false), 0);
  auto target = dm->target("dg1vd0");
  ASSERT_TRUE(target);
  // 100 blocks = 800 sectors; RAID5 of three has two data drives.
  EXPECT_EQ(target->table, "0 800 stripecache 2 " + data_path + " " + cache_path + " 0");
  EXPECT_EQ(data->check(), 0);
  // With the target held open once, the check reports busy (-16). The count returns to 0 so that
  // it plays no part in the removal results below.
  dm->set_open_count("dg1vd0", 1);
  EXPECT_EQ(cache->check(), -16);
  dm->set_open_count("dg1vd0", 0);

  // Starts outside the 0 to 1 range, so reading 0.0 afterwards proves that the refused removal
  // wrote it.
  double fraction = -1;
  EXPECT_EQ(data->remove_stripe_cache(true, &fraction), -11);
  EXPECT_EQ(fraction, 0.0);
  // Removal before a flush gives -11. Once the flush reports 1.0, the same call gets further and
  // ends with -130 instead.
  ASSERT_EQ(data->start_flush_cache(), 0);
  ASSERT_EQ(data->flush_progress(&fraction), 0);
  EXPECT_EQ(fraction, 1.0);
  // This platform has no way to remove a target: the cache stays on.
  EXPECT_EQ(data->remove_stripe_cache(true, &fraction), -130);
  EXPECT_TRUE(data->stripe_cache_on);
  EXPECT_TRUE(dm->target("dg1vd0"));

  const auto runs = emu::win32::EmulatedPrograms::instance().runs();
  ASSERT_FALSE(runs.empty());
  for (const auto& run : runs) EXPECT_EQ(run.at(0), "dmsetup");
  EXPECT_EQ(runs.front(), (std::vector<std::string>{"dmsetup", "create", "dg1vd0", "--table", target->table}));
}

}  // namespace
}  // namespace kavro::storage
