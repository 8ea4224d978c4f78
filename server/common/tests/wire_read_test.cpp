// Reading the API messages: what a reader accepts, what it refuses, and what it
// keeps that it does not know (unknown fields and enum numbers, also inside map
// values of the stored configuration). Input bytes are written by hand.
#include "hex_bytes.h"
#include "kavroapi.pb.h"
#include "kavroapiv2.pb.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kavro::testing::bytes_from_hex;
using kavro::testing::canon_hex;
using kavro::testing::cat;
using kavro::testing::hex_of;
using kavro::testing::NEG1;

template <class M>
M parse_hex(const std::string& hex) {
  M m;
  EXPECT_TRUE(m.ParseFromString(bytes_from_hex(hex))) << hex;
  return m;
}

std::string hex_out(const google::protobuf::Message& m) { return hex_of(m.SerializeAsString()); }

// Collects what the protocol-buffers runtime logs while it lives.
class RuntimeLog {
 public:
  RuntimeLog() {
    lines().clear();
    previous_ = google::protobuf::SetLogHandler(&RuntimeLog::handle);
  }
  ~RuntimeLog() { google::protobuf::SetLogHandler(previous_); }
  bool mentions(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex());
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static void handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex());
    lines().push_back(message);
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  google::protobuf::LogHandler* previous_;
};

// ---- Unknown fields and unknown enum numbers survive parse + serialise ----

struct KeepCase {
  const char* name;
  std::function<bool(const std::string&, std::string*)> round_trip;
  std::string in;
  std::string out;  // unknown fields come back after the known ones
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

template <class M>
std::function<bool(const std::string&, std::string*)> via() {
  return [](const std::string& in, std::string* out) {
    M m;
    if (!m.ParseFromString(in)) return false;
    return m.SerializeToString(out);
  };
}

class KeepsUnknown : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeepsUnknown, WritesBackWhatItDoesNotKnow) {
  std::string out;
  ASSERT_TRUE(GetParam().round_trip(bytes_from_hex(GetParam().in), &out));
  EXPECT_EQ(hex_of(out), canon_hex(GetParam().out));
}

