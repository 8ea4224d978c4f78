/*
 * Tests the life of the persistent config record: loading it from a file, checking its limits,
 * upgrading older layouts, editing entries, and saving to the file and to copies on member drives.
 * ConfigDir gives each test its own folder; a test usually writes a hand-made record there, loads
 * it, changes it through the config object, and compares the memory state with what the file then
 * holds. The epoch counter runs through many tests, because each save raises it and so shows how
 * often the code saved. The SED tests add a host key file, which must stay with the config file
 * for stored keys to be readable.
 */
#include "kavro/storage/kavro_config.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"
#include "kavro/storage/identifiers.h"
#include "kavro/storage/meta_header.h"
#include "pd_test_doubles.h"

namespace kavro::storage {
namespace {

namespace fs = std::filesystem;
using testing::PdRig;
using testing::pd_conf;

// One step below 1.2.3, the version at which the upgrade changes its behaviour; V1_3_0 is the
// running version that the tests use by default.
constexpr uint64_t V1_2_2 = (1ull << 40) | (2ull << 32) | (2ull << 16);
constexpr uint64_t V1_3_0 = (1ull << 40) | (3ull << 32);

// Owns a temporary folder with a conf subfolder for the config file and the host key file. The
// destructor deletes all of it, so a test that loads twice from one ConfigDir acts out a restart
// on the same host.
struct ConfigDir {
  fs::path dir;
  ConfigDir() {
    char tmpl[] = "/tmp/kavro_conf_XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir / "conf");
  }
  ~ConfigDir() { fs::remove_all(dir); }
  std::string conf_path() const { return (dir / "conf" / "kavro.conf").string(); }
  std::string key_path() const { return (dir / "conf" / "sedkey.bin").string(); }
  // Each call makes a new protector on the same key path, so a later load has to get the host key
  // from the file and not from an object that is still in memory.
  ConfigEnv env(uint64_t running = V1_3_0) const {
    ConfigEnv e;
    e.path = conf_path();
    e.running_version = static_cast<int64_t>(running);
    e.protector = std::make_shared<HostKeyProtector>(key_path());
    return e;
  }
  void write(const kvapi::KavroConfig& rec) const {
    // The stream is a temporary and closes at the end of this statement, so the bytes are in the
    // file before a test loads it.
    std::ofstream(conf_path(), std::ios::binary) << rec.SerializeAsString();
  }
  // Gives an empty string when the file cannot be opened, so comparisons that rely on content need
  // a file known to be there.
  std::string bytes() const {
    std::ifstream in(conf_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Parses what is on disk, not the record in memory; the two differ after a failed save and in
  // the clear SED keys.
  kvapi::KavroConfig file() const {
    kvapi::KavroConfig rec;
    EXPECT_TRUE(rec.ParseFromString(bytes()));
    return rec;
  }
};

// Looks for a field that the parser met but the message definition does not have. Protobuf keeps
// such fields aside and writes them out again, which is how data of a newer program can survive a
// save. The number must be unused in the definition, or the value would land in a normal field.
bool has_unknown_varint(const google::protobuf::Message& m, int field, uint64_t value) {
  const auto& u = m.GetReflection()->GetUnknownFields(m);
  for (int i = 0; i < u.field_count(); ++i)
    if (u.field(i).number() == field && u.field(i).type() == google::protobuf::UnknownField::TYPE_VARINT &&
        u.field(i).varint() == value)
      return true;
  return false;
}
void add_unknown_varint(google::protobuf::Message& m, int field, uint64_t value) {
  m.GetReflection()->MutableUnknownFields(&m)->AddVarint(field, value);
}

TEST(KavroConfigLoad, MissingOrEmptyFileGivesFreshSavedRecord) {
  for (bool empty_file : {false, true}) {
    ConfigDir d;
    // Opening and closing the stream leaves a file of 0 bytes, which must count as no record
    // rather than as a broken one.
    if (empty_file) std::ofstream(d.conf_path()).close();
    auto conf = KavroConfig::load(d.env());
    ASSERT_NE(conf, nullptr);
    auto rec = d.file();
    EXPECT_EQ(rec.config_ver(), 4u);
    // Epoch 1 in the file shows that load itself saved the fresh record, and did so once.
    EXPECT_EQ(rec.config_epoch(), 1u);
    EXPECT_EQ(rec.kavro_ver(), V1_3_0);
    EXPECT_GE(rec.uuid_low(), 1ull << 61);
    EXPECT_LE(rec.uuid_low(), 1ull << 62);
    EXPECT_GE(rec.uuid_high(), 1ull << 61);
    // 32 hex digits and 4 hyphens make 36 characters.
    EXPECT_EQ(conf->uuid_string().size(), 36u);
  }
}

TEST(KavroConfigLoad, MissingFolderUnreadableAndGarbageFail) {
  ConfigDir d;
  ConfigEnv no_folder = d.env();
  // The folder is not created on the way: load fails and leaves no file behind.
  no_folder.path = (d.dir / "absent" / "kavro.conf").string();
  EXPECT_EQ(KavroConfig::load(no_folder), nullptr);
  EXPECT_FALSE(fs::exists(no_folder.path));

  // A folder where the file should be cannot be read as a file.
  fs::create_directories(d.conf_path());
  EXPECT_EQ(KavroConfig::load(d.env()), nullptr);
  // The folder is empty, so fs::remove can delete it and free the path for the next case.
  fs::remove(d.conf_path());

  // Each 0xff byte says that the number goes on, so the field tag never ends and protobuf cannot
  // parse the data.
  std::ofstream(d.conf_path(), std::ios::binary) << std::string("\xff\xff\xff", 3);
  EXPECT_EQ(KavroConfig::load(d.env()), nullptr);
  // Refused content must stay as it is; a fresh record written over it would destroy what might
  // still be recovered by hand.
  EXPECT_EQ(d.bytes(), std::string("\xff\xff\xff", 3));
}

// A hand-edited record that no method could have made is refused with what
// it breaks; the file stays as it was.
TEST(KavroConfigLoad, RecordBreakingTheLimitsIsRefused) {
  auto base = [] {
    // Four drives, nqn.0 to nqn.3, a RAID5 group of the first three, and the full eight virtual
    // drives. nqn.3 stays free for cases that need another group. The layout and version are
    // current, so no upgrade step alters the record before the limits are checked.
    kvapi::KavroConfig rec;
    rec.set_config_ver(4);
    rec.set_kavro_ver(V1_3_0);
    rec.set_uuid_low(1);
    for (int id = 0; id < 4; ++id) (*rec.mutable_pd_map_v3())[id].set_guid("nqn." + std::to_string(id));
    auto& dg = (*rec.mutable_dg_map())[0];
    dg.set_mode(kvapi::DGM_RAID5);
    for (int i = 0; i < 3; ++i) (*dg.mutable_physical_drives_map())[i] = "nqn." + std::to_string(i);
    for (int vd = 0; vd < 8; ++vd) (*dg.mutable_virtual_drives_map())[vd].set_vd_id(vd);
    return rec;
  };
  struct Case {
    const char* message;
    std::function<void(kvapi::KavroConfig&)> edit;
  };
  const std::vector<Case> cases = {
      {"DG0: 9 VDs, at most 8",
       [](auto& r) { (*(*r.mutable_dg_map())[0].mutable_virtual_drives_map())[8].set_vd_id(8); }},
      {"DG0/VD9: VD id out of range 0 to 7",
       [](auto& r) {
         // Entry 7 goes first so that the count stays at 8. With nine entries the message about
         // the count would come instead of the one about the id.
         auto& vds = *(*r.mutable_dg_map())[0].mutable_virtual_drives_map();
         vds.erase(7);
         vds[9].set_vd_id(9);
       }},
      {"DG1: 0 members do not make a RAID1 group",
       [](auto& r) { (*r.mutable_dg_map())[1].set_mode(kvapi::DGM_RAID1); }},
      {"DG0: 2 members do not make a RAID5 group",
       [](auto& r) { (*r.mutable_dg_map())[0].mutable_physical_drives_map()->erase(2); }},
      {"DG1: 3 members do not make a RAID10 group",
       [](auto& r) {
         // RAID10 gets three members here, more than a pair but not an even number, and is
         // refused.
         auto& dg = (*r.mutable_dg_map())[1];
         dg.set_mode(kvapi::DGM_RAID10);
         for (int i = 0; i < 3; ++i) (*dg.mutable_physical_drives_map())[i] = "nqn." + std::to_string(i);
       }},
      {"DG0: no member at position 2",
       [](auto& r) {
         // Positions 0, 1 and 5 still make three members, enough for RAID5, so it is the gap at
         // position 2 that gets reported.
         auto& m = *(*r.mutable_dg_map())[0].mutable_physical_drives_map();
         m.erase(2);
         m[5] = "nqn.3";
       }},
      {"DG0: drive nqn.1 is a member twice", [](auto& r) { (*(*r.mutable_dg_map())[0].mutable_physical_drives_map())[2] = "nqn.1"; }},
      {"DG4: DG id out of range 0 to 3",
       [](auto& r) {
         // With group 0 this makes two groups, well under four, so only the id can be at fault.
         auto& dg = (*r.mutable_dg_map())[4];
         dg.set_mode(kvapi::DGM_RAID0);
         (*dg.mutable_physical_drives_map())[0] = "nqn.3";
       }},
      {"5 DGs, at most 4",
       [](auto& r) {
         // Groups 1 to 4 join group 0. Group 4 is also outside the id range, yet the message is
         // about the count, so the order of these two checks matters to this case.
         for (int id = 1; id < 5; ++id) {
           auto& dg = (*r.mutable_dg_map())[id];
           dg.set_mode(kvapi::DGM_RAID0);
           (*dg.mutable_physical_drives_map())[0] = "nqn.3";
         }
       }},
      {"PD32: PD id out of range 0 to 31", [](auto& r) { (*r.mutable_pd_map_v3())[32].set_guid("nqn.32"); }},
      {"PD5: drive nqn.1 configured twice", [](auto& r) { (*r.mutable_pd_map_v3())[5].set_guid("nqn.1"); }},
      {"PD5: no drive identity", [](auto& r) { (*r.mutable_pd_map_v3())[5].set_pd_id(5); }},
  };
  {
    ConfigDir d;
    d.write(base());
    EXPECT_NE(KavroConfig::load(d.env()), nullptr);  // the base itself keeps every limit
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ConfigDir d;
    auto rec = base();
    c.edit(rec);
    d.write(rec);
    // Taken before load, so that the last check can show that refusing a record leaves every byte
    // in place.
    const std::string before = d.bytes();
    kavro::testing::LogCapture log;
    EXPECT_EQ(KavroConfig::load(d.env()), nullptr);
    // The whole line is compared, path included, since this message is what tells an administrator
    // which entry to correct.
    EXPECT_EQ(log.count("error Invalid Kavro config file " + d.conf_path() + ": " + c.message), 1) << log.text();
    EXPECT_EQ(d.bytes(), before);
  }
}

TEST(KavroConfigLoad, StartRemovesStaleTempFilesOfInterruptedSaves) {
  ConfigDir d;
  const fs::path conf_dir = d.dir / "conf";
  // Names made of the config file's own name plus .tmp and a suffix are leftovers. other.tmp1
  // below lacks that beginning and has to survive.
  for (const char* name : {"kavro.conf.tmp1234_0", "kavro.conf.tmp99_7"}) std::ofstream(conf_dir / name) << "half";
  std::ofstream(conf_dir / "other.tmp1") << "kept";
  KavroConfig::set_default_env(d.env());
  ASSERT_NE(KavroConfig::instance(), nullptr);
  EXPECT_FALSE(fs::exists(conf_dir / "kavro.conf.tmp1234_0"));
  EXPECT_FALSE(fs::exists(conf_dir / "kavro.conf.tmp99_7"));
  EXPECT_TRUE(fs::exists(conf_dir / "other.tmp1"));
  EXPECT_TRUE(fs::exists(conf_dir / "kavro.conf"));
}

TEST(KavroConfigLoad, NewerLayoutRefused) {
  ConfigDir d;
  kvapi::KavroConfig rec;
  // Layout 4 is the newest one known here. A record of layout 5 may hold things this program would
  // misread, so it is refused rather than loaded in part.
  rec.set_config_ver(5);
  rec.set_kavro_ver(V1_3_0);
  d.write(rec);
  EXPECT_EQ(KavroConfig::load(d.env()), nullptr);
}

TEST(KavroConfigLoad, CurrentRecordLoadedUnchangedAndNotSaved) {
  ConfigDir d;
  kvapi::KavroConfig rec;
  rec.set_config_ver(4);
  rec.set_kavro_ver(V1_3_0);
  // An epoch other than 0 or 1 makes an unwanted save visible: it would turn 7 into 8.
  rec.set_config_epoch(7);
  d.write(rec);
  const std::string before = d.bytes();
  auto conf = KavroConfig::load(d.env());
  ASSERT_NE(conf, nullptr);
  // No upgrade was due, so the file stays the same even though load filled in new uuid halves in
  // memory.
  EXPECT_EQ(d.bytes(), before);
  EXPECT_EQ(conf->record().config_epoch(), 7u);
  // Both halves 0: new ones in memory only.
  EXPECT_NE(conf->record().uuid_low(), 0u);
  EXPECT_NE(conf->record().uuid_high(), 0u);
}

TEST(KavroConfigStore, RoundTripKeepsUnknownFieldsAtTopAndInsideMapValues) {
  ConfigDir d;
  kvapi::KavroConfig rec;
  rec.set_config_ver(4);
  rec.set_kavro_ver(V1_3_0);
  rec.set_uuid_low(1ull << 61);
  rec.set_uuid_high(1ull << 61);
  // 99, and 50, 60 and 61 below, are field numbers the definitions lack, one at each nesting
  // level: record, drive, group and virtual drive.
  add_unknown_varint(rec, 99, 4242);
  auto& pd = (*rec.mutable_pd_map_v3())[3];
  pd.set_pd_id(3);
  pd.set_guid("nqn.a");
  add_unknown_varint(pd, 50, 77);
  auto& dg = (*rec.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(kvapi::DGM_RAID0);
  (*dg.mutable_physical_drives_map())[0] = "nqn.a";
  add_unknown_varint(dg, 60, 88);
  auto& vd = (*dg.mutable_virtual_drives_map())[0];
  add_unknown_varint(vd, 61, 99);
  (*rec.mutable_target_map())[1].GetReflection();  // a map the service never reads
  d.write(rec);

  auto conf = KavroConfig::load(d.env());
  ASSERT_NE(conf, nullptr);
  // Changes go into the existing entries, never replace them.
  EXPECT_EQ(conf->add_pd("nqn.a", kvapi::PDT_NVME_PCI, 0, 3, 1000, 0, 5), 3);
  conf->update_dg(0, kvapi::DGF_DIRTY, kvapi::RBS_HIGH, 12, {});
  conf->update_vd(0, 0, -1, true);
  ASSERT_EQ(conf->save(), 0);

  auto out = d.file();
  EXPECT_TRUE(has_unknown_varint(out, 99, 4242));
  EXPECT_TRUE(has_unknown_varint(out.pd_map_v3().at(3), 50, 77));
  EXPECT_TRUE(has_unknown_varint(out.dg_map().at(0), 60, 88));
  EXPECT_TRUE(has_unknown_varint(out.dg_map().at(0).virtual_drives_map().at(0), 61, 99));
  // The new timeout, the position 12 and the export flag show that the three updates reached the
  // same entries whose unknown fields survived.
  EXPECT_EQ(out.pd_map_v3().at(3).timeout_ms(), 1000u);
  EXPECT_EQ(out.dg_map().at(0).sync_pos(), 12u);
  EXPECT_TRUE(out.dg_map().at(0).virtual_drives_map().at(0).exported());
  EXPECT_EQ(out.target_map().size(), 1u);
  // The record was written without an epoch, and load had nothing to save, so the one save takes
  // it from 0 to 1.
  EXPECT_EQ(out.config_epoch(), 1u);
}

TEST(KavroConfigStore, SaveInterruptedBeforeRenameLeavesOldFile) {
  ConfigDir d;
  auto conf = KavroConfig::load(d.env());
  ASSERT_NE(conf, nullptr);
  const std::string before = d.bytes();
  ASSERT_FALSE(before.empty());
  // Eight long identities bring the record far above the 16 bytes allowed below, so the write is
  // sure to be cut short.
  for (int i = 0; i < 8; ++i) conf->add_pd("nqn.drive-with-a-long-identity-" + std::to_string(i), 1, 0, -1, 1, 0, 1);

  // The temporary file cannot grow past a few bytes: the write stops before
  // the rename could happen.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the limit raises SIGXFSZ, which ends the process by default. When it is ignored, the
  // write returns an error instead, and save can handle it.
  auto old_sig = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit goes down. The hard limit stays, so the old value can be set again without
  // special rights.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int rc = conf->save();
  // Restored before any check runs, because the limit holds for the whole process and would also
  // cut other files it writes, and a failed check prints output.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_sig);

  EXPECT_LT(rc, 0);
  EXPECT_EQ(d.bytes(), before);
  for (const auto& e : fs::directory_iterator(d.dir / "conf"))
    EXPECT_EQ(e.path().filename().string().find("kavro.conf.tmp"), std::string::npos) << e.path();
  // The counter was raised in memory all the same; the next save writes it.
  EXPECT_EQ(conf->record().config_epoch(), 2u);
  // Load saved epoch 1, the failed save took 2, so this one writes 3. A gap in the file's epochs
  // is normal; a number used twice is not.
  ASSERT_EQ(conf->save(), 0);
  EXPECT_EQ(d.file().config_epoch(), 3u);
  EXPECT_EQ(d.file().pd_map_v3().size(), 8u);
}

// ---- member copies ----

kvapi::KavroConfig read_copy(KavroPhysicalDrive& pd, KavroMetaHeader* hdr_out) {
  // The header is read and checked first, since its size field decides how many bytes of the copy
  // region belong to the record.
  uint8_t bytes[KAVRO_META_HEADER_SIZE];
  EXPECT_EQ(pd.read_metadata(META_REGION_HEADER, bytes, sizeof(bytes)), 0);
  EXPECT_EQ(meta_header_check(bytes), MetaHeaderCheck::OK);
  KavroMetaHeader h = meta_header_from_bytes(bytes);
  std::string copy(h.KavroConfSize, '\0');
  EXPECT_EQ(pd.read_metadata(META_REGION_CONFIG, copy.data(), copy.size()), 0);
  // Checks the copy against the header before parsing, so a stale or torn copy is not mistaken for
  // a record that merely looks odd.
  EXPECT_TRUE(meta_copy_check(h, copy));
  kvapi::KavroConfig rec;
  EXPECT_TRUE(rec.ParseFromString(copy));
  if (hdr_out) *hdr_out = h;
  return rec;
}

// The metadata starts right behind the last sector offered for data, at nr_sects() * 512 bytes. A
// drive that was never given a copy has no magic there.
bool header_written(testing::FakePlatform& p, KavroPhysicalDrive& pd) {
  auto b = p.disks[pd.devpath()].bytes(pd.nr_sects() * 512, 16);
  return std::memcmp(b.data(), KAVRO_META_MAGIC, 16) == 0;
}

TEST(KavroConfigStore, MemberCopiesCarryTheNewEpochOnEligibleDrivesOnly) {
  ConfigDir d;
  PdRig rig;
  auto conf = KavroConfig::load(d.env());
  ASSERT_NE(conf, nullptr);
  PdMap pds;
  const char* paths[] = {"/dev/b0", "/dev/b1", "/dev/b2"};
  for (int i = 0; i < 3; ++i) {
    rig.platform->add_disk(paths[i], 1ull << 30);
    std::string guid = std::string("kavro.blk:") + paths[i];
    // The third drive is given the disabled flag both here and in its config entry, so it stays
    // out although it is in the map passed to save.
    uint32_t flags = i == 2 ? kvapi::PDF_DISABLED : 0;  // offline: no copy
    auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(i, kvapi::PDT_GENERIC_BLK, guid, flags));
    ASSERT_NE(pd, nullptr);
    conf->add_pd(guid, kvapi::PDT_GENERIC_BLK, flags, i, 5000, 0, 0);
    pds[guid] = std::move(pd);
  }
  // A fake drive in the map but without a config entry: save must get past it, and the copies
  // still list three drives.
  pds["kavro.fake:7"] = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(7, kvapi::PDT_FAKE, "kavro.fake:7"));

  conf->set_sed_key("kavro.blk:/dev/b0", 0, "secret-range-0-key");
  // add_pd ran before the key was stored, so the entry has no clear key yet. It is placed by hand
  // to prove that neither the file nor the copies receive it.
  conf->record().mutable_pd_map_v3()->at(0).set_sed_key("secret-range-0-key");
  ASSERT_EQ(conf->save(&pds), 0);
  // A second save shows that existing copies are replaced: load made epoch 1, and these two saves
  // make 2 and 3.
  ASSERT_EQ(conf->save(&pds), 0);

  for (int i = 0; i < 2; ++i) {
    KavroMetaHeader h{};
    auto copy = read_copy(*pds[std::string("kavro.blk:") + paths[i]], &h);
    EXPECT_EQ(copy.config_epoch(), 3u);
    EXPECT_EQ(h.UuidLow, conf->record().uuid_low());
    EXPECT_EQ(h.UuidHigh, conf->record().uuid_high());
    EXPECT_EQ(copy.pd_map_v3().size(), 3u);
    // The entry itself is copied, but its clear key is blanked, because a copy travels with the
    // drive.
    EXPECT_TRUE(copy.pd_map_v3().at(0).sed_key().empty());
  }
  EXPECT_FALSE(header_written(*rig.platform, *pds["kavro.blk:/dev/b2"]));
  EXPECT_EQ(d.file().config_epoch(), 3u);
  // The clear key stays in memory for the unlock; the file never holds it.
  EXPECT_EQ(conf->record().pd_map_v3().at(0).sed_key(), "secret-range-0-key");
  EXPECT_EQ(d.bytes().find("secret-range-0-key"), std::string::npos);
}

// The file is the commit point: while the member copies are written it still
// holds the previous save, so a stop then restarts into the old state with
// copies as new as the file or newer, never older.
TEST(KavroConfigStore, FileReplacedOnlyAfterEveryMemberCopy) {
  ConfigDir d;
  PdRig rig;
  auto conf = KavroConfig::load(d.env());
  ASSERT_NE(conf, nullptr);
  PdMap pds;
  for (int i = 0; i < 2; ++i) {
    const std::string path = "/dev/c" + std::to_string(i);
    rig.platform->add_disk(path, 1ull << 30);
    const std::string guid = "kavro.blk:" + path;
    pds[guid] = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(i, kvapi::PDT_GENERIC_BLK, guid));
    conf->add_pd(guid, kvapi::PDT_GENERIC_BLK, 0, i, 5000, 0, 0);
  }
  const uint64_t old_epoch = d.file().config_epoch();
  std::mutex seen_mutex;  // the copies are written by one task per drive
  std::vector<uint64_t> seen;
  // Runs on each write to a simulated disk and reads the epoch in the config file at that moment,
  // which shows whether the file was replaced too early.
  rig.platform->on_write = [&](const std::string&) {
    const uint64_t epoch = d.file().config_epoch();
    std::scoped_lock lock(seen_mutex);
    seen.push_back(epoch);
  };
  ASSERT_EQ(conf->save(&pds), 0);
  // Two drives with two writes each give four entries, all with the old epoch. Replacing the file
  // before the last copy would put a newer number in the list.
  EXPECT_EQ(seen, std::vector<uint64_t>(4, old_epoch));  // header and copy on each drive
  EXPECT_EQ(d.file().config_epoch(), old_epoch + 1);
  EXPECT_EQ(d.file().pd_map_v3().size(), 2u);
  for (const auto& e : fs::directory_iterator(d.dir / "conf"))
    EXPECT_EQ(e.path().filename().string().find("kavro.conf.tmp"), std::string::npos) << e.path();
}

// ---- upgrades ----

kvapi::KavroConfig layout0_record() {
  // A record of the oldest layout, with its drives in two tables: pd_id_map from id to guid, and
  // pd_map from guid to settings. Many values are wrong on purpose, such as the guid "stale", the
  // offset 999 and the cache id 5, so that a test can tell whether an upgrade step rewrote them or
  // left them alone.
  kvapi::KavroConfig rec;
  rec.set_config_ver(0);
  rec.set_kavro_ver(V1_2_2);
  (*rec.mutable_pd_id_map())[0] = "nqn.a";
  (*rec.mutable_pd_id_map())[1] = "nqn.b";
  for (const char* g : {"nqn.a", "nqn.b"}) {
    auto& p = (*rec.mutable_pd_map())[g];
    p.set_guid("stale");
    p.set_flags(kvapi::PDF_USED);
    p.set_pd_type(kvapi::PDT_SCSI);
    p.set_timeout_ms(5);
  }
  auto& dg = (*rec.mutable_dg_map())[0];
  dg.set_mode(kvapi::DGM_RAID1);
  dg.set_flags(kvapi::DGF_INIT);
  dg.set_sync_pos(100);
  (*dg.mutable_physical_drives_map())[0] = "nqn.a";
  (*dg.mutable_physical_drives_map())[1] = "nqn.b";
  // Different sizes make the computed offsets distinct: 0, then 10, then 10 + 20 = 30.
  const uint64_t sizes[] = {10, 20, 30};
  for (int k = 0; k < 3; ++k) {
    auto& vd = (*dg.mutable_virtual_drives_map())[k];
    vd.set_vd_id(k);
    vd.set_block_num(sizes[k]);
    vd.set_block_offset(999);
    vd.set_cache_dg_vd_id(5);
  }
  // Differs from group 0 in mode and in sync position. The upgrade gives this one the default init
  // type, while group 0 becomes a background init.
  auto& dg1 = (*rec.mutable_dg_map())[1];
  dg1.set_mode(kvapi::DGM_RAID0);
  dg1.set_flags(kvapi::DGF_INIT);
  dg1.set_sync_pos(0);
  (*dg1.mutable_physical_drives_map())[0] = "nqn.b";
  return rec;
}

TEST(KavroConfigUpgrade, EachLayoutStep) {
  // Each flag tells whether one upgrade effect is expected from a given start layout. The steps
  // add up: a record of layout 1 goes through everything except the offset step, and one of layout
  // 3 only gets its new ids.
  struct Case {
    uint32_t from;
    bool offsets, cache, uuid_new, pd_v3;
  } cases[] = {
      {0, true, true, true, true},
      {1, false, true, true, true},
      {2, false, false, false, true},
      {3, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    ConfigDir d;
    auto rec = layout0_record();
    rec.set_config_ver(c.from);
    // Known small values, so a newly drawn half, which is at least 2^61, cannot be confused with
    // them.
    rec.set_uuid_low(11);
    rec.set_uuid_high(12);
    // The same version as the running one, so the version step has no work and the epoch counts
    // the layout save alone.
    rec.set_kavro_ver(V1_3_0);
    if (c.from == 3) {
      auto& p = (*rec.mutable_pd_map_v3())[4];
      // Layout 3 already keeps its drives in pd_map_v3. The uuid 1 has a wrong kind and no time
      // part, so the id checks below pass only if it is replaced.
      p.set_guid("nqn.c");
      p.set_uuid(1);
    }
    d.write(rec);
    auto conf = KavroConfig::load(d.env());
    ASSERT_NE(conf, nullptr);
    const auto& r = conf->record();
    EXPECT_EQ(r.config_ver(), 4u);
    const auto& vds = r.dg_map().at(0).virtual_drives_map();
    EXPECT_EQ(vds.at(0).block_offset(), c.offsets ? 0u : 999u);
    EXPECT_EQ(vds.at(1).block_offset(), c.offsets ? 10u : 999u);
    // Starting at layout 0, each offset is the sum of the sizes before it. Later layouts already
    // store real offsets, so 999 has to stay.
    EXPECT_EQ(vds.at(2).block_offset(), c.offsets ? 30u : 999u);
    EXPECT_EQ(vds.at(2).cache_dg_vd_id(), c.cache ? -1 : 5);
    EXPECT_EQ(r.uuid_low() != 11, c.uuid_new);
    if (c.pd_v3) {
      ASSERT_EQ(r.pd_map_v3().size(), 2u);
      const auto& p = r.pd_map_v3().at(1);
      EXPECT_EQ(p.guid(), "nqn.b");
      // The old flag is kept and PDF_NO_METADATA is added to it, while the type and timeout are
      // set anew instead of being taken from the old table.
      EXPECT_EQ(p.flags(), uint32_t(kvapi::PDF_USED | kvapi::PDF_NO_METADATA));
      EXPECT_EQ(p.timeout_ms(), 120000u);
      EXPECT_EQ(p.pd_type(), kvapi::PDT_NVME_PCI);
      EXPECT_EQ(r.dg_map().at(0).init_type(), kvapi::DGIT_BACKGROUND);
      EXPECT_EQ(r.dg_map().at(1).init_type(), kvapi::DGIT_DEFAULT);
    } else {
      // Only the drive that was there: the old tables are not imported again once the new one is
      // in use.
      EXPECT_EQ(r.pd_map_v3().size(), 1u);
    }
    // Every layout below 4 gets 64-bit ids of the right kind.
    for (const auto& [id, p] : r.pd_map_v3()) {
      // The low six bits hold the kind, 0 for a drive, 1 for a group and 2 for a virtual drive;
      // bits 22 and up hold the time.
      EXPECT_EQ(p.uuid() & 0x3F, 0u);
      EXPECT_GT(p.uuid() >> 22, 0u);
    }
    EXPECT_EQ(r.dg_map().at(0).uuid() & 0x3F, 1u);
    EXPECT_EQ(vds.at(1).uuid() & 0x3F, 2u);
    // The old tables stay as they were.
    EXPECT_EQ(r.pd_map().at("nqn.a").guid(), "stale");
    EXPECT_EQ(r.pd_id_map().size(), 2u);
    EXPECT_EQ(d.file().config_epoch(), 1u);  // saved once: the running version is not older
  }
}

TEST(KavroConfigUpgrade, Layout0FromOldProgramSavesTwice) {
  ConfigDir d;
  d.write(layout0_record());
  ConfigEnv env = d.env();
  // Answers for the real host, so that the version step finds each member whatever hardware the
  // test machine has.
  env.nvme_present = [](const std::string&) { return true; };
  auto conf = KavroConfig::load(env);
  ASSERT_NE(conf, nullptr);
  // One save after the layout upgrade and a second after the version step. The test before this
  // one sees only the first, because its record carries the running version.
  EXPECT_EQ(d.file().config_epoch(), 2u);
  EXPECT_EQ(d.file().kavro_ver(), V1_3_0);
  EXPECT_EQ(d.file().pd_map().size(), 2u);
}

TEST(KavroConfigUpgrade, RunningVersionBefore123) {
  // Two records, each within the limits a loaded record must keep.
  auto record = [] {
    kvapi::KavroConfig rec;
    rec.set_config_ver(4);
    rec.set_kavro_ver(V1_2_2);
    rec.set_uuid_low(1);
    for (const char* g : {"nqn.a", "nqn.b", "nqn.c", "nqn.gone", "nqn.bad"}) (*rec.mutable_pd_map())[g].set_guid(g);
    (*rec.mutable_pd_map())["nqn.bad"].set_flags(kvapi::PDF_DEGRADED);
    return rec;
  };
  auto group = [](kvapi::KavroConfig& rec, int id, int mode, uint32_t flags, std::vector<std::string> members) {
    auto& dg = (*rec.mutable_dg_map())[id];
    dg.set_mode(static_cast<kvapi::DriveGroupMode>(mode));
    dg.set_flags(flags);
    // A position that is neither the start nor the end, so both a restart to 0 and an untouched
    // value can be seen.
    dg.set_sync_pos(500);
    for (size_t i = 0; i < members.size(); ++i) (*dg.mutable_physical_drives_map())[int(i)] = members[i];
  };
  ConfigEnv env;
  auto load = [&env](const ConfigDir& d, const kvapi::KavroConfig& rec) {
    d.write(rec);
    env = d.env();
    // One guid is reported absent, which makes any group that lists it incomplete.
    env.nvme_present = [](const std::string& g) { return g != "nqn.gone"; };
    return KavroConfig::load(env);
  };
  {
    ConfigDir d;
    auto rec = record();
    group(rec, 0, kvapi::DGM_RAID5, 0, {"nqn.a", "nqn.b", "nqn.c"});               // healthy, all found
    group(rec, 1, kvapi::DGM_RAID5, kvapi::DGF_INIT, {"nqn.a", "nqn.b", "nqn.c"});  // restarts its init
    group(rec, 2, kvapi::DGM_RAID0, 0, {"nqn.a"});                                  // untouched
    group(rec, 3, kvapi::DGM_RAID1, 0, {"nqn.a", "nqn.gone"});                      // a member not found
    auto conf = load(d, rec);
    ASSERT_NE(conf, nullptr);
    const auto& m = conf->record().dg_map();
    // A parity group without trouble may still have stripes that disagree, so it is marked dirty;
    // its position is not touched.
    EXPECT_EQ(m.at(0).flags(), uint32_t(kvapi::DGF_DIRTY));
    EXPECT_EQ(m.at(0).sync_pos(), 500u);
    EXPECT_EQ(m.at(1).flags(), uint32_t(kvapi::DGF_INIT));
    // A group in the middle of its init starts over: the position goes from 500 to 0 and the flag
    // stays.
    EXPECT_EQ(m.at(1).sync_pos(), 0u);
    EXPECT_EQ(m.at(2).flags(), 0u);
    // RAID1 would be a candidate too, but with a member missing there is nothing complete to
    // compare, so no flag is set.
    EXPECT_EQ(m.at(3).flags(), 0u);
    EXPECT_EQ(conf->record().kavro_ver(), V1_3_0);
    EXPECT_EQ(d.file().config_epoch(), 1u);
  }
  {
    ConfigDir d;
    auto rec = record();
    group(rec, 0, kvapi::DGM_RAID1, 0, {"nqn.bad", "nqn.a"});  // a degraded member
    // Has the init flag like the group that restarted above, but also the rescue flag and an
    // absent member. Its position has to stay at 500.
    group(rec, 1, kvapi::DGM_RAID6, kvapi::DGF_RESCUE | kvapi::DGF_INIT, {"nqn.a", "nqn.b", "nqn.c", "nqn.gone"});
    auto conf = load(d, rec);
    ASSERT_NE(conf, nullptr);
    const auto& m = conf->record().dg_map();
    EXPECT_EQ(m.at(0).flags(), 0u);
    EXPECT_EQ(m.at(1).sync_pos(), 500u);
    // The changes to the groups and the new version go out in a single save.
    EXPECT_EQ(d.file().config_epoch(), 1u);
  }
}

TEST(KavroConfigUpgrade, NewerThan123OnlyRaisesVersion) {
  ConfigDir d;
  kvapi::KavroConfig rec;
  rec.set_config_ver(4);
  // Exactly 1.2.3, the edge of the rule: it no longer counts as older.
  rec.set_kavro_ver((1ull << 40) | (2ull << 32) | (3ull << 16));
  rec.set_uuid_low(1);
  auto& dg = (*rec.mutable_dg_map())[0];
  dg.set_mode(kvapi::DGM_RAID5);
  // With 1.2.2 this flag would send the position back to 0, as the previous test shows; here 9 has
  // to remain.
  dg.set_flags(kvapi::DGF_INIT);
  dg.set_sync_pos(9);
  for (int i = 0; i < 3; ++i) (*dg.mutable_physical_drives_map())[i] = "nqn." + std::to_string(i);
  d.write(rec);
  auto conf = KavroConfig::load(d.env());
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->record().dg_map().at(0).sync_pos(), 9u);
  EXPECT_EQ(d.file().kavro_ver(), V1_3_0);
  EXPECT_EQ(d.file().config_epoch(), 1u);
}

// ---- entries ----

TEST(KavroConfigEntries, PdIdsAndIdentifiers) {
  ConfigDir d;
  auto conf = KavroConfig::load(d.env());
  // Leaves a hole at id 2. Asking with -1 then has to fill the hole rather than go on after the
  // highest id.
  for (int id : {0, 1, 3}) EXPECT_EQ(conf->add_pd("g" + std::to_string(id), 1, 0, id, 0, 0, 9), id);
  EXPECT_EQ(conf->add_pd("next", 1, 0, -1, 0, 0, 0), 2);
  const auto& e = conf->record().pd_map_v3().at(2);
  // The caller passed 0 as uuid, so one was generated. Entry 3 was given 9, and that value is
  // kept.
  EXPECT_EQ(e.uuid() & 0x3F, 0u);
  EXPECT_NE(e.uuid(), 0u);
  EXPECT_EQ(e.dg_id(), -1);
  EXPECT_EQ(e.rebuild_pos(), ~0ull);
  EXPECT_EQ(conf->record().pd_map_v3().at(3).uuid(), 9u);
  // A negative id other than -1 comes back unchanged and adds nothing, as the total of 32 entries
  // further down confirms.
  EXPECT_EQ(conf->add_pd("neg", 1, 0, -5, 0, 0, 0), -5);
  for (int id = 4; id <= 31; ++id) conf->add_pd("f", 1, 0, id, 0, 0, 1);
  // Ids 0 to 31 are all taken now. The result is -ENOSPC on Linux, as the -2 for an unknown id is
  // -ENOENT.
  EXPECT_EQ(conf->add_pd("full", 1, 0, -1, 0, 0, 0), -28);
  EXPECT_EQ(conf->record().pd_map_v3().size(), 32u);
  std::string guid;
  EXPECT_EQ(conf->get_pd_guid(3, &guid), 0);
  EXPECT_EQ(guid, "g3");
  EXPECT_EQ(conf->get_pd_guid(40, &guid), -2);
  conf->remove_pd(3);
  EXPECT_EQ(conf->get_pd_guid(3, &guid), -2);
}

TEST(KavroConfigEntries, GroupCapacityFlagsAndMembers) {
  ConfigDir d;
  PdRig rig;
  auto conf = KavroConfig::load(d.env());
  std::vector<std::shared_ptr<KavroPhysicalDrive>> members;
  // Unequal sizes with the smallest first: capacity must follow member 0, and the extra space of
  // the others goes unused.
  const uint64_t sizes[] = {1ull << 30, (1ull << 30) + (8ull << 20), (1ull << 30) + (16ull << 20), 2ull << 30};
  for (int i = 0; i < 4; ++i) {
    std::string path = "/dev/g" + std::to_string(i);
    rig.platform->add_disk(path, sizes[i]);
    auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(i, kvapi::PDT_GENERIC_BLK, "kavro.blk:" + path));
    conf->add_pd(pd->guid(), kvapi::PDT_GENERIC_BLK, 0, i, 5000, 0, 0);
    pd->bind_dg(0, false);
    members.emplace_back(std::move(pd));
  }
  // Eight sectors of 512 bytes make one 4096-byte block, the unit in which a group's size is
  // stored.
  const uint64_t b = members[0]->nr_sects() / 8;
  (*conf->record().mutable_dg_map())[1];  // group 1 taken: ids fill from the lowest
  // With four members of b blocks, RAID5 keeps three for data, RAID6 two, RAID0 four and RAID1
  // one. RAID10 halves b before multiplying, so b = 7 would give 12 and not 14. A group that needs
  // an init starts at position 0 with the flag set; RAID0 and a forced clean group get the highest
  // position and no flag.
  struct Case {
    int mode, init, id;
    uint64_t blocks;
    uint32_t flags;
    uint64_t sync;
  } cases[] = {
      {kvapi::DGM_RAID5, kvapi::DGIT_DEFAULT, 0, 3 * b, kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_INIT, 0},
      {kvapi::DGM_RAID10, kvapi::DGIT_DEFAULT, 2, 4 * (b / 2), kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_INIT, 0},
      {kvapi::DGM_RAID0, kvapi::DGIT_DEFAULT, 3, 4 * b, kvapi::DGF_SKIP_HEAD_STRIPE, ~0ull},
      {kvapi::DGM_RAID6, kvapi::DGIT_FORCE_CLEAN, 4, 2 * b, kvapi::DGF_SKIP_HEAD_STRIPE, ~0ull},
      {kvapi::DGM_RAID1, kvapi::DGIT_DEFAULT, 5, b, kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_INIT, 0},
  };
  for (const auto& c : cases) {
    auto* e = conf->add_dg(c.mode, c.init, members);
    EXPECT_EQ(e->dg_id(), c.id);
    EXPECT_EQ(e->block_num(), c.blocks) << c.mode;
    EXPECT_EQ(e->flags(), c.flags);
    EXPECT_EQ(e->sync_pos(), c.sync);
    EXPECT_EQ(e->uuid() & 0x3F, 1u);
    EXPECT_EQ(e->rebuild_speed(), kvapi::RBS_HIGH);
    EXPECT_EQ(e->physical_drives_map().at(3), "kavro.blk:/dev/g3");
  }
  // The same drives went into five groups, yet the entry still names group 0, the one that bind_dg
  // gave them.
  EXPECT_EQ(conf->record().pd_map_v3().at(2).dg_id(), 0);
  EXPECT_EQ(conf->record().pd_map_v3().at(2).flags(), uint32_t(kvapi::PDF_USED));

