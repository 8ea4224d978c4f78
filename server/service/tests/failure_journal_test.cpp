// The journal of member failures: its file form, torn and damaged records,
// trims (alone and racing appends), an unwritable folder; what a saved
// configuration covers; the launch identities the handler reads.
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"
#include "kavro/emu/temp_host.h"
#include "kavro/server/failure_journal.h"
#include "kavro/server/launch_identities.h"

namespace kavro::server {
namespace {

namespace fs = std::filesystem;
using kavro::testing::LogCapture;

// The header and each record take one block, so in an untrimmed file record n starts at n * BLOCK,
// and the last 4 bytes of a block hold its checksum.
constexpr size_t BLOCK = 512;

// One block as the file layout lays it out, built byte by byte.
std::string le(uint64_t v, int bytes) {
  // Least significant byte first: le(0x0102, 2) gives 02 01. The cast keeps the low 8 bits of each
  // shifted value; `bytes` must not exceed 8, because shifting a 64-bit value by 64 is undefined.
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
// The checksum runs over the first 508 bytes, zero padding included, so a change in the padding
// breaks it too. A head longer than 508 bytes would be cut by the resize.
std::string sealed(std::string head) {
  head.resize(BLOCK - 4, '\0');
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(head.data()), BLOCK - 4);
  return head + le(crc, 4);
}
std::string header(uint64_t last_seq) { return sealed("KVFH" + le(1, 4) + le(last_seq, 8)); }
// Field offsets: tag 0, identity length 4, zero 6, sequence 8, uuid 16, slot 24, identity 28. That
// leaves 508 - 28 = 480 bytes before the checksum.
std::string record(uint64_t seq, uint64_t uuid, uint32_t slot, const std::string& id) {
  return sealed("KVFR" + le(id.size(), 2) + le(0, 2) + le(seq, 8) + le(uuid, 8) + le(slot, 4) + id);
}

// Each test gets a root of its own. Members initialise in declaration order, so host must stay
// before dir, and dir before path. SetUp makes the folder but no journal, so the first append
// meets a missing file.
class FailureJournalTest : public ::testing::Test {
 protected:
  emu::TempHost host{{.nvme_count = 0}};
  std::string dir = host.root() + "/conf";
  std::string path = dir + "/member_failures.journal";
  void SetUp() override { fs::create_directories(dir); }

