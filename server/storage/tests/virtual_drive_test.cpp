// Carving virtual drives out of a group, their NVMe identity and their
// requests to the kernel driver.
#include <gtest/gtest.h>

#include <cstring>

#include "dg_test_doubles.h"

namespace kavro::storage {
namespace {

using testing::DgRig;
using testing::vd_entry;

using Bytes = std::vector<uint8_t>;

// Turns the fixed array into a vector so that it compares directly with the Bytes literals below.
template <size_t N>
Bytes bytes_of(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Reads by offset, so the tests pin the byte layout the driver receives and not the field names.
// The caller must keep off + len within the payload.
Bytes payload_bytes(const driver::VdCreatePayload& p, size_t off, size_t len) {
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  return Bytes(b + off, b + off + len);
}

uint32_t u32_at(const driver::VdCreatePayload& p, size_t off) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&p) + off, 4);
  return v;
}

// ---- carving ----

TEST(VdCarving, CarveAndDeleteFromTheEnd) {
  DgRig rig;
  // With DGF_SKIP_HEAD_STRIPE the first 3 blocks are set aside, one for each data drive of a
  // four-member RAID5, leaving 1000 - 3 = 997.
  auto dg = rig.group(kvapi::DGM_RAID5, "OOOO", kvapi::DGF_SKIP_HEAD_STRIPE, 1000);
  ASSERT_EQ(dg->next_free_block, 3u);
  ASSERT_EQ(dg->free_block_num, 997u);

  KavroVirtualDrive* vd = dg->create_vd(vd_entry(0, 0, 3, 100));
  ASSERT_NE(vd, nullptr);
  // Carving moves the start of the free space from 3 to 3 + 100 = 103 and takes the same 100
  // blocks off the free count.
  EXPECT_EQ(dg->next_free_block, 103u);
  EXPECT_EQ(dg->free_block_num, 897u);
  EXPECT_EQ(dg->max_vd_id, 0);
  EXPECT_EQ(vd->key, 0u);
  EXPECT_FALSE(vd->started);
  EXPECT_EQ(dg->find_vd(0), vd);

  ASSERT_NE(dg->create_vd(vd_entry(0, 1, 103, 100)), nullptr);
  ASSERT_NE(dg->create_vd(vd_entry(0, 2, 203, 500)), nullptr);
  EXPECT_EQ(dg->free_block_num, 297u);
  EXPECT_EQ(dg->max_vd_id, 2);

  // Deleting the last drive reverses its carving: the free space starts at 203 again and 297 + 500
  // = 797 blocks are free. The highest id falls back to 1.
  EXPECT_EQ(dg->delete_vd(2), 0);
  EXPECT_EQ(dg->next_free_block, 203u);
  EXPECT_EQ(dg->free_block_num, 797u);
  EXPECT_EQ(dg->max_vd_id, 1);
  EXPECT_EQ(dg->delete_vd(1), 0);
  EXPECT_EQ(dg->delete_vd(0), 0);
  EXPECT_EQ(dg->next_free_block, 3u);
  EXPECT_EQ(dg->free_block_num, 997u);
  // An empty group has -1 as its highest id, so that value plus one is 0. Deleting an id that is
  // absent gives -1 as well, as a return code.
  EXPECT_EQ(dg->max_vd_id, -1);
  EXPECT_EQ(dg->delete_vd(0), -1);
  EXPECT_EQ(dg->find_vd(0), nullptr);
}

