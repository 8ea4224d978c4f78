/*
 * Runs "update mount_dependency" against a made-up host tree and checks the systemd drop-ins it
 * leaves for mount points that lie on virtual drives. The fixture writes the mount table, device
 * nodes and sysfs entries below host_root_, and puts a recorder in place of the program runner, so
 * dmsetup and systemctl are answered from fixed text. The command tests then compare the messages,
 * the files in the tree and the recorded calls. The path escaping that names the units is checked
 * first, without a host.
 */
#include "fake_api.h"
#include "internal/subcmd/update/mount_dependency.h"
#include "md_host_fixture.h"

namespace kavroctl::testing {
namespace {

// Ownership is judged by content: a drop-in equal to this text counts as the command's own and may
// be removed, while one with a single byte more is left alone.
const std::string DROPIN = "[Unit]\nBindsTo=kavro.service\nAfter=kavro.service\n";

TEST(SystemdEscape, MountPointsMapToTheirOwnUnits) {
  struct Case {
    std::string mount_point, unit;
  };
  // A slash between path parts becomes '-', so a '-' in the path itself has to be written \x2d;
  // otherwise "/data-1" and "/data/1" would share a unit. A dot is escaped only at the start of
  // the path.
  const std::vector<Case> cases = {
      {"/", "-"},
      {"/data", "data"},
      {"/mnt/data", "mnt-data"},
      {"/data-1", "data\\x2d1"},
      {"/data/1", "data-1"},
      {"/mnt//x/", "mnt-x"},
      {"/srv/my disk", "srv-my\\x20disk"},
      {"/.hidden/a.b", "\\x2ehidden-a.b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subcmd::systemd_escape_path(c.mount_point), c.unit) << c.mount_point;
  }
  // "/mnt//x/" is not in this list because it cannot survive the round trip: its doubled and
  // trailing slashes are already gone in "mnt-x".
  for (const std::string mp : {"/", "/data", "/data-1", "/data/1", "/srv/my disk", "/.hidden/a.b"}) {
    EXPECT_EQ(subcmd::systemd_unescape_path(subcmd::systemd_escape_path(mp)), mp);
  }
  EXPECT_EQ(subcmd::mount_dropin_path("/data-1"), "/etc/systemd/system/data\\x2d1.mount.d/override.conf");
}

class UpdateMountTest : public ServiceCtlTest {
 protected:
  void SetUp() override {
    ServiceCtlTest::SetUp();
    // Every call is recorded, known or not. Only the dmsetup query for /dev/dm-3 gets a table;
    // another dmsetup call fails, which leaves /plain on /dev/dm-4 without a drop-in.
    runner_ = [this](const std::vector<std::string>& argv, bool) {
      calls_.push_back(argv);
      common::ProgramResult r;
      if (argv.size() == 3 && argv[0] == "dmsetup" && argv[2] == "/dev/dm-3") {
        // The table names its underlying devices as major:minor. 259:1 leads through the sysfs
        // link made in SetUp to kvd2, which is why /cache counts as lying on a virtual drive.
        r.output = "0 2097152 stripecache 253:0 259:1 4096\n";
      } else if (argv[0] == "systemctl") {
        // Empty means success, so systemctl works unless a test sets a text here.
        r.error = systemctl_error_;
      } else {
        r.error = "exit status 1";
      }
      return r;
    };
    // Of these entries only /data, /data-1 and /cache are expected to get a drop-in. /gone names a
    // device for which no node is created.
    fx_.write("etc/fstab",
              "# /etc/fstab\n"
              "\n"
              "/dev/kvd0p1 /data ext4 defaults 0 0\n"
              "UUID=1234-abcd /data-1 xfs defaults 0 0\n"
              "/dev/sda1 /boot ext4 defaults 0 1\n"
              "/dev/dm-3 /cache ext4 defaults 0 0\n"
              "/dev/dm-4 /plain ext4 defaults 0 0\n"
              "/dev/kvd9p1 /gone ext4 defaults 0 0\n");
    fx_.write("dev/kvd0p1", "");
    fx_.write("dev/kvd1p1", "");
    // The link is relative to dev/disk/by-uuid, so it resolves to dev/kvd1p1 inside the tree and
    // not on the real host.
    fx_.link("dev/disk/by-uuid/1234-abcd", "../../kvd1p1");
    fx_.write("dev/sda1", "");
    fx_.write("dev/dm-3", "");
    fx_.write("dev/dm-4", "");
    fx_.write("sys/devices/virtual/block/kvd2/dev", "259:1\n");
    fx_.link("sys/dev/block/259:1", "../../devices/virtual/block/kvd2");
  }

  // Takes the escaped unit name, not the mount point: "/data-1" is read as data\x2d1.
  std::string dropin(const std::string& unit) { return fx_.read("etc/systemd/system/" + unit + ".mount.d/override.conf"); }
  bool exists(const std::string& rel) { return std::filesystem::exists(host_root_.path() / rel); }

  // host_root_ belongs to a base class and therefore exists before its path is taken here.
  MdHostFixture fx_{host_root_.path()};
  std::vector<std::vector<std::string>> calls_;
  std::string systemctl_error_;
};

TEST_F(UpdateMountTest, WritesDropInsForMountPointsOnVirtualDrivesAndRemovesStaleOnes) {
  fx_.write("etc/systemd/system/old.mount.d/override.conf", DROPIN);
  // Written under the old unit naming, in which "/data-1" and "/data/1" collide.
  fx_.write("etc/systemd/system/data-1.mount.d/override.conf", DROPIN);
  fx_.write("etc/systemd/system/keep.mount.d/override.conf", DROPIN + "#");  // not ours: one byte differs

  RunOutput r = run_s({"update", "mount_dependency"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The stale unit data-1 is reported as /data/1, because its name is unescaped back into a path.
  EXPECT_EQ(r.err,
            "Update mount dependency successfully.\n"
            "Update mount dependency Added mount point: /data successfully.\n"
            "Update mount dependency Added mount point: /data-1 successfully.\n"
            "Update mount dependency Added mount point: /cache successfully.\n"
            "Update mount dependency Removed mount point: /data/1 successfully.\n"
            "Update mount dependency Removed mount point: /old successfully.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dropin("data"), DROPIN);
  EXPECT_EQ(dropin("data\\x2d1"), DROPIN);
  EXPECT_EQ(dropin("cache"), DROPIN);
  EXPECT_EQ(dropin("keep"), DROPIN + "#");
  // The whole .mount.d folder has to go, not just the override.conf in it.
  EXPECT_FALSE(exists("etc/systemd/system/old.mount.d"));
  EXPECT_FALSE(exists("etc/systemd/system/data-1.mount.d"));
  ASSERT_FALSE(calls_.empty());
  // The reload must be the last call, since systemd would otherwise keep using the units as they
  // were before the changes.
  EXPECT_EQ(calls_.back(), (std::vector<std::string>{"systemctl", "daemon-reload"}));
  auto mode = std::filesystem::status(host_root_.path() / "etc/systemd/system/data.mount.d/override.conf").permissions();
  EXPECT_EQ(mode, std::filesystem::perms(0644));

  // A second run keeps the same drop-ins, reports them as added again and removes nothing.
  RunOutput again = run_s({"update", "mount_dependency", "--format", "json"});
  EXPECT_EQ(again.code, 0);
  // With nothing removed the list is null, not an empty array.
  EXPECT_EQ(again.out,
            "{\n"
            "    \"ErrorCode\": 0,\n"
            "    \"ErrorMessage\": \"\",\n"
            "    \"Result\": {\n"
            "        \"DependedMountPoints\": [\n"
            "            \"/data\",\n"
            "            \"/data-1\",\n"
            "            \"/cache\"\n"
            "        ],\n"
            "        \"RemovedDependencies\": null\n"
            "    }\n"
            "}\n");
  EXPECT_EQ(dropin("data\\x2d1"), DROPIN);
}

TEST_F(UpdateMountTest, EscapedBlanksInTheTableNameTheMountPointTheyWrite) {
  // Replaces the fixture's table. fstab writes blanks in octal: \040 is a space, \011 a tab and
  // \134 a backslash.
  fx_.write("etc/fstab",
            "/dev/kvd0p1 /srv/my\\040disk ext4 defaults 0 0\n"
            "UUID=1234-abcd /mnt/tab\\011and\\134slash xfs defaults 0 0\n");
  RunOutput r = run_s({"update", "mount_dependency"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Update mount dependency successfully.\n"
            "Update mount dependency Added mount point: /srv/my disk successfully.\n"
            "Update mount dependency Added mount point: /mnt/tab\tand\\slash successfully.\n");
  // systemd's unit names of those paths.
  EXPECT_EQ(dropin("srv-my\\x20disk"), DROPIN);
  EXPECT_EQ(dropin("mnt-tab\\x09and\\x5cslash"), DROPIN);
  // This is the name that would come out if \040 were escaped without decoding it first.
  EXPECT_FALSE(exists("etc/systemd/system/srv-my\\x5c040disk.mount.d"));

  // The next run keeps both: the drop-ins map back to the decoded mount points.
  RunOutput again = run_s({"update", "mount_dependency"});
  EXPECT_EQ(again.err.find("Removed"), std::string::npos) << again.err;
}

TEST_F(UpdateMountTest, DropInThatCannotBeWrittenIsAFailure) {
  // A plain file in place of the folder makes the write fail whatever rights the test runs with.
  fx_.write("etc/systemd/system/data.mount.d", "a file where the folder belongs");
  RunOutput r = run_s({"update", "mount_dependency"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Update mount dependency failed: Failed to write the drop-in of mount point /data: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Update mount dependency Added mount point: /data failed: "), std::string::npos);
  // One failed mount point does not stop the others: /data-1 still gets its drop-in and systemd is
  // still reloaded, though the exit code is 2.
  EXPECT_NE(r.err.find("Update mount dependency Added mount point: /data-1 successfully.\n"), std::string::npos);
  EXPECT_EQ(dropin("data\\x2d1"), DROPIN);
  EXPECT_EQ(calls_.back(), (std::vector<std::string>{"systemctl", "daemon-reload"}));
}

TEST_F(UpdateMountTest, Refusals) {
  RunOutput args = run_s({"update", "mount_dependency", "extra"});
  EXPECT_EQ(args.code, 3);
  EXPECT_NE(args.err.find("Update mount dependency failed: Requires no argument\n"), std::string::npos);

  systemctl_error_ = "exit status 1";
  RunOutput reload = run_s({"update", "mount_dependency"});
  EXPECT_EQ(reload.code, 2);
  // Only the first line is compared, as lines about single mount points may follow it.
  EXPECT_EQ(reload.err.substr(0, reload.err.find('\n')),
            "Update mount dependency failed: systemctl daemon-reload: exit status 1");

  std::filesystem::remove(host_root_.path() / "etc/fstab");
  // Forgets the calls of the run before, so that the empty list at the end proves that a missing
  // table stops the command before it runs a program.
  calls_.clear();
  RunOutput table = run_s({"update", "mount_dependency"});
  EXPECT_EQ(table.code, 2);
  EXPECT_EQ(table.err, "Update mount dependency failed: open /etc/fstab: No such file or directory\n");
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace kavroctl::testing
