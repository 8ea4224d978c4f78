/*
 * Checks the md helpers directly on a temporary host tree: loading, saving, locking and deleting
 * in the configuration, and the states worked out from sysfs and mdadm answers. The configuration
 * tests write a file, call one helper and load the file again to see what is left. The state tests
 * build arrays and NVMe namespaces, then follow the path from an NQN to a drive, from there to an
 * array member, and on to the state of the group.
 */
#include "ctl_test_util.h"
#include "internal/mdutil/md_config.h"
#include "internal/mdutil/md_state.h"
#include "md_host_fixture.h"

#include <google/protobuf/util/message_differencer.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kavroctl::testing {
namespace {

using mdutil::MD;

const std::string NQN_A = "nqn.2014-08.org.nvmexpress:uuid:aaaa";
const std::string NQN_B = "nqn.2014-08.org.nvmexpress:uuid:bbbb";
const std::string NQN_C = "nqn.2014-08.org.nvmexpress:uuid:cccc";

::kvapi::MDConfig two_groups() {
  ::kvapi::MDConfig c;
  // A drive is recorded twice, in pd_map with its group id and in the "pds" of its group. Deleting
  // a group has to clear both, so group 5 with drive 42 is there to show that nothing else goes.
  for (int id : {40, 41}) {
    auto& pd = (*c.mutable_pd_map())[id];
    pd.set_id(id);
    pd.set_dg_id(4);
  }
  (*c.mutable_pd_map())[42].set_dg_id(5);
  auto& dg4 = (*c.mutable_dg_map())[4];
  dg4.set_id(4);
  (*dg4.mutable_pds())[40] = NQN_A;
  (*dg4.mutable_pds())[41] = NQN_B;
  auto& dg5 = (*c.mutable_dg_map())[5];
  dg5.set_id(5);
  (*dg5.mutable_pds())[42] = NQN_C;
  return c;
}

class MdConfigTest : public ::testing::Test {
 protected:
  // Must stay above fx_, because members are initialised in order of declaration and fx_ takes its
  // root from this directory.
  TempDir dir_;
  MdHostFixture fx_{dir_.path()};
};

TEST_F(MdConfigTest, MissingFileIsAnEmptyConfiguration) {
  auto c = mdutil::load_md_config(fx_.host());
  ASSERT_TRUE(c.ok()) << c.error;
  EXPECT_EQ(c.value.dg_map_size(), 0);
  EXPECT_EQ(c.value.pd_map_size(), 0);
}

TEST_F(MdConfigTest, SavedConfigurationReadsBackAndLeavesNoTemporaryFile) {
  ASSERT_EQ(mdutil::save_md_config(fx_.host(), two_groups()), "");
  auto c = mdutil::load_md_config(fx_.host());
  ASSERT_TRUE(c.ok());
  // Compares the messages field by field, since the serialised order of map entries is not fixed.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(c.value, two_groups()));
  // Lists the whole directory, so a temporary file left behind by saving would show up whatever
  // its name.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "etc/kavro")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"kavro_md.conf"});
}

TEST_F(MdConfigTest, BytesThatDoNotDecodeAreAnError) {
  // Each 0xff byte says that another byte of the number follows, so the data ends inside the first
  // tag and cannot be decoded.
  fx_.write("etc/kavro/kavro_md.conf", std::string("\xff\xff\xff", 3));
  EXPECT_FALSE(mdutil::load_md_config(fx_.host()).ok());
}

TEST_F(MdConfigTest, DeleteGroupRemovesItsDrivesToo) {
  fx_.save(two_groups());
  CmdError err = mdutil::delete_dg(fx_.host(), 4);
  ASSERT_TRUE(err.ok()) << err.message();
  auto c = mdutil::load_md_config(fx_.host());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value.dg_map_size(), 1);
  EXPECT_EQ(c.value.dg_map().count(5), 1u);
  EXPECT_EQ(c.value.pd_map_size(), 1);
  EXPECT_EQ(c.value.pd_map().count(42), 1u);
}

