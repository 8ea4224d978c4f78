// The disk view: the storage stack's disks as files of a FUSE mount, read and
// written through the raw-transfer path, coming and going with the disks.
// Where this machine cannot mount FUSE the mount-dependent tests are skipped
// with the reason.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "kavro/emu/driver/dg_submitter.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/storage/disk_view.h"
#include "kavro/emu/storage/raw_transfer.h"
#include "kavro/emu/storage/storage_stack.h"
#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/win32.h"
#include "stand_in_engine.h"

using namespace kavro::emu;
using namespace kavro::emu::storage;

namespace {

constexpr std::uint64_t SCSI_SIZE = 64ull << 20;

std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool raw(const std::string& path, std::uint64_t offset, void* data, DWORD length, bool read) {
  return raw_transfer(path, offset, data, length, read) == 0;
}

// Waits for what another process does (a mount appearing); 20 s at most.
bool within_20s(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A disk whose reads wait inside it, as a transfer on a disk whose member
// hangs does: each waits until the test opens the disk or until `opens_at`
// reads are inside at once (which then opens it for good); 30 s at most.
class GatedDisk : public DiskBackend {
 public:
  static constexpr std::uint8_t FILL = 0x5A;
  explicit GatedDisk(std::size_t opens_at) : opens_at_(opens_at) {}

  DWORD read(std::uint64_t, void* buffer, std::uint64_t length) override {
    std::unique_lock lock(mu_);
    most_ = std::max(most_, ++inside_);
    if (inside_ >= opens_at_) open_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    --inside_;
    std::memset(buffer, FILL, length);
    return 0;
  }
  DWORD write(std::uint64_t, const void*, std::uint64_t, bool) override { return 0; }
  DWORD flush() override { return 0; }

  void open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once `n` reads were inside at once; waits 20 s at most.
  bool reached(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return most_ >= n; });
  }
  std::size_t inside() {
    std::scoped_lock lock(mu_);
    return inside_;
  }

 private:
  const std::size_t opens_at_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::size_t inside_ = 0;
  std::size_t most_ = 0;
};

// One read through the view's file: the bytes, or empty when it failed.
std::vector<std::uint8_t> read_file(const std::string& path, std::uint64_t offset, std::size_t length) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  std::vector<std::uint8_t> data(length);
  const ssize_t n = ::pread(fd, data.data(), length, static_cast<off_t>(offset));
  ::close(fd);
  if (n != static_cast<ssize_t>(length)) return {};
  return data;
}

struct DiskViewTest : ::testing::Test {
  TempHost host{{.nvme_count = 2,
                 .nvme_size = 256ull << 20,
                 .edit = [](HostDescription& d) {
                   HostDevice scsi;
                   scsi.name = "scsi0";
                   scsi.kind = "scsi";
                   scsi.size = SCSI_SIZE;
                   scsi.image = "images/scsi0.img";
                   d.devices.push_back(scsi);
                 }}};
  std::shared_ptr<StorageStack> stack = StorageStack::current();
  std::string folder = host.root() + "/disks";
  std::unique_ptr<DiskView> view;

  void SetUp() override {
    int rc = 0;
    std::string reason;
    view = DiskView::start(folder, &rc, &reason);
    if (!view) GTEST_SKIP() << "no disk view on this machine (" << rc << "): " << reason;
  }
  void TearDown() override { view.reset(); }
  std::string file(const std::string& name) const { return folder + "/" + name; }
  // A disk of the stack served by `backend`, shown as the file `name`.
  void add_gated_disk(const std::string& name, std::shared_ptr<GatedDisk> backend) {
    DiskSpec spec;
    spec.name = name;
    spec.size = 1 << 20;
    spec.backend = std::move(backend);
    ASSERT_EQ(stack->add_disk(spec), 0);
  }
};