  std::string bytes() const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The temporary stream closes at the end of the statement, so the content is flushed before a
  // journal opens the file.
  void put(const std::string& content) const { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
  // Uses EXPECT because an ASSERT cannot stand in a function that returns a value; a failed append
  // is reported and the test goes on.
  static uint64_t add(FailureJournal& j, uint64_t uuid, uint32_t slot, const std::string& id) {
    uint64_t seq = 0;
    EXPECT_EQ(j.append(uuid, slot, id, &seq), 0);
    return seq;
  }
};

TEST_F(FailureJournalTest, AppendWritesHeaderAndRecordBlocksThatLoadBack) {
  FailureJournal j(path);
  EXPECT_EQ(add(j, 0x1234567890ABCDC1ull, 2, "nqn.2014-08.org.example:a"), 1u);
  EXPECT_EQ(bytes(), header(1) + record(1, 0x1234567890ABCDC1ull, 2, "nqn.2014-08.org.example:a"));
  EXPECT_EQ(add(j, 0x41, 0, "kavro.blk:/dev/x"), 2u);
  // The header still says 1 after the second append: appending adds a block and leaves the header
  // alone. The last sequence number therefore has to come from the records as well as the header.
  EXPECT_EQ(bytes(), header(1) + record(1, 0x1234567890ABCDC1ull, 2, "nqn.2014-08.org.example:a") +
                         record(2, 0x41, 0, "kavro.blk:/dev/x"));
  const std::vector<FailureRecord> want{{1, 0x1234567890ABCDC1ull, 2, "nqn.2014-08.org.example:a"},
                                        {2, 0x41, 0, "kavro.blk:/dev/x"}};
  EXPECT_EQ(j.load(), want);
  // A second object has only the file to read from, so this checks the stored form and not the
  // first object's memory.
  EXPECT_EQ(FailureJournal(path).load(), want);
}

TEST_F(FailureJournalTest, SequenceContinuesAfterReopenAndAfterATrimThatEmptiedTheFile) {
  {
    FailureJournal j(path);
    add(j, 0x41, 0, "a");
    add(j, 0x41, 1, "b");
  }
  FailureJournal reopened(path);
  EXPECT_EQ(add(reopened, 0x41, 2, "c"), 3u);
  EXPECT_EQ(reopened.trim_covered([](const FailureRecord&) { return true; }), 3);
  // With no record left, the header alone carries the number 3; without it the next append would
  // start again at 1.
  EXPECT_EQ(bytes(), header(3));
  FailureJournal again(path);
  EXPECT_TRUE(again.load().empty());
  EXPECT_EQ(again.last_seq(), 3u);  // the header keeps it
  EXPECT_EQ(add(again, 0x41, 3, "d"), 4u);
  EXPECT_EQ(again.last_seq(), 4u);
}

TEST_F(FailureJournalTest, TornLastRecordAndFlippedChecksumByteAreSkippedWithTheOthersKept) {
  put(header(0) + record(1, 0x41, 0, "a") + record(2, 0x41, 1, "b") + record(3, 0x41, 2, "c") +
      record(4, 0x41, 3, "d").substr(0, 100));
  std::string content = bytes();
  // Record 2 starts at 2 * 512 = 1024 and its checksum at byte 508 of the block, so this flips one
  // bit at offset 1532 and leaves the record's fields intact.
  content[2 * BLOCK + 508] ^= 0x01;  // record 2's checksum
  put(content);
  LogCapture log;
  FailureJournal j(path);
  const std::vector<FailureRecord> want{{1, 0x41, 0, "a"}, {3, 0x41, 2, "c"}};
  EXPECT_EQ(j.load(), want);
  EXPECT_TRUE(log.has("error Failure journal " + path + ": record at offset 1024 fails its check; skipped"));
  EXPECT_TRUE(log.has("error Failure journal " + path + ": torn record of 100 bytes at offset 2048; skipped"));

  // The next record goes over the torn one, on the block boundary.
  EXPECT_EQ(add(j, 0x41, 3, "e"), 4u);
  // The torn block began at 2048, so a full record there ends at 2560 = 5 * 512. Damaged record 2
  // keeps its block; appending does not compact the file.
  EXPECT_EQ(bytes().size(), 5 * BLOCK);
  EXPECT_EQ(j.load(), (std::vector<FailureRecord>{{1, 0x41, 0, "a"}, {3, 0x41, 2, "c"}, {4, 0x41, 3, "e"}}));
}

TEST_F(FailureJournalTest, TrimRemovesCoveredRecordsOnlyAndWritesNothingWhenNoneIs) {
  FailureJournal j(path);
  for (uint32_t slot = 0; slot < 4; ++slot) add(j, 0x41, slot, "drive" + std::to_string(slot));
  const std::string before = bytes();
  EXPECT_EQ(j.trim_covered([](const FailureRecord&) { return false; }), 0);
  // The header still says 1 here, while a rewrite would have put 4 in it, so equal bytes show that
  // the file was not rewritten.
  EXPECT_EQ(bytes(), before);

  EXPECT_EQ(j.trim_covered([](const FailureRecord& r) { return r.slot % 2 == 1; }), 2);
  // Slots 1 and 3 hold records 2 and 4. The header keeps 4 although the highest record left is 3,
  // so the next append gets 5 and no number is used twice.
  EXPECT_EQ(bytes(), header(4) + record(1, 0x41, 0, "drive0") + record(3, 0x41, 2, "drive2"));
  EXPECT_EQ(add(j, 0x41, 5, "drive5"), 5u);
}

TEST_F(FailureJournalTest, AppendRacingTrimsIsNeverLost) {
  FailureJournal j(path);
  constexpr int APPENDS = 300;
  // Only the writer thread touches this until the join, so it needs no lock.
  std::vector<uint64_t> appended;
  std::set<uint64_t> coverable;  // seen by a trim before it started: the only ones it may take
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < APPENDS; ++i) appended.push_back(add(j, 0x41, static_cast<uint32_t>(i % 8), "d"));
    done = true;
  });
  int trims = 0;
  // The second condition forces at least one trim even if the writer finishes before the loop
  // starts.
  while (!done || trims == 0) {
    std::set<uint64_t> present;
    for (const auto& r : j.load()) present.insert(r.seq);
    // Half of what is there goes; nothing that came after the look.
    ASSERT_GE(j.trim_covered([&](const FailureRecord& r) { return present.count(r.seq) && r.seq % 2 == 0; }), 0);
    // Only numbers from the snapshot are entered. A record appended between load and trim stays
    // out of the set, so if that trim dropped it, the final check would report it lost.
    for (uint64_t s : present)
      if (s % 2 == 0) coverable.insert(s);
    ++trims;
  }
  writer.join();
  std::set<uint64_t> left;
  for (const auto& r : j.load()) left.insert(r.seq);
  ASSERT_EQ(appended.size(), static_cast<size_t>(APPENDS));
  for (uint64_t s : appended) EXPECT_TRUE(left.count(s) || coverable.count(s)) << "record " << s << " lost";
  for (size_t i = 1; i < appended.size(); ++i) EXPECT_GT(appended[i], appended[i - 1]);
}