TEST_F(MdConfigTest, DeleteRefusals) {
  struct Case {
    bool write_file;
    std::string content;
    uint32_t id;
    uint32_t code;
    std::string message;
  };
  // A missing file loads as an empty configuration, so it gives "not found" with code 5 just as an
  // unknown id does. Undecodable bytes are a different failure, code 9.
  const std::vector<Case> cases = {
      {true, two_groups().SerializeAsString(), 9, 5, "DG9 not found"},
      {false, "", 4, 5, "DG4 not found"},
      {true, std::string("\xff\xff\xff", 3), 4, 9, "Failed to load MD config"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote, or the case without a file would read old content.
    // Removing a file that is not there is no error.
    std::filesystem::remove(dir_.path() / "etc/kavro/kavro_md.conf");
    if (c.write_file) fx_.write("etc/kavro/kavro_md.conf", c.content);
    CmdError err = mdutil::delete_dg(fx_.host(), c.id);
    EXPECT_EQ(err.code(), c.code) << c.message;
    EXPECT_EQ(err.message(), c.message);
  }
}

TEST_F(MdConfigTest, LockIsExclusiveWhileHeld) {
  std::string path = (dir_.path() / "var/lock/kavro_md.lock").string();
  {
    mdutil::MdLock lock(fx_.host());
    ASSERT_TRUE(lock.locked()) << lock.error();
    // flock belongs to the open file, not to the process, so a second open in the same test
    // competes for the lock as another program would.
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
  }
  // The block above has ended and destroyed the lock object, so the same attempt must now succeed.
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(MdConfigTest, DeleteWithoutALockFileIsAFailure) {
  std::filesystem::remove_all(dir_.path() / "var/lock");
  fx_.save(two_groups());
  CmdError err = mdutil::delete_dg(fx_.host(), 4);
  EXPECT_EQ(err.code(), 2u);
  // The path in the message is the one on the host, without the temporary root. The two groups
  // still in the file show that nothing is changed without the lock.
  EXPECT_EQ(err.message().rfind("open /var/lock/kavro_md.lock: ", 0), 0u) << err.message();
  EXPECT_EQ(mdutil::load_md_config(fx_.host()).value.dg_map_size(), 2);
}

class MdStateTest : public MdConfigTest {};

TEST_F(MdStateTest, ArrayDetailMembersAndRebuildProgress) {
  // Three members cover a healthy one, one that is rebuilding and one that cannot be read. The
  // last still counts as a device and has an empty path. Progress is 512 / 2048 = 25 percent, and
  // the size is 4096 sectors of 512 bytes.
  fx_.add_array({"md127",
                 "aaaa:bbbb",
                 {{"dev-nvme0n1p1", "in_sync", "none"}, {"dev-nvme1n1p1", "in_sync", "1024"}, {"", "", ""}},
                 "active",
                 "1",
                 "512 / 2048",
                 4096});
  auto md = mdutil::get_md_info_by_uuid(fx_.host(), "aaaa:bbbb");
  ASSERT_TRUE(md.ok()) << md.error;
  EXPECT_EQ(md.value.level, "raid1");
  EXPECT_EQ(md.value.uuid, "aaaa:bbbb");
  EXPECT_EQ(md.value.name, "host:md127");
  EXPECT_EQ(md.value.metadata, "1.2");
  EXPECT_EQ(md.value.nr_devices, 3);
  EXPECT_EQ(md.value.devices.at(0), "/dev/nvme0n1p1");
  EXPECT_EQ(md.value.devices.at(1), "/dev/nvme1n1p1");
  EXPECT_EQ(md.value.devices.at(2), "");
  // States are kept under the whole drive, "/dev/nvme0n1", while the device list above keeps the
  // partition "p1".
  EXPECT_EQ(md.value.device_state.at("/dev/nvme0n1"), "in_sync");
  EXPECT_EQ(md.value.device_state.at("/dev/nvme1n1"), "rebuild");  // recovery_start is a number
  EXPECT_EQ(md.value.state, "REBUILD");
  EXPECT_EQ(md.value.sync_pos, 512u);
  EXPECT_DOUBLE_EQ(md.value.sync_status, 25.0);
  EXPECT_EQ(md.value.capacity, 4096u * 512);
}

TEST_F(MdStateTest, ArrayStateFromSysfs) {
  struct Case {
    std::string array_state, degraded, sync, want;
  };
  // An inactive array is offline whatever else it reports. Sync progress matters only when a
  // member is degraded: "100 / 200" with none degraded stays OPTIMAL, and "delayed" with one
  // degraded is a rebuild still waiting.
  const std::vector<Case> cases = {
      {"inactive", "1", "none", "OFFLINE"},
      {"clean", "0", "100 / 200", "OPTIMAL"},
      {"clean", "1", "none", "DEGRADED"},
      {"clean", "1", "delayed", "REBUILD (pending)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "md" + std::to_string(n);
    fx_.add_array({name, "u" + std::to_string(n), {{"dev-sda1"}}, c.array_state, c.degraded, c.sync});
    auto md = mdutil::get_md_info(fx_.host(), "/dev/" + name);
    ASSERT_TRUE(md.ok()) << md.error;
    EXPECT_EQ(md.value.state, c.want) << c.array_state << " " << c.degraded << " " << c.sync;
    EXPECT_EQ(md.value.device_state.at("/dev/sda1"), "in_sync");  // only nvme names lose a partition suffix
    ++n;
  }
}

TEST_F(MdStateTest, Failures) {
  // The lookups fail at different steps: no mdadm answer for the device, no by-id link for the
  // uuid, and, once both exist, no size file in sysfs.
  EXPECT_EQ(mdutil::get_md_info(fx_.host(), "/dev/md9").error, "failed to get MD info");
  EXPECT_EQ(mdutil::get_md_info_by_uuid(fx_.host(), "none:such").error, "failed to get MD id");
  fx_.add_array({"md5", "u5", {{"dev-nvme0n1p1"}}});
  std::filesystem::remove(dir_.path() / "sys/devices/virtual/block/md5/size");
  EXPECT_EQ(mdutil::get_md_info(fx_.host(), "/dev/md5").error, "failed to get MD size");
}

TEST_F(MdStateTest, NvmeDevicePathBySubsystemNqn) {
  fx_.add_nvme("nvme0n1", NQN_A);
  fx_.add_nvme("nvme1n1", NQN_B);
  fx_.write("sys/block/nvme2c2n1/device/subsysnqn", NQN_C + "\n");  // a controller path, not a namespace
  auto a = mdutil::get_nvme_device_path(fx_.host(), NQN_B);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value, "/dev/nvme1n1");
  EXPECT_EQ(mdutil::get_nvme_device_path(fx_.host(), NQN_C).error, "subnqn " + NQN_C + " not found");
}

// A group of three drives A, B, C in one array; each case changes the members.
TEST_F(MdStateTest, DriveAndGroupStates) {
  struct Case {
    std::vector<std::string> present;  // namespaces that exist
    std::vector<MdMember> members;
    std::vector<std::string> want_pd;  // A, B, C
    std::string want_dg;
  };
  // The arrays keep the default of zero degraded members, so the group state must come from its
  // drives. All online is OPTIMAL, a rebuilding drive makes it REBUILD, some online is DEGRADED
  // and none online is OFFLINE. A drive without a namespace is MISSING even if the array lists it,
  // as in the third case; one with a namespace but no member is OFFLINE, as C in the last.
  const std::vector<Case> cases = {
      {{"A", "B", "C"},
       {{"dev-nvme0n1p1"}, {"dev-nvme1n1p1"}, {"dev-nvme2n1p1"}},
       {"ONLINE", "ONLINE", "ONLINE"},
       "OPTIMAL"},
      {{"A", "B"}, {{"dev-nvme0n1p1"}, {"dev-nvme1n1p1"}}, {"ONLINE", "ONLINE", "MISSING"}, "DEGRADED"},
      {{}, {{"dev-nvme0n1p1"}}, {"MISSING", "MISSING", "MISSING"}, "OFFLINE"},
      {{"A", "B", "C"},
       {{"dev-nvme0n1p1"}, {"dev-nvme1n1p1", "in_sync", "2048"}, {"dev-nvme2n1p1"}},
       {"ONLINE", "REBUILD", "ONLINE"},
       "REBUILD"},
      {{"A", "B", "C"},
       {{"dev-nvme0n1p1", "faulty"}, {"dev-nvme1n1p1", "spare"}, {"dev-nvme2n1p1", "weird"}},
       {"FAILED", "HOTSPARE", "UNKNOWN"},
       "OFFLINE"},
      {{"A", "B", "C"}, {{"dev-nvme0n1p1"}, {"dev-nvme1n1p1", "blocked"}}, {"ONLINE", "FAILED", "OFFLINE"}, "DEGRADED"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case needs a tree of its own: namespaces of the case before would still be found, and
    // adding "md1" again would fail on its existing links.
    TempDir dir;
    MdHostFixture fx(dir.path());
    const std::vector<std::pair<std::string, std::string>> drives = {
        {"A", NQN_A}, {"B", NQN_B}, {"C", NQN_C}};
    for (size_t i = 0; i < drives.size(); ++i) {
      for (const auto& p : c.present) {
        // The index fixes the names: A is nvme0n1, B is nvme1n1 and C is nvme2n1, matching the
        // member links in the cases.
        if (p == drives[i].first) fx.add_nvme("nvme" + std::to_string(i) + "n1", drives[i].second);
      }
    }
    fx.add_array({"md1", "u1", c.members});
    ::kvapi::MDDriveGroup dg;
    (*dg.mutable_pds())[40] = NQN_A;
    (*dg.mutable_pds())[41] = " " + NQN_B + "\n";  // blanks around the NQN do not count
    (*dg.mutable_pds())[42] = NQN_C;
    (*dg.mutable_vds())[0].set_md_uuid("u1");
    EXPECT_EQ(mdutil::get_pd_state(fx.host(), dg, NQN_A), c.want_pd[0]) << "case " << n;
    EXPECT_EQ(mdutil::get_pd_state(fx.host(), dg, NQN_B), c.want_pd[1]) << "case " << n;
    EXPECT_EQ(mdutil::get_pd_state(fx.host(), dg, NQN_C), c.want_pd[2]) << "case " << n;
    EXPECT_EQ(mdutil::get_dg_state(fx.host(), dg), c.want_dg) << "case " << n;
    ++n;
  }
}

TEST_F(MdStateTest, DriveOfAGroupWithoutArraysIsOnlineAndAMissingArrayIsMissing) {
  fx_.add_nvme("nvme0n1", NQN_A);
  ::kvapi::MDDriveGroup dg;
  (*dg.mutable_pds())[40] = NQN_A;
  // With no array to ask, a namespace that exists is enough for ONLINE. Once the group names an
  // array that cannot be found, the same drive becomes MISSING.
  EXPECT_EQ(mdutil::get_pd_state(fx_.host(), dg, NQN_A), "ONLINE");
  (*dg.mutable_vds())[0].set_md_uuid("gone");
  EXPECT_EQ(mdutil::get_pd_state(fx_.host(), dg, NQN_A), "MISSING");
}

}  // namespace
}  // namespace kavroctl::testing
