/*
 * Exercises PCI config access through the emulated driver, and the text form of a PCI address. The
 * fixture registers one shared config space with the driver; tests set its bytes with raw writes
 * and read them back through a pci_config_accessor, whose calls travel as device requests. Raw
 * access leaves no entry in the device log, so the log shows what the accessor sent. The list
 * tests build capability chains, some of them broken or circular, and expect each walk to end with
 * an offset or -1.
 */
#include "kavro/os/pci_config.h"

#include <gtest/gtest.h>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/device.h"
#include "log_capture.h"

using namespace kavro::os;
using namespace kavro::driver;
using kavro::emu::EmuDriver;
using kavro::emu::PciConfigSpace;
using kavro::emu::win32::DeviceRegistry;

namespace {

// Bits 16-23 hold the bus, 8-15 the device and 0-7 the function, so 0x42 in the third byte is bus
// 42.
constexpr std::uint64_t TEST_FN = 0x00420000;  // 0000:42:00.0

class PciConfig : public ::testing::Test {
 protected:
  // Must stay the first member: drv is taken from its machine, and reverse destruction releases
  // the handle and the driver reference before the host.
  kavro::emu::TempHost host{{.nvme_count = 1}};
  std::shared_ptr<EmuDriver> drv = host.machine()->part<EmuDriver>("driver");
  std::shared_ptr<KavroHandle> h = open_kavro_interface();
  std::shared_ptr<PciConfigSpace> fn = std::make_shared<PciConfigSpace>();
  LogCapture log;

  // The driver shares fn instead of copying it, so bytes a test sets later are visible to the
  // accessor.
  void SetUp() override { drv->add_pci_function(TEST_FN, fn); }
  // Tests compare two of these counts, because the log may already hold entries from the set-up.
  std::size_t requests() const { return DeviceRegistry::instance().log(EmuDriver::DEVICE).size(); }
  // Status with the capability-list bit, and a first pointer.
  void cap_list(std::uint8_t first) {
    fn->raw_write(0x06, {0x10, 0x00});
    fn->raw_write(0x34, {first});
  }
};

}  // namespace