TEST_F(FailureJournalTest, AppendThatCannotReachTheDiskFailsAndAcknowledgesNothing) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& dir)> make;  // the journal's path
  } cases[] = {
      {"folder missing", [](const std::string& d) { return d + "/gone/member_failures.journal"; }},
      {"name taken by a folder",
       [](const std::string& d) {
         fs::create_directories(d + "/taken/member_failures.journal");
         return d + "/taken/member_failures.journal";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FailureJournal j(c.make(dir));
    // A first append would give 1, so a 77 that survives shows that a failed append leaves the
    // output alone.
    uint64_t seq = 77;
    EXPECT_LT(j.append(0x41, 1, "a", &seq), 0);
    EXPECT_EQ(seq, 77u);
    EXPECT_TRUE(j.load().empty());
  }
}

TEST_F(FailureJournalTest, JournalThatCannotBeReadIsNotWrittenOver) {
  FailureJournal j(path);
  add(j, 0x41, 0, "a");
  const std::string before = bytes();
  fs::permissions(path, fs::perms::none);
  // A privileged user can read the file despite its permissions, and then the failure under test
  // cannot be produced.
  if (std::ifstream(path).good()) GTEST_SKIP() << "this user reads any file";
  uint64_t seq = 77;
  EXPECT_LT(j.append(0x41, 1, "b", &seq), 0);
  EXPECT_EQ(seq, 77u);
  // An unreadable journal gives a negative result, distinct from the 0 of a trim that found
  // nothing to remove.
  EXPECT_LT(j.trim_covered([](const FailureRecord&) { return true; }), 0);
  // Read access must come back before bytes() can compare the content.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(bytes(), before);
}

TEST_F(FailureJournalTest, IdentityLongerThanARecordHoldsIsRefused) {
  FailureJournal j(path);
  uint64_t seq = 0;
  EXPECT_EQ(j.append(0x41, 0, std::string(FailureJournal::MAX_DRIVE_ID, 'x'), &seq), 0);
  EXPECT_EQ(j.append(0x41, 0, std::string(FailureJournal::MAX_DRIVE_ID + 1, 'x'), &seq), -ENAMETOOLONG);
  // The identity of exactly the maximum length was stored; the one a byte longer left no record.
  EXPECT_EQ(j.load().size(), 1u);
}

// Group 1 (uuid 0x41) of drives "a" (slot 0) and "b" (slot 1); the drives'
// flags as the case says.
kvapi::KavroConfig saved_with(uint32_t flags_b, int dg_of_b = 1) {
  kvapi::KavroConfig rec;
  auto& g = (*rec.mutable_dg_map())[1];
  g.set_dg_id(1);
  g.set_uuid(0x41);
  (*g.mutable_physical_drives_map())[0] = "a";
  (*g.mutable_physical_drives_map())[1] = "b";
  auto& a = (*rec.mutable_pd_map_v3())[0];
  a.set_guid("a");
  a.set_dg_id(1);
  a.set_flags(kvapi::PDF_USED);
  auto& b = (*rec.mutable_pd_map_v3())[1];
  b.set_guid("b");
  // Changes only the drive's own entry. The group's member map still lists "b" in slot 1, so a
  // case can make the two disagree.
  b.set_dg_id(dg_of_b);
  b.set_flags(flags_b);
  return rec;
}

// A record stays uncovered while the saved group still has that drive working in that slot, and a
// rebuilding drive counts as working. Group, slot, drive and flags must all agree: uuid 0x81
// matches no group, and slot 0 holds "a", so both records are covered.
TEST(FailureCovered, SavedConfigurationCoversOnlyMembersItHasOutOfTheSlot) {
  struct Case {
    const char* what;
    kvapi::KavroConfig saved;
    FailureRecord rec;
    bool covered;
  } cases[] = {
      {"online member", saved_with(kvapi::PDF_USED), {1, 0x41, 1, "b"}, false},
      {"rebuilding member", saved_with(kvapi::PDF_USED | kvapi::PDF_DEGRADED), {1, 0x41, 1, "b"}, false},
      {"failed member", saved_with(kvapi::PDF_USED | kvapi::PDF_ERROR), {1, 0x41, 1, "b"}, true},
      {"offline member", saved_with(kvapi::PDF_USED | kvapi::PDF_DISABLED), {1, 0x41, 1, "b"}, true},
      {"drive out of every group", saved_with(0, -1), {1, 0x41, 1, "b"}, true},
      {"another drive in the slot", saved_with(kvapi::PDF_USED), {1, 0x41, 0, "b"}, true},
      {"slot past the members", saved_with(kvapi::PDF_USED), {1, 0x41, 2, "b"}, true},
      {"group gone", saved_with(kvapi::PDF_USED), {1, 0x81, 1, "b"}, true},
      {"drive entry gone", saved_with(kvapi::PDF_USED), {1, 0x41, 1, "c"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_covered(c.saved, c.rec), c.covered) << c.what;
}

TEST(FailureCovered, AMemberTakenBackIsSeenInRebuildOnlyWhileItIsRebuiltInItsSlot) {
  const FailureRecord rec{1, 0x41, 1, "b"};
  EXPECT_TRUE(member_rebuilding(saved_with(kvapi::PDF_USED | kvapi::PDF_DEGRADED), rec));
  EXPECT_FALSE(member_rebuilding(saved_with(kvapi::PDF_USED), rec));
  // The error flag outweighs the degraded one: a member that failed during its rebuild is not
  // rebuilding.
  EXPECT_FALSE(member_rebuilding(saved_with(kvapi::PDF_USED | kvapi::PDF_DEGRADED | kvapi::PDF_ERROR), rec));
  EXPECT_FALSE(member_rebuilding(saved_with(kvapi::PDF_USED | kvapi::PDF_DEGRADED), {1, 0x41, 0, "b"}));
  // The group with uuid 0x41 is group 1, but the drive's entry names group 2, so the slot alone is
  // not enough.
  EXPECT_FALSE(member_rebuilding(saved_with(kvapi::PDF_USED | kvapi::PDF_DEGRADED, 2), rec));
}

TEST(LaunchIdentitiesTest, FindAnswersWhatTheLastLaunchPublished) {
  LaunchIdentities ids;
  uint64_t uuid = 0;
  std::string drive;
  EXPECT_EQ(ids.find(0, 0, &uuid, &drive), -ENOENT);
  LaunchIdentities::Snapshot snap;
  // Slot 1 has an empty identity, which find answers with -ENOENT, just like slot 3 past the end
  // of the list.
  snap[2] = {true, 0x81, {"a", "", "c"}};
  ids.publish(snap);
  EXPECT_EQ(ids.find(2, 2, &uuid, &drive), 0);
  EXPECT_EQ(uuid, 0x81u);
  EXPECT_EQ(drive, "c");
  EXPECT_EQ(ids.find(2, 1, &uuid, &drive), -ENOENT);
  EXPECT_EQ(ids.find(2, 3, &uuid, &drive), -ENOENT);
  EXPECT_EQ(ids.find(1, 0, &uuid, &drive), -ENOENT);
  // IPC_MAX_DGS is the first index out of range. A bad index gives -EINVAL, while a valid one with
  // nothing published gives -ENOENT.
  EXPECT_EQ(ids.find(IPC_MAX_DGS, 0, &uuid, &drive), -EINVAL);
  EXPECT_EQ(ids.find(-1, 0, &uuid, &drive), -EINVAL);
  // Publishing replaces the whole snapshot instead of merging, so group 2 is gone afterwards.
  ids.publish({});
  EXPECT_EQ(ids.find(2, 2, &uuid, &drive), -ENOENT);
}

}  // namespace
}  // namespace kavro::server
