// A virtual drive's Windows disk as the product reaches it (the Win32 file calls
// on its path): every byte travels as drive-group commands on the group's queues,
// served here by a stand-in engine; no image file backs it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/emu/storage/storage_stack.h"
#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/win32.h"
#include "stand_in_engine.h"

using namespace kavro::emu;
using kavro::emu::testing::StandInEngine;

namespace {

// Win32 calls on a virtual drive's disk are checked from both ends: the result the caller gets,
// and the commands and blocks the engine saw. The fixture makes the group, then the VD in it, then
// the engine that serves it; tests open the disk with open() and use transfer(), trim() or plain
// control calls. The list from engine->fetched() grows through a test, so later checks count the
// earlier commands as well. engine->block() takes group block numbers, so VD block numbers need
// FIRST_BLOCK added.
constexpr std::uint32_t DG = 1;
constexpr std::uint32_t VD = 2;
// Commands name the VD by its number plus one, so VD 2 is namespace 3.
constexpr std::uint32_t NSID = VD + 1;
// Kept off zero so that a missing offset shows: VD block 3 must appear in a command as group block
// 13.
constexpr std::uint64_t FIRST_BLOCK = 10;  // the VD's first group block
// The VD covers group blocks 10 to 1009, which is 4,096,000 bytes.
constexpr std::uint64_t VD_BLOCKS = 1000;
constexpr std::uint64_t BLOCK = 4096;
constexpr int CPUS = 2;
// The name carries the group and VD numbers, so it must change with DG and VD, as must the "vd1_2"
// literals in the tests.
const char16_t* const VD_PATH = u"\\\\.\\vd1_2";

// i * 13 repeats every 256 bytes, so without the i / 4096 term each 4,096-byte block would be the
// same and swapped blocks would go unseen. With seed 1, byte 0 is 29 and byte 4096 is 30.
std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> v(bytes);
  for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<std::uint8_t>(seed * 29 + i * 13 + i / 4096);
  return v;
}

// The count in the low 16 bits is zero-based: 0 means one block, and a two-block transfer reads 1.
std::uint32_t nlb(const nvme::Sqe& e) { return e.cdw12 & 0xFFFF; }
bool fua(const nvme::Sqe& e) { return (e.cdw12 & nvme::FUA_BIT) != 0; }

// The host has no NVMe drives of its own, so what the engine fetches comes from the VD. engine is
// declared after host and drv and is therefore destroyed before them.
struct VdDiskTest : ::testing::Test {
  TempHost host{{.nvme_count = 0, .edit = [](HostDescription& d) {
                   d.cpus = CPUS;
                   d.dma_kernel_pool = 8ull << 20;
                   d.dma_gpu_pool = 1ull << 20;
                 }}};
  std::shared_ptr<EmuDriver> drv = host.machine()->part<EmuDriver>("driver");
  std::unique_ptr<StandInEngine> engine;

  // The VD needs its group to exist, and the engine is built for that group's id, so it comes
  // last. The CPU count passed to it is the one the host was described with.
  void SetUp() override {
    ASSERT_EQ(kavro::emu::testing::create_dg(*drv, DG, 2048), 0u);
    ASSERT_EQ(kavro::emu::testing::create_vd(*drv, DG, VD, FIRST_BLOCK, VD_BLOCKS), 0u);
    engine = std::make_unique<StandInEngine>(*drv, DG, CPUS, true, 2048);
  }