TEST_F(DiskViewTest, EveryShownDiskIsAFileOfTheDisksSize) {
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"nvme0", "nvme1", "scsi0", "sysdisk"}));
  struct stat st {};
  ASSERT_EQ(::stat(file("scsi0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), SCSI_SIZE);
  ASSERT_EQ(::stat(file("nvme1").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 256ull << 20);
  EXPECT_NE(::stat(file("nvme9").c_str(), &st), 0);
}

TEST_F(DiskViewTest, BytesWrittenThroughTheFileAreReadByARawTransfer) {
  const std::string path = stack->disk_path("scsi0");
  std::vector<std::uint8_t> before(8192, 0x11);
  ASSERT_TRUE(raw(path, 4096, before.data(), 8192, false));
  // Neither offset nor length on a sector: the edges of the sectors it touches stay.
  std::vector<std::uint8_t> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  int fd = ::open(file("scsi0").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 4096 + 700), static_cast<ssize_t>(data.size()));
  ::close(fd);
  std::vector<std::uint8_t> back(8192);
  ASSERT_TRUE(raw(path, 4096, back.data(), 8192, true));
  std::vector<std::uint8_t> want = before;
  std::copy(data.begin(), data.end(), want.begin() + 700);
  EXPECT_EQ(back, want);
}

TEST_F(DiskViewTest, BytesOfARawTransferAreReadThroughTheFileUncached) {
  const std::string path = stack->disk_path("nvme0");
  int fd = ::open(file("nvme0").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> seen(4096);
  ASSERT_EQ(::pread(fd, seen.data(), seen.size(), 1 << 20), 4096);  // read once: nothing may keep it
  std::vector<std::uint8_t> data(4096);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(255 - i % 251);
  ASSERT_TRUE(raw(path, 1 << 20, data.data(), 4096, false));
  ASSERT_EQ(::pread(fd, seen.data(), seen.size(), 1 << 20), 4096);
  EXPECT_EQ(seen, data);
  // A read crossing the end is cut at the disk's end.
  EXPECT_EQ(::pread(fd, seen.data(), seen.size(), (256 << 20) - 100), 100);
  EXPECT_EQ(::pread(fd, seen.data(), seen.size(), 256 << 20), 0);
  ::close(fd);
}

// The view reads whole sectors into a buffer it does not clear: what a file
// read returns is the disk's, except past the disk's last whole sector, which
// the disk cannot give: that part of a partial last block reads as zeros.
TEST_F(DiskViewTest, APartialLastBlockReadsAsZerosWhereTheDiskGivesNothing) {
  constexpr std::uint64_t WHOLE = 1 << 20;
  DiskSpec spec;
  spec.name = "odd0";
  spec.size = WHOLE + 100;  // 2,048 sectors of 512 bytes and 100 bytes more
  spec.backend = std::make_shared<GatedDisk>(1);  // open from its first read: every byte it gives is FILL
  ASSERT_EQ(stack->add_disk(spec), 0);
  int fd = ::open(file("odd0").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    ssize_t got;        // cut at the file's end
    std::size_t given;  // the disk's bytes, then zeros
  };
  const Case cases[] = {
      {WHOLE - 412, 4096, 512, 412},  // the end of the last whole sector, then the partial block
      {WHOLE + 25, 50, 50, 0},        // inside the partial block
      {WHOLE - 4096, 4096, 4096, 4096},
      {WHOLE - 1000, 700, 700, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<std::uint8_t> seen(c.length, 0xEE);
    ASSERT_EQ(::pread(fd, seen.data(), c.length, static_cast<off_t>(c.offset)), c.got);
    std::vector<std::uint8_t> want(c.length, 0xEE);
    std::fill(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(c.given), GatedDisk::FILL);
    std::fill(want.begin() + static_cast<std::ptrdiff_t>(c.given), want.begin() + c.got, 0);
    EXPECT_EQ(seen, want);
  }
  ::close(fd);
}

TEST_F(DiskViewTest, WritesPastTheEndAndTruncationAreRefused) {
  int fd = ::open(file("scsi0").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char byte = 1;
  EXPECT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(SCSI_SIZE)), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_NE(::ftruncate(fd, 4096), 0);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(file("scsi0").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), SCSI_SIZE);
}

// The image's allocated bytes.
std::uint64_t allocated(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

// Punching a hole trims the disk: the range reads back zeros, the bytes around
// it stay (the sectors it cuts into are written as zeros there), and an image
// behind the disk frees the whole sectors' space. Zeroing a range is the same.
TEST_F(DiskViewTest, PunchingAHoleZeroesTheRangeAndFreesTheImagesSpace) {
  const std::string path = stack->disk_path("scsi0");
  const auto image = stack->disk_image("scsi0");
  ASSERT_TRUE(image);
  std::vector<std::uint8_t> data(2 << 20, 0x3C);
  ASSERT_TRUE(raw(path, 1 << 20, data.data(), static_cast<DWORD>(data.size()), false));
  ASSERT_EQ(image->flush(), 0);
  const std::uint64_t before = allocated(image->path());

  // 512-byte sectors: bytes 1 MiB + 700 .. + 1 MiB; the hole's whole sectors run
  // from 1 MiB + 1024 to 2 MiB + 512.
  const off_t at = (1 << 20) + 700, length = 1 << 20;
  int fd = ::open(file("scsi0").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, length), 0) << std::strerror(errno);
  std::vector<std::uint8_t> back(3 << 20);
  ASSERT_TRUE(raw(path, 0, back.data(), static_cast<DWORD>(back.size()), true));
  std::vector<std::uint8_t> want(3 << 20, 0);
  std::fill(want.begin() + (1 << 20), want.begin() + (3 << 20), 0x3C);
  std::fill(want.begin() + at, want.begin() + at + length, 0);
  EXPECT_TRUE(back == want) << "the punched range or the bytes around it";
  // Everything the file system allocates in the whole sectors is given back
  // (its blocks of 4 KiB inside 1 MiB + 1024 .. 2 MiB + 512: 1 MiB less 4 KiB).
  EXPECT_GE(before - allocated(image->path()), (1u << 20) - 4096) << "before " << before;

  // Zeroing a range within one sector touches that sector alone.
  const off_t inner = (2 << 20) + 4096 + 10;
  if (::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, inner, 100) == 0) {
    ASSERT_TRUE(raw(path, 0, back.data(), static_cast<DWORD>(back.size()), true));
    std::fill(want.begin() + inner, want.begin() + inner + 100, 0);
    EXPECT_TRUE(back == want) << "the zeroed range or the bytes around it";
  } else {
    EXPECT_EQ(errno, EOPNOTSUPP) << "this kernel does not pass zeroing a range on to FUSE";
  }
  ::close(fd);
}

TEST_F(DiskViewTest, AHoleOutsideTheDiskOrOfAnotherKindIsRefused) {
  const std::string path = stack->disk_path("scsi0");
  std::vector<std::uint8_t> data(8192, 0x42);
  ASSERT_TRUE(raw(path, SCSI_SIZE - 8192, data.data(), 8192, false));
  int fd = ::open(file("scsi0").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* what;
    int mode;
    off_t offset;
    off_t length;
    int error;
  };
  const int punch = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
  const off_t size = static_cast<off_t>(SCSI_SIZE);
  const Case cases[] = {
      {"running past the end", punch, size - 4096, 8192, EINVAL},
      {"starting at the end", punch, size, 4096, EINVAL},
      {"empty", punch, 4096, 0, EINVAL},  // the kernel's own refusal
      {"an allocation", 0, 0, 4096, EOPNOTSUPP},
      {"an allocation kept in size", FALLOC_FL_KEEP_SIZE, 0, 4096, EOPNOTSUPP},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(::fallocate(fd, c.mode, c.offset, c.length), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
  ::close(fd);
  std::vector<std::uint8_t> back(8192);
  ASSERT_TRUE(raw(path, SCSI_SIZE - 8192, back.data(), 8192, true));
  EXPECT_EQ(back, data);
  struct stat st {};
  ASSERT_EQ(::stat(file("scsi0").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), SCSI_SIZE);
}

// A virtual drive's file reaches its group's queues (served here by a stand-in
// engine), widened to the VD's 4,096-byte sectors; fsync flushes the group.
TEST_F(DiskViewTest, AVirtualDrivesDiskGoesThroughItsGroupsQueuesAndGoesWithIt) {
  auto drv = host.machine()->part<EmuDriver>("driver");
  ASSERT_EQ(kavro::emu::testing::create_dg(*drv, 0, 8192), 0u);
  ASSERT_EQ(kavro::emu::testing::create_vd(*drv, 0, 1, 100, 8192 - 100), 0u);
  kavro::emu::testing::StandInEngine engine(*drv, 0, drv->dg_submitter().queue_count(), true, 8192);
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"nvme0", "nvme1", "scsi0", "sysdisk", "vd0_1"}));
  struct stat st {};
  ASSERT_EQ(::stat(file("vd0_1").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), (8192 - 100) * 4096ull);

  std::memset(engine.block(102), 0x11, 4096);
  std::vector<std::uint8_t> data(1000, 0xC3);
  int fd = ::open(file("vd0_1").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // VD bytes 8892..9891 lie in VD block 2 (group block 102): read, then written whole.
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 8192 + 700), 1000);
  std::vector<std::uint8_t> want(4096, 0x11);
  std::fill(want.begin() + 700, want.begin() + 1700, 0xC3);
  EXPECT_EQ(std::vector<std::uint8_t>(engine.block(102), engine.block(102) + 4096), want);
  ASSERT_EQ(::fsync(fd), 0);
  auto f = engine.fetched();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].sqe.opcode, kavro::emu::nvme::OP_READ);
  EXPECT_EQ(f[0].sqe.slba(), 102u);
  EXPECT_EQ(f[1].sqe.opcode, kavro::emu::nvme::OP_WRITE);
  EXPECT_EQ(f[1].sqe.slba(), 102u);
  EXPECT_EQ(f[1].sqe.cdw12 & 0xFFFF, 0u);
  EXPECT_EQ(f[2].sqe.opcode, kavro::emu::nvme::OP_FLUSH);
  std::vector<std::uint8_t> back(1000);
  ASSERT_EQ(::pread(fd, back.data(), back.size(), 8192 + 700), 1000);
  EXPECT_EQ(back, data);

  const std::uint32_t key = kavro::driver::vd_key(0, 1);
  ASSERT_EQ(kavro::emu::testing::service_irp(*drv, kavro::driver::IOCTL_VD_DESTROY, &key, 4), 0u);
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"nvme0", "nvme1", "scsi0", "sysdisk"}));
  EXPECT_NE(::stat(file("vd0_1").c_str(), &st), 0);
  // A file opened before the disk went fails, it does not reach another disk.
  EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), -1);
  ::close(fd);
}