TEST(VdCarving, RefusedEntriesLeaveTheGroupAlone) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO", 0, 1000);
  ASSERT_NE(dg->create_vd(vd_entry(0, 0, 0, 10)), nullptr);

  struct Case {
    const char* name;
    kvapi::VirtualDriveConfig entry;
  };
  std::vector<Case> cases;
  // A new drive must begin exactly at next_free_block, here 10. Offset 11 would leave a gap and
  // offset 5 would overlap drive 0.
  cases.push_back({"offset behind the free space", vd_entry(0, 1, 11, 10)});
  cases.push_back({"offset inside the last drive", vd_entry(0, 1, 5, 10)});
  cases.push_back({"id already carved", vd_entry(0, 0, 10, 10)});
  cases.push_back({"more than is free", vd_entry(0, 1, 10, 991)});
  // Starts from an entry that would be accepted and changes a single field, so a refusal can be
  // put down to that field.
  auto bad = [](auto edit) {
    kvapi::VirtualDriveConfig e = vd_entry(0, 1, 10, 10);
    edit(e);
    return e;
  };
  cases.push_back({"nqn of 223", bad([](auto& e) { e.set_nqn(std::string(223, 'n')); })});
  cases.push_back({"empty nqn", bad([](auto& e) { e.set_nqn(""); })});
  cases.push_back({"empty model", bad([](auto& e) { e.set_model(""); })});
  cases.push_back({"model of 41", bad([](auto& e) { e.set_model(std::string(41, 'm')); })});
  cases.push_back({"empty serial", bad([](auto& e) { e.set_serial(""); })});
  cases.push_back({"serial of 21", bad([](auto& e) { e.set_serial(std::string(21, 'A')); })});
  cases.push_back({"empty firmware", bad([](auto& e) { e.set_fw_rev(""); })});
  cases.push_back({"firmware of 9", bad([](auto& e) { e.set_fw_rev("123456789"); })});
  for (const auto& c : cases) {
    // A refusal is a null pointer, and the counters and the drive list must be as before. Because
    // all cases share one group, a leak from one would also upset the next.
    EXPECT_EQ(dg->create_vd(c.entry), nullptr) << c.name;
    EXPECT_EQ(dg->next_free_block, 10u) << c.name;
    EXPECT_EQ(dg->free_block_num, 990u) << c.name;
    EXPECT_EQ(dg->max_vd_id, 0) << c.name;
    EXPECT_EQ(dg->vds.size(), 1u) << c.name;
  }
  // The longest names are accepted.
  kvapi::VirtualDriveConfig longest = vd_entry(0, 1, 10, 990);
  // Each length is one below the one refused above. The 990 blocks take exactly the rest of the
  // group, so the free count ends at 0 without wrapping.
  longest.set_nqn(std::string(222, 'n'));
  longest.set_model(std::string(40, 'm'));
  longest.set_serial("00000000000000000000");
  longest.set_fw_rev("12345678");
  EXPECT_NE(dg->create_vd(longest), nullptr);
  EXPECT_EQ(dg->free_block_num, 0u);
}

TEST(VdCarving, FindByBlock) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID5, "OOOO", kvapi::DGF_SKIP_HEAD_STRIPE, 1000);
  KavroVirtualDrive* a = dg->create_vd(vd_entry(0, 0, 3, 100));
  KavroVirtualDrive* b = dg->create_vd(vd_entry(0, 1, 103, 100));
  // Each drive covers its first block but not the block after its last: a holds 3 to 102, b holds
  // 103 to 202. Block 0 lies in the skipped head and 203 in the free space, so neither belongs to
  // a drive.
  EXPECT_EQ(dg->find_vd_by_block(150), b);
  EXPECT_EQ(dg->find_vd_by_block(103), b);
  EXPECT_EQ(dg->find_vd_by_block(50), a);
  EXPECT_EQ(dg->find_vd_by_block(3), a);
  EXPECT_EQ(dg->find_vd_by_block(0), nullptr);
  EXPECT_EQ(dg->find_vd_by_block(203), nullptr);
}

TEST(VdCarving, SerialIsFnv1aOfModeMembersIdAndSize) {
  DgRig rig;
  // The hashed text has no separators. Its end, "kavro.test:30100", is the last guid
  // "kavro.test:3", the id "0" and the size "100". Changing a guid, their order or the mode number
  // would therefore change the serial.
  auto dg = rig.group(kvapi::DGM_RAID5, "OOOO");  // guids kavro.test:0 .. kavro.test:3
  // FNV-1a 64 of "4kavro.test:0kavro.test:1kavro.test:2kavro.test:30100".
  EXPECT_EQ(dg->make_vd_serial(0, 100), "AD1B36A637964FE4");
  EXPECT_NE(dg->make_vd_serial(1, 100), dg->make_vd_serial(0, 100));
  // Sixteen hex digits fit the serial limit of 20 characters and the 64 bits that serial_id can
  // read back.
  EXPECT_EQ(dg->make_vd_serial(7, 5).size(), 16u);
}

// ---- identity ----