  // Sharing for read and write lets a test hold two handles on the disk at once, as the
  // write-through test does.
  HANDLE open(DWORD flags = 0) {
    return CreateFileW(VD_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
  }
  // One raw transfer at `offset`: 0 or the Windows error.
  static DWORD transfer(HANDLE h, std::uint64_t offset, void* data, DWORD length, bool read) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    // With no OVERLAPPED, ReadFile and WriteFile work at the handle's own position, so it has to
    // be set before each transfer.
    if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return GetLastError();
    DWORD done = 0;
    BOOL ok = read ? ReadFile(h, data, length, &done, nullptr) : WriteFile(h, data, length, &done, nullptr);
    if (!ok) return GetLastError();
    // A call that succeeds but moves fewer bytes is turned into an error, so 0 means the full
    // length was moved.
    return done == length ? 0 : ERROR_GEN_FAILURE;
  }
  // A trim of byte ranges (offset, length), or of the whole disk: 0 or the Windows error.
  static DWORD trim(HANDLE h, const std::vector<std::pair<std::int64_t, std::uint64_t>>& ranges, bool entire = false,
                    DWORD action = DeviceDsmAction_Trim) {
    constexpr std::size_t AT = 32;  // the header's 28 bytes, to an 8-byte boundary
    // Header, padding and ranges share one buffer: two 16-byte ranges make 32 + 2 * 16 = 64 bytes.
    std::vector<std::uint8_t> in(AT + ranges.size() * sizeof(DEVICE_DATA_SET_RANGE), 0);
    DEVICE_MANAGE_DATA_SET_ATTRIBUTES head{};
    head.Size = sizeof(head);
    head.Action = action;
    head.Flags = entire ? DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE : 0;
    // With no ranges, offset and length are both 0. Only the flag then tells a trim of the whole
    // disk from a request that names nothing, which the disk must refuse.
    head.DataSetRangesOffset = ranges.empty() ? 0 : AT;
    head.DataSetRangesLength = static_cast<DWORD>(ranges.size() * sizeof(DEVICE_DATA_SET_RANGE));
    std::memcpy(in.data(), &head, sizeof(head));
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const DEVICE_DATA_SET_RANGE r{ranges[i].first, ranges[i].second};
      std::memcpy(in.data() + AT + i * sizeof(r), &r, sizeof(r));
    }
    DWORD returned = 0;
    return DeviceIoControl(h, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, in.data(), static_cast<DWORD>(in.size()),
                           nullptr, 0, &returned, nullptr)
               ? 0
               : GetLastError();
  }
  // A copy of one block as the engine holds it, numbered from the VD's start and read without
  // going through the disk.
  std::vector<std::uint8_t> block_of(std::uint64_t vd_block) {
    return std::vector<std::uint8_t>(engine->block(FIRST_BLOCK + vd_block), engine->block(FIRST_BLOCK + vd_block) + BLOCK);
  }
};

TEST_F(VdDiskTest, ReadsAndWritesAreGroupCommandsAtTheVdsBlocks) {
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto data = pattern(2 * BLOCK, 1);
  // Two blocks at VD block 3, which must arrive as one command at group block 13 with a zero-based
  // count of 1.
  ASSERT_EQ(transfer(h, 3 * BLOCK, data.data(), 2 * BLOCK, false), 0u);
  auto f = engine->fetched();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].sqe.opcode, nvme::OP_WRITE);
  EXPECT_EQ(f[0].sqe.nsid, NSID);
  EXPECT_EQ(f[0].sqe.slba(), FIRST_BLOCK + 3);
  EXPECT_EQ(nlb(f[0].sqe), 1u);
  EXPECT_FALSE(fua(f[0].sqe));
  EXPECT_EQ(f[0].written, data);
  EXPECT_EQ(0, std::memcmp(engine->block(FIRST_BLOCK + 3), data.data(), data.size()));

  // What comes back is what the engine holds, not a copy kept anywhere else.
  auto held = pattern(3 * BLOCK, 2);
  // Three blocks are placed from VD block 997, one before the read. Reading 998 and 999 must give
  // the second and third of them, so a read that starts one block early would not match.
  std::memcpy(engine->block(FIRST_BLOCK + 998 - 1), held.data(), held.size());
  std::vector<std::uint8_t> back(2 * BLOCK);
  ASSERT_EQ(transfer(h, 998 * BLOCK, back.data(), 2 * BLOCK, true), 0u);  // the VD's last two blocks
  EXPECT_EQ(0, std::memcmp(back.data(), held.data() + BLOCK, back.size()));
  f = engine->fetched();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].sqe.opcode, nvme::OP_READ);
  EXPECT_EQ(f[1].sqe.slba(), FIRST_BLOCK + 998);
  EXPECT_EQ(nlb(f[1].sqe), 1u);
  CloseHandle(h);
}

