// restore config against the emulated machine: member drives carry header and
// copy where the service's metadata code puts them (the header 64 MiB before
// the drive's 4 KiB-aligned end, the copy right behind it), and the tool finds
// them through the same Win32 calls it makes on Windows.
#include "ctl_test_util.h"
#include "internal/subcmd/restore/config_scan.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/storage/storage_stack.h"
#include "kavro/emu/temp_host.h"
#include "kavro/grpc_test_server.h"
#include "kavro/ping_seed_mask.h"
#include "kavro/storage/meta_header.h"

#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavroctl::testing {
namespace {

namespace fs = std::filesystem;
using kavro::storage::KAVRO_META_HEADER_SIZE;

constexpr uint64_t NVME_SIZE = 256ull << 20;
constexpr uint64_t SMALL_DISK_SIZE = 32ull << 20;  // below the 64 MiB metadata area

// A loopback port nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string lock_path(const std::string& program_files) {
  return program_files + "/Stellamarch/conf/kavro_server.lock";
}

// Holds a lock file as a running service does: the whole file, owned by the open file.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &whole) == 0;
  }
  ~LockHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

class PingOnly : public ::kvapi::KavroAPI::Service {
 public:
  grpc::Status Ping(grpc::ServerContext*, const ::kvapi::PingRequest* req, ::kvapi::PingReply* rep) override {
    rep->set_seed(req->seed() ^ kavro::PING_SEED_MASK);
    return grpc::Status::OK;
  }
};

::kvapi::KavroConfig config_of_epoch(uint64_t epoch) {
  ::kvapi::KavroConfig conf;
  conf.set_config_epoch(epoch);
  conf.set_config_ver(4);
  conf.set_uuid_low(0x0011223344556677ULL);
  conf.set_uuid_high(0x8899AABBCCDDEEFFULL);
  (*conf.mutable_pd_id_map())[0] = "nqn.2024-01.org.kavro.emu:nvme:EMU00000001";
  (*conf.mutable_dg_map())[0].set_dg_id(0);
  return conf;
}