TEST_F(PciConfig, ReadsAndWritesOfEachWidth) {
  pci_config_accessor acc(TEST_FN, h);
  // The space is little-endian: 0x80 to 0x83 hold D4 C3 B2 A1, so the byte at 0x81 is C3 and the
  // word at 0x82 is A1B2.
  fn->raw_write32(0x80, 0xA1B2C3D4);
  EXPECT_EQ(acc.read8(0x81), 0xC3);
  EXPECT_EQ(acc.read16(0x82), 0xA1B2);
  EXPECT_EQ(acc.read32(0x80), 0xA1B2C3D4u);
  EXPECT_EQ(acc.write16(0x84, 0xBEEF), 0);
  EXPECT_EQ(acc.write8(0x86, 0x12), 0);
  // 0xBEEF lands as EF BE at 0x84, 0x12 follows at 0x86 and 0x87 stays zero, so neither write
  // spilled past its width.
  EXPECT_EQ(fn->raw_read32(0x84), 0x0012BEEFu);
  auto op = DeviceRegistry::instance().log(EmuDriver::DEVICE).back();
  EXPECT_EQ(op.code, IOCTL_PCI_CONFIG_WRITE);
  // {address, offset 0x86, value 0x12, width 1, 0}
  const std::vector<std::uint8_t> expected = {0x00, 0x00, 0x42, 0, 0, 0, 0, 0, 0x86, 0, 0, 0,
                                              0x12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(op.in, expected);
}

TEST_F(PciConfig, AbsentFunctionReadsAllOnesAndRefusesWrites) {
  // Nothing is registered at bus 99. A read has no error result, so a caller cannot tell this from
  // a register that really holds all ones; a write does return an error.
  pci_config_accessor acc(0x00990000, h);
  EXPECT_EQ(acc.read8(0), 0xFF);
  EXPECT_EQ(acc.read16(0), 0xFFFF);
  EXPECT_EQ(acc.read32(0), 0xFFFFFFFFu);
  EXPECT_EQ(acc.write32(0x10, 1), -5);
  EXPECT_TRUE(log.has("debug Failed to write pci config of 0000:99:00.0, error = 2"));
}

TEST_F(PciConfig, NoHandleReadsAllOnesWritesMinusTwo) {
  pci_config_accessor acc(TEST_FN, nullptr);
  EXPECT_EQ(acc.read8(0), 0xFF);
  EXPECT_EQ(acc.read16(0), 0xFFFF);
  EXPECT_EQ(acc.read32(0), 0xFFFFFFFFu);
  EXPECT_EQ(acc.write8(0, 1), -2);
  // An all-ones status has the capability-list bit set, so that bit alone cannot end this walk.
  EXPECT_EQ(acc.find_capability(0x10), -1);
  EXPECT_TRUE(log.has("warning __pci_config_read: Failed to get kavro handle"));
  EXPECT_TRUE(log.has("warning __pci_config_write: Failed to get kavro handle"));
}

TEST_F(PciConfig, NoCapabilityListEndsBothWalksAfterOneRequest) {
  pci_config_accessor acc(TEST_FN, h);
  std::size_t before = requests();
  EXPECT_EQ(acc.find_capability(0x10), -1);
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(acc.find_ext_capability(0x1), -1);
  // The extended walk depends on a PCI Express capability in the standard list, so it also stops
  // at the status word. The 2 counts both walks.
  EXPECT_EQ(requests(), before + 2);
}

TEST_F(PciConfig, WalksTheEmulatedNvmeFunction) {
  const auto& dev = host.machine()->description().devices[0];
  pci_config_accessor acc(dev.pci_addr, h);
  EXPECT_EQ(acc.find_capability(0x01), 0x40);
  EXPECT_EQ(acc.find_capability(0x11), 0x50);
  EXPECT_EQ(acc.find_capability(0x10), 0x70);
  EXPECT_EQ(acc.find_capability(0x05), -1);
  EXPECT_EQ(acc.find_ext_capability(0x0001), 0x100);
  EXPECT_EQ(acc.find_ext_capability(0x0003), 0x150);
  EXPECT_EQ(acc.find_ext_capability(0x0029), -1);
  // The slot port above it: slot number and indicator control in its PCI Express capability.
  pci_config_accessor port(dev.port_addr, h);
  int pcie = port.find_capability(0x10);
  // Fatal on failure, because -1 cast to unsigned would wrap in the offsets below.
  ASSERT_GT(pcie, 0);
  // The slot number fills bits 19-31, so the shift isolates it without a mask.
  EXPECT_EQ(port.read32(static_cast<std::uint32_t>(pcie) + 0x14) >> 19, static_cast<std::uint32_t>(dev.slot));
  ASSERT_EQ(port.write16(static_cast<std::uint32_t>(pcie) + 0x18, 0x0140), 0);  // attention on, power on
  EXPECT_EQ(port.read16(static_cast<std::uint32_t>(pcie) + 0x18), 0x0140);
  // Capability headers are read-only.
  ASSERT_EQ(port.write8(static_cast<std::uint32_t>(pcie), 0x05), 0);
  // The write above reports success although the byte is dropped; a changed id would make this
  // search miss the offset.
  EXPECT_EQ(port.find_capability(0x10), pcie);
}

// Pointers lose their low two bits (0x41 leads to 0x40, 0x63 to 0x60), and one below 0x40 ends the
// walk. The loop cases would never return if the walk did not notice or limit repeats.
TEST_F(PciConfig, StandardListGuards) {
  pci_config_accessor acc(TEST_FN, h);
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> caps;  // offset -> {id, next}
    std::uint8_t first;
    std::uint8_t wanted;
    int expected;
  } cases[] = {
      {"found second", {{0x40, {0x01, 0x60}}, {0x60, {0x10, 0x00}}}, 0x40, 0x10, 0x60},
      {"low pointer bits ignored", {{0x40, {0x01, 0x63}}, {0x60, {0x10, 0x00}}}, 0x41, 0x10, 0x60},
      {"loop back to first", {{0x40, {0x01, 0x60}}, {0x60, {0x05, 0x40}}}, 0x40, 0x10, -1},
      {"self loop", {{0x40, {0x01, 0x40}}}, 0x40, 0x10, -1},
      {"id 0xFF ends", {{0x40, {0xFF, 0x60}}, {0x60, {0x10, 0x00}}}, 0x40, 0x10, -1},
      {"end of list", {{0x40, {0x01, 0x00}}}, 0x40, 0x10, -1},
      {"no first pointer", {}, 0x00, 0x10, -1},
      {"pointer into the header", {{0x40, {0x01, 0x08}}}, 0x40, 0x10, -1},
  };
  for (const auto& c : cases) {
    // A fresh space replaces the former one at the same address, so no entry leaks from case to
    // case.
    fn = std::make_shared<PciConfigSpace>();
    drv->add_pci_function(TEST_FN, fn);
    cap_list(c.first);
    for (const auto& [off, bytes] : c.caps) fn->raw_write(off, bytes);
    EXPECT_EQ(acc.find_capability(c.wanted), c.expected) << c.what;
  }
}

