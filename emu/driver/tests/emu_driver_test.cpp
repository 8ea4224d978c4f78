/*
 * Checks the emulated driver that a host's machine brings up, from taking controllers over to the
 * raw buffers passed through ioctl. Each fixture test builds its own two-drive host, so held
 * controllers and recorded events do not carry over between tests. Control calls return 0 or a
 * negative number, while ioctl returns a Windows error code with 0 for success.
 */
#include "kavro/emu/driver/emu_driver.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/win32.h"

using namespace kavro::emu;

namespace {

struct Driver : ::testing::Test {
  // Must stay the first member: the initialisers of drv and nqn0 below call into it, and members
  // are built in declaration order.
  TempHost host{{.nvme_count = 2, .nvme_size = (1ull << 30) + 1234}};
  std::shared_ptr<EmuDriver> drv = host.machine()->part<EmuDriver>("driver");
  std::string nqn0 = host.machine()->description().devices[0].nqn;
};

}  // namespace

TEST(UsableSize, AlignedSizeLessTheMetadataArea) {
  EXPECT_EQ(usable_size(4ull << 30), (4ull << 30) - (64ull << 20));
  // The odd 4095 bytes are rounded off before the 64 MiB come off. The two sizes below leave
  // nothing, and 1000 must give 0 rather than wrap below zero.
  EXPECT_EQ(usable_size((1ull << 30) + 4095), (1ull << 30) - (64ull << 20));
  EXPECT_EQ(usable_size(64ull << 20), 0u);
  EXPECT_EQ(usable_size(1000), 0u);
}

TEST_F(Driver, ComesUpWithTheMachineAndListsItsControllers) {
  ASSERT_TRUE(drv);
  auto cs = drv->controllers();
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_FALSE(cs[0].held);  // on the inbox driver until taken over
  EXPECT_EQ(drv->take_controller(nqn0), 0);
  EXPECT_EQ(drv->take_controller(nqn0), 0);  // taking it again changes nothing
  EXPECT_EQ(drv->take_controller("nqn.unknown"), -2);
  EXPECT_EQ(drv->release_controller(nqn0), 0);
  EXPECT_FALSE(drv->instance(0));
}

TEST_F(Driver, DescriptionCanStartAControllerHeld) {
  // The property is set while the host is being described, so the controller is already held at
  // instance 0 without a take_controller call.
  TempHost other({.nvme_count = 1, .edit = [](HostDescription& d) { d.devices[0].props["driver"] = "kavro"; }});
  auto d = other.machine()->part<EmuDriver>("driver");
  auto c = d->controller(other.machine()->description().devices[0].nqn);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->held);
  EXPECT_EQ(c->instance, 0);
}

TEST_F(Driver, HotRemovalAndArrivalArePosted) {
  ASSERT_EQ(drv->take_controller(nqn0), 0);
  std::vector<DriveEvent> seen;
  int id = drv->subscribe([&](const DriveEvent& e) { seen.push_back(e); });
  ASSERT_EQ(drv->hot_remove("nvme0"), 0);
  EXPECT_EQ(drv->hot_remove("nvme0"), -2);  // already gone
  // A removed controller cannot be queried or mapped.
  kavro::driver::PciNvmeQuery q{};
  std::memcpy(q.nqn, nqn0.data(), nqn0.size());
  DWORD n = 0;
  // The same buffer serves as input and output. The request itself succeeds for a removed drive; a
  // capacity of 0 is what tells the caller.
  ASSERT_EQ(drv->ioctl(kavro::driver::IOCTL_PCI_NVME_QUERY, &q, sizeof(q), &q, sizeof(q), &n), 0u);
  EXPECT_EQ(q.capacity, 0u);
  ASSERT_EQ(drv->hot_add("nvme0"), 0);
  // Unsubscribing before nvme1 goes keeps seen at two entries, while the driver's own list still
  // records the third.
  drv->unsubscribe(id);
  ASSERT_EQ(drv->hot_remove("nvme1"), 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, DriveEvent::Kind::REMOVAL);
  EXPECT_EQ(seen[0].nqn, nqn0);
  EXPECT_EQ(seen[0].instance, 0);
  EXPECT_EQ(seen[1].kind, DriveEvent::Kind::ARRIVAL);
  EXPECT_EQ(drv->events().size(), 3u);
  EXPECT_EQ(drv->events()[2].instance, -1);  // nvme1 was never taken over
}

TEST_F(Driver, SecurityTransfersGoToTheHandlerWithTheirDrive) {
  ASSERT_EQ(drv->take_controller(nqn0), 0);
  SecurityTransfer got{};
  std::vector<std::uint8_t> sent;
  drv->set_security_handler([&](const SecurityTransfer& t) -> DWORD {
    got = t;
    if (t.send) sent.assign(t.data, t.data + t.length);
    else std::memset(t.out, 0xAB, t.out_length);
    return 0;
  });
  // Send: {instance 0, protocol 1, 0, ComID 0x07FE, length 3, data, 4 zero bytes}.
  std::vector<std::uint8_t> send = {0, 0, 0, 0, 1, 0, 0xFE, 0x07, 3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0};
  DWORD n = 0;
  // 19 is 12 header bytes, 3 of data and 4 zeros. Numbers are little-endian, so FE 07 reads as
  // 0x07FE.
  ASSERT_EQ(drv->ioctl(kavro::driver::IOCTL_SED_SECURITY_SEND, send.data(), 19, nullptr, 0, &n), 0u);
  EXPECT_TRUE(got.send);
  EXPECT_EQ(got.device, "nvme0");
  EXPECT_EQ(got.com_id, 0x07FE);
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  std::vector<std::uint8_t> recv = {0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> out(512);
  ASSERT_EQ(drv->ioctl(kavro::driver::IOCTL_SED_SECURITY_RECV, recv.data(), 16, out.data(), 512, &n), 0u);
  // The last byte shows that the handler was given the full 512-byte output length.
  EXPECT_EQ(out[511], 0xAB);
  recv[0] = 9;  // no such instance
  EXPECT_NE(drv->ioctl(kavro::driver::IOCTL_SED_SECURITY_RECV, recv.data(), 16, out.data(), 512, &n), 0u);
}

TEST_F(Driver, UnknownRequestIsInvalidFunction) {
  DWORD n = 0;
  EXPECT_EQ(drv->ioctl(0x42FFC, nullptr, 0, nullptr, 0, &n), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  // An envelope whose stated length does not match its size.
  std::vector<std::uint8_t> env(20, 0);
  env[0] = 0x34, env[1] = 0x24, env[2] = 0x04;  // IOCTL_DG_DESTROY
  // Of the 20 bytes, 16 are header, so only a stated length of 4 would match.
  env[4] = 8;                                   // claims 8 payload bytes, carries 4
  EXPECT_EQ(drv->ioctl(kavro::driver::IOCTL_MINIPORT_PROCESS_SERVICE_IRP_CODE, env.data(), 20, env.data(), 20, &n),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