TEST_F(VdDiskTest, WriteThroughSetsFuaAndFlushFileBuffersFlushesTheGroup) {
  HANDLE through = open(FILE_FLAG_WRITE_THROUGH);
  HANDLE plain = open();
  ASSERT_NE(through, INVALID_HANDLE_VALUE);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  auto data = pattern(BLOCK, 3);
  ASSERT_EQ(transfer(through, 0, data.data(), BLOCK, false), 0u);
  ASSERT_EQ(transfer(plain, BLOCK, data.data(), BLOCK, false), 0u);
  // Issued last and on the handle without write-through; it must come out as the third command,
  // after the two writes.
  ASSERT_TRUE(FlushFileBuffers(plain));
  auto f = engine->fetched();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].sqe.slba(), FIRST_BLOCK);
  EXPECT_TRUE(fua(f[0].sqe));
  EXPECT_EQ(f[1].sqe.slba(), FIRST_BLOCK + 1);
  EXPECT_FALSE(fua(f[1].sqe));
  EXPECT_EQ(f[2].sqe.opcode, nvme::OP_FLUSH);
  EXPECT_EQ(f[2].sqe.nsid, NSID);
  // The device saw a write-through write and a flush.
  auto ops = win32::DeviceRegistry::instance().log("vd1_2");
  // The device's log may hold more than these three operations, so they are counted back from its
  // end: write-through write, plain write, flush.
  ASSERT_GE(ops.size(), 3u);
  EXPECT_TRUE(ops[ops.size() - 3].write_through);
  EXPECT_FALSE(ops[ops.size() - 2].write_through);
  EXPECT_EQ(ops.back().kind, "flush");
  CloseHandle(through);
  CloseHandle(plain);
}

