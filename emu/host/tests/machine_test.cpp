/*
 * Tests the machine's start-up, the parsing of its description and the bounds of image transfers.
 * Each test that needs files makes a TempHost, whose folder and machine go away with it. Tests
 * that supply their own description defer the boot, write the YAML and only then ask for the
 * machine, because the file is read once, at boot.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "kavro/emu/host_description.h"
#include "kavro/emu/image_file.h"
#include "kavro/emu/machine.h"
#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/device.h"
#include "kavro/emu/win32/win32.h"

namespace fs = std::filesystem;
using namespace kavro::emu;

TEST(Machine, DefaultMachineIsWrittenWhenNoDescriptionExists) {
  TempHost host({.defer_boot = true});
  ::unsetenv("KAVRO_EMU_HOST");  // use the default place under Program Files
  // Drops any machine so that the next instance() call reads the changed environment. The file
  // TempHost saved lies elsewhere, so nothing exists yet at the default place.
  Machine::shutdown();
  auto m = Machine::instance();
  const std::string yaml = host.program_files() + "/Stellamarch/emu/host.yaml";
  EXPECT_EQ(Machine::description_path(), yaml);
  ASSERT_TRUE(fs::exists(yaml));
  const auto& d = m->description();
  ASSERT_EQ(d.devices.size(), 4u);
  for (const auto& dev : d.devices) {
    EXPECT_EQ(dev.kind, "nvme");
    EXPECT_EQ(dev.size, 4ull << 30);
    EXPECT_FALSE(dev.nqn.empty());
    auto img = m->image(dev.name);
    ASSERT_TRUE(img) << dev.name;
    struct stat st{};
    ASSERT_EQ(::stat(img->path().c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 4ull << 30);
    // st_blocks counts units of 512 bytes, so this asks that less than 1 MiB of the 4 GiB image is
    // really allocated.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1ull << 20) << "image is not sparse";
  }
  // Loading again gives the same machine.
  HostDescription again;
  ASSERT_EQ(load_host_description(yaml, again), 0);
  ASSERT_EQ(again.devices.size(), 4u);
  EXPECT_EQ(again.devices[2].serial, d.devices[2].serial);
  EXPECT_EQ(again.devices[2].pci_addr, d.devices[2].pci_addr);
  EXPECT_EQ(again.registry.at("HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers").at("HwSchMode"), "2");
}

TEST(Machine, FirstDeviceLookupBootsTheMachine) {
  static std::atomic<int> boots{0};
  // The provider stays registered after this test and counts later boots too. The counter is
  // therefore static, and the test compares differences, not absolute values.
  Machine::add_provider("test-boot-counter", [](Machine&) { ++boots; });
  TempHost host({.nvme_count = 1, .defer_boot = true});
  int before = boots.load();
  // The name matches no device, yet looking it up must start the machine before the lookup can
  // fail.
  HANDLE h = CreateFileW(u"\\\\.\\NoSuchDevice", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(boots.load(), before + 1);
  EXPECT_EQ(Machine::instance()->description().devices.size(), 1u);
  EXPECT_EQ(boots.load(), before + 1);  // booted once
}

TEST(Machine, DescriptionFromYaml) {
  TempHost host({.nvme_count = 0, .defer_boot = true});
  // Replaces the description TempHost saved; the boot is deferred, so nothing has read that one.
  std::ofstream(host.description_path()) << R"(
cpus: 24
driver_version: "2.3.4.5"
dma_kernel_pool: 8MiB
devices:
  - name: disk0
    kind: scsi
    size: 512MiB
    wwid: "naa.5000c500a1b2c3d4"
    image: /IMAGE_DIR/disk0.img
  - name: fast
    kind: nvme
    size: 2GiB
    pci: "0001:3b:00.0"
    port: "0001:3a:02.0"
    slot: 7
    props: {location: "PCI bus 59, device 0, function 0"}
wmi: {"Win32_ComputerSystem.Manufacturer": "Acme"}
)";
  // An absolute image path is kept; a missing one defaults to images/<name>.img.
  std::string text;
  {
    std::ifstream f(host.description_path());
    text.assign(std::istreambuf_iterator<char>(f), {});
  }
  // The raw string cannot hold the temporary folder's name, so the 10 characters of "/IMAGE_DIR"
  // are swapped for it here, before the first boot.
  text.replace(text.find("/IMAGE_DIR"), 10, host.root() + "/abs");
  std::ofstream(host.description_path()) << text;

  auto m = host.machine();
  const auto& d = m->description();
  EXPECT_EQ(d.cpus, 24);
  EXPECT_EQ(d.driver_version, "2.3.4.5");
  EXPECT_EQ(d.dma_kernel_pool, 8ull << 20);
  EXPECT_EQ(d.dma_gpu_pool, 64ull << 20);  // not given: the default
  ASSERT_EQ(d.devices.size(), 2u);
  EXPECT_EQ(d.devices[0].kind, "scsi");
  EXPECT_EQ(d.devices[0].size, 512ull << 20);
  EXPECT_EQ(d.devices[0].image, host.root() + "/abs/disk0.img");
  EXPECT_EQ(d.devices[1].image, host.root() + "/images/fast.img");
  // An address packs the segment from bit 24, the bus at bit 16, the device at bit 8 and the
  // function in the low bits: 0001:3b:00.0 is 0x013B0000, and the port 0001:3a:02.0 is 0x013A0200.
  EXPECT_EQ(d.devices[1].pci_addr, (1ull << 24) | (0x3Bull << 16));
  EXPECT_EQ(d.devices[1].port_addr, (1ull << 24) | (0x3Aull << 16) | (2ull << 8));
  EXPECT_EQ(d.devices[1].slot, 7);
  EXPECT_EQ(d.devices[1].props.at("location"), "PCI bus 59, device 0, function 0");
  EXPECT_EQ(d.wmi.at("Win32_ComputerSystem.Manufacturer"), "Acme");
  EXPECT_TRUE(fs::exists(host.root() + "/abs/disk0.img"));
}

// A description that fails to load still yields a machine, so callers get an empty device list and
// not a null pointer.
TEST(Machine, UnusableDescriptionGivesAMachineWithoutDevices) {
  TempHost host({.defer_boot = true});
  std::ofstream(host.description_path()) << "devices:\n  - name: x\n    kind: floppy\n    size: 1MiB\n";
  EXPECT_TRUE(host.machine()->description().devices.empty());
}

TEST(HostDescription, SizesAndPciAddresses) {
  struct {
    const char* text;
    // Suffixes are binary, a bare number is in bytes and a space before the suffix is accepted.
    // Zero stands for text that is not a size, which includes the decimal suffix in "12GB".
    std::uint64_t bytes;
  } sizes[] = {{"4GiB", 4ull << 30}, {"512MiB", 512ull << 20}, {"1048576", 1048576}, {"3TiB", 3ull << 40},
               {"2 KiB", 2048},      {"12GB", 0},              {"big", 0}};
  for (const auto& s : sizes) EXPECT_EQ(parse_size(s.text), s.bytes) << s.text;

  EXPECT_EQ(parse_pci_addr("0000:ff:1e.3"), 0xFF1E03u);
  EXPECT_EQ(pci_addr_text(0xFF1E03u), "0000:ff:1e.3");
  // A segment above 0xFFFF is printed with as many digits as it needs, here five, and is not cut
  // to four.
  EXPECT_EQ(pci_addr_text((0x10000ull << 24) | 0x010203), "10000:01:02.3");
  EXPECT_EQ(parse_pci_addr("0000:00:20.0"), NO_PCI_ADDR);  // device above 31
  EXPECT_EQ(parse_pci_addr("junk"), NO_PCI_ADDR);
}

TEST(ImageFile, TransfersStayInsideTheImage) {
  TempHost host({.nvme_count = 0});
  auto img = ImageFile::open(host.root() + "/x.img", 8192);
  ASSERT_TRUE(img);
  const char data[] = "metadata";
  // Ends exactly at the image's last byte, the furthest a write may reach.
  ASSERT_EQ(img->write(8192 - 8, data, 8), 0);
  char back[9] = {};
  ASSERT_EQ(img->read(8192 - 8, back, 8), 0);
  EXPECT_STREQ(back, "metadata");
  // Starts 4 bytes before the end with 8 to write. The whole transfer is refused, not shortened.
  EXPECT_EQ(img->write(8192 - 4, data, 8), -22);
  // Offset 8193 is beyond the image, so even a read of no bytes fails; offset 8192 with length 0
  // would pass the same check.
  EXPECT_EQ(img->read(8193, back, 0), -22);
  char zeros[16];
  // This range was never written, so it is a hole in the sparse file and reads as zeros.
  ASSERT_EQ(img->read(0, zeros, 16), 0);
  EXPECT_EQ(std::string(zeros, 16), std::string(16, '\0'));
}

TEST(ImageFile, VectoredTransfersMoveEveryPartInOrder) {
  TempHost host({.nvme_count = 0});
  auto img = ImageFile::open(host.root() + "/v.img", 16384);
  ASSERT_TRUE(img);
  // More parts than one preadv/pwritev call takes, so the transfer goes on where the call stopped.
  const int parts = IOV_MAX + 3;
  std::vector<std::uint32_t> words(parts);
  std::vector<iovec> out(parts);
  for (int i = 0; i < parts; ++i) {
    // Every word has its own value, so a part that is skipped, repeated or out of order shows up
    // in the comparison.
    words[i] = 0xC0DE0000u + static_cast<std::uint32_t>(i);
    out[i] = {&words[i], 4};
  }
  // With the Linux IOV_MAX of 1024 there are 1027 parts, 4108 bytes. One call can move at most
  // 4096 of them, so the last 12 need another call at offset 4196.
  ASSERT_EQ(img->writev(100, out.data(), parts), 0);
  std::vector<std::uint32_t> flat(parts);
  ASSERT_EQ(img->read(100, flat.data(), flat.size() * 4), 0);
  EXPECT_EQ(flat, words);
  // Read back through parts of other sizes: 6 bytes, then the rest.
  std::vector<std::uint8_t> head(6), rest(parts * 4 - 6);
  // The first part ends in the middle of the second word (4 + 2 bytes), so the split does not
  // follow the one used for writing.
  iovec in[2] = {{head.data(), head.size()}, {rest.data(), rest.size()}};
  ASSERT_EQ(img->readv(100, in, 2), 0);
  std::vector<std::uint8_t> joined(head);
  joined.insert(joined.end(), rest.begin(), rest.end());
  EXPECT_EQ(0, std::memcmp(joined.data(), words.data(), joined.size()));
  // The whole of the parts must fit in the image.
  std::vector<std::uint8_t> page(8192);
  // From offset 12288 the first part alone would just fit and the second would run past 16384. The
  // check is on the sum, so nothing is moved.
  iovec past[2] = {{page.data(), 4096}, {page.data() + 4096, 4096}};
  EXPECT_EQ(img->writev(16384 - 4096, past, 2), -22);
  EXPECT_EQ(img->readv(16384 - 4096, past, 2), -22);
}
