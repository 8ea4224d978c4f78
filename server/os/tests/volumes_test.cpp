/*
 * Checks how volumes are found on a disk, how a disk is made read-only or offline, and how raw
 * bytes are moved to and from it. Disks are backed by image files, so a test can compare what
 * reached the medium without using the code under test. The journal of the storage stack gives the
 * order of volume and disk steps, while the device log gives the exact requests. Faults are
 * planted by device name, where the first added volume is "volume1".
 */
#include "kavro/os/volumes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "log_capture.h"
#include "storage_host.h"

using namespace kavro::os;
using namespace storage_test;
using kavro::emu::win32::DeviceRegistry;
using kavro::emu::win32::FaultRule;

namespace {

class VolumesTest : public StorageHostTest {
 protected:
  // One small NVMe disk of 64 MiB is enough, because the tests add their own disks.
  VolumesTest() : StorageHostTest(1, 64ull << 20) {}

  // A disk backed by an image of `size` bytes filled with `fill`.
  std::string add_image_disk(const std::string& name, std::uint64_t size, std::uint8_t fill) {
    DiskSpec spec;
    spec.name = name;
    spec.size = size;
    spec.image = kavro::emu::ImageFile::open(host_.root() + "/" + name + ".img", size);
    std::vector<std::uint8_t> data(size, fill);
    EXPECT_EQ(0, spec.image->write(0, data.data(), size));
    // Kept in the order of creation: the first disk added in a test is index 0 for image_bytes.
    images_.push_back(spec.image);
    EXPECT_EQ(0, stack_->add_disk(spec));
    return stack_->disk_path(name);
  }

  // Reads the backing image directly, past the disk's attributes and any planted fault on the
  // device.
  std::vector<std::uint8_t> image_bytes(int i, std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    EXPECT_EQ(0, images_[i]->read(offset, out.data(), length));
    return out;
  }

