// Binary form of the API messages. Every expected byte string below was worked
// out by hand from the field numbers and the proto3 wire rules (key = number << 3
// | wire type, varints, ten-byte negative int32, length-delimited messages, packed
// numeric lists, map entries carrying key 1 and value 2), never taken from what
// the code emits.
#include "hex_bytes.h"
#include "kavroapi.pb.h"
#include "kavroapiv2.pb.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using kavro::testing::bytes_from_hex;
using kavro::testing::canon_hex;
using kavro::testing::cat;
using kavro::testing::hex_of;
using kavro::testing::NEG1;

// As a varint this takes ten bytes, nine of FF and a final 01. A negative int32 is sign-extended
// to 64 bits before encoding, so -1 gives the same ten bytes, and NEG1 can stand for both values
// in the table.
constexpr uint64_t ALL_ONES = ~uint64_t{0};

// One row of the table, used by both tests below. It holds a factory instead of a finished message
// because the rows are copied out of an initializer list, which a unique_ptr member would forbid,
// and because each test then gets a fresh message of its own.
struct GoldenCase {
  std::string name;
  std::function<std::unique_ptr<Message>()> build;
  // Expected encoding as spaced hex pairs. An empty string means that the message must serialise
  // to zero bytes.
  std::string hex;
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a failure
// would show the raw bytes of the struct.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Hides the concrete type M behind Message so that rows of different types fit in one vector. M
// has to be named at the call, since it cannot be deduced from a generic lambda passed as a
// std::function. The fill function is captured by value because build runs long after this call
// has returned.
template <class M>
GoldenCase golden(std::string name, std::function<void(M&)> fill, std::string hex) {
  return {std::move(name),
          [fill]() {
            auto m = std::make_unique<M>();
            fill(*m);
            return std::unique_ptr<Message>(std::move(m));
          },
          std::move(hex)};
}

// A row for a message with nothing set. The label comes from the descriptor and so follows the
// schema; name() leaves out the package.
template <class M>
GoldenCase empty_message() {
  return golden<M>(M::descriptor()->name() + " empty", [](M&) {}, "");
}

// Many rows call the setters in a different order from the field numbers, because the serialiser
// writes known fields by ascending number whatever the order of the calls. No map in the table
// gets more than one entry: the order of map entries is not fixed, so a row with two could fail
// without any change to the schema.
std::vector<GoldenCase> golden_cases() {
  using namespace kvapi;
  // The using directive above covers only version 1 names. Version 2 types stay qualified, since
  // some names, such as ControllerInfo, exist in both packages.
  return {
      // Messages without fields, and messages whose fields all hold defaults.
      empty_message<Void>(),
      empty_message<VersionRequest>(),
      empty_message<ServiceStatusRequest>(),
      empty_message<NVMeDriveListRequest>(),
      empty_message<NVMeDriveListPathRequest>(),
      empty_message<SCSIDriveListRequest>(),
      empty_message<LedConfig>(),
      empty_message<KavroConfig>(),
      golden<VersionReply>("VersionReply all defaults set explicitly",
                           [](auto& m) {
                             // These proto3 fields do not record that they were set, so storing a
                             // default leaves the message equal to an untouched one and no bytes
                             // are written.
                             m.set_server_version("");
                             m.set_gpu_type(0);
                             m.set_uuid_low(0);
                           },
                           ""),

      // General messages.
      golden<VersionReply>("VersionReply gpu_type 13", [](auto& m) { m.set_gpu_type(13); }, "28 0D"),
      golden<ServiceStatusReply>("ServiceStatusReply skips field 2",
                                 [](auto& m) { m.set_controller_available(true); }, "18 01"),
      golden<NVMeDrive>("NVMeDrive numa_node -1 on field 2047", [](auto& m) { m.set_numa_node(-1); },
                        cat({"F8 7F", NEG1})),
      golden<NVMeDrive>("NVMeDrive numa_node 1", [](auto& m) { m.set_numa_node(1); }, "F8 7F 01"),
      golden<FailedIDStatus>("FailedIDStatus id 3 code 0", [](auto& m) { m.set_id(3); }, "08 03"),
      golden<NVMeDriveListReply>("NVMeDriveListReply two drives on field 2",
                                 [](auto& m) {
                                   // An element of a repeated message field is written even when
                                   // it is empty, otherwise the count would be lost. The first
                                   // drive gives 12 03 0A 01 61, the second just 12 00.
                                   m.add_nvme_drives()->set_nqn("a");
                                   m.add_nvme_drives();
                                 },
                                 "12 03 0A 01 61 12 00"),
      golden<SCSIDriveListReply>("SCSIDriveListReply one empty drive", [](auto& m) { m.add_scsi_drives(); },
                                 "12 00"),

      // Physical drives.
      golden<PhysicalDriveConfig>("PhysicalDriveConfig new entry of PD 0",
                                  [](auto& m) {
                                    // Zero is the default, so PD 0 leaves no trace and the bytes
                                    // start with dg_id (key 10). A reader cannot tell id 0 from an
                                    // id that was never set.
                                    m.set_pd_id(0);
                                    m.set_dg_id(-1);
                                    m.set_rebuild_pos(ALL_ONES);
                                  },
                                  cat({"10", NEG1, "28", NEG1})),
      golden<PhysicalDriveConfig>("PhysicalDriveConfig flags DBLFWD|NO_METADATA",
                                  [](auto& m) { m.set_flags(PDF_DBLFWD | PDF_NO_METADATA); },
                                  "20 80 82 80 80 04"),
      golden<PhysicalDriveConfig>("PhysicalDriveConfig domain 11 then uuid 13",
                                  [](auto& m) {
                                    // Set first but written last: the domain is field 11 (58, with
                                    // 255 as FF 01) and uuid is field 13 (68 01).
                                    m.set_uuid(1);
                                    m.set_backup_slot_domain(255);
                                  },
                                  "58 FF 01 68 01"),
      golden<PhysicalDriveAbstract>("PhysicalDriveAbstract serial 2045 numa 2046 uuid 2047",
                                    [](auto& m) {
                                      // 2047 is the highest field number whose key fits in two
                                      // bytes. For serial, 2045 << 3 | 2 is 16362, or 3FEA in hex;
                                      // its low seven bits with the continuation bit give EA, and
                                      // the remaining bits give 7F.
                                      m.set_uuid(1);
                                      m.set_numa_node(-1);
                                      m.set_serial("N/A");
                                    },
                                    cat({"EA 7F 03 4E 2F 41 F0 7F", NEG1, "F8 7F 01"})),
      golden<PhysicalDriveAbstract>("PhysicalDriveAbstract uint32 pd_id", [](auto& m) { m.set_pd_id(5); },
                                    "10 05"),
      golden<PhysicalDriveInfo>("PhysicalDriveInfo int32 pd_id", [](auto& m) { m.set_pd_id(5); }, "10 05"),
      golden<PhysicalDriveInfo>("PhysicalDriveInfo uuid 21 serial 32 numa 2047",
                                [](auto& m) {
                                  // Set from the highest number to the lowest. Field 21 as a
                                  // varint has key 168 (A8 01), field 32 with a length has key 258
                                  // (82 02), and field 2047 comes last.
                                  m.set_numa_node(-1);
                                  m.set_serial("S");
                                  m.set_uuid(7);
                                },
                                cat({"A8 01 07 82 02 01 53 F8 7F", NEG1})),
      golden<PhysicalDriveInfo>("PhysicalDriveInfo of a SCSI disk: attrs and empty smart_log",
                                [](auto& m) {
                                  (*m.mutable_attrs())["locating"] = "false";
                                  // Calling the mutable accessor is enough to make a submessage
                                  // present, so F2 7F 00 is written although nothing is in it. The
                                  // attrs entry before it has length 11 hex, which is 17: two
                                  // bytes of key and length plus 8 letters, then two more plus 5
                                  // letters.
                                  m.mutable_smart_log();
                                },
                                "52 11 0A 08 6C 6F 63 61 74 69 6E 67 12 05 66 61 6C 73 65 F2 7F 00"),
      golden<PhysicalDriveInfo>("PhysicalDriveInfo attrs entry with empty value",
                                [](auto& m) { (*m.mutable_attrs())["hotspare"] = ""; },
                                "52 0C 0A 08 68 6F 74 73 70 61 72 65 12 00"),
      golden<PhysicalDriveCreateRequest>("PhysicalDriveCreateRequest packed -1 and fields 2046 2047",
                                         [](auto& m) {
                                           // The length of a packed list counts bytes, not
                                           // elements: the single -1 in pd_ids takes ten bytes,
                                           // hence 22 0A. uuid and no_metadata follow on fields
                                           // 2046 and 2047.
                                           m.add_nvme_devs("d");
                                           m.add_pd_ids(-1);
                                           m.set_uuid(5);
                                           m.set_no_metadata(true);
                                         },
                                         cat({"0A 01 64 22 0A", NEG1, "F0 7F 05 F8 7F 01"})),
      golden<PhysicalDriveCreateResult>("PhysicalDriveCreateResult failure",
                                        [](auto& m) {
                                          m.set_pd_id(-1);
                                          m.set_code(5);
                                        },
                                        cat({"08", NEG1, "18 05"})),
      golden<PhysicalDriveListReply>("PhysicalDriveListReply on field 2", [](auto& m) { m.add_physical_drives(); },
                                     "12 00"),
      golden<PhysicalDriveListIDReply>("PhysicalDriveListIDReply packed 5 2",
                                       [](auto& m) {
                                         // Packed elements keep the order in which they were
                                         // added, so 5 stays ahead of 2.
                                         m.add_pd_ids(5);
                                         m.add_pd_ids(2);
                                       },
                                       "0A 02 05 02"),
      golden<PhysicalDriveDescribeReply>("PhysicalDriveDescribeReply empty info on field 2",
                                         [](auto& m) { m.mutable_physical_drive(); }, "12 00"),

      // Drive groups.
      golden<DriveGroupCreateRequest>("DriveGroupCreateRequest RAID10 over PDs 0 and 1",
                                      [](auto& m) {
                                        // Inside a packed list a zero is kept, since dropping it
                                        // would shift the other elements. PD 0 therefore appears
                                        // as 00 in 12 02 00 01, while a plain field holding 0 is
                                        // left out.
                                        m.add_pd_ids(0);
                                        m.add_pd_ids(1);
                                        m.set_mode(DGM_RAID10);
                                      },
                                      "12 02 00 01 20 03"),
      golden<DriveGroupCreateRequest>("DriveGroupCreateRequest background init on field 8",
                                      [](auto& m) {
                                        m.add_pd_ids(0);
                                        m.add_pd_ids(1);
                                        m.set_mode(DGM_RAID10);
                                        // Adds 40 01 at the end of the bytes of the row above,
                                        // which leaves init_type at its default and writes nothing
                                        // for it.
                                        m.set_init_type(DGIT_BACKGROUND);
                                      },
                                      "12 02 00 01 20 03 40 01"),
      golden<DriveGroupConfig>("DriveGroupConfig new RAID0 entry",
                               [](auto& m) {
                                 // The flag is 65536: 80 80 04 carries 4 in its third group of
                                 // seven bits, and 4 << 14 is 65536. sync_pos is field 12 (key 60)
                                 // and needs all ten bytes.
                                 m.set_flags(DGF_SKIP_HEAD_STRIPE);
                                 m.set_sync_pos(ALL_ONES);
                               },
                               cat({"38 80 80 04 60", NEG1})),
      golden<DriveGroupConfig>("DriveGroupConfig new RAID5 entry",
                               [](auto& m) {
                                 m.set_flags(DGF_SKIP_HEAD_STRIPE | DGF_INIT);
                                 // A position of zero is not written, so this row ends after the
                                 // flags. The added DGF_INIT bit turns the first flag byte from 80
                                 // into 82.
                                 m.set_sync_pos(0);
                               },
                               "38 82 80 04"),
      golden<DriveGroupConfig>("DriveGroupConfig uuid on field 29", [](auto& m) { m.set_uuid(1); }, "E8 01 01"),
      golden<DriveGroupConfig>("DriveGroupConfig map entry with key 0 and empty value",
                               [](auto& m) { (*m.mutable_physical_drives_map())[0] = ""; }, "42 04 08 00 12 00"),
      golden<DriveGroupAbstract>("DriveGroupAbstract uuid on field 17", [](auto& m) { m.set_uuid(1); }, "88 01 01"),
      golden<DriveGroupInfo>("DriveGroupInfo rescue 36 readonly 43",
                             [](auto& m) {
                               // Set in reverse: field 36 has key 288 (A0 02) and goes out before
                               // field 43 with key 344 (D8 02).
                               m.set_is_readonly_mode_enabled(true);
                               m.set_is_rescue_mode_enabled(true);
                             },
                             "A0 02 01 D8 02 01"),
      golden<DriveGroupInfo>("DriveGroupInfo attrs rebuild_speed",
                             [](auto& m) { (*m.mutable_attrs())["rebuild_speed"] = "(null)"; },
                             "4A 17 0A 0D 72 65 62 75 69 6C 64 5F 73 70 65 65 64 12 06 28 6E 75 6C 6C 29"),
      golden<DriveGroupCreateReply>("DriveGroupCreateReply group 0 writes nothing", [](auto& m) { m.set_dg_id(0); },
                                    ""),
      golden<DriveGroupCreateReply>("DriveGroupCreateReply on fields 2 and 3",
                                    [](auto& m) {
                                      m.set_dg_id(1);
                                      // Any value below 128 fits in one varint byte, so 0x41
                                      // appears unchanged after key 18.
                                      m.set_dg_uuid(0x41);
                                    },
                                    "10 01 18 41"),
      golden<DriveGroupListReply>("DriveGroupListReply on field 2", [](auto& m) { m.add_drive_groups(); }, "12 00"),
      golden<DriveGroupDescribeReply>("DriveGroupDescribeReply on field 2", [](auto& m) { m.mutable_drive_group(); },
                                      "12 00"),
      golden<DriveGroupListRequest>("DriveGroupListRequest packed ids",
                                    [](auto& m) {
                                      m.add_dg_ids(0);
                                      m.add_dg_ids(5);
                                    },
                                    "0A 02 00 05"),

      // Virtual drives.
      golden<VirtualDriveCreateRequest>("VirtualDriveCreateRequest group 0 all_size",
                                        [](auto& m) { m.set_all_size(true); }, "20 01"),
      golden<VirtualDriveCreateRequest>("VirtualDriveCreateRequest group 1 4096 bytes",
                                        [](auto& m) {
                                          // Unlike group 0 in the row above, group 1 is written
                                          // (10 01). The size 4096 is 32 << 7, so it becomes 80
                                          // 20.
                                          m.set_dg_id(1);
                                          m.set_size(4096);
                                        },
                                        "10 01 18 80 20"),
      golden<VirtualDriveConfig>("VirtualDriveConfig no cache and uuid on field 19",
                                 [](auto& m) {
                                   // -1 is not the default and is written in full, so "no cache"
                                   // stays distinct from drive 0, which would leave the field out.
                                   // uuid on field 19 has key 152, or 98 01.
                                   m.set_cache_dg_vd_id(-1);
                                   m.set_uuid(2);
                                 },
                                 cat({"70", NEG1, "98 01 02"})),
      golden<VirtualDriveDescribeRequest>("VirtualDriveDescribeRequest vd id first",
                                          [](auto& m) {
                                            // The two ids have different values on purpose of the
                                            // check: if their field numbers were swapped, the
                                            // bytes would read 08 01 10 02.
                                            m.set_vd_id(2);
                                            m.set_dg_id(1);
                                          },
                                          "08 02 10 01"),
      golden<VirtualDriveInfo>("VirtualDriveInfo uuid on field 17", [](auto& m) { m.set_uuid(1); }, "88 01 01"),
      golden<VirtualDriveAbstract>("VirtualDriveAbstract uuid on field 10", [](auto& m) { m.set_uuid(1); }, "50 01"),
      golden<VirtualDriveCreateReply>("VirtualDriveCreateReply on field 2", [](auto& m) { m.set_vd_id(1); }, "10 01"),
      golden<VirtualDriveListReply>("VirtualDriveListReply on field 2", [](auto& m) { m.add_virtual_drives(); },
                                    "12 00"),
      golden<VirtualDriveDescribeReply>("VirtualDriveDescribeReply on field 2",
                                        [](auto& m) { m.mutable_virtual_drive(); }, "12 00"),

      // Targets.
      golden<RemoteTargetConnectReply>("RemoteTargetConnectReply on field 2", [](auto& m) { m.set_target_id(5); },
                                       "10 05"),
      golden<RemoteTargetDisconnectReply>("RemoteTargetDisconnectReply on field 2",
                                          [](auto& m) { m.add_failed_target_ids(); }, "12 00"),
      golden<RemoteTargetListReply>("RemoteTargetListReply on field 2", [](auto& m) { m.add_targets(); }, "12 00"),
      golden<ExportedTarget>("ExportedTarget nested message and map",
                             [](auto& m) {
                               // Both parts are present but hold nothing. The next line relies on
                               // operator[] inserting a default value for a missing key, and a map
                               // entry is written with its key and its value even if one is empty,
                               // hence the closing 12 00.
                               m.mutable_iface_ip();
                               (*m.mutable_subsystems())["s"];
                             },
                             "12 00 32 05 0A 01 73 12 00"),

      // LEDs.
      golden<LedConfig>("LedConfig two packed lists",
                        [](auto& m) {
                          // One element, three bytes: 1507328 is 92 << 14, which gives 80 80 5C,
                          // so the packed length is 03.
                          m.add_led_bdf(1507328);
                          // Field 15 is the last number whose key fits in one byte (7A for a
                          // packed list); the patterns on fields 16 and 19 below need two.
                          m.add_led_domain(1);
                        },
                        "32 03 80 80 5C 7A 01 01"),
      golden<LedConfig>("LedConfig pattern entry key 0 empty value", [](auto& m) { (*m.mutable_pattern())[0]; },
                        "6A 04 08 00 12 00"),
      golden<LedConfig>("LedConfig special_pattern on field 16",
                        [](auto& m) { (*m.mutable_special_pattern())[LP_LOCATE].add_pattern_steps()->set_ms(125); },
                        "82 01 08 08 03 12 04 0A 02 18 7D"),
      golden<LedConfig>("LedConfig reset pattern on field 19",
                        [](auto& m) { m.set_reset_pattern_before_set("x"); }, "9A 01 01 78"),

      // Controllers.
      golden<ControllerInfo>("ControllerInfo every field",
                             [](auto& m) {
                               // uuid is set first and written last (78 03, field 15), while
                               // fullname is set last and written first (0A 01 66, field 1).
                               m.set_uuid(3);
                               m.set_gpu_uuid("g");
                               m.add_running_dg_ids(2);
                               m.add_prefer_dg_ids(1);
                               m.set_state(CTS_ONLINE);
                               m.set_numa_node(1);
                               m.set_sn("n");
                               m.set_uuid_legacy("u");
                               m.set_serial("s");
                               m.set_fullname("f");
                             },
                             "0A 01 66 12 01 73 1A 01 75 2A 01 6E 48 01 50 01 5A 01 01 62 01 02 72 01 67 78 03"),
      golden<GdevStatus>("GdevStatus packed enum list and empty pcie_link",
                         [](auto& m) {
                           // Repeated enums are packed like integers, so the two reasons become 05
                           // 06 behind one key and a length.
                           m.add_throttle_reasons(GDEV_THROTTLE_HW_SLOWDOWN);
                           m.add_throttle_reasons(GDEV_THROTTLE_HW_THERMAL_SLOWDOWN);
                           m.mutable_pcie_link();
                         },
                         "1A 02 05 06 42 00"),
      golden<ControllerListReply>("ControllerListReply entry id 0 empty value",
                                  [](auto& m) { (*m.mutable_controllers())[0]; }, "0A 04 08 00 12 00"),
      golden<ControllerDescribeReply>("ControllerDescribeReply two empty messages",
                                      [](auto& m) {
                                        m.mutable_gdev_status();
                                        m.mutable_controller();
                                      },
                                      "0A 00 12 00"),

      // Configuration requests (oneof value) and the record.
      golden<ConfigEditRequest>(
          "ConfigEditRequest SED key of range 0",
          [](auto& m) {
            // The type is a field apart from the oneof member, so both are set. The nested lengths
            // are easiest to check from the inside: the range entry 08 00 12 01 6B has 5 bytes,
            // its map field 7, the outer entry 7 for "nqn.a" plus 9, so 16 (10 hex), and sed_conf
            // 18 (12 hex).
            m.set_type(CT_SED);
            (*(*m.mutable_sed_conf()->mutable_key_map())["nqn.a"].mutable_range_key())[0] = "k";
          },
          "08 01 1A 12 0A 10 0A 05 6E 71 6E 2E 61 12 07 0A 05 08 00 12 01 6B"),
      golden<ConfigEditRequest>("ConfigEditRequest LED member set but empty", [](auto& m) { m.mutable_led_conf(); },
                                "12 00"),
      golden<ConfigDescribeReply>("ConfigDescribeReply sed_reply member", [](auto& m) { m.mutable_sed_reply(); },
                                  "12 00"),
      golden<ConfigDescribeReply>("ConfigDescribeReply led_conf member", [](auto& m) { m.mutable_led_conf(); },
                                  "0A 00"),
      golden<ConfigDeleteRequest>("ConfigDeleteRequest all SED keys",
                                  [](auto& m) {
                                    m.set_type(CT_SED);
                                    // Touching a field of the member also selects it in the oneof.
                                    // The member takes 12 02, and the flags inside it 08 01.
                                    m.mutable_sed_req()->set_flags(1);
                                  },
                                  "08 01 12 02 08 01"),
      golden<SedDeleteRequest>("SedDeleteRequest range", [](auto& m) { m.set_range(5); }, "18 05"),
      golden<KavroConfig>("KavroConfig layout 4 only", [](auto& m) { m.set_config_ver(4); }, "40 04"),
      golden<KavroConfig>("KavroConfig global hot spares under key -1",
                          [](auto& m) { (*m.mutable_hotspares())[-1].add_pd_guids("g"); },
                          cat({"2A 10 08", NEG1, "12 03 0A 01 67"})),
      golden<KavroConfig>("KavroConfig pd_map_v3 entry of PD 0",
                          [](auto& m) { (*m.mutable_pd_map_v3())[0].set_dg_id(-1); },
                          cat({"5A 0F 08 00 12 0B 10", NEG1})),
      golden<KavroConfig>("KavroConfig kavro_ver on field 16", [](auto& m) { m.set_kavro_ver(1); }, "80 01 01"),

      // Events and consistency checks.
      golden<EventDeleteRequest>("EventDeleteRequest entries -1", [](auto& m) { m.set_entries(-1); },
                                 cat({"10", NEG1})),
      golden<EventInfo>("EventInfo severity and one key",
                        [](auto& m) {
                          // EVS_WARN has the value 20, which is 14 in hex. The key entry is 7
                          // bytes for "pd_id" and 3 for "3", ten in all, hence 32 0A.
                          m.set_severity(EVS_WARN);
                          (*m.mutable_event_keys())["pd_id"] = "3";
                        },
                        "18 14 32 0A 0A 05 70 64 5F 69 64 12 01 33"),
      golden<CCConfig>("CCConfig packed list, empty task, bool map entry false",
                       [](auto& m) {
                         m.add_excluded_dgs(1);
                         m.add_excluded_dgs(3);
                         // The empty task is still written, as 2A 00. In the map entry after it
                         // the value false is spelled out as 10 00, although a plain bool field
                         // holding false would be left out.
                         m.mutable_cur_task();
                         (*m.mutable_dg_cc_error())[2] = false;
                       },
                       "22 02 01 03 2A 00 32 04 08 02 10 00"),
      golden<CCDescribeReply>("CCDescribeReply next_schedule_epoch -1",
                              [](auto& m) { m.set_next_schedule_epoch(-1); }, cat({"28", NEG1})),
      golden<CCSubTask>("CCSubTask dg_uuid on field 10", [](auto& m) { m.set_dg_uuid(5); }, "50 05"),

      // md records.
      golden<MDPhysicalDrive>("MDPhysicalDrive bytes and string-to-uint32 map",
                              [](auto& m) {
                                // The explicit length is needed because the data starts with a
                                // NUL; built from the literal alone, the string would be empty.
                                // The byte FF is accepted since a bytes field, unlike a string
                                // field, is not checked for UTF-8.
                                m.set_part_table(std::string("\x00\xFF", 2));
                                (*m.mutable_md_part_map())["p1"] = 7;
                              },
                              "3A 02 00 FF 42 06 0A 02 70 31 10 07"),
      golden<MDConfig>("MDConfig pd entry 32", [](auto& m) { (*m.mutable_pd_map())[32]; }, "0A 04 08 20 12 00"),
      golden<NqnNamespace>("NqnNamespace", [](auto& m) { m.add_wwids("w"); }, "0A 01 77"),

      // Version 2.
      empty_message<kvapiv2::ResourceChangeInfo>(),
      golden<kvapiv2::ResourceChangeInfo>("ResourceChangeInfo packed types",
                                          [](auto& m) {
                                            // KAVRO_PD has the value 0 and still shows up as 00,
                                            // because list elements are never dropped as defaults.
                                            // KAVRO_CC is 8.
                                            m.add_types(kvapiv2::KAVRO_PD);
                                            m.add_types(kvapiv2::KAVRO_CC);
                                          },
                                          "0A 02 00 08"),
      golden<kvapiv2::ResourceChangeInfo>("ResourceChangeInfo SERVICE_STATUS is 10",
                                          [](auto& m) { m.add_types(kvapiv2::SERVICE_STATUS); }, "0A 01 0A"),
      golden<kvapiv2::ManagedResourcesInfo>("ManagedResourcesInfo cc_info alone on field 8",
                                            [](auto& m) { m.mutable_cc_info(); }, "42 00"),
      golden<kvapiv2::DriveGroup>("v2 DriveGroup attrs entry",
                                  [](auto& m) { (*m.mutable_attrs())["a"] = "b"; }, "52 06 0A 01 61 12 01 62"),
      golden<kvapiv2::DriveGroup>("v2 DriveGroup init_type on field 45",
                                  [](auto& m) { m.set_init_type(DGIT_FORCE_CLEAN); }, "E8 02 03"),
      golden<kvapiv2::VirtualDrive>("v2 VirtualDrive block_num 6 and float sync_status 15",
                                    [](auto& m) {
                                      // A float has wire type 5 and a fixed width: key 15 << 3 | 5
                                      // is 7D, then 1.0f (3F800000) with its lowest byte first.
                                      // block_num, set second, goes out ahead of it.
                                      m.set_sync_status(1.0f);
                                      m.set_block_num(1);
                                    },
                                    "30 01 7D 00 00 80 3F"),
      golden<kvapiv2::PhysicalDrive>("v2 PhysicalDrive packed uint64 list, lba_shift 26, sed_state 33",
                                     [](auto& m) {
                                       // Set from the highest number to the lowest. Field 24 as a
                                       // list has key 194 (C2 01), field 26 has 208 (D0 01) and
                                       // field 33 has 264 (88 02).
                                       m.set_sed_state(kvapiv2::SED_LOCKED);
                                       m.set_lba_shift(12);
                                       m.add_hotspares(1);
                                       m.add_hotspares(2);
                                     },
                                     "C2 01 02 01 02 D0 01 0C 88 02 02"),
      golden<kvapiv2::ControllerInfo>("v2 ControllerInfo numa 7 and pcie_link 14",
                                      [](auto& m) {
                                        // The version 2 message has its own numbering: numa_node
                                        // is field 7 here (38) but field 10 (50) in the version 1
                                        // ControllerInfo above.
                                        m.mutable_pcie_link();
                                        m.set_numa_node(-1);
                                      },
                                      cat({"38", NEG1, "72 00"})),
      golden<kvapiv2::RemoteTarget>("v2 RemoteTarget map to a version 1 message",
                                    [](auto& m) { (*m.mutable_nqn_ns_wwids())["n"]; }, "3A 05 0A 01 6E 12 00"),
      golden<kvapiv2::ConsistencyCheck>("v2 ConsistencyCheck setting and task entry 0",
                                        [](auto& m) {
                                          // An empty message and a map entry with default key and
                                          // value look alike in code but not on the wire: the
                                          // message is 0A 00, while the entry carries both of its
                                          // parts, 12 04 08 00 12 00.
                                          m.mutable_setting();
                                          (*m.mutable_cur_tasks())[0];
                                        },
                                        "0A 00 12 04 08 00 12 00"),
  };
}

// Holds no state of its own; each test takes everything from the row it is given.
class GoldenBytes : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenBytes, SerialisesToHandDerivedBytes) {
  auto msg = GetParam().build();
  std::string out;
  ASSERT_TRUE(msg->SerializeToString(&out));
  // Both sides are compared as hex so that a mismatch can be read, and canon_hex brings the spaced
  // text of the table into the form that hex_of gives.
  EXPECT_EQ(hex_of(out), canon_hex(GetParam().hex));
  // The size is computed by separate generated code, so it is checked against the table and not
  // against the output.
  EXPECT_EQ(msg->ByteSizeLong(), bytes_from_hex(GetParam().hex).size());
}