TEST_F(VdDiskTest, TheEnginesStatusIsTheWindowsErrorAndAFailedReadHandsBackNothing) {
  struct Case {
    // 0x281 is status code type 2 with status code 0x81; 0x020 is type 0 with code 0x20.
    std::uint16_t status;  // SCT << 8 | SC
    DWORD error;
  };
  const Case cases[] = {
      {0x281, ERROR_CRC},            // Unrecovered Read Error
      {0x280, ERROR_CRC},            // Write Fault: a medium error too
      {0x020, ERROR_WRITE_PROTECT},  // Namespace Write Protected (read-only group)
      {0x080, ERROR_IO_DEVICE},      // LBA Out of Range
      {0x006, ERROR_IO_DEVICE},      // Internal Error
      {0x004, ERROR_IO_DEVICE},      // Data Transfer Error
  };
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The block holds 0x77 while the caller's buffer holds 0x55, so data moved by a failed transfer
  // in either direction would show.
  std::memset(engine->block(FIRST_BLOCK + 5), 0x77, BLOCK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The hook answers whatever command comes next, so one status is tried on a read, a write and
    // a flush in turn.
    engine->set_status([&](const nvme::Sqe&) { return c.status; });
    std::vector<std::uint8_t> buf(BLOCK, 0x55);
    EXPECT_EQ(transfer(h, 5 * BLOCK, buf.data(), BLOCK, true), c.error);
    // Still the caller's own bytes: a failed read must not copy out any part of the block.
    EXPECT_EQ(buf, std::vector<std::uint8_t>(BLOCK, 0x55));
    EXPECT_EQ(transfer(h, 5 * BLOCK, buf.data(), BLOCK, false), c.error);
    EXPECT_FALSE(FlushFileBuffers(h));
    // Read right after the failed flush, before another Win32 call can replace the thread's last
    // error.
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Without the hook the engine serves commands normally again, so the same handle must recover
  // after the errors.
  engine->set_status(nullptr);
  std::vector<std::uint8_t> buf(BLOCK);
  EXPECT_EQ(transfer(h, 5 * BLOCK, buf.data(), BLOCK, true), 0u);
  // Also shows that none of the refused writes of 0x55 changed the block.
  EXPECT_EQ(buf, std::vector<std::uint8_t>(BLOCK, 0x77));
  CloseHandle(h);
}

TEST_F(VdDiskTest, TransfersOffItsSectorsOrPastItsEndNeverReachTheQueues) {
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  STORAGE_READ_CAPACITY cap{};
  cap.Version = sizeof(cap);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &cap, sizeof(cap), &returned, nullptr));
  EXPECT_EQ(cap.BlockLength, BLOCK);
  EXPECT_EQ(static_cast<std::uint64_t>(cap.NumberOfBlocks.QuadPart), VD_BLOCKS);
  EXPECT_EQ(static_cast<std::uint64_t>(cap.DiskLength.QuadPart), VD_BLOCKS * BLOCK);

  std::vector<std::uint8_t> buf(2 * BLOCK);
  // The length is not a whole number of 4,096-byte sectors; the next call has a good length but
  // starts at byte 512.
  EXPECT_EQ(transfer(h, 0, buf.data(), 512, false), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(transfer(h, 512, buf.data(), static_cast<DWORD>(BLOCK), true), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Starts inside the disk, at block 999, but needs block 1000 as well. The whole transfer is
  // refused, not cut down to the one block that exists.
  EXPECT_EQ(transfer(h, (VD_BLOCKS - 1) * BLOCK, buf.data(), 2 * BLOCK, false), 27u);  // ERROR_SECTOR_NOT_FOUND
  EXPECT_TRUE(engine->fetched().empty());
  CloseHandle(h);
}

TEST_F(VdDiskTest, DeletingTheLayoutZeroesBothEndsThroughTheQueuesAndTheCacheSettingMovesNothing) {
  // Every block of the VD gets a non-zero fill, so a zeroed block can be told from one that was
  // left alone.
  for (std::uint64_t b = FIRST_BLOCK; b < FIRST_BLOCK + VD_BLOCKS; ++b) std::memset(engine->block(b), 0xAB, BLOCK);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, &returned, nullptr));
  // 4,096-byte sectors: MBR, GPT header and 16 KiB of entries are 6 sectors at
  // the start; the backup entries and header the last 5.
  auto f = engine->fetched();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].sqe.opcode, nvme::OP_WRITE);
  EXPECT_EQ(f[0].sqe.slba(), FIRST_BLOCK);
  // Six sectors as a zero-based count: one for the MBR, one for the GPT header and 16,384 / 4,096
  // = 4 for the entries.
  EXPECT_EQ(nlb(f[0].sqe), 5u);
  EXPECT_EQ(f[1].sqe.opcode, nvme::OP_WRITE);
  // The last five blocks start at 10 + 1000 - 5 = 1005 and end at 1009, the VD's last group block.
  EXPECT_EQ(f[1].sqe.slba(), FIRST_BLOCK + VD_BLOCKS - 5);
  EXPECT_EQ(nlb(f[1].sqe), 4u);
  const std::vector<std::uint8_t> zeros(BLOCK, 0), kept(BLOCK, 0xAB);
  auto at = [&](std::uint64_t vd_block) {
    return std::vector<std::uint8_t>(engine->block(FIRST_BLOCK + vd_block), engine->block(FIRST_BLOCK + vd_block) + BLOCK);
  };
  // Both edges of each zeroed run are probed: blocks 0 and 5, then 995 and 999. Their neighbours 6
  // and 994 must keep the fill.
  for (std::uint64_t b : {0, 5, 995, 999}) EXPECT_EQ(at(b), zeros) << "VD block " << b;
  for (std::uint64_t b : {6, 500, 994}) EXPECT_EQ(at(b), kept) << "VD block " << b;

  DISK_CACHE_INFORMATION info{};
  info.WriteCacheEnabled = TRUE;
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_CACHE_INFORMATION, &info, sizeof(info), nullptr, 0, &returned, nullptr));
  // Still the two writes from the layout call, so setting the cache information sent no command.
  EXPECT_EQ(engine->fetched().size(), 2u);
  CloseHandle(h);
}

