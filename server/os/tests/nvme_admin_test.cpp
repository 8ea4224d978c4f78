/*
 * Runs the NVMe admin calls (identity, capabilities, SMART log, write cache, deallocate) against
 * emulated drives. A test changes the emulated identify data with edit_nvme or sets a fault in the
 * shared DeviceRegistry, then makes the call with the disk's path and compares the return code,
 * the outputs and the log text. Calls give 0 or a negative number, and the number depends on the
 * step that failed. The record test reads the registry's request log instead, to check the bytes
 * that were sent.
 */
#include "kavro/os/nvme_admin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "log_capture.h"
#include "storage_host.h"

using namespace kavro::os;
using namespace storage_test;

namespace {

class NvmeAdminTest : public StorageHostTest {
 protected:
  // Two drives of 64 MiB each; the capacity and deallocate tests repeat this size in their own
  // numbers.
  NvmeAdminTest() : StorageHostTest(2, 64ull << 20) {}

  struct Info {
    std::string nqn, model, serial, fw, transport;
    std::uint64_t capacity = 0;
    int rc = 0;
  };
  // Keeps the outputs next to the return code, so a test can see what was filled in even when the
  // call failed.
  Info info(const std::string& path) {
    Info i;
    i.rc = kavro_os_nvme_get_info(path, i.nqn, i.model, i.serial, i.fw, i.capacity, i.transport);
    return i;
  }
  std::string disk0() { return stack_->nvme_disk_path("nvme0"); }
  std::string nqn0() { return nqn(0); }
};

TEST_F(NvmeAdminTest, IdentityOfADrive) {
  // Starts with nonzero values, so the zeros read back in unused and lba_shift must come from the
  // call.
  NvmeCtrlLimits limits{1, 2, 3, 4, 5};
  std::string nqn, model, serial, fw, transport;
  std::uint64_t capacity = 0;
  ASSERT_EQ(0, kavro_os_nvme_get_info(disk0(), nqn, model, serial, fw, capacity, transport, &limits));
  EXPECT_EQ(nqn0(), nqn);
  // Fixed-width fields as stored, trailing blanks kept.
  EXPECT_EQ(std::string("Kavro Emulated NVMe") + std::string(21, ' '), model);
  // 11 characters and 9 blanks fill the 20-byte serial; the model above is 19 characters and 21
  // blanks, 40 bytes.
  EXPECT_EQ(std::string("EMU00000001") + std::string(9, ' '), serial);
  EXPECT_EQ("1.0     ", fw);
  EXPECT_EQ(64ull << 20, capacity);
  EXPECT_EQ("pcie", transport);
  EXPECT_EQ(0u, limits.unused);
  EXPECT_EQ(0u, limits.lba_shift);
  EXPECT_EQ(NVME_LIMITS_UNKNOWN, limits.queue_len);
  // The controller's own path answers the same.
  EXPECT_EQ(nqn0(), info(stack_->nvme_controller_path("nvme0")).nqn);
}

TEST_F(NvmeAdminTest, NqnBuiltForControllersWithoutOne) {
  // The prefix and eight hex digits, then the serial with its blanks up to 20 characters, then the
  // model without its trailing blanks.
  const std::string built = "nqn.2014.08.org.nvmexpress:1b361af4EMU00000001         Kavro Emulated NVMe";
  // SUBNQN all blanks.
  stack_->edit_nvme("nvme0", [](std::uint8_t* ctrl, std::uint8_t*, std::uint8_t*) { std::memset(ctrl + 768, ' ', 256); });
  EXPECT_EQ(built, info(disk0()).nqn);
  // Version 0 with a SUBNQN: the SUBNQN is not used.
  stack_->edit_nvme("nvme0", [](std::uint8_t* ctrl, std::uint8_t*, std::uint8_t*) {
    // The field is zeroed first, so the blanks of the step before do not follow the ten bytes
    // copied next.
    std::memset(ctrl + 768, 0, 256);
    std::memcpy(ctrl + 768, "nqn.real  ", 10);
    std::memset(ctrl + 80, 0, 4);
  });
  EXPECT_EQ(built, info(disk0()).nqn);
  // Version set again: the SUBNQN without its trailing blanks.
  stack_->edit_nvme("nvme0", [](std::uint8_t* ctrl, std::uint8_t*, std::uint8_t*) { ctrl[81] = 4; });
  // The name from the step before is still stored. Byte 81 alone makes the little-endian version
  // at offset 80 nonzero (0x400), and that is enough for the name to count.
  EXPECT_EQ("nqn.real", info(disk0()).nqn);
}

TEST_F(NvmeAdminTest, CapacityFollowsTheSelectedLbaFormat) {
  // Puts the block count in bytes 0-7, the format selector in byte 26 and the block-size shift in
  // byte 2 of the selected 4-byte entry of the table at 128. For flbas 0x12 the low four bits
  // select entry 2, so the shift lands at 128 + 8 + 2 = 138.
  auto set_format = [&](std::uint64_t nsze, std::uint8_t flbas, std::uint8_t lbads) {
    stack_->edit_nvme("nvme0", [=](std::uint8_t*, std::uint8_t* ns, std::uint8_t*) {
      std::memcpy(ns, &nsze, 8);
      ns[26] = flbas;
      ns[128 + 4 * (flbas & 0xF) + 2] = lbads;
    });
  };
  set_format(1000, 0x12, 12);  // format 2 (bits 0-3), 4 KiB blocks
  EXPECT_EQ(1000u * 4096, info(disk0()).capacity);
  set_format(1000, 0x03, 0);  // LBADS 0 counts as 512-byte blocks
  // Taken literally, a shift of 0 would mean one-byte blocks and a capacity of 1000; the call
  // answers 512000.
  EXPECT_EQ(1000u * 512, info(disk0()).capacity);
}

TEST_F(NvmeAdminTest, ControllerWithoutVendorIsRefused) {
  LogCapture log;
  // Bytes 0 and 1 are the PCI vendor ID. When it is zero the whole identify answer is refused with
  // -22.
  stack_->edit_nvme("nvme0", [](std::uint8_t* ctrl, std::uint8_t*, std::uint8_t*) { ctrl[0] = ctrl[1] = 0; });
  EXPECT_EQ(-22, info(disk0()).rc);
  EXPECT_TRUE(log.has("Get Identify Controller Data not valid."));
}

TEST_F(NvmeAdminTest, NamespaceFailureLeavesTheTextsSet) {
  LogCapture log;
  // The second identify of the call (namespace) fails.
  kavro::emu::win32::DeviceRegistry::instance().fail_nth("nvme0.disk", IOCTL_STORAGE_QUERY_PROPERTY, 2);
  // The controller was identified before the failure, so the NQN is already set while the capacity
  // is 0. Filled texts are therefore no sign of success; rc has to be checked.
  Info i = info(disk0());
  EXPECT_EQ(-22, i.rc);
  EXPECT_EQ(nqn0(), i.nqn);
  EXPECT_EQ(0u, i.capacity);
  EXPECT_TRUE(log.has("Identify Namespace: DeviceIoControl failed"));
  EXPECT_TRUE(log.has("Failed to identify " + disk0() + " ns: -22"));
}

TEST_F(NvmeAdminTest, MissingPathGivesTheWindowsError) {
  LogCapture log;
  std::uint64_t caps = 0;
  // A path that cannot be opened gives the Windows error negated, here 2 for file not found. A
  // request that fails on an open device gives a fixed -5 or -22 instead, as other tests here
  // show.
  EXPECT_EQ(-2, info("\\\\?\\scsi#disk&ven_nvme&prod_none#0").rc);
  EXPECT_TRUE(log.has("Failed to CreateFile \\\\?\\scsi#disk&ven_nvme&prod_none#0: 2"));
  EXPECT_EQ(-2, kavro_os_nvme_get_caps("\\\\?\\none", caps));
  bool enabled = false;
  EXPECT_EQ(-2, kavro_os_nvme_get_write_cache("\\\\?\\none", enabled));
}

TEST_F(NvmeAdminTest, CapabilityBits) {
  std::uint64_t caps = 0;
  ASSERT_EQ(0, kavro_os_nvme_get_caps(disk0(), caps));
  EXPECT_EQ(0x3Fu, caps);  // OACS bit 3, ONCS bits 0, 2, 3, VWC, DLFEAT 001b
  stack_->edit_nvme("nvme0", [](std::uint8_t* ctrl, std::uint8_t* ns, std::uint8_t*) {
    ctrl[256] = 0;     // OACS
    ctrl[520] = 0x04;  // ONCS: dataset management only
    ctrl[525] = 0;     // no volatile write cache
    ns[33] = 0x02;     // deallocated blocks read as ones
  });
  ASSERT_EQ(0, kavro_os_nvme_get_caps(disk0(), caps));
  // With DLFEAT 010b the reads-zero bit stays off, so ONCS bit 2 (0x04) is the only source of a
  // capability.
  EXPECT_EQ(NVME_CAP_DEALLOCATE, caps);
  // 0x09 is 1001b: bit 3 is set as well, so comparing the whole byte with 1 would miss the
  // reads-zero case.
  stack_->edit_nvme("nvme0", [](std::uint8_t*, std::uint8_t* ns, std::uint8_t*) { ns[33] = 0x09; });  // bits 0-2: 001b
  ASSERT_EQ(0, kavro_os_nvme_get_caps(disk0(), caps));
  EXPECT_EQ(NVME_CAP_DEALLOCATE | NVME_CAP_DEALLOC_READS_ZERO, caps);
}

TEST_F(NvmeAdminTest, SmartLogIsHandedOverUnchanged) {
  stack_->edit_nvme("nvme0", [](std::uint8_t*, std::uint8_t*, std::uint8_t* smart) {
    // Multiplying by 7 and keeping the low byte gives 256 different values before the pattern
    // repeats, so a copy shifted by a few bytes would fail.
    for (int i = 0; i < 512; ++i) smart[i] = static_cast<std::uint8_t>(i * 7);
  });
  // The call gets a bare pointer and no length, so the caller has to provide all 512 bytes.
  std::vector<std::uint8_t> log(512, 0xEE);
  ASSERT_EQ(0, kavro_os_nvme_get_smart(disk0(), log.data()));
  for (int i = 0; i < 512; ++i) ASSERT_EQ(static_cast<std::uint8_t>(i * 7), log[i]) << i;
}

TEST_F(NvmeAdminTest, VolatileWriteCacheSwitch) {
  bool enabled = false;
  ASSERT_EQ(0, kavro_os_nvme_get_write_cache(disk0(), enabled));
  EXPECT_TRUE(enabled);
  ASSERT_EQ(0, kavro_os_nvme_set_write_cache(disk0(), 0));
  // Read from the emulated drive, so the setter is checked without relying on the getter.
  EXPECT_EQ(0u, stack_->nvme_feature("nvme0", NVME_FEAT_VOLATILE_WC));
  ASSERT_EQ(0, kavro_os_nvme_get_write_cache(disk0(), enabled));
  EXPECT_FALSE(enabled);
  // Only the low 8 bits of the value are sent.
  ASSERT_EQ(0, kavro_os_nvme_set_write_cache(disk0(), 0x301));
  // 0x301 & 0xFF is 1, which turns the cache on again.
  EXPECT_EQ(1u, stack_->nvme_feature("nvme0", NVME_FEAT_VOLATILE_WC));
}

TEST_F(NvmeAdminTest, FeatureRequestFailures) {
  LogCapture log;
  auto& registry = kavro::emu::win32::DeviceRegistry::instance();
  bool enabled = false;
  registry.fail_next("nvme0.disk", IOCTL_STORAGE_QUERY_PROPERTY);
  EXPECT_EQ(-5, kavro_os_nvme_get_write_cache(disk0(), enabled));
  EXPECT_TRUE(log.has("nvme_get_feature: DeviceIoControl failed: 31"));
  registry.fail_next("nvme0.disk", IOCTL_STORAGE_SET_PROPERTY);
  EXPECT_EQ(-5, kavro_os_nvme_set_write_cache(disk0(), 1));
  EXPECT_TRUE(log.has("nvme_set_feature: DeviceIoControl failed: 31"));
  registry.fail_next("nvme0.disk", IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES);
  // Deallocate reports a failed request as -22, where the two feature calls above give -5.
  EXPECT_EQ(-22, kavro_os_nvme_dealloc(disk0()));
  EXPECT_TRUE(log.has("nvme_dealloc: DeviceIoControl failed"));
}

TEST_F(NvmeAdminTest, RequestsCarryTheDocumentedRecords) {
  auto& registry = kavro::emu::win32::DeviceRegistry::instance();
  // Emptied so that the indexes below count only these three calls: two identifies for the
  // capabilities, then set features, then trim.
  registry.clear_log("nvme0.disk");
  std::uint64_t caps = 0;
  ASSERT_EQ(0, kavro_os_nvme_get_caps(disk0(), caps));
  ASSERT_EQ(0, kavro_os_nvme_set_write_cache(disk0(), 1));
  ASSERT_EQ(0, kavro_os_nvme_dealloc(disk0()));
  auto ops = registry.log("nvme0.disk");
  ASSERT_EQ(4u, ops.size());
  // Copies the bytes because an offset into a byte buffer need not be aligned for a 32-bit read;
  // at + 4 must stay within the record.
  auto u32 = [](const std::vector<BYTE>& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
  };
  // Identify controller: property 49, standard query, NVMe, identify, CNS 1, offset 40, length 4096.
  EXPECT_EQ(4144u, ops[0].in.size());
  // 8 bytes of query header, the 40-byte protocol record and 4096 bytes of data make 4144. The
  // offset 40 below counts from the protocol record, so the data starts at byte 48.
  EXPECT_EQ(4144u, ops[0].out_size);
  EXPECT_EQ((std::vector<std::uint32_t>{49, 0, 3, 1, 1, 0, 40, 4096}),
            (std::vector<std::uint32_t>{u32(ops[0].in, 0), u32(ops[0].in, 4), u32(ops[0].in, 8), u32(ops[0].in, 12),
                                        u32(ops[0].in, 16), u32(ops[0].in, 20), u32(ops[0].in, 24), u32(ops[0].in, 28)}));
  // Identify namespace 1.
  EXPECT_EQ(0u, u32(ops[1].in, 16));
  // Offset 16 selects what to identify, 1 for the controller and 0 for a namespace; offset 20 then
  // carries the namespace number.
  EXPECT_EQ(1u, u32(ops[1].in, 20));
  // Set features: 76 bytes, property 49, standard set, NVMe, feature, fid 6, value 1, offset 40, length 4.
  EXPECT_EQ(76u, ops[2].in.size());
  EXPECT_EQ((std::vector<std::uint32_t>{49, 0, 3, 3, 6, 1, 40, 4}),
            (std::vector<std::uint32_t>{u32(ops[2].in, 0), u32(ops[2].in, 4), u32(ops[2].in, 8), u32(ops[2].in, 12),
                                        u32(ops[2].in, 16), u32(ops[2].in, 20), u32(ops[2].in, 24), u32(ops[2].in, 28)}));
  // Trim: 28 bytes, size 28, action trim, whole device and not file-system allocated, nothing else.
  EXPECT_EQ(28u, ops[3].in.size());
  // 0x80000001 joins the whole-device bit (0x1) with the not-allocated bit (0x80000000). No ranges
  // are listed, so the offsets and lengths after it are 0.
  EXPECT_EQ((std::vector<std::uint32_t>{28, 1, 0x80000001u, 0, 0, 0, 0}),
            (std::vector<std::uint32_t>{u32(ops[3].in, 0), u32(ops[3].in, 4), u32(ops[3].in, 8), u32(ops[3].in, 12),
                                        u32(ops[3].in, 16), u32(ops[3].in, 20), u32(ops[3].in, 24)}));
}

TEST_F(NvmeAdminTest, DeallocateZeroesTheWholeDevice) {
  auto image = stack_->nvme_image("nvme0");
  std::vector<std::uint8_t> data(8192, 0x5A);
  ASSERT_EQ(0, image->write(0, data.data(), data.size()));
  // The last 8 KiB of the drive, so that a trim that stops short of the end is noticed.
  ASSERT_EQ(0, image->write((64ull << 20) - 8192, data.data(), data.size()));
  ASSERT_EQ(0, kavro_os_nvme_dealloc(disk0()));
  // Filled with 0xFF, so the zeros compared below must come from the read.
  std::vector<std::uint8_t> back(8192, 0xFF);
  ASSERT_EQ(0, image->read(0, back.data(), back.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(8192, 0), back);
  ASSERT_EQ(0, image->read((64ull << 20) - 8192, back.data(), back.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(8192, 0), back);
  EXPECT_EQ(std::vector<std::string>{"nvme0: trim all"}, stack_->journal());
}

}  // namespace