INSTANTIATE_TEST_SUITE_P(
    Schema, KeepsUnknown,
    ::testing::Values(
        // A field-1 record in a reply whose only field is 2 goes behind the drives.
        KeepCase{"reply_field_1", via<kvapi::NVMeDriveListReply>(), "08 07 12 00 12 00", "12 00 12 00 08 07"},
        // Field 12 of a PD entry, written by a build that knows it.
        KeepCase{"pd_config_field_12", via<kvapi::PhysicalDriveConfig>(), "08 01 60 05 68 09", "08 01 68 09 60 05"},
        // A declared number with another wire type is an unknown field too.
        KeepCase{"wrong_wire_type", via<kvapi::PingRequest>(), "0A 01 41", "0A 01 41"},
        KeepCase{"unknown_fixed64", via<kvapi::Void>(), "09 01 02 03 04 05 06 07 08", "09 01 02 03 04 05 06 07 08"},
        // Enum numbers the enum does not name.
        KeepCase{"enum_state_42", via<kvapi::DriveGroupInfo>(), "30 2A", "30 2A"},
        KeepCase{"enum_pd_type_negative", via<kvapi::PhysicalDriveConfig>(), cat({"38", NEG1}), cat({"38", NEG1})},
        KeepCase{"packed_enum_list", via<kvapi::GdevStatus>(), "1A 02 63 05", "1A 02 63 05"},
        KeepCase{"v2_resource_type_9", via<kvapiv2::ResourceChangeInfo>(), "0A 02 09 00", "0A 02 09 00"},
        // Inside map values of the configuration record: a group entry with an
        // unknown mode and an unknown field 14 ...
        KeepCase{"dg_map_value", via<kvapi::KavroConfig>(), "1A 08 08 00 12 04 18 4D 70 03",
                 "1A 08 08 00 12 04 18 4D 70 03"},
        // ... a VD entry (field 16) two maps deep ...
        KeepCase{"vd_inside_dg_map", via<kvapi::KavroConfig>(), "1A 0D 08 00 12 09 4A 07 08 00 12 03 80 01 07",
                 "1A 0D 08 00 12 09 4A 07 08 00 12 03 80 01 07"},
        // ... a PD entry with an unknown kind and field 12 ...
        KeepCase{"pd_map_v3_value", via<kvapi::KavroConfig>(), "5A 08 08 02 12 04 38 63 60 05",
                 "5A 08 08 02 12 04 38 63 60 05"},
        // ... and the carried-through target maps.
        KeepCase{"exported_map_value", via<kvapi::KavroConfig>(), "62 08 08 01 12 04 08 03 78 01",
                 "62 08 08 01 12 04 08 03 78 01"},
        // An unknown field of the record itself, after the known ones.
        KeepCase{"record_field_7", via<kvapi::KavroConfig>(), "38 01 40 04", "40 04 38 01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeepsUnknown, EnumNumberReadsAsTheNumber) {
  auto info = parse_hex<kvapi::DriveGroupInfo>("30 2A");
  EXPECT_EQ(static_cast<int>(info.state()), 42);
  auto cfg = parse_hex<kvapi::KavroConfig>("1A 08 08 00 12 04 18 4D 70 03");
  ASSERT_EQ(cfg.dg_map().count(0), 1u);
  EXPECT_EQ(static_cast<int>(cfg.dg_map().at(0).mode()), 77);
}

// The configuration store changes the record in place and saves it whole: the
// unknown parts of untouched entries must still be there, and so must those of
// an entry whose known fields were changed.
TEST(KeepsUnknown, SurvivesChangesToTheRecord) {
  auto cfg = parse_hex<kvapi::KavroConfig>("1A 08 08 00 12 04 18 4D 70 03");
  cfg.set_config_epoch(1);
  EXPECT_EQ(hex_out(cfg), canon_hex("1A 08 08 00 12 04 18 4D 70 03 50 01"));

  (*cfg.mutable_dg_map())[0].set_flags(1);
  EXPECT_EQ(hex_out(cfg), canon_hex("1A 0A 08 00 12 06 18 4D 38 01 70 03 50 01"));

  kvapi::KavroConfig copy;
  copy.CopyFrom(cfg);
  EXPECT_EQ(hex_out(copy), hex_out(cfg));
}

// ---- Rules of reading ----

TEST(WireRead, LastScalarRecordWins) {
  EXPECT_EQ(parse_hex<kvapi::PingRequest>("08 01 08 02").seed(), 2u);
}

TEST(WireRead, NegativeInt32ReadsBack) {
  EXPECT_EQ(parse_hex<kvapi::PhysicalDriveConfig>(cat({"10", NEG1})).dg_id(), -1);
  EXPECT_EQ(parse_hex<kvapi::NVMeDrive>(cat({"F8 7F", NEG1})).numa_node(), -1);
}

TEST(WireRead, AbsentFieldReadsAsZero) {
  // numa_node absent is node 0, not an unknown node.
  EXPECT_EQ(parse_hex<kvapi::NVMeDrive>("").numa_node(), 0);
  EXPECT_FALSE(parse_hex<kvapi::PhysicalDriveDescribeReply>("").has_physical_drive());
}

TEST(WireRead, PackedAndUnpackedNumericListsBothAccepted) {
  auto unpacked = parse_hex<kvapi::PhysicalDriveListIDReply>("08 05 08 02");
  ASSERT_EQ(unpacked.pd_ids_size(), 2);
  EXPECT_EQ(unpacked.pd_ids(0), 5u);
  EXPECT_EQ(unpacked.pd_ids(1), 2u);
  EXPECT_EQ(hex_out(unpacked), canon_hex("0A 02 05 02"));

  auto mixed = parse_hex<kvapi::PhysicalDriveListIDReply>("08 05 0A 02 02 07");
  ASSERT_EQ(mixed.pd_ids_size(), 3);
  EXPECT_EQ(mixed.pd_ids(2), 7u);

  auto types = parse_hex<kvapiv2::ResourceChangeInfo>("08 00 08 08");
  ASSERT_EQ(types.types_size(), 2);
  EXPECT_EQ(types.types(1), kvapiv2::KAVRO_CC);
  EXPECT_EQ(hex_out(types), canon_hex("0A 02 00 08"));
}

TEST(WireRead, MessageFieldRecordsMerge) {
  auto rep = parse_hex<kvapi::PhysicalDriveDescribeReply>("12 02 10 05 12 02 18 03");
  EXPECT_EQ(rep.physical_drive().pd_id(), 5);
  EXPECT_EQ(rep.physical_drive().dg_id(), 3);
}

TEST(WireRead, MapEntriesReplaceByKeyAndMissingPartsAreDefaults) {
  auto dg = parse_hex<kvapi::DriveGroupConfig>("42 05 08 01 12 01 61 42 05 08 01 12 01 62");
  ASSERT_EQ(dg.physical_drives_map_size(), 1);
  EXPECT_EQ(dg.physical_drives_map().at(1), "b");

  auto no_key = parse_hex<kvapi::DriveGroupConfig>("42 03 12 01 61");
  ASSERT_EQ(no_key.physical_drives_map().count(0), 1u);
  EXPECT_EQ(no_key.physical_drives_map().at(0), "a");

  auto empty_entry = parse_hex<kvapi::DriveGroupConfig>("42 00");
  ASSERT_EQ(empty_entry.physical_drives_map().count(0), 1u);
  EXPECT_EQ(empty_entry.physical_drives_map().at(0), "");
}

TEST(WireRead, OneofLaterMemberWins) {
  auto req = parse_hex<kvapi::ConfigEditRequest>("12 00 1A 00");
  EXPECT_EQ(req.value_case(), kvapi::ConfigEditRequest::kSedConf);
  EXPECT_FALSE(req.has_led_conf());
  EXPECT_EQ(hex_out(req), canon_hex("1A 00"));
}

TEST(WireRead, OneofSameMemberTwiceMerges) {
  auto req = parse_hex<kvapi::ConfigEditRequest>("12 02 08 01 12 02 28 01");
  ASSERT_EQ(req.value_case(), kvapi::ConfigEditRequest::kLedConf);
  EXPECT_TRUE(req.led_conf().auto_import());
  EXPECT_TRUE(req.led_conf().init_all_led());
}

TEST(WireRead, OneofSettingAMemberDropsTheOther) {
  kvapi::ConfigDescribeReply rep;
  rep.mutable_sed_reply()->add_guids("g");
  rep.mutable_led_conf();
  EXPECT_EQ(rep.value_case(), kvapi::ConfigDescribeReply::kLedConf);
  EXPECT_EQ(rep.sed_reply().guids_size(), 0);  // the default instance
  EXPECT_EQ(hex_out(rep), canon_hex("0A 00"));
}

TEST(WireRead, ParseStartsEmptyMergeKeeps) {
  const std::string two = bytes_from_hex("12 00 12 00");
  kvapi::NVMeDriveListReply m;
  ASSERT_TRUE(m.ParseFromString(two));
  ASSERT_TRUE(m.ParseFromString(two));
  EXPECT_EQ(m.nvme_drives_size(), 2);
  ASSERT_TRUE(m.MergeFromString(two));
  EXPECT_EQ(m.nvme_drives_size(), 4);

  kvapi::PingRequest p;
  p.set_seed(9);
  ASSERT_TRUE(p.ParseFromString(""));
  EXPECT_EQ(p.seed(), 0u);
}

struct BadCase {
  const char* name;
  std::function<bool(const std::string&)> parse;
  std::string hex;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

template <class M>
std::function<bool(const std::string&)> parses() {
  return [](const std::string& in) {
    M m;
    return m.ParseFromString(in);
  };
}

class RefusesInvalid : public ::testing::TestWithParam<BadCase> {};

TEST_P(RefusesInvalid, ParseFails) {
  RuntimeLog quiet;
  EXPECT_FALSE(GetParam().parse(bytes_from_hex(GetParam().hex)));
}

INSTANTIATE_TEST_SUITE_P(
    Schema, RefusesInvalid,
    ::testing::Values(BadCase{"truncated_string", parses<kvapi::NVMeDrive>(), "0A 05 61"},
                      BadCase{"length_past_end", parses<kvapi::NVMeDriveListReply>(), "12 05 0A 01"},
                      BadCase{"varint_11_bytes", parses<kvapi::PingRequest>(), "08 FF FF FF FF FF FF FF FF FF FF 01"},
                      BadCase{"field_number_0", parses<kvapi::PingRequest>(), "00 01"},
                      BadCase{"utf8_in_scsi_element", parses<kvapi::SCSIDriveListReply>(), "12 03 1A 01 FF"},
                      BadCase{"utf8_in_nvme_element", parses<kvapi::NVMeDriveListReply>(), "12 03 22 01 FF"},
                      BadCase{"utf8_in_map_key", parses<kvapi::PhysicalDriveInfo>(), "52 03 0A 01 FF"},
                      BadCase{"utf8_in_record_map_value", parses<kvapi::KavroConfig>(),
                              "1A 09 08 00 12 05 42 03 12 01 FF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WireRead, InvalidUtf8NamesTheFieldOnRead) {
  RuntimeLog log;
  kvapi::NVMeDriveListReply m;
  EXPECT_FALSE(m.ParseFromString(bytes_from_hex("12 03 22 01 FF")));
  EXPECT_TRUE(log.mentions("kvapi.NVMeDrive.model"));
}

TEST(WireWrite, InvalidUtf8IsWrittenUnchangedAndLogged) {
  RuntimeLog log;
  kvapi::SCSIDrive m;
  m.set_model(std::string("\xFF", 1));
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  EXPECT_EQ(hex_of(out), canon_hex("1A 01 FF"));
  EXPECT_TRUE(log.mentions("kvapi.SCSIDrive.model"));
}

TEST(WireRead, BytesFieldTakesAnyByte) {
  auto pd = parse_hex<kvapi::MDPhysicalDrive>("3A 02 00 FF");
  EXPECT_EQ(pd.part_table(), std::string("\x00\xFF", 2));
}

}  // namespace