// A hole in a virtual drive's file is Write Zeroes on its group for the whole
// 4,096-byte sectors it covers; the sectors it cuts into are read and written
// back with zeros in the hole.
TEST_F(DiskViewTest, AHoleInAVirtualDrivesFileIsWriteZeroesOnItsGroup) {
  auto drv = host.machine()->part<EmuDriver>("driver");
  ASSERT_EQ(kavro::emu::testing::create_dg(*drv, 0, 8192), 0u);
  ASSERT_EQ(kavro::emu::testing::create_vd(*drv, 0, 1, 100, 8192 - 100), 0u);
  kavro::emu::testing::StandInEngine engine(*drv, 0, drv->dg_submitter().queue_count(), true, 8192);
  for (std::uint64_t b = 100; b < 110; ++b) std::memset(engine.block(b), 0x11, 4096);
  int fd = ::open(file("vd0_1").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // VD bytes 8892 .. 21179: the end of VD block 2, blocks 3 and 4 whole, the start of block 5.
  ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 8192 + 700, 3 * 4096), 0)
      << std::strerror(errno);
  ::close(fd);
  auto f = engine.fetched();
  ASSERT_EQ(f.size(), 5u);
  const std::uint8_t op[] = {nvme::OP_READ, nvme::OP_WRITE, nvme::OP_WRITE_ZEROES, nvme::OP_READ, nvme::OP_WRITE};
  const std::uint64_t slba[] = {102, 102, 103, 105, 105};
  const std::uint32_t nlb[] = {0, 0, 1, 0, 0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(f[i].sqe.opcode, op[i]) << i;
    EXPECT_EQ(f[i].sqe.slba(), slba[i]) << i;
    EXPECT_EQ(f[i].sqe.cdw12 & 0xFFFF, nlb[i]) << i;
  }
  auto bytes = [&](std::uint64_t b) { return std::vector<std::uint8_t>(engine.block(b), engine.block(b) + 4096); };
  std::vector<std::uint8_t> head(4096, 0x11), tail(4096, 0x11);
  std::fill(head.begin() + 700, head.end(), 0);
  std::fill(tail.begin(), tail.begin() + 700, 0);
  EXPECT_EQ(bytes(101), std::vector<std::uint8_t>(4096, 0x11));
  EXPECT_EQ(bytes(102), head);
  EXPECT_EQ(bytes(103), std::vector<std::uint8_t>(4096, 0));
  EXPECT_EQ(bytes(104), std::vector<std::uint8_t>(4096, 0));
  EXPECT_EQ(bytes(105), tail);
  EXPECT_EQ(bytes(106), std::vector<std::uint8_t>(4096, 0x11));
}

