/*
 * Checks how a drive keeps a copy of the service configuration in the metadata area at the end of
 * its disk, and what it does when that copy is stale, foreign, damaged, blank or unreadable. The
 * fixture puts one block drive on a 1 GiB in-memory disk; tests save a copy through the drive,
 * alter bytes behind its back, then call check_metadata. A return of 0 can mean a match or a
 * skipped check, so the tests also look at the drive state and the recorded I/O.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kavro/storage/disk_drives.h"
#include "kavro/storage/meta_header.h"
#include "pd_test_doubles.h"

namespace kavro::storage {
namespace {

using testing::PdRig;
using testing::pd_conf;

constexpr uint64_t DISK = 1ull << 30;
// 1 GiB less 64 MiB: where the metadata area of the test disk starts.
constexpr uint64_t AREA = DISK - (64ull << 20);
constexpr uint64_t UUID_LO = 0x2000000000000001ULL;
constexpr uint64_t UUID_HI = 0x3000000000000002ULL;

class PdMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.platform->add_disk("/dev/m0", DISK);
    pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(2, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/m0"));
    ASSERT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
    // 2097152 sectors less the 131072 of the area leave 1966080, which times 512 is AREA.
    ASSERT_EQ(pd->nr_sects() * 512, AREA);
  }
  std::string config(uint64_t epoch) {
    kvapi::KavroConfig c;
    c.set_config_ver(4);
    c.set_config_epoch(epoch);
    c.set_uuid_low(UUID_LO);
    c.set_uuid_high(UUID_HI);
    (*c.mutable_pd_map_v3())[2] = pd_conf(2, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/m0");
    return c.SerializeAsString();
  }
  // The header is built from the very bytes written as the copy, since it carries their length and
  // CRC. A failed assertion ends this helper, not the calling test.
  void save(uint64_t epoch) {
    const std::string conf = config(epoch);
    ASSERT_EQ(pd->write_config_copy(make_meta_header(UUID_LO, UUID_HI, conf, 1700000000), conf), 0);
  }
  testing::SparseDisk& disk() { return rig.platform->disks["/dev/m0"]; }
  // Offsets count from the start of the metadata area. The byte goes straight into the store, past
  // dev_rw, so it leaves no entry in ops and io_rc does not apply.
  void poke(uint64_t off, uint8_t v) { disk().write(AREA + off, &v, 1); }
  // The CRC covers bytes 0 to 63 and sits little-endian at 64. Redoing it after a change lets a
  // test reach the checks behind the header CRC.
  void rewrite_header_crc() {
    auto b = disk().bytes(AREA, 64);
    const uint32_t crc = meta_crc32(b.data(), 64);
    uint8_t le[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
    disk().write(AREA + 64, le, 4);
  }
  void put32(uint64_t off, uint32_t v) {
    uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    disk().write(AREA + off, le, 4);
  }
  bool offline() const { return pd->state() == kvapi::PDS_OFFLINE && (pd->flags() & kvapi::PDF_DISABLED); }

  PdRig rig;
  // Declared after the rig so that it is destroyed first: its context holds plain pointers to the
  // rig's IPC page and descriptor table.
  std::unique_ptr<KavroPhysicalDrive> pd;
};

TEST_F(PdMetadata, SaveWritesHeaderThenCopyBehindUsableSectors) {
  save(5);
  const std::string conf = config(5);
  const auto head = disk().bytes(AREA, 16);
  EXPECT_EQ(std::memcmp(head.data(), "KavroTech Magic", 16), 0);
  const auto copy = disk().bytes(AREA + 4096, conf.size());
  EXPECT_EQ(std::string(copy.begin(), copy.end()), conf);
  // The header went first.
  const std::string hdr_write = "write /dev/m0 " + std::to_string(AREA) + " 4096";
  const std::string copy_write = "write /dev/m0 " + std::to_string(AREA + 4096) + " " + std::to_string(conf.size());
  auto& ops = rig.platform->ops;
  auto h = std::find(ops.begin(), ops.end(), hdr_write);
  auto c = std::find(ops.begin(), ops.end(), copy_write);
  ASSERT_NE(h, ops.end());
  ASSERT_NE(c, ops.end());
  EXPECT_LT(h, c);
  EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO), 0);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

// A copy at epoch 5 fails against 6 and against 4, so the epoch has to match exactly. Unlike a
// foreign UUID, a mismatch leaves the drive usable.
TEST_F(PdMetadata, StaleOrNewerCopyIsRejectedWithoutTakingTheDriveOffline) {
  save(5);
  EXPECT_EQ(pd->check_metadata(6, UUID_HI, UUID_LO), -22);  // outdated
  EXPECT_EQ(pd->check_metadata(4, UUID_HI, UUID_LO), -22);  // newer than the service's
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

TEST_F(PdMetadata, OtherConfigurationUuidTakesTheDriveOffline) {
  save(5);
  EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO + 1), -22);
  EXPECT_TRUE(offline());
  EXPECT_EQ(rig.events->stored.back().code, 10002);
  EXPECT_EQ(pd->rebuild_pos(), 0u);
  // An offline drive is skipped afterwards.
  EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO), 0);
}

// One altered byte and the expected outcome. The offset counts from the area start, so 4096 + 3 is
// the fourth byte of the copy; recrc tells whether the header CRC is redone after the change.
struct Damage {
  const char* name;
  uint64_t offset;
  uint8_t value;
  bool recrc;
  bool goes_offline;
};

TEST_F(PdMetadata, DamagedMetadataTable) {
  // Broken magic takes the drive offline, while a version or CRC failure just rejects the copy.
  // Byte 44 is changed without redoing the CRC, so the row ends as a CRC failure and the drive
  // stays up, where another UUID under a valid CRC takes it offline.
  const Damage cases[] = {
      {"magic", 3, 'x', false, true},
      {"magic NUL", 15, 'x', false, true},
      {"version", 24, 2, true, false},
      {"header crc (uuid changed)", 44, 0x99, false, false},
      {"copy byte", 4096 + 3, 0xEE, false, false},
      {"copy crc", 60, 0x12, true, false},
  };
  for (const auto& c : cases) {
    // The old drive has to go before its rig, because the assignment frees the IPC page and
    // descriptor table it points to.
    pd.reset();
    rig = PdRig();
    SetUp();
    save(5);
    poke(c.offset, c.value);
    if (c.recrc) rewrite_header_crc();
    EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO), -22) << c.name;
    EXPECT_EQ(offline(), c.goes_offline) << c.name;
    if (!c.goes_offline) {
      EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD) << c.name;
    }
  }
}

TEST_F(PdMetadata, OversizeCopyLengthIsRefusedBeforeAnyRead) {
  save(5);
  // Bytes 56 to 59 hold the copy length. With the CRC redone, the length itself is what gets
  // refused.
  put32(56, 3000000);
  rewrite_header_crc();
  rig.platform->ops.clear();
  EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO), -22);
  EXPECT_TRUE(offline());
  // Only the header was read.
  EXPECT_EQ(rig.platform->count("read"), 1u);
}

TEST_F(PdMetadata, UnreadableHeaderTakesTheDriveOffline) {
  save(5);
  // Set after the save, which needs working I/O. The platform's -5 comes back from the check as
  // -22.
  rig.platform->io_rc = -5;
  EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO), -22);
  EXPECT_TRUE(offline());
}

// A blank area is what a wipe or a whole-drive deallocation leaves: a drive in
// no group keeps its use (a save writes it a copy), a member does not.
TEST_F(PdMetadata, BlankMetadataAreaTakesOnlyAGroupMemberOffline) {
  EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO), -22);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(pd->flags() & kvapi::PDF_DISABLED);
  // A save makes it current again.
  save(5);
  EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO), 0);

  auto entry = pd_conf(3, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/m1", kvapi::PDF_USED);
  entry.set_dg_id(0);
  rig.platform->add_disk("/dev/m1", DISK);
  auto member = KavroPhysicalDrive::create_drive(rig.ctx(), entry);
  ASSERT_EQ(member->state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(member->check_metadata(5, UUID_HI, UUID_LO), -22);
  EXPECT_EQ(member->state(), kvapi::PDS_OFFLINE);
  EXPECT_TRUE(member->flags() & kvapi::PDF_DISABLED);
}

// Only a header with no byte set counts as blank; a damaged one is foreign.
TEST_F(PdMetadata, HeaderWithOneByteSetIsForeign) {
  // The last byte of the 4096-byte header lies far behind the CRC at 64, so the whole block has to
  // be looked at before it counts as blank.
  poke(4095, 1);
  EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO), -22);
  EXPECT_TRUE(offline());
}

// Version, CRCs and UUIDs in the header are garbage and the copy sets no UUID, yet the check
// passes; the epoch inside the copy still has to match.
TEST_F(PdMetadata, OldFormatHeaderPassesOnItsCopyAlone) {
  // A configuration whose serialized form is exactly 4096 bytes.
  kvapi::KavroConfig c;
  c.set_config_epoch(5);
  auto& e = (*c.mutable_pd_map_v3())[0];
  // The size does not grow evenly: a length prefix takes a second byte once its field passes 127
  // bytes. Hence the search, and the assertion in case 4096 is stepped over.
  for (size_t n = 0; n < 4096 && c.ByteSizeLong() != 4096; ++n) e.set_guid(std::string(n, 'g'));
  ASSERT_EQ(c.ByteSizeLong(), 4096u);
  const std::string conf = c.SerializeAsString();
  uint8_t hdr[4096];
  std::memset(hdr, 0x5A, sizeof(hdr));  // garbage version, CRCs, UUIDs
  std::memcpy(hdr, KAVRO_META_MAGIC, 16);
  hdr[16] = 0x00;
  hdr[17] = 0x10;  // Reserved_1 = 4096
  hdr[18] = 0;
  hdr[19] = 0;
  disk().write(AREA, hdr, sizeof(hdr));
  disk().write(AREA + 4096, reinterpret_cast<const uint8_t*>(conf.data()), conf.size());
  EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO), 0);
  EXPECT_EQ(pd->check_metadata(6, UUID_HI, UUID_LO), -22);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  // An old-format size beyond the region takes the drive offline unread.
  put32(16, 3000000);
  EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO), -22);
  EXPECT_TRUE(offline());
}

TEST_F(PdMetadata, LengthChecksComeBeforeIo) {
  std::vector<uint8_t> buf(4097, 0);
  rig.platform->ops.clear();
  EXPECT_EQ(pd->write_metadata(META_REGION_HEADER, buf.data(), 4097), PD_ERR_META_LENGTH);
  EXPECT_EQ(pd->write_metadata(META_REGION_HEADER, buf.data(), 0), 0);
  EXPECT_EQ(pd->read_metadata(META_REGION_HEADER, buf.data(), 4097), PD_ERR_META_LENGTH);
  EXPECT_EQ(pd->read_metadata(META_REGION_HEADER, buf.data(), 0), 0);
  EXPECT_EQ(pd->read_metadata(7, buf.data(), 1), -22);
  EXPECT_TRUE(rig.platform->ops.empty());
}

// 32768 bytes cover the 4096-byte header and the first 28672 bytes of the copy region. What lies
// past the short saved copy was zero already, so the recorded write is what shows the full length.
TEST_F(PdMetadata, WipeZeroesHeaderAndCopyStart) {
  save(5);
  EXPECT_EQ(pd->wipe_metadata(), 0);
  EXPECT_EQ(disk().bytes(AREA, 32768), std::vector<uint8_t>(32768, 0));
  EXPECT_EQ(rig.platform->count("write /dev/m0 " + std::to_string(AREA) + " 32768"), 1u);
}

// The UUID is wrong on purpose: a check that ran would reject it, so 0 shows that it was skipped,
// and the drive stays missing instead of going offline.
TEST_F(PdMetadata, MissingDriveIsNeitherCheckedWipedNorSaved) {
  save(5);
  pd->hot_removed();
  rig.platform->ops.clear();
  EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO + 9), 0);
  EXPECT_EQ(pd->wipe_metadata(), 0);
  EXPECT_FALSE(pd->metadata_save_eligible());
  EXPECT_TRUE(rig.platform->ops.empty());
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
}

TEST(PdMetadataLegacy, NoMetadataDriveSkipsEverything) {
  PdRig rig;
  rig.platform->add_disk("/dev/m0", DISK);
  auto pd = KavroPhysicalDrive::create_drive(
      rig.ctx(), pd_conf(2, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/m0", kvapi::PDF_NO_METADATA));
  rig.platform->ops.clear();
  uint8_t buf[16] = {};
  EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO), 0);
  EXPECT_EQ(pd->write_metadata(META_REGION_HEADER, buf, sizeof(buf)), 0);
  // The read fails where the write above is dropped with 0, so a caller can tell that the buffer
  // was not filled.
  EXPECT_EQ(pd->read_metadata(META_REGION_HEADER, buf, sizeof(buf)), -1);
  EXPECT_FALSE(pd->metadata_save_eligible());
  EXPECT_TRUE(rig.platform->ops.empty());
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

// A fake drive never gets a copy on a save; the check at every start must not
// take it offline for lacking one.
TEST(PdMetadataFake, FakeDriveStaysUpAtEveryStart) {
  PdRig rig;
  auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(1, kvapi::PDT_FAKE, "kavro.fake:1"));
  ASSERT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(pd->metadata_save_eligible());
  for (int start = 0; start < 2; ++start) {
    EXPECT_EQ(pd->check_metadata(5, UUID_HI, UUID_LO), 0);
    EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_FALSE(pd->flags() & kvapi::PDF_DISABLED);
  }
}

}  // namespace
}  // namespace kavro::storage
