/*
 * Tests how a hot-spare table chooses drives for a group, on simulated disks. The Spares fixture
 * makes the drives and keeps them by guid; a test adds them to a table with a set of group ids,
 * where -1 means the global list, and then asks pick for candidates of a minimum size or get_dgs
 * for a drive's groups. Adding and removing also change the drive's own flag and state, so the
 * tests check both sides. The last test sends a table through the config record into a second
 * table.
 */
#include "kavro/storage/hotspare_table.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "pd_test_doubles.h"

namespace kavro::storage {
namespace {

using testing::PdRig;
using testing::pd_conf;

// Block-device identities sort by the name behind the common prefix.
std::string g(const std::string& name) { return "kavro.blk:/dev/" + name; }

struct Spares {
  PdRig rig;
  PdMap pds;
  std::shared_ptr<KavroConfig> conf;
  std::string dir;

  Spares() {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array.
    char tmpl[] = "/tmp/kavro_hs_XXXXXX";
    dir = mkdtemp(tmpl);
    ConfigEnv env;
    env.path = dir + "/kavro.conf";
    env.running_version = 1ll << 40;
    conf = KavroConfig::load(env);
  }
  ~Spares() { std::filesystem::remove_all(dir); }
  // A drive named by `name`, one GiB plus `extra_mib`.
  std::shared_ptr<KavroPhysicalDrive> drive(const std::string& name, uint64_t extra_mib = 0, uint32_t flags = 0) {
    const std::string path = "/dev/" + name;
    const std::string guid = g(name);
    rig.platform->add_disk(path, (1ull << 30) + (extra_mib << 20));
    // The map's size serves as the drive id. The drive enters the map only afterwards, so the
    // first gets 0 and the second 1.
    std::shared_ptr<KavroPhysicalDrive> pd = KavroPhysicalDrive::create_drive(
        rig.ctx(), pd_conf(static_cast<int>(pds.size()), kvapi::PDT_GENERIC_BLK, guid, flags));
    pds[guid] = pd;
    return pd;
  }
};

TEST(KavroHotspareTable, DedicatedBeforeGlobalAndLowestGuidFirst) {
  Spares s;
  KavroHotspareTable t;
  auto b1 = s.drive("B1"), a7 = s.drive("A7"), c = s.drive("C");
  t.add(b1, {2});
  t.add(a7, {2});
  t.add(c, {-1});
  EXPECT_EQ(b1->state(), kvapi::PDS_HOTSPARE);
  EXPECT_TRUE(b1->flags() & kvapi::PDF_HOTSPARE);

  std::set<std::string> out;
  ASSERT_EQ(t.pick(2, b1->nr_sects(), out), 0);
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), (std::vector<std::string>{g("A7"), g("B1")}));
  // Group 3 has no list of its own, so the global one answers. The result replaces what out held:
  // A7 and B1 are gone.
  ASSERT_EQ(t.pick(3, 1, out), 0);
  EXPECT_EQ(out, std::set<std::string>{g("C")});
}