TEST(VdIdentity, Eui64AndNguidFromTheSerial) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO");
  KavroVirtualDrive* small = dg->create_vd(vd_entry(0, 0, 0, 10, "00000000000000AB"));
  KavroVirtualDrive* big = dg->create_vd(vd_entry(0, 1, 10, 10, "123456789ABCDEF0"));
  ASSERT_TRUE(small && big);
  std::array<uint8_t, 8> eui{};
  std::array<uint8_t, 16> nguid{};
  // Taken from the constant so that the expected bytes follow it if it changes.
  const uint8_t c0 = VD_COMPANY_ID[0], c1 = VD_COMPANY_ID[1], c2 = VD_COMPANY_ID[2];

  ASSERT_EQ(small->make_eui64(&eui), 0);
  EXPECT_EQ(bytes_of(eui), (Bytes{c0, c1, c2, 0x00, 0x00, 0x00, 0x00, 0xAB}));
  ASSERT_EQ(small->make_nguid(&nguid), 0);
  EXPECT_EQ(bytes_of(nguid),
            (Bytes{0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x00, 0x00, c0, c1, c2, 0x00, 0x00, 0x00, 0x00, 0xAB}));

  ASSERT_EQ(big->make_eui64(&eui), 0);
  // The EUI-64 has room for the company id and the low 40 bits of the serial. From
  // 0x123456789ABCDEF0 it keeps 78 9A BC DE F0 and drops 12 34 56, so two serials that differ just
  // in the top 24 bits share an EUI-64.
  EXPECT_EQ(bytes_of(eui), (Bytes{c0, c1, c2, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}));
  ASSERT_EQ(big->make_nguid(&nguid), 0);
  // The NGUID is five fixed bytes, then the top 24 bits of the serial, then the whole EUI-64. It
  // thus keeps all 64 bits and still differs where the EUI-64 does not.
  EXPECT_EQ(bytes_of(nguid),
            (Bytes{0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x12, 0x34, 0x56, c0, c1, c2, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}));
}

TEST(VdIdentity, SerialIdReadsLikeStoullBase16) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO");
  struct Case {
    const char* serial;
    int rc;
    uint64_t value;
  } cases[] = {
      {"00000000000000AB", 0, 0xAB},
      {"ab", 0, 0xAB},
      {" 1F", 0, 0x1F},           // leading white space skipped
      {"12XY", 0, 0x12},          // stops at the first non-digit
      {"XYZ", -22, 0},            // no digit at all
      {"1FFFFFFFFFFFFFFFF", -34, 0},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    // Built straight on the group without carving, so each case can use block 0 again and no free
    // space is tracked.
    KavroVirtualDrive vd(dg.get(), vd_entry(0, 0, 0, 1, c.serial));
    uint64_t v = 0;
    EXPECT_EQ(vd.serial_id(&v), c.rc) << c.serial;
    // The value is compared on success alone; after an error nothing is promised about v.
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.serial;
    }
  }
}

// ---- driver requests ----