  // The function is called with the id that was chosen, so a serial can depend on it: id 1 ends in
  // A1.
  auto* v0 = conf->add_vd(0, 0, 100, [](int vd) { return "00000000000000A" + std::to_string(vd); });
  auto* v1 = conf->add_vd(0, 100, 50, [](int vd) { return "00000000000000A" + std::to_string(vd); });
  EXPECT_EQ(v0->vd_id(), 0);
  EXPECT_EQ(v1->vd_id(), 1);
  EXPECT_EQ(v1->serial(), "00000000000000A1");
  EXPECT_EQ(v1->model(), "SER0001");
  EXPECT_EQ(v1->fw_rev(), "0.01");
  EXPECT_EQ(v1->cache_dg_vd_id(), -1);
  // The name joins the fixed prefix, the model SER0001 and the serial, with nothing between them.
  EXPECT_EQ(v1->nqn(), std::string(VD_NQN_PREFIX) + "SER000100000000000000A1");
  EXPECT_EQ(v1->uuid() & 0x3F, 2u);
  conf->remove_vd(0, 0);
  // Id 0 is free again while 1 is in use, so the lowest free id is 0. Having no serial function is
  // allowed.
  EXPECT_EQ(conf->add_vd(0, 0, 10, nullptr)->vd_id(), 0);
  conf->remove_dg(0);
  EXPECT_FALSE(conf->record().dg_map().contains(0));
}

// A change whose saved form would not fit the drives' copy region is refused
// as a whole: the record is back as it was, and neither the file nor any
// drive is written, so the next start still reads everything back.
TEST(KavroConfigStore, ChangeTooLargeForTheDrivesIsRefusedAndUndone) {
  ConfigDir d;
  PdRig rig;
  auto conf = KavroConfig::load(d.env());
  ASSERT_NE(conf, nullptr);
  PdMap pds;
  rig.platform->add_disk("/dev/b0", 1ull << 30);
  auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(0, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/b0"));
  ASSERT_NE(pd, nullptr);
  conf->add_pd("kavro.blk:/dev/b0", kvapi::PDT_GENERIC_BLK, 0, 0, 5000, 0, 0);
  pds["kavro.blk:/dev/b0"] = std::move(pd);
  // A good save first, so that the refused one has a valid file and a valid copy that it could
  // damage.
  ASSERT_EQ(conf->save(&pds), 0);
  const std::string file_before = d.bytes();
  const std::string record_before = conf->record().SerializeAsString();
  auto& drive = *pds["kavro.blk:/dev/b0"];
  const auto copy_before = rig.platform->disks[drive.devpath()].bytes(drive.nr_sects() * 512, 8192);

  // 2 MiB of excluded group ids alone outgrow the region.
  for (uint32_t id = 0; id < (2u << 20) / 4; ++id) conf->record().mutable_cc_conf()->add_excluded_dgs(0x10000000u + id);
  kavro::testing::LogCapture log;
  // The loop added 524288 ids. At four bytes or more each they fill the 2097152 bytes before the
  // rest of the record is counted.
  EXPECT_EQ(conf->save(&pds), -ENOSPC);
  EXPECT_EQ(log.count("does not fit the 2097152-byte metadata region of the drives; change refused"), 1) << log.text();
  // The epoch is back as well. This differs from a save that fails while writing, where the raised
  // counter stays in memory.
  EXPECT_EQ(conf->record().SerializeAsString(), record_before);
  EXPECT_EQ(d.bytes(), file_before);
  // The 8192 bytes from the header on are unchanged, so the size was checked before the first
  // write to a drive.
  EXPECT_EQ(rig.platform->disks[drive.devpath()].bytes(drive.nr_sects() * 512, 8192), copy_before);

  // The next change that fits is saved as usual, on top of the kept record.
  conf->record().mutable_cc_conf()->add_excluded_dgs(3);
  ASSERT_EQ(conf->save(&pds), 0);
  // Just the id 3: none of the refused ids came back with the next save.
  EXPECT_EQ(d.file().cc_conf().excluded_dgs_size(), 1);
  EXPECT_EQ(d.file().config_epoch(), conf->record().config_epoch());
  KavroMetaHeader h{};
  EXPECT_EQ(read_copy(drive, &h).cc_conf().excluded_dgs_size(), 1);
}

// A copy larger than its region is never begun on a drive: a header that
// announces it would make the drive's metadata unreadable.
TEST(KavroConfigStore, OversizedCopyIsNotStartedOnADrive) {
  PdRig rig;
  rig.platform->add_disk("/dev/b0", 1ull << 30);
  auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(0, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/b0"));
  ASSERT_NE(pd, nullptr);
  // One byte over the region's size, the smallest copy that has to be refused.
  const std::string big(META_REGIONS[META_REGION_CONFIG].size + 1, 'x');
  EXPECT_EQ(pd->write_config_copy(make_meta_header(1, 2, big, 0), big), -ENOSPC);
  // Checking the result alone would not do: a header written before the size check would already
  // have replaced the old one.
  EXPECT_FALSE(header_written(*rig.platform, *pd));
}

// ---- SED keys ----

TEST(KavroConfigSed, SetGetRemoveRoundTripNeverStoresTheKey) {
  ConfigDir d;
  auto conf = KavroConfig::load(d.env());
  const std::string key = "Adm1n-Cred-0123456789";
  EXPECT_FALSE(conf->has_sed_key("nqn.x", 0));
  ASSERT_EQ(conf->set_sed_key("nqn.x", 0, key), 0);
  // A second range with its own value shows that keys are kept per drive and range, and that
  // removing one leaves the other.
  ASSERT_EQ(conf->set_sed_key("nqn.x", 2, "other"), 0);
  EXPECT_TRUE(conf->has_sed_key("nqn.x", 0));
  EXPECT_EQ(conf->get_sed_keys("nqn.x", 0), key);
  EXPECT_EQ(conf->get_sed_keys("nqn.x", 2), "other");
  EXPECT_EQ(conf->get_sed_keys("nqn.x", 1), "");
  const std::string stored = conf->record().sed_conf().key_map().at("nqn.x").range_key().at(0);
  EXPECT_EQ(stored.rfind(SED_KEY_PREFIX, 0), 0u);
  EXPECT_EQ(stored.find(key), std::string::npos);
  // Nor is it the older XOR form, which anyone who knows the drive's guid could turn back into the
  // key.
  EXPECT_NE(stored, sed_key_xor(key, "nqn.x"));

  // add_pd carries the clear range-0 key in memory.
  ASSERT_EQ(conf->add_pd("nqn.x", 1, 0, 0, 0, 0, 1), 0);
  EXPECT_EQ(conf->record().pd_map_v3().at(0).sed_key(), key);
  ASSERT_EQ(conf->save(), 0);
  EXPECT_EQ(d.bytes().find(key), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(d.key_path().c_str(), &st), 0);
  // Only the owner may read the host key, since it opens the stored drive keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A reload on the same host reads the key back.
  auto again = KavroConfig::load(d.env());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->get_sed_keys("nqn.x", 0), key);
  // The clear key was never saved, so a reloaded entry is empty although the protected key can be
  // read. add_pd is what fills it in.
  EXPECT_TRUE(again->record().pd_map_v3().at(0).sed_key().empty());

  conf->remove_sed_key("nqn.x", 0);
  EXPECT_FALSE(conf->has_sed_key("nqn.x", 0));
  // Range 2 still has a key, so the drive's entry must stay; it goes when its last range is
  // removed.
  EXPECT_TRUE(conf->record().sed_conf().key_map().contains("nqn.x"));
  conf->remove_sed_key("nqn.x", 2);
  EXPECT_FALSE(conf->record().sed_conf().key_map().contains("nqn.x"));
}

TEST(KavroConfigSed, RefusesEmptyIdentityAndForeignValues) {
  ConfigDir d;
  auto conf = KavroConfig::load(d.env());
  EXPECT_EQ(conf->set_sed_key("", 0, "k"), -EINVAL);
  // The refusal comes before the record is touched: not even an empty SED section has been
  // created.
  EXPECT_FALSE(conf->record().has_sed_conf());
  ASSERT_EQ(conf->set_sed_key("nqn.a", 0, "key-a"), 0);
  // A value moved to another drive does not decrypt as that drive's key, and
  // is not taken for the older form either: no key at all comes out of it.
  auto& km = *conf->record().mutable_sed_conf()->mutable_key_map();
  (*km["nqn.b"].mutable_range_key())[0] = km["nqn.a"].range_key().at(0);
  // Filled beforehand to show that a failed read empties the output, so a caller who overlooks the
  // error has no old key in hand.
  std::string key = "stale";
  EXPECT_EQ(conf->read_sed_key("nqn.b", 0, &key), -EBADMSG);
  EXPECT_EQ(key, "");
  EXPECT_EQ(conf->get_sed_keys("nqn.b", 0), "");
  EXPECT_EQ(conf->get_sed_keys("nqn.a", 0), "key-a");
  // Another host's key file cannot read it either.
  ConfigDir other;
  HostKeyProtector foreign(other.key_path());
  std::string plain;
  // The value is tied to the guid, a zero byte and the range number. These are the right ones
  // here, so the foreign host key alone causes the failure.
  EXPECT_EQ(foreign.unprotect(km["nqn.a"].range_key().at(0), std::string("nqn.a") + '\0' + "0", &plain), -EBADMSG);
}

TEST(KavroConfigSed, LegacyXorValueReadAndReprotectedOnLoad) {
  // Hand-made older form: "AB" with guid "xyz": 'A'^'z', 'B'^'y'.
  EXPECT_EQ(sed_key_xor("AB", "xyz"), std::string({char('A' ^ 'z'), char('B' ^ 'y')}));
  // A key longer than its guid wraps around the guid.
  EXPECT_EQ(sed_key_xor("ABCD", "xy"), std::string({char('A' ^ 'y'), char('B' ^ 'x'), char('C' ^ 'y'), char('D' ^ 'x')}));
  EXPECT_EQ(sed_key_xor("ABCD", ""), "");

  ConfigDir d;
  kvapi::KavroConfig rec;
  rec.set_config_ver(4);
  rec.set_kavro_ver(V1_3_0);
  rec.set_uuid_low(1);
  // This form has no prefix, and that is how load can tell it from a protected value.
  const std::string legacy = sed_key_xor("old-key-1", "nqn.legacy");
  (*(*rec.mutable_sed_conf()->mutable_key_map())["nqn.legacy"].mutable_range_key())[0] = legacy;
  d.write(rec);
  auto conf = KavroConfig::load(d.env());
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->get_sed_keys("nqn.legacy", 0), "old-key-1");
  const std::string now = conf->record().sed_conf().key_map().at("nqn.legacy").range_key().at(0);
  EXPECT_EQ(now.rfind(SED_KEY_PREFIX, 0), 0u);
  // Load has already replaced the value in memory. After this save the old bytes must be gone from
  // the file too.
  ASSERT_EQ(conf->save(), 0);
  EXPECT_EQ(d.bytes().find(legacy), std::string::npos);
}

// A protected value that does not open is never the older form: it is
// reported once at load, read as no key (so nothing is sent to the drive),
// and kept byte for byte in memory and in every later save, so the key is
// back as soon as the right host key is.
TEST(KavroConfigSed, UnreadableProtectedValueIsKeptAndNeverUsed) {
  // Three ways in which a protected value can stop opening. With the first two the value itself is
  // intact, so returning the right key file is enough to recover.
  enum class Fault { KEY_FILE_MISSING, KEY_FILE_REPLACED, VALUE_CHANGED };
  for (Fault fault : {Fault::KEY_FILE_MISSING, Fault::KEY_FILE_REPLACED, Fault::VALUE_CHANGED}) {
    SCOPED_TRACE(static_cast<int>(fault));
    ConfigDir d;
    std::string stored;
    {
      auto conf = KavroConfig::load(d.env());
      ASSERT_EQ(conf->set_sed_key("nqn.sed", 0, "the-real-key"), 0);
      stored = conf->record().sed_conf().key_map().at("nqn.sed").range_key().at(0);
      if (fault == Fault::VALUE_CHANGED) {
        // One byte of the ciphertext flipped, the prefix intact.
        std::string& v = (*(*conf->record().mutable_sed_conf()->mutable_key_map())["nqn.sed"].mutable_range_key())[0];
        // Always a real change: an A becomes B, and anything else becomes A.
        v[v.size() - 6] = v[v.size() - 6] == 'A' ? 'B' : 'A';
        stored = v;
      }
      ASSERT_EQ(conf->save(), 0);
    }
    const std::string real_key_file = d.key_path() + ".real";
    // Moved aside rather than deleted, because the last step puts it back to show that the key can
    // be read again.
    if (fault != Fault::VALUE_CHANGED) fs::rename(d.key_path(), real_key_file);
    if (fault == Fault::KEY_FILE_REPLACED) {
      ConfigDir other;
      // A second protector makes its own key file when it first protects something. Copying that
      // file gives a well-formed key that is the wrong one.
      HostKeyProtector make_key(other.key_path());
      std::string ignored;
      ASSERT_EQ(make_key.protect("x", "y", &ignored), 0);
      fs::copy_file(other.key_path(), d.key_path());
    }

    kavro::testing::LogCapture log;
    auto conf = KavroConfig::load(d.env());
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(log.count("The stored SED key of nqn.sed (range 0) cannot be read"), 1) << log.text();
    // The message names the drive and range, but the key itself must not reach the log.
    EXPECT_EQ(log.text().find("the-real-key"), std::string::npos);
    std::string key;
    EXPECT_LT(conf->read_sed_key("nqn.sed", 0, &key), 0);
    EXPECT_EQ(key, "");
    EXPECT_EQ(conf->get_sed_keys("nqn.sed", 0), "");
    EXPECT_EQ(conf->add_pd("nqn.sed", kvapi::PDT_NVME_PCI, 0, 0, 0, 0, 1), 0);
    EXPECT_EQ(conf->record().pd_map_v3().at(0).sed_key(), "");  // nothing for the drive to try
    // A failed read must not lead to a rewrite. Protecting the unreadable bytes again with the
    // present host key would lose the real key for good.
    EXPECT_EQ(conf->record().sed_conf().key_map().at("nqn.sed").range_key().at(0), stored);
    ASSERT_EQ(conf->save(), 0);
    EXPECT_EQ(d.file().sed_conf().key_map().at("nqn.sed").range_key().at(0), stored);

    if (fault != Fault::VALUE_CHANGED) {
      // In the missing-file case there may be nothing to delete; fs::remove then returns false and
      // does not fail.
      fs::remove(d.key_path());
      fs::rename(real_key_file, d.key_path());
      auto healed = KavroConfig::load(d.env());
      ASSERT_NE(healed, nullptr);
      EXPECT_EQ(healed->get_sed_keys("nqn.sed", 0), "the-real-key");
    }
  }
}

TEST(KavroConfigSed, HostKeyFileOthersCanReadIsTightened) {
  ConfigDir d;
  auto conf = KavroConfig::load(d.env());
  ASSERT_EQ(conf->set_sed_key("nqn.x", 0, "k"), 0);
  ASSERT_EQ(conf->save(), 0);
  // Readable by everyone now, as a careless copy or restore could leave it.
  ASSERT_EQ(chmod(d.key_path().c_str(), 0644), 0);
  kavro::testing::LogCapture log;
  auto again = KavroConfig::load(d.env());
  ASSERT_NE(again, nullptr);
  // The wide mode is no reason to reject the file: the stored key still opens, and the mode goes
  // back to owner only.
  EXPECT_EQ(again->get_sed_keys("nqn.x", 0), "k");
  struct stat st {};
  ASSERT_EQ(stat(d.key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log.count("could be read by others; access limited to its owner"), 1) << log.text();
}

TEST(KavroConfigSingleton, InstanceLoadsOnceFromTheDefaultEnvironment) {
  ConfigDir d;
  // The stale-file test may already have called instance() in this process, so this passes only if
  // setting the environment makes the next call load afresh.
  KavroConfig::set_default_env(d.env());
  auto a = KavroConfig::instance();
  auto b = KavroConfig::instance();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // Epoch 1 means one load that created and saved the record; the second call to instance() wrote
  // nothing.
  EXPECT_EQ(d.file().config_epoch(), 1u);
}

}  // namespace
}  // namespace kavro::storage