// A disk that hangs holds only the requests sent to it: a read of another
// disk is served while one of the hung disk waits inside it.
TEST_F(DiskViewTest, AHungDiskDoesNotStallAReadOfAnotherDisk) {
  auto hung = std::make_shared<GatedDisk>(SIZE_MAX);
  add_gated_disk("hung0", hung);
  const std::string path = stack->disk_path("scsi0");
  std::vector<std::uint8_t> data(4096);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 253);
  ASSERT_TRUE(raw(path, 8192, data.data(), 4096, false));

  auto on_hung = std::async(std::launch::async, [&] { return read_file(file("hung0"), 0, 4096); });
  ASSERT_TRUE(hung->reached(1));
  auto on_other = std::async(std::launch::async, [&] { return read_file(file("scsi0"), 8192, 4096); });
  const bool served = on_other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(served) << "the read of scsi0 waited for the hung disk";
  EXPECT_EQ(hung->inside(), 1u);  // still hung while the other was served
  hung->open();
  EXPECT_EQ(on_other.get(), data);
  EXPECT_EQ(on_hung.get(), std::vector<std::uint8_t>(4096, GatedDisk::FILL));
}

// Reads of one disk issued together are inside the disk together: the
// view serves each on a worker of its own.
TEST_F(DiskViewTest, ConcurrentReadsOfOneDiskReachItTogether) {
  constexpr std::size_t READS = 8;
  auto disk = std::make_shared<GatedDisk>(READS);
  add_gated_disk("gated0", disk);
  std::vector<std::future<std::vector<std::uint8_t>>> reads;
  for (std::size_t i = 0; i < READS; ++i)
    reads.push_back(std::async(std::launch::async, [&, i] { return read_file(file("gated0"), i * 8192, 4096); }));
  EXPECT_TRUE(disk->reached(READS));
  disk->open();  // lets them end whatever happened
  for (auto& r : reads) EXPECT_EQ(r.get(), std::vector<std::uint8_t>(4096, GatedDisk::FILL));
}