  std::vector<std::shared_ptr<kavro::emu::ImageFile>> images_;
};

// Disk "a" has an extent in both volumes and "b" only in the spanning one, hence 2 and 1. "c" has
// none, while the system disk comes with a volume of its own.
TEST_F(VolumesTest, VolumesOfADiskFollowTheirExtents) {
  std::string a = add_image_disk("a", 1 << 20, 0);
  std::string b = add_image_disk("b", 1 << 20, 0);
  add_image_disk("c", 1 << 20, 0);
  stack_->add_volume({{"a", 0, 4096}});
  stack_->add_volume({{"a", 4096, 4096}, {"b", 0, 4096}});  // spans two disks

  HANDLE disk = open(a);
  // The returned handles are open and belong to the caller, who must close each of them.
  std::vector<HANDLE> volumes = get_disk_volumes(disk);
  EXPECT_EQ(2u, volumes.size());
  for (HANDLE v : volumes) CloseHandle(v);
  CloseHandle(disk);

  disk = open(b);
  volumes = get_disk_volumes(disk);
  EXPECT_EQ(1u, volumes.size());
  for (HANDLE v : volumes) CloseHandle(v);
  CloseHandle(disk);

  EXPECT_TRUE(disk_has_volume(a));
  EXPECT_TRUE(disk_has_volume(b));
  EXPECT_FALSE(disk_has_volume(stack_->disk_path("c")));
  EXPECT_TRUE(disk_has_volume(stack_->disk_path(StorageStack::SYSTEM_DISK)));
}

// The answer errs towards true: when the disk cannot be opened or its device number cannot be
// read, a caller must not take it for an empty disk.
TEST_F(VolumesTest, DiskThatCannotBeExaminedCountsAsHoldingAVolume) {
  LogCapture log;
  EXPECT_TRUE(disk_has_volume("\\\\?\\scsi#disk&ven_gone#1"));
  EXPECT_TRUE(log.has("open \\\\?\\scsi#disk&ven_gone#1 failed. last error = 0x00000002"));

  std::string a = add_image_disk("a", 1 << 20, 0);
  // Without an explicit error the planted fault gives 0x1F, as the log line below shows.
  DeviceRegistry::instance().fail_next("a", IOCTL_STORAGE_GET_DEVICE_NUMBER);
  EXPECT_TRUE(disk_has_volume(a));
  EXPECT_TRUE(log.has(a + " IOCTL failed. last error = 0x0000001F"));
}

TEST_F(VolumesTest, UnreadableVolumeIsSkipped) {
  LogCapture log;
  std::string a = add_image_disk("a", 1 << 20, 0);
  std::string vol = stack_->add_volume({{"a", 0, 4096}});
  DeviceRegistry::instance().add_rule("volume1", FaultRule{FaultRule::Action::FAIL, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS,
                                                          std::nullopt, 0, -1, ERROR_GEN_FAILURE});
  // Unlike a failure on the disk itself, a volume whose extents cannot be read is logged and left
  // out, so the disk counts as having none.
  EXPECT_FALSE(disk_has_volume(a));
  // The logged name lacks the last character of the path that add_volume returns, hence the
  // substr.
  EXPECT_TRUE(log.has(vol.substr(0, vol.size() - 1) + " IOCTL failed. last error = 0x0000001F"));
}

TEST_F(VolumesTest, OfflineTakesTheVolumesAwayInOrder) {
  std::string a = add_image_disk("a", 1 << 20, 0);
  std::string vol = stack_->add_volume({{"a", 0, 4096}});
  std::string v = vol.substr(0, vol.size() - 1);
  // Drops the entries made by the set-up, so the comparison covers only the call under test.
  stack_->clear_journal();
  // Going offline takes two rounds of lock, dismount, change and unlock: first read-only, then
  // offline. Each change happens while the volume is locked and dismounted.
  ASSERT_EQ(0, set_disk_offline(a, true));
  EXPECT_EQ((std::vector<std::string>{v + ": lock", v + ": dismount", "a: set read-only", v + ": unlock", v + ": lock",
                                      v + ": dismount", "a: set offline", v + ": unlock"}),
            stack_->journal());
  // Both bits stay set, so an offline disk is also read-only until it is brought back.
  EXPECT_EQ(DISK_ATTR_OFFLINE | DISK_ATTR_READ_ONLY, stack_->disk_attributes("a"));

  stack_->clear_journal();
  // Coming back needs no volume steps, and read-only is cleared before the disk goes online.
  ASSERT_EQ(0, set_disk_offline(a, false));
  EXPECT_EQ((std::vector<std::string>{"a: clear read-only", "a: clear offline"}), stack_->journal());
  EXPECT_EQ(0u, stack_->disk_attributes("a"));
}

// Setting happens under the lock, after the dismount. Clearing comes first and the dismount
// follows it, so the volume is mounted anew on a disk that is already writable.
TEST_F(VolumesTest, ReadOnlyIsClearedBeforeAndSetAfterTheDismount) {
  std::string a = add_image_disk("a", 1 << 20, 0);
  std::string vol = stack_->add_volume({{"a", 0, 4096}});
  std::string v = vol.substr(0, vol.size() - 1);
  stack_->clear_journal();
  ASSERT_EQ(0, set_disk_readonly(a, true));
  EXPECT_EQ((std::vector<std::string>{v + ": lock", v + ": dismount", "a: set read-only", v + ": unlock"}),
            stack_->journal());
  stack_->clear_journal();
  ASSERT_EQ(0, set_disk_readonly(a, false));
  EXPECT_EQ((std::vector<std::string>{"a: clear read-only", v + ": lock", v + ": dismount", v + ": unlock"}),
            stack_->journal());
}

TEST_F(VolumesTest, AttributeRequestRecord) {
  std::string a = add_image_disk("a", 1 << 20, 0);
  auto& registry = DeviceRegistry::instance();
  registry.clear_log("a");
  HANDLE disk = open(a);
  EXPECT_TRUE(set_disk_attributes(disk, DISK_ATTR_READ_ONLY, true));
  EXPECT_TRUE(set_disk_attributes(disk, DISK_ATTR_READ_ONLY, false));
  CloseHandle(disk);
  auto ops = registry.log("a");
  // Just the two attribute requests are logged; opening and closing the handle adds no entry.
  ASSERT_EQ(2u, ops.size());
  // The record is 40 bytes and carries its own size in the first field. To clear a bit, the mask
  // still names it while the attributes field stays zero.
  std::vector<std::uint8_t> set(40, 0), clear(40, 0);
  set[0] = clear[0] = 40;  // version; persist 0
  set[8] = 2;              // attributes
  set[16] = clear[16] = 2; // mask
  EXPECT_EQ(set, ops[0].in);
  EXPECT_EQ(clear, ops[1].in);
}

TEST_F(VolumesTest, DiskWithoutVolumesStillChangesItsAttributes) {
  std::string a = add_image_disk("a", 1 << 20, 0);
  ASSERT_EQ(0, set_disk_readonly(a, true));
  EXPECT_EQ(DISK_ATTR_READ_ONLY, stack_->disk_attributes("a"));
  ASSERT_EQ(0, set_disk_offline(a, true));
  // The offline call adds its bit and keeps the read-only bit set before.
  EXPECT_EQ(DISK_ATTR_READ_ONLY | DISK_ATTR_OFFLINE, stack_->disk_attributes("a"));
  // A path that cannot be opened gives -11 from both functions.
  EXPECT_EQ(-11, set_disk_offline("\\\\?\\none", true));
  EXPECT_EQ(-11, set_disk_readonly("\\\\?\\none", false));
}

TEST_F(VolumesTest, AttributeFailureIsLoggedOnly) {
  LogCapture log;
  std::string a = add_image_disk("a", 1 << 20, 0);
  DeviceRegistry::instance().fail_next("a", IOCTL_DISK_SET_DISK_ATTRIBUTES, 5);
  // The result is still 0, so a caller who must know whether the disk changed has to look at its
  // attributes.
  EXPECT_EQ(0, set_disk_readonly(a, true));
  EXPECT_TRUE(log.has("Set " + a + " readonly failed. last error = 0x00000005"));
}

TEST_F(VolumesTest, LockIsTriedFiveTimesAndTheDismountAlwaysSent) {
  std::string a = add_image_disk("a", 1 << 20, 0);
  stack_->add_volume({{"a", 0, 4096}});
  auto& registry = DeviceRegistry::instance();
  {
    LogCapture log;
    // The first two lock requests fail and the third succeeds, so three locks are expected and no
    // failure is logged.
    registry.add_rule("volume1", FaultRule{FaultRule::Action::FAIL, FSCTL_LOCK_VOLUME, std::nullopt, 0, 2, ERROR_ACCESS_DENIED});
    registry.clear_log("volume1");
    ASSERT_EQ(0, set_disk_readonly(a, true));
    auto ops = registry.log("volume1");
    std::vector<DWORD> codes;
    // Extent queries come from searching for the disk's volumes, not from the lock sequence, so
    // they are filtered out.
    for (const auto& op : ops)
      if (op.kind == "ioctl" && op.code != IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) codes.push_back(op.code);
    EXPECT_EQ((std::vector<DWORD>{FSCTL_LOCK_VOLUME, FSCTL_LOCK_VOLUME, FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME,
                                  FSCTL_UNLOCK_VOLUME}),
              codes);
    EXPECT_FALSE(log.has("lock volume failed"));
  }
  {
    LogCapture log;
    // The old rule goes first, so that only the new one decides how many locks fail.
    registry.clear_rules("volume1");
    // Five failures use up every attempt. The dismount and unlock are sent all the same, the call
    // returns 0, and only the log tells of the failed lock.
    registry.add_rule("volume1", FaultRule{FaultRule::Action::FAIL, FSCTL_LOCK_VOLUME, std::nullopt, 0, 5, ERROR_ACCESS_DENIED});
    registry.clear_log("volume1");
    ASSERT_EQ(0, set_disk_readonly(a, false));
    std::vector<DWORD> codes;
    for (const auto& op : registry.log("volume1"))
      if (op.kind == "ioctl" && op.code != IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) codes.push_back(op.code);
    EXPECT_EQ((std::vector<DWORD>{FSCTL_LOCK_VOLUME, FSCTL_LOCK_VOLUME, FSCTL_LOCK_VOLUME, FSCTL_LOCK_VOLUME,
                                  FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, FSCTL_UNLOCK_VOLUME}),
              codes);
    EXPECT_TRUE(log.has("lock volume failed. last error = 0x00000005"));
  }
}

TEST_F(VolumesTest, ShortTransfersGoThroughOneZeroFilled4KiBBlock) {
  std::string a = add_image_disk("a", 1 << 20, 0xAA);
  std::vector<std::uint8_t> data(512, 0x11);
  // The 512 bytes fill 8192 to 8703 and the rest of the 4 KiB block, 8704 to 12287, is overwritten
  // with zeros. A short write therefore destroys the old bytes behind it, up to the block's end.
  ASSERT_EQ(0, dev_rw(a, data.data(), 8192, 512, false));
  EXPECT_EQ(std::vector<std::uint8_t>(512, 0x11), image_bytes(0, 8192, 512));
  EXPECT_EQ(std::vector<std::uint8_t>(12288 - 8704, 0), image_bytes(0, 8704, 12288 - 8704));
  // The next block keeps its 0xAA, so exactly one block was written.
  EXPECT_EQ(std::vector<std::uint8_t>(4096, 0xAA), image_bytes(0, 12288, 4096));

  // Filled with another value, so that a read which copies nothing back would be noticed.
  std::vector<std::uint8_t> back(512, 0xEE);
  ASSERT_EQ(0, dev_rw(a, back.data(), 8192, 512, true));
  EXPECT_EQ(data, back);
}

TEST_F(VolumesTest, RawRoundTripWithAnUnalignedTail) {
  std::string a = add_image_disk("a", 1 << 20, 0xAA);
  // 12988 bytes are 25 whole sectors of 512 (12800 bytes) and a tail of 188.
  std::vector<std::uint8_t> data(3 * 4096 + 700);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  ASSERT_EQ(0, dev_rw(a, data.data(), 65536, data.size(), false));
  std::vector<std::uint8_t> back(data.size(), 0);
  ASSERT_EQ(0, dev_rw(a, back.data(), 65536, back.size(), true));
  EXPECT_EQ(data, back);
  // The whole sectors went directly; the tail's 4 KiB block holds the tail, then zeros.
  std::uint64_t tail_at = 65536 + 3 * 4096 + 512;
  // The tail starts at 65536 + 12800 = 78336, which is aligned to a sector but not to 4 KiB; its
  // block is counted from there, with 3908 zeros behind the tail.
  EXPECT_EQ(std::vector<std::uint8_t>(data.end() - 188, data.end()), image_bytes(0, tail_at, 188));
  EXPECT_EQ(std::vector<std::uint8_t>(4096 - 188, 0), image_bytes(0, tail_at + 188, 4096 - 188));
  // The sector just before the start offset must be untouched.
  EXPECT_EQ(std::vector<std::uint8_t>(512, 0xAA), image_bytes(0, 65536 - 512, 512));
}

TEST_F(VolumesTest, RawTransferFailures) {
  LogCapture log;
  std::vector<std::uint8_t> buf(4096);
  // -13 stands for a failed open, and -5 below for a transfer that fails on an open device.
  EXPECT_EQ(-13, dev_rw("\\\\?\\none", buf.data(), 0, buf.size(), true));
  EXPECT_TRUE(log.has("Failed to CreateFile \\\\?\\none: 2"));

  std::string a = add_image_disk("a", 1 << 20, 0);
  // The offset equals the size of the disk, so the read starts just past its last byte.
  EXPECT_EQ(-5, dev_rw(a, buf.data(), 1 << 20, buf.size(), true));
  EXPECT_TRUE(log.has("Failed to read offset(1048576)-(4096)bytes => 27"));
  ASSERT_EQ(0, set_disk_readonly(a, true));
  // A read-only disk still opens; the write itself is refused, hence -5 and not -13.
  EXPECT_EQ(-5, dev_rw(a, buf.data(), 0, buf.size(), false));
  EXPECT_TRUE(log.has("Failed to write offset(0)-(4096)bytes => 19"));
}

}  // namespace