TEST(KavroHotspareTable, SizeAndStateChecksNeverFallBackToGlobal) {
  Spares s;
  KavroHotspareTable t;
  auto small = s.drive("A", 0), big = s.drive("B", 64), global = s.drive("G", 512);
  t.add(small, {2});
  t.add(big, {2});
  t.add(global, {-1});
  std::set<std::string> out;
  // Equal size qualifies; one sector more does not.
  ASSERT_EQ(t.pick(2, small->nr_sects(), out), 0);
  EXPECT_EQ(out, (std::set<std::string>{g("A"), g("B")}));
  ASSERT_EQ(t.pick(2, small->nr_sects() + 1, out), 0);
  EXPECT_EQ(out, std::set<std::string>{g("B")});
  // None of the dedicated spares fits: no fall-back although the global one would.
  EXPECT_EQ(t.pick(2, big->nr_sects() + 1, out), -2);
  EXPECT_TRUE(out.empty());
  // A missing dedicated spare is not offered.
  big->update_state(PD_MODE_MISSING);
  // Asking for one sector more than small has rules it out by size, so only its state can rule out
  // big.
  EXPECT_EQ(t.pick(2, small->nr_sects() + 1, out), -2);
  // Once the group's last dedicated spare is gone its empty list falls back.
  t.remove_pd(g("A"));
  t.remove_pd(g("B"));
  ASSERT_EQ(t.pick(2, 1, out), 0);
  EXPECT_EQ(out, std::set<std::string>{g("G")});
  EXPECT_FALSE(small->flags() & kvapi::PDF_HOTSPARE);
  EXPECT_EQ(small->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

TEST(KavroHotspareTable, NoListGivesMinusTwo) {
  Spares s;
  KavroHotspareTable t;
  std::set<std::string> out;
  EXPECT_EQ(t.pick(0, 1, out), -2);
  std::set<int32_t> dgs;
  EXPECT_EQ(t.get_dgs(g("X"), dgs), -2);
}

TEST(KavroHotspareTable, RemoveDgKeepsSparesOfOtherGroups) {
  Spares s;
  KavroHotspareTable t;
  auto a = s.drive("A"), b = s.drive("B");
  t.add(a, {2, 3});
  t.add(b, {2});
  // A still serves group 3 and stays a spare; B served only group 2 and goes back to unconfigured.
  t.remove_dg(2);
  std::set<int32_t> dgs;
  ASSERT_EQ(t.get_dgs(g("A"), dgs), 0);
  EXPECT_EQ(dgs, std::set<int32_t>{3});
  EXPECT_TRUE(a->flags() & kvapi::PDF_HOTSPARE);
  EXPECT_EQ(t.get_dgs(g("B"), dgs), -2);
  EXPECT_FALSE(b->flags() & kvapi::PDF_HOTSPARE);
  EXPECT_EQ(b->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

TEST(KavroHotspareTable, SaveAndLoadThroughTheRecord) {
  Spares s;
  {
    // This table ends with the block, so the later one can learn of the spares only from the
    // record.
    KavroHotspareTable t;
    t.add(s.drive("B"), {1});
    t.add(s.drive("A"), {1, -1});
    t.save(*s.conf);
  }
  const auto& hs = s.conf->record().hotspares();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(hs.at(-1).pd_guids().begin(), hs.at(-1).pd_guids().end()),
            std::vector<std::string>{g("A")});
  EXPECT_EQ(std::vector<std::string>(hs.at(1).pd_guids().begin(), hs.at(1).pd_guids().end()),
            (std::vector<std::string>{g("A"), g("B")}));
  // Fresh drives, as after a restart; a guid without a drive is skipped.
  for (auto& [g, pd] : s.pds) pd->set_flags(0), pd->update_state(PD_MODE_DERIVE);
  (*s.conf->record().mutable_hotspares())[1].add_pd_guids(g("GONE"));
  KavroHotspareTable t;
  t.load(*s.conf, s.pds);
  std::set<int32_t> dgs;
  ASSERT_EQ(t.get_dgs(g("A"), dgs), 0);
  EXPECT_EQ(dgs, (std::set<int32_t>{-1, 1}));
  EXPECT_EQ(s.pds[g("A")]->state(), kvapi::PDS_HOTSPARE);
  EXPECT_EQ(s.pds[g("B")]->state(), kvapi::PDS_HOTSPARE);
  EXPECT_EQ(t.get_dgs(g("GONE"), dgs), -2);
  std::set<std::string> out;
  // GONE is still named in the record's list, but load left it out, so only drives that exist are
  // offered.
  ASSERT_EQ(t.pick(1, 1, out), 0);
  EXPECT_EQ(out, (std::set<std::string>{g("A"), g("B")}));
}

}  // namespace
}  // namespace kavro::storage
