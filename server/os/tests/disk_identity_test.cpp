/*
 * Checks how disks are identified, described and listed, mostly against emulated disks that the
 * StorageHostTest fixture puts in place of real ones. Tests add a disk with chosen identifiers or
 * raw replies, call the functions under test by handle or path, and compare result codes, output
 * values and log lines. WwidReplyTest needs no disk: it hands replies built by id_reply and entry
 * straight to the parser. Outputs often start with a marker such as "unchanged", to show whether a
 * failed call wrote to them.
 */
#include "kavro/os/disk_identity.h"

#include <gtest/gtest.h>

#include <cstring>

#include "log_capture.h"
#include "storage_host.h"

using namespace kavro::os;
using namespace storage_test;

namespace {

// Identifier types as they stand in the reply. The table below also uses 0 and 5, as types that
// must be ignored.
constexpr std::uint32_t VENDOR_ID = 1, EUI64 = 2, NAA = 3, NAME = 8;

// Each call to wwid_of adds one more disk to the same emulated machine and closes its handle
// again, so a table of cases can run within one test.
class DiskIdentityTest : public StorageHostTest {
 protected:
  // The WWID the disk with these identifiers reports, and the result.
  int wwid_of(std::vector<Identifier> ids, std::string& wwid) {
    // The counter gives d0, d1 and so on, which keeps the disk names of one test apart.
    std::string path = add_disk("d" + std::to_string(next_++), std::move(ids));
    HANDLE h = open(path);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    int rc = scsi_get_dev_wwid(h, wwid);
    CloseHandle(h);
    return rc;
  }
  int next_ = 0;
};

// An expected rc of -2 goes with an empty wwid, because the test passes in an empty string and a
// failed call must leave it so.
struct WwidCase {
  const char* what;
  std::vector<Identifier> ids;
  int rc;
  std::string wwid;
};

// The order of the identifiers matters as well as their kind. In these cases an naa or a name
// string replaces what came before it, an eui replaces a vendor id or a name string but not an
// naa, and a vendor id replaces only an earlier vendor id.
TEST_F(DiskIdentityTest, IdentityTextOfEachIdentifierKind) {
  // The 16 bytes become 32 hex digits: 0x60, 0x01, 0x40, 0x5a starts the text as 6001405A.
  const std::vector<std::uint8_t> naa16 = {0x60, 0x01, 0x40, 0x5a, 0xbc, 0xde, 0xf0, 0x12,
                                           0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01};
  const std::vector<std::uint8_t> naa8 = {0x50, 0x00, 0xc5, 0x00, 0x1a, 0x2b, 0x3c, 0x4d};
  const auto t10 = bytes_of("ATA     EMU-DISK-0001");
  // Eight printable bytes, a size the eui form accepts, so the expected text shows them copied
  // rather than turned into hex.
  const auto eui_text = bytes_of("ABCDEFGH");
  const std::vector<WwidCase> cases = {
      {"vendor id, eui, naa 16: the naa in upper-case hex", {ident(VENDOR_ID, t10), ident(EUI64, eui_text), ident(NAA, naa16)}, 0,
       "naa.6001405ABCDEF0123456789ABCDEF001"},
      {"naa of 8 bytes", {ident(NAA, naa8)}, 0, "naa.5000C5001A2B3C4D"},
      {"vendor id then eui: the eui bytes as they are", {ident(VENDOR_ID, t10), ident(EUI64, eui_text)}, 0, "eui.ABCDEFGH"},
      {"only a vendor id", {ident(VENDOR_ID, t10)}, 0, "t10.ATA     EMU-DISK-0001"},
      {"two vendor ids: the later", {ident(VENDOR_ID, bytes_of("A")), ident(VENDOR_ID, bytes_of("B"))}, 0, "t10.B"},
      {"eui then vendor id: the eui stays", {ident(EUI64, eui_text), ident(VENDOR_ID, t10)}, 0, "eui.ABCDEFGH"},
      {"scsi name string, its own prefix", {ident(NAME, bytes_of("iqn.2001-04.com.example:disk1"))}, 0,
       "iqn.2001-04.com.example:disk1"},
      {"name string after naa replaces it", {ident(NAA, naa8), ident(NAME, bytes_of("nqn.x"))}, 0, "nqn.x"},
      {"naa after name string replaces it", {ident(NAME, bytes_of("nqn.x")), ident(NAA, naa8)}, 0, "naa.5000C5001A2B3C4D"},
      {"eui after naa does not", {ident(NAA, naa8), ident(EUI64, eui_text)}, 0, "naa.5000C5001A2B3C4D"},
      {"eui after name string does", {ident(NAME, bytes_of("nqn.x")), ident(EUI64, eui_text)}, 0, "eui.ABCDEFGH"},
      {"eui of 12 and 16 bytes count", {ident(EUI64, bytes_of("0123456789AB"))}, 0, "eui.0123456789AB"},
      // The raw copy would be an empty text (leading zero byte): hex instead.
      {"binary eui starting with a zero byte", {ident(EUI64, {0x00, 0x25, 0x38, 0xB0, 0x71, 0x00, 0x00, 0x01})}, 0,
       "eui.002538B071000001"},
      // The raw copy would not be valid UTF-8: hex instead.
      {"binary eui that is no UTF-8", {ident(EUI64, {0xAC, 0xDE, 0x48, 0x23, 0x45, 0x67, 0x89, 0xAB})}, 0,
       "eui.ACDE4823456789AB"},
      // Vendor-id and name-string forms get the same hex fallback: an empty or
      // garbled text would let two disks share one identity.
      {"vendor id starting with a zero byte", {ident(VENDOR_ID, {0x00, 0x41, 0x42})}, 0, "t10.004142"},
      {"vendor id that is no UTF-8", {ident(VENDOR_ID, {0x41, 0xFF, 0x42})}, 0, "t10.41FF42"},
      {"name string starting with a zero byte", {ident(NAME, {0x00, 0x01})}, 0, "0001"},
      {"name string that is no UTF-8", {ident(NAME, {0xC3, 0x28})}, 0, "C328"},
      {"vendor id without bytes is no identity", {ident(VENDOR_ID, {})}, -2, ""},
      {"name string without bytes is no identity", {ident(NAA, naa8), ident(NAME, {})}, 0, "naa.5000C5001A2B3C4D"},
      {"naa of 12 bytes is ignored", {ident(NAA, std::vector<std::uint8_t>(12, 0x61))}, -2, ""},
      {"eui of 20 bytes is ignored", {ident(EUI64, std::vector<std::uint8_t>(20, 0x61))}, -2, ""},
      {"association other than the device is ignored", {ident(NAA, naa8, 1), ident(NAME, bytes_of("nqn.y"), 2)}, -2, ""},
      {"unknown types are ignored", {ident(0, bytes_of("vendor")), ident(5, {0, 1, 2, 3})}, -2, ""},
      {"no identifiers", {}, -2, ""},
  };
  for (const auto& c : cases) {
    // A new string for each case, so that the value of the case before cannot pass for a result.
    std::string wwid;
    EXPECT_EQ(c.rc, wwid_of(c.ids, wwid)) << c.what;
    EXPECT_EQ(c.wwid, wwid) << c.what;
  }
}

// Builds a device-id reply by hand: header, then raw entries.
std::vector<std::uint8_t> id_reply(std::uint32_t version, std::uint32_t count,
                                   const std::vector<std::vector<std::uint8_t>>& entries, std::size_t size) {
  // The header puts the version at byte 0 and the count at byte 8; the four bytes between stay
  // zero. Version and count are written as given, so they may contradict the entries.
  std::vector<std::uint8_t> reply(size, 0);
  std::memcpy(&reply[0], &version, 4);
  std::memcpy(&reply[8], &count, 4);
  std::size_t at = 12;
  for (const auto& e : entries) {
    // Copies no more of an entry than fits in the reply. Its start must still lie inside, because
    // size - at is unsigned and would wrap.
    std::memcpy(&reply[at], e.data(), std::min(e.size(), size - at));
    at += e.size();
  }
  return reply;
}

// Lays out one identifier: type at 4, size at 8, offset of the next entry at 10, bytes from 16.
// The size and offset are independent of the real byte count, which lets a test claim 4000 bytes
// for a text of five. The association at 12 stays 0, the device itself.
std::vector<std::uint8_t> entry(std::uint32_t type, std::uint16_t id_size, std::uint16_t next,
                                const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> e(16 + bytes.size(), 0);
  e[0] = 1;
  std::memcpy(&e[4], &type, 4);
  std::memcpy(&e[8], &id_size, 2);
  std::memcpy(&e[10], &next, 2);
  std::memcpy(&e[16], bytes.data(), bytes.size());
  return e;
}

TEST(WwidReplyTest, OffsetsAndSizesTheDeviceReportsAreCheckedAgainstTheReply) {
  LogCapture log;
  const std::vector<std::uint8_t> naa8 = {0x50, 0, 0, 0, 0, 0, 0, 1};
  std::string wwid = "unchanged";
  // A next-descriptor offset far past the reply: the first entry counts, the walk stops.
  auto reply = id_reply(16, 2, {entry(NAA, 8, 60000, naa8)}, 64);
  // The entry takes bytes 12 to 35 of the 64, while its next offset of 60000 points far outside.
  // The identity already found must survive that.
  EXPECT_EQ(0, wwid_from_device_id_reply(reply.data(), reply.size(), wwid));
  EXPECT_EQ("naa.5000000000000001", wwid);
  EXPECT_TRUE(log.has("lies outside the reply"));

  // An identifier size that runs past the end of the reply: not read.
  wwid = "unchanged";
  reply = id_reply(16, 1, {entry(NAME, 4000, 0, bytes_of("nqn.z"))}, 64);
  // With no other entry to use, the result is -2 and the marker stays.
  EXPECT_EQ(-2, wwid_from_device_id_reply(reply.data(), reply.size(), wwid));
  EXPECT_EQ("unchanged", wwid);

  // A count of entries larger than what the reply holds, each next offset 24.
  reply = id_reply(16, 1000, {entry(NAA, 8, 24, naa8), entry(NAA, 8, 24, naa8)}, 60);
  // The two entries fill the reply exactly, 12 + 24 + 24 = 60, so the walk has to stop at the end
  // of the bytes and not at the count of 1000.
  EXPECT_EQ(0, wwid_from_device_id_reply(reply.data(), reply.size(), wwid));

  // A reply too short for its own header.
  EXPECT_EQ(-22, wwid_from_device_id_reply(reply.data(), 8, wwid));
}

TEST(WwidReplyTest, NameStringLongerThanTheWorkAreaIsCut) {
  std::string name(400, 'n');
  // The entry ends at 12 + 16 + 400 = 428, well inside the 1036 bytes, so the cut to 255
  // characters does not come from the reply's size.
  auto reply = id_reply(16, 1, {entry(NAME, 400, 0, bytes_of(name))}, 1036);
  std::string wwid;
  EXPECT_EQ(0, wwid_from_device_id_reply(reply.data(), reply.size(), wwid));
  EXPECT_EQ(std::string(255, 'n'), wwid);
}

// Both replies carry a wrong version, and the two functions must each refuse theirs with -22 and
// log under their own name.
TEST_F(DiskIdentityTest, ReplyHeaderVersionsAreChecked) {
  LogCapture log;
  DiskSpec spec;
  spec.name = "bad";
  spec.size = 1 << 20;
  // Version 12, where the replies accepted in the tests above carry 16.
  spec.raw_id_reply = id_reply(12, 1, {}, 64);
  std::vector<std::uint8_t> dev(64, 0);
  // Setting one byte is enough: the field is little-endian and its upper bytes are zero.
  dev[0] = 36;  // not the descriptor's 40
  spec.raw_device_reply = dev;
  ASSERT_EQ(0, stack_->add_disk(spec));
  HANDLE h = open(stack_->disk_path("bad"));
  std::string text;
  EXPECT_EQ(-22, scsi_get_dev_wwid(h, text));
  EXPECT_TRUE(log.has("scsi_get_dev_wwid: data descriptor header not valid."));
  EXPECT_EQ(-22, scsi_get_dev_model(h, text));
  EXPECT_TRUE(log.has("scsi_get_dev_model: data descriptor header not valid."));
  CloseHandle(h);
}

// Separates an offset outside the reply, which is an error (-22), from offset 0, which means that
// the disk reports no product id (-2).
TEST_F(DiskIdentityTest, ProductIdOffsetIsCheckedAgainstTheReply) {
  LogCapture log;
  std::vector<std::uint8_t> dev(64, 0);
  dev[0] = 40;
  // Far beyond the 64 bytes of the reply.
  std::uint32_t offset = 5000;
  std::memcpy(&dev[16], &offset, 4);  // ProductIdOffset
  DiskSpec spec;
  spec.name = "far";
  spec.size = 1 << 20;
  spec.raw_device_reply = dev;
  ASSERT_EQ(0, stack_->add_disk(spec));
  HANDLE h = open(stack_->disk_path("far"));
  std::string model = "unchanged";
  EXPECT_EQ(-22, scsi_get_dev_model(h, model));
  EXPECT_EQ("unchanged", model);
  offset = 0;
  std::memcpy(&dev[16], &offset, 4);  // ProductIdOffset
  spec.name = "none";
  // The spec holds its own copy of the reply, so the changed offset has to be assigned again.
  spec.raw_device_reply = dev;
  ASSERT_EQ(0, stack_->add_disk(spec));
  HANDLE h2 = open(stack_->disk_path("none"));
  EXPECT_EQ(-2, scsi_get_dev_model(h2, model));
  EXPECT_TRUE(log.has("scsi_get_dev_model: no product id found"));
  CloseHandle(h);
  CloseHandle(h2);
}

TEST_F(DiskIdentityTest, DiskInfoByPath) {
  std::string path = add_disk("sas0", {ident(NAA, {0x50, 0, 0, 0, 0, 0, 0, 7})}, 96ull << 20);
  std::string wwid, model;
  std::uint64_t size = 0;
  // Starts as the opposite of the expected answer, so the check fails if the call never sets it.
  bool is_nvme = true;
  EXPECT_EQ(0, get_disk_info(path, wwid, model, size, is_nvme));
  EXPECT_EQ("naa.5000000000000007", wwid);
  EXPECT_EQ("Emulated Disk", model);
  EXPECT_EQ(96ull << 20, size);
  EXPECT_FALSE(is_nvme);
  EXPECT_EQ(0, get_dev_size(path, size));
  EXPECT_EQ(96ull << 20, size);

  LogCapture log;
  // The same missing path gives -2 here and -13 from get_dev_size; callers see different codes.
  // The 2 at the end of the log line is ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(-2, scsi_get_dev_info("\\\\?\\scsi#disk&ven_none#x", wwid, model, size, is_nvme));
  EXPECT_TRUE(log.has("Failed to CreateFile \\\\?\\scsi#disk&ven_none#x: 2"));
  EXPECT_EQ(-13, get_dev_size("\\\\?\\scsi#disk&ven_none#x", size));
}

TEST_F(DiskIdentityTest, DiskInfoFailsOnlyWithTheSizeQuery) {
  std::string path = add_disk("flaky", {ident(NAA, {0x50, 0, 0, 0, 0, 0, 0, 9})});
  auto& registry = kavro::emu::win32::DeviceRegistry::instance();
  // Makes a property query fail. The call must still return 0 and leave wwid as given, since only
  // the size is required.
  registry.fail_next("flaky", IOCTL_STORAGE_QUERY_PROPERTY);
  std::string wwid = "given", model;
  std::uint64_t size = 0;
  bool is_nvme = true;
  EXPECT_EQ(0, scsi_get_dev_info(path, wwid, model, size, is_nvme));
  EXPECT_EQ("given", wwid);
  // Without a length there is no usable disk size, and this time the whole call fails with -5.
  registry.fail_next("flaky", IOCTL_DISK_GET_LENGTH_INFO);
  EXPECT_EQ(-5, scsi_get_dev_info(path, wwid, model, size, is_nvme));
}

// Sorts the disks into driver, NVMe and SCSI lists. The virtual disk belongs to the driver list
// and must stay out of the SCSI one.
TEST_F(DiskIdentityTest, DiskInterfacesByKind) {
  DiskSpec vd;
  vd.name = "vd";
  vd.size = 1 << 20;
  vd.vendor = "KAVRO";
  vd.friendly_name = "KAVRO Virtual Disk";
  ASSERT_EQ(0, stack_->add_disk(vd));
  DiskSpec mixed;
  mixed.name = "mixed";
  mixed.size = 1 << 20;
  // The mixed case is the point: "Ven_NVMe" is not the lower-case "ven_nvme" of the NVMe list, so
  // this disk is expected among the SCSI disks.
  mixed.interface_path = "\\\\?\\scsi#disk&Ven_NVMe&prod_x#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  ASSERT_EQ(0, stack_->add_disk(mixed));

  std::set<std::string> driver, nvme, scsi;
  EXPECT_EQ(0, list_disk_interfaces(driver, true, false));
  EXPECT_EQ(0, list_disk_interfaces(nvme, false, true));
  EXPECT_EQ(0, list_scsi_disks(scsi));
  EXPECT_EQ(std::set<std::string>{stack_->disk_path("vd")}, driver);
  EXPECT_EQ(4u, nvme.size());
  for (const auto& p : nvme) EXPECT_NE(p.find("ven_nvme"), std::string::npos);
  EXPECT_TRUE(scsi.count(mixed.interface_path));
  EXPECT_TRUE(scsi.count(stack_->disk_path(StorageStack::SYSTEM_DISK)));
  // Exactly the mixed-case disk and the system disk, which shows that neither the virtual disk nor
  // the four NVMe disks slipped in.
  EXPECT_EQ(2u, scsi.size());
}

TEST_F(DiskIdentityTest, PathOfScsiDiskByWwid) {
  std::string path = add_disk("a", {ident(NAA, {0x50, 0, 0, 0, 0, 0, 0, 0xA})});
  add_disk("b", {ident(NAA, {0x50, 0, 0, 0, 0, 0, 0, 0xB})});
  std::string found = "unchanged";
  EXPECT_EQ(0, scsi_get_devpath_by_wwid("naa.500000000000000A", found));
  EXPECT_EQ(path, found);
  found = "unchanged";
  // One digit short, so the text is a prefix of both disks' identities; the lookup must compare
  // whole strings and leave found alone.
  EXPECT_EQ(-2, scsi_get_devpath_by_wwid("naa.500000000000000", found));
  EXPECT_EQ("unchanged", found);
}

TEST_F(DiskIdentityTest, IdentityAndKindByPath) {
  std::string id;
  kvapi::PhysicalDriveType type = kvapi::PDT_UNKNOWN;
  // An NVMe disk is identified by its NQN, while the SCSI disk below gives its WWID.
  EXPECT_EQ(0, get_dev_id_by_path(stack_->nvme_disk_path("nvme1"), id, type));
  EXPECT_EQ(nqn(1), id);
  EXPECT_EQ(kvapi::PDT_NVME_PCI, type);

  std::string path = add_disk("sas", {ident(NAA, {0x50, 0, 0, 0, 0, 0, 0, 0xC})});
  EXPECT_EQ(0, get_dev_id_by_path(path, id, type));
  EXPECT_EQ("naa.500000000000000C", id);
  EXPECT_EQ(kvapi::PDT_SCSI, type);

  // Preset to a kind that no call here returns, so the check after the refusal shows that type was
  // not written.
  type = kvapi::PDT_FAKE;
  // The vendor is written in mixed case and still recognised: the driver's own virtual disks are
  // refused whatever the case of the path.
  EXPECT_EQ(-22, get_dev_id_by_path("\\\\?\\SCSI#Disk&Ven_KaVrO&Prod_VD#1", id, type));
  EXPECT_EQ(kvapi::PDT_FAKE, type);
  // The path looks like an NVMe disk but none is there; the test asks for a failure and leaves the
  // code open.
  EXPECT_LT(get_dev_id_by_path("\\\\?\\scsi#disk&ven_nvme&prod_gone#9", id, type), 0);
}

// The four-character prefix alone decides: it is accepted with nothing after it, and refused when
// its last backslash is missing.
TEST(DevicePathTest, InterfacePathPrefix) {
  EXPECT_TRUE(is_device_interface_path("\\\\?\\scsi#disk"));
  EXPECT_TRUE(is_device_interface_path("\\\\?\\"));
  EXPECT_FALSE(is_device_interface_path("\\\\.\\PhysicalDrive1"));
  EXPECT_FALSE(is_device_interface_path("\\\\?"));
}

TEST_F(DiskIdentityTest, NumaNodeOfDevice) {
  DiskSpec spec;
  spec.name = "far_node";
  spec.size = 1 << 20;
  spec.numa_node = 1;
  ASSERT_EQ(0, stack_->add_disk(spec));
  // Neither 1 nor -1, so both checks below prove that the call wrote the node.
  int node = 7;
  EXPECT_EQ(0, get_dev_numa_node(stack_->disk_path("far_node"), node));
  EXPECT_EQ(1, node);
  // Unlike most lookups tested here, a failure does write the output: the node becomes -1.
  EXPECT_EQ(-2, get_dev_numa_node("\\\\?\\none", node));
  EXPECT_EQ(-1, node);
}

// The set is process-wide and kept once filled, so one test walks its whole life.
TEST_F(DiskIdentityTest, SystemDiskIdsFailClosedAndAreRetried) {
  // The failing steps have to come first, because once a call succeeds the kept set would hide
  // them.
  LogCapture log;
  kavro::emu::win32::ApiFaults::instance().fail("GetVolumeNameForVolumeMountPointW", ERROR_INVALID_PARAMETER);
  // A leftover entry must be gone after the failure, or a caller could take it for a real system
  // disk.
  std::set<std::string> ids = {"stale"};
  EXPECT_EQ(-5, get_system_disk_ids(ids));
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(log.has("Failed to get windows volume name: 87"));

  // An empty directory name gives no drive to look up, the next way to fail.
  stack_->set_windows_directory("");
  EXPECT_EQ(-5, get_system_disk_ids(ids));
  EXPECT_TRUE(log.has("Failed to get Windows directory"));

  // Windows on a disk whose WWID cannot be read: nothing was read, so the set
  // stays empty (no empty identity) and the next call tries again.
  add_disk("noid", {});
  stack_->set_windows_directory("E:\\Windows");
  stack_->add_volume({{"noid", 1 << 20, 32 << 20}}, "E:\\");
  // The disk has no identifiers, the case that gives -2 in the table above; here it ends as -5
  // with an empty set.
  EXPECT_EQ(-5, get_system_disk_ids(ids));
  EXPECT_TRUE(ids.empty());

  // Windows on an NVMe disk: its NQN and its WWID.
  stack_->set_windows_directory("D:\\Windows");
  stack_->add_volume({{"nvme2", 1 << 20, 512 << 20}}, "D:\\");
  EXPECT_EQ(0, get_system_disk_ids(ids));
  // Both names of the one disk are kept, so a comparison by NQN or by WWID finds it.
  EXPECT_EQ((std::set<std::string>{nqn(2), "eui.002538B000000003"}), ids);

  // Computed once: a later change of the machine is not seen.
  stack_->set_windows_directory("C:\\Windows");
  // Windows now lies on another drive, yet the call must return the two identities of nvme2 from
  // before.
  EXPECT_EQ(0, get_system_disk_ids(ids));
  EXPECT_EQ(2u, ids.size());
}

}  // namespace