TEST_F(PciConfig, ExtendedListGuards) {
  pci_config_accessor acc(TEST_FN, h);
  // Packs the id in bits 0-15, version 1 in bits 16-19 and the next offset from bit 20: ext(1,
  // 0x140) is 0x14010001.
  auto ext = [](std::uint16_t id, std::uint32_t next) { return id | (1u << 16) | (next << 20); };
  struct Case {
    const char* what;
    bool has_pcie;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> headers;
    std::uint16_t wanted;
    int expected;
  } cases[] = {
      {"found third", true, {{0x100, ext(1, 0x140)}, {0x140, ext(3, 0x200)}, {0x200, ext(0x29, 0)}}, 0x29, 0x200},
      {"first", true, {{0x100, ext(1, 0)}}, 1, 0x100},
      {"loop", true, {{0x100, ext(1, 0x140)}, {0x140, ext(3, 0x100)}}, 0x29, -1},
      {"all ones at 0x100", true, {{0x100, 0xFFFFFFFF}}, 1, -1},
      {"zero at 0x100", true, {}, 1, -1},
      {"zero header later", true, {{0x100, ext(1, 0x140)}}, 0x29, -1},
      {"pointer below 0x100", true, {{0x100, ext(1, 0x40)}}, 0x29, -1},
      {"no PCI Express capability", false, {{0x100, ext(1, 0)}}, 1, -1},
  };
  for (const auto& c : cases) {
    fn = std::make_shared<PciConfigSpace>();
    drv->add_pci_function(TEST_FN, fn);
    cap_list(0x40);
    // A one-entry standard list; with id 0x01 the walk finds no PCI Express capability and must
    // ignore the valid header at 0x100.
    fn->raw_write(0x40, {static_cast<std::uint8_t>(c.has_pcie ? 0x10 : 0x01), 0x00});
    for (const auto& [off, v] : c.headers) fn->raw_write32(off, v);
    // The low bytes stay 0x10 and 0x00, so the standard walk still finds its PCI Express entry
    // here.
    if (std::string(c.what) == "pointer below 0x100") fn->raw_write32(0x40, 0x0001'0010);  // would read as ext id 0x10
    EXPECT_EQ(acc.find_ext_capability(c.wanted), c.expected) << c.what;
  }
}

TEST(BdfToString, TextForms) {
  EXPECT_EQ(bdf_to_string(0, 0xFF, 0x1E, 3), "0000:ff:1e.3");
  // The domain is padded to four digits but not cut to four.
  EXPECT_EQ(bdf_to_string(0x10000, 1, 2, 3), "10000:01:02.3");
  EXPECT_EQ(bdf_to_string(std::uint64_t{0xFF1E03}), "0000:ff:1e.3");
  // The domain is bits 24-40 (17 bits): bit 40 shows, bit 41 does not.
  EXPECT_EQ(bdf_to_string((std::uint64_t{1} << 40) | (std::uint64_t{0x12} << 24) | 0x3A0201), "10012:3a:02.1");
  // Bit 40 is bit 16 of the domain, giving 0x10000 + 0x12 = 10012 above; bit 41 is masked off,
  // leaving 0012.
  EXPECT_EQ(bdf_to_string((std::uint64_t{1} << 41) | (std::uint64_t{0x12} << 24) | 0x3A0201), "0012:3a:02.1");
}