// A stop while a request waits inside a disk takes no new request and ends
// once that one has its answer; then the folder is no longer a mount.
TEST_F(DiskViewTest, AStopWithARequestInFlightEndsWhenItEnds) {
  auto hung = std::make_shared<GatedDisk>(SIZE_MAX);
  add_gated_disk("hung0", hung);
  auto on_hung = std::async(std::launch::async, [&] { return read_file(file("hung0"), 0, 4096); });
  ASSERT_TRUE(hung->reached(1));
  auto stopped = std::async(std::launch::async, [&] { view.reset(); });
  hung->open();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(on_hung.get(), std::vector<std::uint8_t>(4096, GatedDisk::FILL));
  EXPECT_FALSE(is_mount_point(folder));
}

TEST_F(DiskViewTest, ADriveTakenByTheKernelDriverLeavesTheListing) {
  ASSERT_EQ(stack->set_nvme_driver("nvme1", true), 0);
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"nvme0", "scsi0", "sysdisk"}));
  ASSERT_EQ(stack->set_nvme_driver("nvme1", false), 0);
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"nvme0", "nvme1", "scsi0", "sysdisk"}));
}

TEST_F(DiskViewTest, AnInboxDrivePulledLeavesTheListingAndComesBackWithIt) {
  auto drv = host.machine()->part<EmuDriver>("driver");
  int fd = ::open(file("nvme1").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(drv->hot_remove("nvme1"), 0);
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"nvme0", "scsi0", "sysdisk"}));
  struct stat st {};
  EXPECT_NE(::stat(file("nvme1").c_str(), &st), 0);
  std::vector<std::uint8_t> back(4096);
  EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), -1);  // the open file reaches no disk
  ::close(fd);
  ASSERT_EQ(drv->hot_add("nvme1"), 0);
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"nvme0", "nvme1", "scsi0", "sysdisk"}));
}