// A trim of the VD's disk is Write Zeroes on the group, one command a range at
// the VD's blocks (no data, no FUA); what it names reads back zeros.
TEST_F(VdDiskTest, ATrimIsWriteZeroesOnTheGroupAndReadsBackZeros) {
  for (std::uint64_t b = FIRST_BLOCK; b < FIRST_BLOCK + VD_BLOCKS; ++b) std::memset(engine->block(b), 0xAB, BLOCK);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The middle range has length 0 and shares its start with the third, so an empty range must
  // neither send a command nor stop those after it.
  ASSERT_EQ(trim(h, {{3 * BLOCK, 2 * BLOCK}, {100 * BLOCK, 0}, {100 * BLOCK, 50 * BLOCK}}), 0u);
  auto f = engine->fetched();
  ASSERT_EQ(f.size(), 2u);  // the empty range sends nothing
  const std::uint64_t slba[] = {FIRST_BLOCK + 3, FIRST_BLOCK + 100};
  const std::uint32_t count[] = {2, 50};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(f[i].sqe.opcode, nvme::OP_WRITE_ZEROES);
    EXPECT_EQ(f[i].sqe.nsid, NSID);
    EXPECT_EQ(f[i].sqe.slba(), slba[i]);
    EXPECT_EQ(nlb(f[i].sqe), count[i] - 1);
    EXPECT_FALSE(fua(f[i].sqe));
    EXPECT_EQ(f[i].sqe.prp1, 0u);
  }
  std::vector<std::uint8_t> back(4 * BLOCK);
  // Reads VD blocks 2 to 5 around the trimmed blocks 3 and 4, so the first and last block of the
  // result must keep 0xAB and the two between must be zero.
  ASSERT_EQ(transfer(h, 2 * BLOCK, back.data(), 4 * BLOCK, true), 0u);
  std::vector<std::uint8_t> want(4 * BLOCK, 0);
  std::fill(want.begin(), want.begin() + BLOCK, 0xAB);
  std::fill(want.end() - BLOCK, want.end(), 0xAB);
  EXPECT_EQ(back, want);
  EXPECT_EQ(block_of(99), std::vector<std::uint8_t>(BLOCK, 0xAB));
  // The range of 50 blocks from 100 ends at 149, so 149 is zero while 99 and 150 on either side
  // are untouched.
  EXPECT_EQ(block_of(149), std::vector<std::uint8_t>(BLOCK, 0));
  EXPECT_EQ(block_of(150), std::vector<std::uint8_t>(BLOCK, 0xAB));

  // The whole data set: the whole VD, in one command (it is under the piece limit).
  ASSERT_EQ(trim(h, {}, true), 0u);
  f = engine->fetched();
  ASSERT_EQ(f.size(), 4u);  // after the read
  // Index 3, because the two trims and the read took 0 to 2.
  EXPECT_EQ(f[3].sqe.opcode, nvme::OP_WRITE_ZEROES);
  EXPECT_EQ(f[3].sqe.slba(), FIRST_BLOCK);
  // All 1,000 blocks give a zero-based count of 999, which fits the 16-bit field.
  EXPECT_EQ(nlb(f[3].sqe), VD_BLOCKS - 1);
  for (std::uint64_t b : {0, 99, 500, 999}) EXPECT_EQ(block_of(b), std::vector<std::uint8_t>(BLOCK, 0)) << b;
  CloseHandle(h);
}