TEST(VdStart, PayloadLayout) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID5, "OOOOO", 0, 100000, 1);  // d = 4
  // The group, id and size all differ, so swapped fields in the payload would show: 1, 2 and 4096.
  kvapi::VirtualDriveConfig e = vd_entry(1, 2, 0, 4096, "123456789ABCDEF0");
  e.set_nqn("nqn.test:vd");
  KavroVirtualDrive* vd = dg->create_vd(e);
  ASSERT_EQ(vd->start(), 0);
  EXPECT_TRUE(vd->started);
  ASSERT_EQ(rig.driver->vd_payloads.size(), 1u);
  const driver::VdCreatePayload& p = rig.driver->vd_payloads[0];
  EXPECT_EQ(sizeof(p), 392u);
  // Numbers are little endian: 4096 is 0x1000, stored as 00 10 from byte 8. The group number
  // follows at byte 16 and the drive id at byte 20.
  EXPECT_EQ(payload_bytes(p, 0, 24), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(u32_at(p, 24), 1u);    // optimal: ready
  EXPECT_EQ(u32_at(p, 28), 496u);  // (min(124*4, 2048) / 16) * 16
  EXPECT_EQ(u32_at(p, 32), 3u);    // d - 1
  // Twelve bytes take in the terminating zero. The field runs from 68 to 290, which is 223 bytes:
  // the 222 characters that create_vd allows plus that zero.
  Bytes nqn = payload_bytes(p, 68, 12);
  // The explicit length is needed, since a string built from the literal alone would stop at the
  // zero.
  EXPECT_EQ(std::string(nqn.begin(), nqn.end()), std::string("nqn.test:vd\0", 12));
  // Model, serial and firmware are padded with blanks to 40, 20 and 8 bytes and have no
  // terminator, unlike the NQN. The fields follow each other without gaps: 291 + 40 = 331, 331 +
  // 20 = 351, 351 + 8 = 359.
  Bytes model = payload_bytes(p, 291, 40);
  EXPECT_EQ(std::string(model.begin(), model.end()), "SER0001" + std::string(33, ' '));
  Bytes serial = payload_bytes(p, 331, 20);
  EXPECT_EQ(std::string(serial.begin(), serial.end()), "123456789ABCDEF0    ");
  Bytes fw = payload_bytes(p, 351, 8);
  EXPECT_EQ(std::string(fw.begin(), fw.end()), "0.01    ");
  const uint8_t c0 = VD_COMPANY_ID[0], c1 = VD_COMPANY_ID[1], c2 = VD_COMPANY_ID[2];
  EXPECT_EQ(payload_bytes(p, 359, 16),
            (Bytes{0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x12, 0x34, 0x56, c0, c1, c2, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}));
  EXPECT_EQ(payload_bytes(p, 375, 8), (Bytes{c0, c1, c2, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}));
  EXPECT_EQ(payload_bytes(p, 383, 4), (Bytes{6, 1, 0, 1}));  // exponent, redundant, 0, no forced forwarding
}

TEST(VdStart, IoSizeAndExponentPerMode) {
  // RAID5 and RAID6 use 124 per data drive, capped at 2048 and rounded down to a multiple of 4 *
  // d. For RAID6 with 20 members d is 18: 2232 is capped to 2048, and 2048 / 72 gives 28, so 28 *
  // 72 = 2016. The other modes here use 128 per member, except RAID1, which stays at 128.
  struct Case {
    int mode;
    int members;
    uint32_t value;
    // The number of bits needed for value / 8: 496 / 8 = 62 needs 6, while 512 / 8 = 64 already
    // needs 7.
    uint8_t exponent;
    // One less than the number of data drives for RAID5 and RAID6, and 0 for modes without parity.
    uint32_t parity_data;
    uint8_t redundant;
  } cases[] = {
      {kvapi::DGM_RAID5, 5, 496, 6, 3, 1},  {kvapi::DGM_RAID6, 20, 2016, 8, 17, 1},
      {kvapi::DGM_RAID0, 4, 512, 7, 0, 0},  {kvapi::DGM_RAID10, 16, 2048, 9, 0, 1},
      {kvapi::DGM_RAID1, 2, 128, 5, 0, 1},  {kvapi::DGM_RAID0, 1, 128, 5, 0, 0},
      {kvapi::DGM_RAID0, 3, 384, 6, 0, 0},  {kvapi::DGM_RAID10, 8, 1024, 8, 0, 1},
      {kvapi::DGM_RAID5, 3, 248, 5, 1, 1},
  };
  for (const auto& c : cases) {
    DgRig rig;
    auto dg = rig.group(c.mode, std::string(static_cast<size_t>(c.members), 'O'), 0, 100000);
    KavroVirtualDrive* vd = dg->create_vd(vd_entry(0, 0, 0, 64));
    ASSERT_EQ(vd->start(), 0) << c.mode << "/" << c.members;
    const driver::VdCreatePayload& p = rig.driver->vd_payloads.at(0);
    EXPECT_EQ(u32_at(p, 28), c.value) << c.mode << "/" << c.members;
    EXPECT_EQ(payload_bytes(p, 383, 1)[0], c.exponent) << c.mode << "/" << c.members;
    EXPECT_EQ(u32_at(p, 32), c.parity_data) << c.mode << "/" << c.members;
    EXPECT_EQ(payload_bytes(p, 384, 1)[0], c.redundant) << c.mode << "/" << c.members;
  }
}