TEST_F(DiskViewTest, StoppingUnmounts) {
  EXPECT_TRUE(is_mount_point(folder));
  view.reset();
  EXPECT_FALSE(is_mount_point(folder));
  EXPECT_TRUE(listing(folder).empty());
}

TEST(DiskViewStart, AFolderThatIsAFileIsRefused) {
  if (!DiskView::available()) GTEST_SKIP() << "built without FUSE";
  TempHost host{{.nvme_count = 1, .nvme_size = 256ull << 20}};
  const std::string path = host.root() + "/not-a-folder";
  ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
  int rc = 0;
  std::string reason;
  EXPECT_FALSE(DiskView::start(path, &rc, &reason));
  EXPECT_NE(rc, 0);
  EXPECT_FALSE(reason.empty());
  EXPECT_FALSE(is_mount_point(path));
}

// A process killed while it served the view leaves a dead mount behind; the
// next start clears it and mounts afresh. No machine runs here, so the child
// is forked from a process without other threads.
TEST(DiskViewStart, AStaleMountOfAKilledProcessIsClearedAtTheNextStart) {
  char pattern[] = "/tmp/kavro-view-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string root = pattern;
  const std::string folder = root + "/disks";
  {
    int rc = 0;
    std::string reason;
    auto probe = DiskView::start(folder, &rc, &reason);
    if (!probe) {
      std::filesystem::remove_all(root);
      GTEST_SKIP() << "no disk view on this machine (" << rc << "): " << reason;
    }
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto view = DiskView::start(folder);
    if (!view) ::_exit(1);
    for (;;) ::pause();
  }
  ASSERT_TRUE(within_20s([&] { return is_mount_point(folder); }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  struct stat st {};
  EXPECT_NE(::stat(folder.c_str(), &st), 0);  // dead: nobody answers
  EXPECT_TRUE(is_mount_point(folder));

  int rc = 0;
  std::string reason;
  auto view = DiskView::start(folder, &rc, &reason);
  ASSERT_TRUE(view) << rc << ": " << reason;
  EXPECT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(listing(folder).empty());  // no machine: no disks
  view.reset();
  EXPECT_FALSE(is_mount_point(folder));
  std::filesystem::remove_all(root);
}

}  // namespace
