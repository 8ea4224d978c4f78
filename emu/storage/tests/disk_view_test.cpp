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