TEST(VdStart, ForcedForwardingMemberClearsTheFlag) {
  DgRig rig;
  PdList members = rig.members("OO");
  // Set before the group is built and on one member of two: a single such drive is enough to turn
  // byte 386 from 1 to 0 for the whole virtual drive.
  static_cast<testing::TestDrive&>(*members[1]).set_forced_dblfwd(true);
  KavroDriveGroup dg(0, kvapi::DGM_RAID1, 1000, members, rig.pds.ipc.get(), rig.ctx(), 0, 1, SYNC_POS_DONE, 16);
  KavroVirtualDrive* vd = dg.create_vd(vd_entry(0, 0, 0, 10));
  ASSERT_EQ(vd->start(), 0);
  EXPECT_EQ(payload_bytes(rig.driver->vd_payloads.at(0), 386, 1)[0], 0);
}

TEST(VdStart, NotSentWhenInactiveZeroFillingOrStarted) {
  DgRig rig;
  // Two missing members are more than RAID5 can bear, so the group is inactive. start() still
  // returns 0; a caller has to read started to learn whether the driver knows the drive.
  auto offline = rig.group(kvapi::DGM_RAID5, "OOMM", 0, 1000, 0);
  KavroVirtualDrive* a = offline->create_vd(vd_entry(0, 0, 0, 10));
  EXPECT_EQ(a->start(), 0);
  EXPECT_FALSE(a->started);

  // The group has both its members, but a drive on it is held back while the group is being filled
  // with zeros.
  auto zero = rig.group(kvapi::DGM_RAID1, "OO", kvapi::DGF_INIT | kvapi::DGF_ZERO_INIT, 1000, 1);
  KavroVirtualDrive* b = zero->create_vd(vd_entry(1, 0, 0, 10));
  EXPECT_EQ(b->start(), 0);
  EXPECT_FALSE(b->started);
  EXPECT_TRUE(rig.driver->vd_payloads.empty());

  auto ok = rig.group(kvapi::DGM_RAID1, "OO", 0, 1000, 2);
  KavroVirtualDrive* c = ok->create_vd(vd_entry(2, 0, 0, 10));
  EXPECT_EQ(c->start(), 0);
  // The second start returns 0 without sending another create request for the same key.
  EXPECT_EQ(c->start(), 0);
  EXPECT_EQ(rig.driver->vd_payloads.size(), 1u);
}

TEST(VdStart, DriverFailureKeepsItStopped) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO");
  KavroVirtualDrive* vd = dg->create_vd(vd_entry(0, 0, 0, 10));
  // started may change only after the driver has accepted the request, so a failed start can be
  // tried again.
  rig.driver->vd_create_rc = -5;
  EXPECT_EQ(vd->start(), -5);
  EXPECT_FALSE(vd->started);
}

TEST(VdResume, ReadyBitOnlyForOptimalAndInit) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO", kvapi::DGF_RESYNC, 1000, 1);
  // Resync is the telling state here: start() reports the drive as ready in it, resume() does not.
  ASSERT_EQ(dg->state, kvapi::DGS_RESYNC);
  KavroVirtualDrive* vd = dg->create_vd(vd_entry(1, 2, 0, 10));
  EXPECT_EQ(vd->resume(), 0);  // not started: nothing sent
  ASSERT_EQ(vd->start(), 0);
  EXPECT_EQ(u32_at(rig.driver->vd_payloads.at(0), 24), 1u);  // resync is ready for start
  ASSERT_EQ(vd->resume(), 0);
  // The low 32 bits are the key, the group number shifted left by 16 plus the drive id: group 1
  // and id 2 give 0x10002. Bit 32 on top says ready.
  EXPECT_EQ(rig.driver->ops.back(), "vd_resume " + std::to_string(0x10002));  // bit 32 clear

  // Clearing the flag is not enough by itself in this test; update_state() derives the new state
  // from it.
  dg->flags = 0;
  dg->update_state();
  ASSERT_EQ(dg->state, kvapi::DGS_OPTIMAL);
  ASSERT_EQ(vd->resume(), 0);
  EXPECT_EQ(rig.driver->ops.back(), "vd_resume " + std::to_string((1ull << 32) | 0x10002));

  rig.driver->vd_resume_rc = -5;
  EXPECT_EQ(vd->resume(), -5);
  // A failed resume does not mean the driver dropped the drive, so it stays marked as started and
  // can still be stopped.
  EXPECT_TRUE(vd->started);

  const size_t sent = rig.driver->ops.size();
  // The members go first, because the group's update_state() works out its state from theirs. With
  // both mirrors missing the group is inactive.
  dg->members[0]->update_state(PD_MODE_MISSING);
  dg->members[1]->update_state(PD_MODE_MISSING);
  dg->update_state();
  EXPECT_EQ(vd->resume(), 0);  // inactive: logged, nothing sent
  EXPECT_EQ(rig.driver->ops.size(), sent);
}

