// The stripe cache of a virtual drive through the recorded, scripted "dmsetup".
#include <gtest/gtest.h>

#include "dg_test_doubles.h"

namespace kavro::storage {
namespace {

using testing::DgRig;
using testing::vd_entry;
using Args = std::vector<std::string>;

// Data VD 0 of a RAID5 group of four (group 0) cached by VD 0 of a RAID1 group (group 1).
struct CachePair {
  // Must stay the first member: the groups below are built from the rig in declaration order, and
  // the rig has to outlive them.
  DgRig rig;
  std::shared_ptr<KavroDriveGroup> data_dg = rig.group(kvapi::DGM_RAID5, "OOOO", 0, 10000, 0);
  std::shared_ptr<KavroDriveGroup> cache_dg = rig.group(kvapi::DGM_RAID1, "OO", 0, 10000, 1);
  // The cache drive may be smaller than the drive it serves: 500 blocks against 1000.
  KavroVirtualDrive* data = data_dg->create_vd(vd_entry(0, 0, 0, 1000, "D1"));
  KavroVirtualDrive* cache = cache_dg->create_vd(vd_entry(1, 0, 0, 500, "C1"));

  CachePair() {
    // The link goes both ways: cache_vd leads from the data drive to its cache, cached_vd leads
    // back. Both sides need it, since check() can be asked on either.
    data->cache_vd = cache;
    cache->cached_vd = data;
    rig.driver->disk_paths[data->nqn] = {"\\\\.\\PHYSICALDRIVE5"};
    rig.driver->disk_paths[cache->nqn] = {"\\\\.\\PHYSICALDRIVE6"};
  }
  // An ASSERT that fails here leaves this helper but not the test that called it.
  void start_both() {
    ASSERT_EQ(data->start(), 0);
    ASSERT_EQ(cache->start(), 0);
  }
  // The key is the first dmsetup argument, such as "create" or "status". The call replaces earlier
  // answers for that verb, and the single answer serves repeated runs.
  void answer(const std::string& verb, int rc, const std::string& out) { rig.driver->answers[verb] = {{rc, out}}; }
};

TEST(StripeCacheSetup, CreatesTheTargetWithItsTable) {
  CachePair p;
  p.start_both();
  ASSERT_EQ(p.data->setup_stripe_cache(false), 0);
  EXPECT_TRUE(p.data->stripe_cache_on);
  ASSERT_EQ(p.rig.driver->runs.size(), 1u);
  // The table reads: start sector, length, target, number of data drives, data disk, cache disk
  // and a closing 0. A block is 4096 bytes and a dm sector 512, hence the factor of eight.
  EXPECT_EQ(p.rig.driver->runs[0].program, "dmsetup");
  // 1000 blocks = 8000 sectors; RAID5 of four has three data drives.
  EXPECT_EQ(p.rig.driver->runs[0].args,
            (Args{"create", "dg0vd0", "--table",
                  "0 8000 stripecache 3 \\\\.\\PHYSICALDRIVE5 \\\\.\\PHYSICALDRIVE6 0"}));
  EXPECT_EQ(p.rig.driver->sleeps, 0);

  // Again after success: nothing run.
  EXPECT_EQ(p.data->setup_stripe_cache(false), 0);
  // stripe_cache_on is already set, so the second call reports success without a second "create",
  // which would use the same target name.
  EXPECT_EQ(p.rig.driver->runs.size(), 1u);
}

TEST(StripeCacheSetup, CleanZeroesTheCacheHeadFirst) {
  CachePair p;
  p.start_both();
  ASSERT_EQ(p.data->setup_stripe_cache(true), 0);
  // Zeroes 4096 bytes at offset 0 of the cache disk, not of the data disk. The double records disk
  // operations and program runs in separate lists, so the order between them shows in the failure
  // case below.
  EXPECT_EQ(p.rig.driver->ops.back(), "write_zeros \\\\.\\PHYSICALDRIVE6 0 4096");

  CachePair q;
  q.start_both();
  // A failed zeroing must stop the setup before dmsetup runs and hand its error through. A second
  // pair is needed because the first one already has its target.
  q.rig.driver->write_zeros_rc = -5;
  EXPECT_EQ(q.data->setup_stripe_cache(true), -5);
  EXPECT_TRUE(q.rig.driver->runs.empty());
  EXPECT_FALSE(q.data->stripe_cache_on);
}

TEST(StripeCacheSetup, Preconditions) {
  CachePair p;
  // The starts are added one at a time, so the second refusal can only come from the cache drive
  // not being started.
  EXPECT_EQ(p.data->setup_stripe_cache(false), -22);  // data VD not started
  ASSERT_EQ(p.data->start(), 0);
  EXPECT_EQ(p.data->setup_stripe_cache(false), -22);  // cache not started
  EXPECT_EQ(p.cache->setup_stripe_cache(false), -22);  // the cache has no cache_vd
  EXPECT_TRUE(p.rig.driver->runs.empty());
  EXPECT_FALSE(p.data->stripe_cache_on);
}

TEST(StripeCacheSetup, WaitsForBothDisksAtMostFiveSeconds) {
  CachePair p;
  p.start_both();
  // The path is asked for again after each "N/A". Two misses before the real path give two sleeps.
  p.rig.driver->disk_paths[p.cache->nqn] = {"N/A", "N/A", "\\\\.\\PHYSICALDRIVE6"};
  ASSERT_EQ(p.data->setup_stripe_cache(false), 0);
  EXPECT_EQ(p.rig.driver->sleeps, 2);

  CachePair q;
  q.start_both();
  // Without an entry the data disk is never found. After five sleeps the setup gives up with -19,
  // and dmsetup has not been run with an unusable path.
  q.rig.driver->disk_paths.erase(q.data->nqn);  // never shows up
  EXPECT_EQ(q.data->setup_stripe_cache(false), -19);
  EXPECT_EQ(q.rig.driver->sleeps, 5);
  EXPECT_TRUE(q.rig.driver->runs.empty());
}

TEST(StripeCacheSetup, ProgramThatCannotStart) {
  CachePair p;
  p.start_both();
  // The code of the failed run is returned unchanged, and the flag stays clear because no target
  // exists.
  p.answer("create", -40, "");
  EXPECT_EQ(p.data->setup_stripe_cache(false), -40);
  EXPECT_FALSE(p.data->stripe_cache_on);
}

// Only an answer that begins with 0 counts as closed; even " 0" with a leading blank is refused. A
// failed run also gives -16 and not its own code, so doubt is treated as "still open".
TEST(StripeCacheCheck, OpenCountDecides) {
  struct Case {
    const char* name;
    int rc;
    const char* output;
    int want;
  } cases[] = {
      {"closed", 0, "0\n", 0},
      {"open once", 0, "1\n", -16},
      {"no output", 0, "", -16},
      {"not a number", 0, "Device does not exist.\n", -16},
      {"leading blank", 0, " 0\n", -16},
      {"program missing", -40, "", -16},
  };
  for (const auto& c : cases) {
    CachePair p;
    p.start_both();
    // check() runs nothing without a target, so it has to be created before the answer to "info"
    // matters.
    ASSERT_EQ(p.data->setup_stripe_cache(false), 0);
    p.answer("info", c.rc, c.output);
    // Either side of the pair asks about the one target.
    EXPECT_EQ(p.data_dg->check_vd(0), c.want) << c.name;
    // The cache belongs to group 1, yet it must ask about dg0vd0: the target is named after the
    // data drive, reached through cached_vd.
    EXPECT_EQ(p.cache->check(), c.want) << c.name;
    EXPECT_EQ(p.rig.driver->runs.back().args,
              (Args{"info", "-c", "-o", "open", "--noheadings", "/dev/mapper/dg0vd0"}))
        << c.name;
  }
}

TEST(StripeCacheCheck, NothingRunWithoutATarget) {
  CachePair p;
  EXPECT_EQ(p.data->check(), 0);  // not started
  p.start_both();
  EXPECT_EQ(p.data->check(), 0);  // linked, no target yet
  // Both directions are cut, since a link left on one side would point at a drive that no longer
  // knows it.
  p.data->cache_vd = nullptr;
  p.cache->cached_vd = nullptr;
  EXPECT_EQ(p.data->check(), 0);  // no links
  EXPECT_TRUE(p.rig.driver->runs.empty());
}

TEST(StripeCacheFlush, ProgressFromTheStatusLine) {
  // Progress is the sixth field divided by the fifth: 50 / 200 = 0.25. A line with fewer fields or
  // a total of zero gives -22, which also avoids the division by zero.
  struct Case {
    const char* name;
    int rc;
    const char* output;
    int want;
    double fraction;
  } cases[] = {
      {"a quarter", 0, "0 8000 stripecache 3 200 50", 0, 0.25},
      {"done", 0, "0 8000 stripecache 3 200 200\n", 0, 1.0},
      {"five fields", 0, "0 8000 stripecache 3 200", -22, -1},
      {"nothing dirty", 0, "0 8000 stripecache 3 0 0", -22, -1},
      {"program missing", -40, "", -40, -1},
  };
  for (const auto& c : cases) {
    CachePair p;
    // Nothing is started or set up here: flush_progress asks for the status whatever
    // stripe_cache_on says.
    p.answer("status", c.rc, c.output);
    // The -1 must still be there after an error, so callers have to look at the return code before
    // using the fraction.
    double f = -1;
    EXPECT_EQ(p.data->flush_progress(&f), c.want) << c.name;
    EXPECT_DOUBLE_EQ(f, c.fraction) << c.name;
    EXPECT_EQ(p.rig.driver->runs.back().args, (Args{"status", "/dev/mapper/dg0vd0"})) << c.name;
  }
  CachePair p;
  double f = -1;
  // Seen from the cache drive there is no cache_vd, so the answer is complete, 1.0, without
  // running a program.
  EXPECT_EQ(p.cache->flush_progress(&f), 0);  // not cached: nothing to write back
  EXPECT_EQ(f, 1.0);
  EXPECT_TRUE(p.rig.driver->runs.empty());
}

TEST(StripeCacheFlush, StartFlushSendsTheCleanerMessage) {
  CachePair p;
  EXPECT_EQ(p.data->start_flush_cache(), 0);
  // The message goes to sector 0 of the mapped device. It just starts the write-back;
  // flush_progress tells how far it has come.
  EXPECT_EQ(p.rig.driver->runs.back().args, (Args{"message", "/dev/mapper/dg0vd0", "0", "cleaner"}));
  p.answer("message", -40, "");
  EXPECT_EQ(p.data->start_flush_cache(), -40);
}

TEST(StripeCacheRemove, WaitsForTheWriteBack) {
  CachePair p;
  p.start_both();
  double f = -1;
  EXPECT_EQ(p.data->remove_stripe_cache(true, &f), 0);  // no target: at once
  EXPECT_TRUE(p.rig.driver->runs.empty());

  ASSERT_EQ(p.data->setup_stripe_cache(false), 0);
  // Half of the 200 blocks are written back, so removal is put off with -11 and the caller gets
  // 0.5. The target must stay, because dropping it now would lose the other half.
  p.answer("status", 0, "0 8000 stripecache 3 200 100");
  EXPECT_EQ(p.data->remove_stripe_cache(true, &f), -11);
  EXPECT_DOUBLE_EQ(f, 0.5);
  EXPECT_TRUE(p.data->stripe_cache_on);
  EXPECT_EQ(p.rig.driver->count_ops("remove_dm"), 0u);

  // Finished, but this platform cannot remove a target.
  p.answer("status", 0, "0 8000 stripecache 3 200 200");
  // The progress pointer may be null. The failed removal leaves stripe_cache_on set, so a later
  // call can try again.
  EXPECT_EQ(p.data->remove_stripe_cache(true, nullptr), -130);
  EXPECT_TRUE(p.data->stripe_cache_on);

  p.rig.driver->remove_rc = 0;
  EXPECT_EQ(p.data->remove_stripe_cache(false, nullptr), 0);
  EXPECT_FALSE(p.data->stripe_cache_on);
  // Removal takes the bare target name, while the other dmsetup calls after "create" take the
  // /dev/mapper path.
  EXPECT_EQ(p.rig.driver->ops.back(), "remove_dm dg0vd0");
}

}  // namespace
}  // namespace kavro::storage
