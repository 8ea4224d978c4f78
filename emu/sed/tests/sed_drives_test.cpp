// The machine makes its self-encrypting drives from the host description.
#include <gtest/gtest.h>

#include "kavro/emu/sed_drives.h"
#include "kavro/emu/temp_host.h"

namespace kavro::emu {
namespace {

// Device 0 has no sed_locked and is expected to be locked, which pins the default; device 1 turns
// it off. Device 2 has no sed property at all, so the lookup by its name must give null.
TEST(EmuSedDrives, MadeAtBootFromTheDescription) {
  TempHost host({.nvme_count = 3, .edit = [](HostDescription& d) {
                   d.devices[0].props = {{"sed", "opal2"}, {"sed_pin", "00112233"}};
                   d.devices[1].props = {{"sed", "enterprise"}, {"sed_locked", "false"}, {"sed_comid", "0x7FE"}};
                 }});
  auto drives = EmuSedDrives::of(*host.machine());
  auto d0 = drives->find(host.machine()->description().devices[0].name);
  auto d1 = drives->find(host.machine()->description().devices[1].name);
  ASSERT_NE(d0, nullptr);
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(drives->find(host.machine()->description().devices[2].name), nullptr);
  EXPECT_TRUE(d0->locked());
  EXPECT_FALSE(d1->locked());
  // Discovery shows the base ComID in the SSC feature (the third descriptor).
  std::vector<uint8_t> buf(2048);
  ASSERT_EQ(d1->security_recv(1, 1, buf.data(), buf.size()), 0u);
  // The SSC feature starts at byte 80: a 48-byte discovery header, then two descriptors of 16
  // bytes each. Its code and base ComID are big-endian, so 0x7FE reads as 07 FE at offsets 4 and
  // 5.
  const size_t ssc = 48 + 16 + 16;
  EXPECT_EQ(buf[ssc], 0x01);
  EXPECT_EQ(buf[ssc + 1], 0x00);
  EXPECT_EQ(buf[ssc + 4], 0x07);
  EXPECT_EQ(buf[ssc + 5], 0xFE);
}

// Each refused case breaks one rule: "0g" is not hex, "123" has an odd digit count, ComID 1 is
// below 2 and 70000 is above 65535.
TEST(EmuSedDrives, UnreadableMarksMakeNoDrive) {
  struct Case {
    std::map<std::string, std::string> props;
    bool made;
  } cases[] = {
      {{{"sed", "opal2"}}, true},
      {{{"sed", "opal3"}}, false},
      {{{"sed", "opal2"}, {"sed_pin", "0g"}}, false},
      {{{"sed", "opal2"}, {"sed_pin", "123"}}, false},
      {{{"sed", "opal2"}, {"sed_locked", "yes"}}, false},
      {{{"sed", "opal2"}, {"sed_try_limit", "x"}}, false},
      {{{"sed", "opal2"}, {"sed_comid", "1"}}, false},
      {{{"sed", "opal2"}, {"sed_comid", "70000"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    HostDevice d;
    d.kind = "nvme";
    d.props = c.props;
    OpalDriveConfig config;
    EXPECT_EQ(opal_config_from_device(d, config), c.made);
  }
  // The same mark on another kind of device is ignored.
  HostDevice scsi;
  scsi.kind = "scsi";
  scsi.props = {{"sed", "opal2"}};
  OpalDriveConfig config;
  EXPECT_FALSE(opal_config_from_device(scsi, config));
}

}  // namespace
}  // namespace kavro::emu