// Parses the bytes from the table instead of freshly serialised ones, so an error made the same
// way in writing and reading cannot cancel itself out.
TEST_P(GoldenBytes, ParsesBackToTheSameValues) {
  auto expected = GetParam().build();
  // New() creates an empty message of the same concrete type, which the test knows only as
  // Message. The caller owns the result, so it goes straight into a unique_ptr.
  std::unique_ptr<Message> parsed(expected->New());
  ASSERT_TRUE(parsed->ParseFromString(bytes_from_hex(GetParam().hex)));
  // Compares field by field, including whether a submessage is present, so an empty but present
  // smart_log is not equal to a missing one.
  EXPECT_TRUE(MessageDifferencer::Equals(*expected, *parsed)) << parsed->DebugString();
}

// gtest accepts only letters, digits and underscores in these names and needs each to be unique.
// Labels that differ only in punctuation would collide after the replacement, so the index is
// appended: "VersionReply gpu_type 13" at index 9 becomes VersionReply_gpu_type_13_9. Inserting a
// row renumbers those after it, which matters to filters that use full names.
std::string case_name(const ::testing::TestParamInfo<GoldenCase>& info) {
  std::string n;
  // The cast is needed because isalnum is undefined for negative values, which a plain char may
  // hold.
  for (char c : info.param.name) n.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return n + "_" + std::to_string(info.index);
}

// Runs both tests for every row, so a new row in golden_cases() needs no further registration. The
// table is built while gtest registers the tests, before a test body runs.
INSTANTIATE_TEST_SUITE_P(Schema, GoldenBytes, ::testing::ValuesIn(golden_cases()), case_name);

}  // namespace