class RestoreConfig : public CtlTest {
 protected:
  void SetUp() override {
    CtlTest::SetUp();
    set_tz("UTC0");
    host_ = std::make_unique<kavro::emu::TempHost>(kavro::emu::TempHost::Options{
        .nvme_count = 3, .nvme_size = NVME_SIZE, .edit = [](kavro::emu::HostDescription& d) {
          // The service held the controllers when it stopped.
          for (auto& dev : d.devices) dev.props["driver"] = "kavro";
        }});
    fs::create_directories(conf_path().parent_path());
    port_ = closed_port();
  }
  void TearDown() override {
    host_.reset();
    if (old_tz_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_tz_.c_str(), 1);
    }
    tzset();
  }
  void set_tz(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr && old_tz_.empty()) old_tz_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }

  fs::path conf_path() const { return fs::path(host_->program_files()) / "Stellamarch" / "conf" / "kavro.conf"; }
  std::shared_ptr<kavro::emu::ImageFile> image(const std::string& name) { return host_->machine()->image(name); }
  static uint64_t header_offset(uint64_t size) { return kavro::emu::usable_size(size); }

  // Header and copy as a save of the service lays them on a member drive.
  void write_copy(const std::string& drive, const ::kvapi::KavroConfig& conf, uint64_t timestamp) {
    const std::string bytes = conf.SerializeAsString();
    auto h = kavro::storage::make_meta_header(conf.uuid_low(), conf.uuid_high(), bytes, timestamp);
    uint8_t header[KAVRO_META_HEADER_SIZE];
    kavro::storage::meta_header_to_bytes(h, header);
    auto img = image(drive);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->write(header_offset(img->size()), header, sizeof(header)), 0);
    ASSERT_EQ(img->write(header_offset(img->size()) + KAVRO_META_HEADER_SIZE, bytes.data(), bytes.size()), 0);
  }
  void read_header(const std::string& drive, uint8_t* header) {
    auto img = image(drive);
    ASSERT_EQ(img->read(header_offset(img->size()), header, KAVRO_META_HEADER_SIZE), 0);
  }
  void put_header(const std::string& drive, const uint8_t* header) {
    auto img = image(drive);
    ASSERT_EQ(img->write(header_offset(img->size()), header, KAVRO_META_HEADER_SIZE), 0);
  }
  static void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  // A SCSI disk of its own image, added as Windows would show it.
  void add_scsi_disk(const std::string& name, uint64_t size) {
    kavro::emu::storage::DiskSpec spec;
    spec.name = name;
    spec.size = size;
    spec.image = kavro::emu::ImageFile::open(host_->root() + "/" + name + ".img", size);
    ASSERT_EQ(kavro::emu::storage::StorageStack::current()->add_disk(spec), 0);
  }

  // "\\.\PhysicalDrive<n>" of an NVMe drive once it is back on the inbox driver.
  static std::string disk_name(const std::string& drive) {
    auto n = kavro::emu::storage::StorageStack::current()->disk_number(drive + ".disk");
    if (!n) n = kavro::emu::storage::StorageStack::current()->disk_number(drive);
    return n ? "\\\\.\\PhysicalDrive" + std::to_string(*n) : "?";
  }

  RunOutput restore(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"restore", "config"});
    args.push_back("--daemon-port");
    args.push_back(std::to_string(port_));
    return run(args, input);
  }

  std::string file_text() const {
    std::ifstream in(conf_path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::unique_ptr<kavro::emu::TempHost> host_;
  int port_ = 0;
  std::string old_tz_;
};

TEST_F(RestoreConfig, AutoTakesTheNewestCopySkipsCorruptOnesAndWritesTheFile) {
  write_copy("nvme0", config_of_epoch(7), 1651410000);  // 2022-05-01 13:00:00 UTC
  write_copy("nvme1", config_of_epoch(6), 1651413600);  // an hour later, lower epoch
  write_copy("nvme2", config_of_epoch(7), 1651410000);
  // nvme2's header is damaged after it was written: its CRC no longer matches.
  uint8_t header[KAVRO_META_HEADER_SIZE];
  read_header("nvme2", header);
  header[33] ^= 0x01;  // inside Timestamp
  put_header("nvme2", header);
  const uint32_t computed = static_cast<uint32_t>(crc32(0L, header, 64));
  uint32_t stored = 0;
  std::memcpy(&stored, header + 64, 4);
  add_scsi_disk("small", SMALL_DISK_SIZE);

  RunOutput r = restore({"--auto"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;

  const std::string d0 = disk_name("nvme0"), d1 = disk_name("nvme1"), d2 = disk_name("nvme2");
  EXPECT_NE(r.err.find("Skip " + d2 + ": header CRC mismatch (" + std::to_string(computed) + " != " +
                       std::to_string(stored) + ")\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Skip " + disk_name("small") + ": SeekFile() failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Restore config kavro.conf successfully.\n"), std::string::npos) << r.err;
  const std::string uuid = "77665544-3322-1100-ffee-ddccbbaa9988";
  EXPECT_NE(r.out.find("Found the following configs:\n"
                       "0: Device " + d0 + ", UUID " + uuid + ", Epoch 7, Time 2022-05-01 13:00:00 +0000 UTC\n"
                       "1: Device " + d1 + ", UUID " + uuid + ", Epoch 6, Time 2022-05-01 14:00:00 +0000 UTC\n"
                       "Automatically selected 1: Device " + d1 + ", UUID " + uuid +
                       ", Epoch 6, Time 2022-05-01 14:00:00 +0000 UTC\n"
                       "Restore to " + conf_path().string() + "\n"),
            std::string::npos)
      << r.out;
  ::kvapi::KavroConfig restored;
  ASSERT_TRUE(restored.ParseFromString(file_text()));
  EXPECT_EQ(restored.config_epoch(), 6u);
  EXPECT_EQ(restored.SerializeAsString(), config_of_epoch(6).SerializeAsString());
  EXPECT_EQ(fs::status(conf_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(fs::exists(conf_path().string() + ".tmp"));
  // The controllers went back to the inbox driver to be read.
  auto stack = kavro::emu::storage::StorageStack::current();
  for (const std::string n : {"nvme0", "nvme1", "nvme2"}) EXPECT_EQ(stack->nvme_driver(n), "inbox") << n;
}

TEST_F(RestoreConfig, ChoiceAtThePromptAndItsAnswers) {
  write_copy("nvme0", config_of_epoch(3), 1651410000);
  write_copy("nvme1", config_of_epoch(4), 0);
  struct Case {
    std::string input;
    int code;
    std::string last_err_line;
    int64_t written_epoch;  // -1: file untouched
  };
  const std::vector<Case> cases = {
      {"0x1\ny\n", 0, "Restore config kavro.conf successfully.\n", 4},
      {"0\nY\n", 0, "Restore config kavro.conf successfully.\n", 3},
      {"512\n", 9, "Restore config failed: Invalid selection: 511\n", -1},
      {"-1\n", 9, "Restore config failed: Invalid selection: -1\n", -1},
      {"2\n", 9, "Restore config failed: Invalid selection: 2\n", -1},
      {"one\n", 9, "Restore config failed: Invalid selection: 0\n", -1},
      {"1\nyes\n", 9, "Restore config failed: Unknown answer: yes\n", -1},
      {"1\n\n", 1, "Restore config failed: operation canceled\n", -1},
      {"1\nn\n", 1, "Restore config failed: operation canceled\n", -1},
  };
  for (const auto& c : cases) {
    fs::remove(conf_path());
    RunOutput r = restore({}, c.input);
    EXPECT_EQ(r.code, c.code) << c.input << r.err;
    EXPECT_GE(r.err.size(), c.last_err_line.size());
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.last_err_line.size())), c.last_err_line)
        << c.input;
    // A time stamp of 0 shows no time.
    EXPECT_NE(r.out.find("1: Device " + disk_name("nvme1") + ", UUID 77665544-3322-1100-ffee-ddccbbaa9988, Epoch 4, "
                         "Time \n"
                         "Please select one config to restore (0-1): "),
              std::string::npos)
        << r.out;
    if (c.written_epoch < 0) {
      EXPECT_FALSE(fs::exists(conf_path())) << c.input;
    } else {
      ::kvapi::KavroConfig restored;
      ASSERT_TRUE(restored.ParseFromString(file_text()));
      EXPECT_EQ(restored.config_epoch(), static_cast<uint64_t>(c.written_epoch)) << c.input;
      EXPECT_NE(r.out.find("Restore to " + conf_path().string() + " (y/N)?: "), std::string::npos);
    }
  }
}

TEST_F(RestoreConfig, CopySizeFromTheDriveIsHeldToTheMetadataRegion) {
  write_copy("nvme0", config_of_epoch(3), 1651410000);
  write_copy("nvme1", config_of_epoch(3), 1651410000);
  write_copy("nvme2", config_of_epoch(3), 1651410000);
  // Sizes that are no copy, with a header CRC that matches them: rounding in 32
  // bits would turn the first into a read of nothing and a checksum past the buffer.
  const std::vector<std::pair<std::string, uint32_t>> sizes = {{"nvme0", 0xFFFFF001u}, {"nvme1", 0x200001u}};
  for (const auto& [drive, size] : sizes) {
    uint8_t header[KAVRO_META_HEADER_SIZE];
    read_header(drive, header);
    put32(header + 56, size);
    put32(header + 64, static_cast<uint32_t>(crc32(0L, header, 64)));
    put_header(drive, header);
  }
  // A copy whose bytes changed after the save.
  auto img = image("nvme2");
  char byte = 0;
  ASSERT_EQ(img->read(header_offset(img->size()) + KAVRO_META_HEADER_SIZE, &byte, 1), 0);
  byte ^= 0x40;
  ASSERT_EQ(img->write(header_offset(img->size()) + KAVRO_META_HEADER_SIZE, &byte, 1), 0);

  RunOutput r = restore({"--auto"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Skip " + disk_name("nvme0") + ": config size too large (4294963201 > 2097152)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Skip " + disk_name("nvme1") + ": config size too large (2097153 > 2097152)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Skip " + disk_name("nvme2") + ": config CRC mismatch ("), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Found the following configs"), std::string::npos);
  EXPECT_NE(r.out.find("No kavro.conf found\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(conf_path()));
}

TEST_F(RestoreConfig, NothingFoundEndsWithoutAStatusLine) {
  RunOutput r = restore({"--auto"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No kavro.conf found\n");
  EXPECT_EQ(r.err.find("Restore config"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Skip " + disk_name("nvme0") + ": no config found\n"), std::string::npos) << r.err;
}

TEST_F(RestoreConfig, RefusesWhileTheServiceRunsOrAnswers) {
  write_copy("nvme0", config_of_epoch(3), 1651410000);
  const std::string refusal =
      "Restore config failed: Please stop the kavro service before restoring the config, and restart the kavro "
      "service after restored the config.\n";
  auto stack = kavro::emu::storage::StorageStack::current();

  // The service of this install root runs (holds its lock) but does not answer yet (still starting).
  {
    LockHolder held(lock_path(host_->program_files()));
    ASSERT_TRUE(held.held());
    RunOutput starting = restore({"--auto"});
    EXPECT_EQ(starting.code, 9);
    EXPECT_EQ(starting.err, refusal);
    EXPECT_EQ(starting.out, "");
  }

  // No process found, but something answers the liveness check on the port.
  PingOnly answering;
  kavro::testing::GrpcTestServer server({&answering});
  probe_ = {true, false};
  port_ = server.port();
  RunOutput answers = restore({"--auto"});
  EXPECT_EQ(answers.code, 9);
  EXPECT_EQ(answers.err, refusal);

  // Nothing was touched: no driver moved, no file written.
  EXPECT_EQ(stack->nvme_driver("nvme0"), "kavro");
  EXPECT_FALSE(fs::exists(conf_path()));
}

TEST_F(RestoreConfig, AServiceOfAnotherInstallRootDoesNotBlock) {
  write_copy("nvme0", config_of_epoch(3), 1651410000);
  // Another install root's service runs on the machine: a kavro_server process
  // is listed and holds that root's lock, while this root's lock file is left
  // from an earlier run and held by nobody.
  TempDir other;
  fs::create_directories(other.path() / "Stellamarch" / "conf");
  LockHolder other_service(lock_path(other.path().string()));
  ASSERT_TRUE(other_service.held());
  std::ofstream(lock_path(host_->program_files())).flush();
  probe_ = {true, true};

  RunOutput r = restore({"--auto"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(fs::exists(conf_path()));
  ::kvapi::KavroConfig written;
  ASSERT_TRUE(written.ParseFromString(file_text()));
  EXPECT_EQ(written.config_epoch(), 3u);
}

TEST_F(RestoreConfig, ArgumentsAreRefused) {
  RunOutput r = restore({"now"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Restore config failed: Requires no argument\n");
}

TEST(RestoreScan, MetadataOffsetTable) {
  struct Case {
    uint64_t blocks;
    uint32_t block_length;
    bool ok;
    int64_t offset;
  };
  const std::vector<Case> cases = {
      // 1 GiB of 512-byte blocks: 1 GiB - 64 MiB.
      {2097152, 512, true, 1006632960},
      // 1 GiB + 3 blocks: the odd blocks below 4 KiB are dropped first.
      {2097155, 512, true, 1006632960},
      {262144, 4096, true, 1006632960},
      // Smaller than the area: before the start of the disk.
      {65536, 512, true, -33554432},
      {100, 0, false, 0},
      // A block longer than 4 KiB is its own unit (no division by zero).
      {131072, 8192, true, 1006632960},
      // A size beyond signed 64 bits cannot be positioned.
      {UINT64_MAX / 512, 4096, false, 0},
  };
  for (const auto& c : cases) {
    int64_t offset = 0;
    EXPECT_EQ(subcmd::metadata_offset(c.blocks, c.block_length, offset), c.ok) << c.blocks;
    if (c.ok) {
      EXPECT_EQ(offset, c.offset) << c.blocks;
    }
  }
}

}  // namespace
}  // namespace kavroctl::testing