TEST(VdStop, DestroysByKeyWhenStarted) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO", 0, 1000, 3);
  KavroVirtualDrive* vd = dg->create_vd(vd_entry(3, 1, 0, 10));
  // Stopping a drive that was not started succeeds and sends nothing.
  EXPECT_EQ(vd->stop(), 0);
  EXPECT_TRUE(rig.driver->ops.empty());
  ASSERT_EQ(vd->start(), 0);
  rig.driver->vd_destroy_rc = -12;
  EXPECT_EQ(dg->stop_vd(1), -12);
  // After a failed destroy the drive still counts as started, which is what lets the second
  // stop_vd send the request again.
  EXPECT_TRUE(vd->started);
  rig.driver->vd_destroy_rc = 0;
  EXPECT_EQ(dg->stop_vd(1), 0);
  EXPECT_FALSE(vd->started);
  // The driver is given the key and not the id: group 3 and id 1 make 0x30001.
  EXPECT_EQ(rig.driver->ops.back(), "vd_destroy " + std::to_string(0x30001));
  // An unknown id gives -1 from the group itself, before any drive is asked.
  EXPECT_EQ(dg->stop_vd(5), -1);
  EXPECT_EQ(dg->check_vd(5), -1);
}

TEST(VdState, CacheStateWinsUnlessOptimal) {
  DgRig rig;
  auto data = rig.group(kvapi::DGM_RAID1, "OO", 0, 1000, 0);
  auto cache = rig.group(kvapi::DGM_RAID1, "OM", 0, 1000, 1);
  KavroVirtualDrive* a = data->create_vd(vd_entry(0, 0, 0, 10));
  KavroVirtualDrive* b = cache->create_vd(vd_entry(1, 0, 0, 10));
  EXPECT_EQ(a->get_state(), kvapi::DGS_OPTIMAL);
  // The data group stays optimal; linking alone changes the answer. Both sides then report the
  // degraded state of the cache's group, so a pair looks the same from either end.
  a->cache_vd = b;
  b->cached_vd = a;
  EXPECT_EQ(a->get_state(), kvapi::DGS_DEGRADED);
  EXPECT_EQ(b->get_state(), kvapi::DGS_DEGRADED);
}

TEST(VdState, DiskPathAndStripeCacheInfo) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO", 0, 1000, 2);
  KavroVirtualDrive* a = dg->create_vd(vd_entry(2, 0, 0, 10, "AA"));
  KavroVirtualDrive* b = dg->create_vd(vd_entry(2, 1, 10, 10, "BB"));
  // A path that the driver does not know yet reads as "N/A", the text on which the stripe cache
  // setup keeps waiting.
  EXPECT_EQ(a->get_disk_path(), "N/A");
  rig.driver->disk_paths[a->nqn] = {"\\\\.\\PHYSICALDRIVE4"};
  EXPECT_EQ(a->get_disk_path(), "\\\\.\\PHYSICALDRIVE4");
  EXPECT_EQ(a->stripe_cache_info(), "\\\\.\\PHYSICALDRIVE4");
  a->cache_vd = b;
  b->cached_vd = a;
  // Once linked, the cache shows a fixed label and the data drive an empty text, as its own disk
  // is no longer the one to use and the target does not exist yet.
  EXPECT_EQ(b->stripe_cache_info(), "= Stripe Cache =");
  EXPECT_EQ(a->stripe_cache_info(), "");
  // The flags are set by hand to reach the last case without running dmsetup. The mapped name
  // comes from group 2 and drive id 0.
  a->started = true;
  a->stripe_cache_on = true;
  EXPECT_EQ(a->stripe_cache_info(), "/dev/mapper/dg2vd0");
}

}  // namespace
}  // namespace kavro::storage