TEST_F(VdDiskTest, ATrimOffItsSectorsPastItsEndOrOfAReadOnlyDiskNeverReachesTheQueues) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, std::uint64_t>> ranges;
    DWORD action;
    DWORD error;
  };
  const Case cases[] = {
      {"start off a sector", {{512, BLOCK}}, DeviceDsmAction_Trim, ERROR_INVALID_PARAMETER},
      {"length off a sector", {{0, BLOCK + 512}}, DeviceDsmAction_Trim, ERROR_INVALID_PARAMETER},
      {"negative start", {{-static_cast<std::int64_t>(BLOCK), BLOCK}}, DeviceDsmAction_Trim, ERROR_INVALID_PARAMETER},
      {"past the end", {{(VD_BLOCKS - 1) * BLOCK, 2 * BLOCK}}, DeviceDsmAction_Trim, 27},  // ERROR_SECTOR_NOT_FOUND
      {"starting at the end", {{VD_BLOCKS * BLOCK, BLOCK}}, DeviceDsmAction_Trim, 27},
      {"a good range before a bad one", {{0, BLOCK}, {512, BLOCK}}, DeviceDsmAction_Trim, ERROR_INVALID_PARAMETER},
      {"no range at all", {}, DeviceDsmAction_Trim, ERROR_INVALID_PARAMETER},
      {"another action", {{0, BLOCK}}, 2, ERROR_NOT_SUPPORTED},
  };
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A list with one bad range is refused as a whole: its good first range must not be sent either,
  // which the empty fetched list further down confirms.
  for (const auto& c : cases) EXPECT_EQ(trim(h, c.ranges, false, c.action), c.error) << c.what;
  // Succeeds, unlike a request with no range at all, yet it too must send nothing.
  EXPECT_EQ(trim(h, {{0, 0}}), 0u) << "an empty range";

  SET_DISK_ATTRIBUTES attrs{};
  attrs.Version = sizeof(attrs);
  // The mask picks which attribute the call changes and Attributes gives its value, so both need
  // the bit to turn read-only on.
  attrs.Attributes = attrs.AttributesMask = DISK_ATTRIBUTE_READ_ONLY;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &attrs, sizeof(attrs), nullptr, 0, &returned, nullptr));
  EXPECT_EQ(trim(h, {{0, BLOCK}}), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  EXPECT_EQ(trim(h, {}, true), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  // Covers every trim so far: the refused ones, the empty one and the two on the read-only disk.
  EXPECT_TRUE(engine->fetched().empty());

  // The engine's refusal (a read-only group) is the disk's too.
  attrs.Attributes = 0;
  // The mask still names the read-only bit while its value is now 0, so this call makes the disk
  // writable again and the next trim can reach the engine.
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &attrs, sizeof(attrs), nullptr, 0, &returned, nullptr));
  engine->set_status([](const nvme::Sqe&) -> std::uint16_t { return 0x020; });
  EXPECT_EQ(trim(h, {{0, BLOCK}}), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  // The caller sees the same error as for a read-only disk, but here one command did reach the
  // engine and was refused there.
  EXPECT_EQ(engine->fetched().size(), 1u);
  CloseHandle(h);
}

TEST_F(VdDiskTest, NoImageFileBacksAVirtualDrive) {
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Data is written first, so a file made only on the first write would be on disk by the time the
  // tree is searched.
  auto data = pattern(4 * BLOCK, 4);
  ASSERT_EQ(transfer(h, 0, data.data(), 4 * BLOCK, false), 0u);
  CloseHandle(h);
  // rfind with position 0 matches only at the start of a name, so the check fails for a file whose
  // name begins with "vd" and ignores "vd" further in.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(host.root()))
    EXPECT_EQ(entry.path().filename().string().rfind("vd", 0), std::string::npos) << entry.path();
  // Nor can a block device be made over it: there is no image to serve.
  EXPECT_EQ(storage::StorageStack::current()->disk_image("vd1_2"), nullptr);
}

TEST_F(VdDiskTest, TheDiskOfADestroyedVirtualDriveRefusesIo) {
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Taken while the VD exists and kept across its removal, so the device can be called directly
  // after its path is gone.
  auto device = win32::DeviceRegistry::instance().device("vd1_2");
  ASSERT_TRUE(device);
  const std::uint32_t key = kavro::driver::vd_key(DG, VD);
  // The request's input is the 4-byte key made from the group and VD numbers.
  ASSERT_EQ(kavro::emu::testing::service_irp(*drv, kavro::driver::IOCTL_VD_DESTROY, &key, 4), 0u);

  std::vector<std::uint8_t> buf(BLOCK, 1);
  // This handle was opened before the VD was destroyed, so an open handle loses its disk too; a
  // new open fails outright.
  EXPECT_EQ(transfer(h, 0, buf.data(), BLOCK, false), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
  // Whoever still holds the device itself reaches no group either.
  DWORD done = 0;
  // Called directly, the device answers with a different error from the one the file handle gives.
  EXPECT_EQ(device->write(0, buf.data(), BLOCK, &done), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(device->read(0, buf.data(), BLOCK, &done), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(device->flush(), static_cast<DWORD>(ERROR_NOT_READY));
  // None of the refused calls, through the handle or on the device, left a command on the group's
  // queues.
  EXPECT_TRUE(engine->fetched().empty());
  CloseHandle(h);
}

}  // namespace
