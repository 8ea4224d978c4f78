/*
 * Pins the texts used for storage enums and the helpers that handle text and random bytes. The
 * printing tests walk the protobuf descriptors, so the schema itself supplies the values to check,
 * and the printed LED texts are then fed back into the parsers. Further tables fix how the parsers
 * treat letter case and unknown words, which states count as active, in use or usable, and the
 * edge cases of split_string and fill_random.
 */
#include "kavro/storage/state_text.h"

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include <map>
#include <set>

#include "kavro/storage/text_util.h"

namespace kavro::storage {
namespace {

using google::protobuf::EnumDescriptor;

// Every value the schema declares must have a row; a value added to the schema
// without a text fails here.
void expect_table(const EnumDescriptor* d, const std::map<std::string, std::string>& want,
                  std::string (*fn)(int), const std::string& other) {
  // A missing row ends this helper but not the calling test, because ASSERT returns from the
  // current function; the remaining tables are still checked. The walk follows the schema, so a
  // surplus row in want goes unnoticed.
  for (int i = 0; i < d->value_count(); ++i) {
    const auto* v = d->value(i);
    auto it = want.find(v->name());
    ASSERT_NE(it, want.end()) << d->name() << " has no expected text for " << v->name();
    EXPECT_EQ(fn(v->number()), it->second) << v->name();
  }
  // Numbers outside the schema, one large and one negative, must give the fallback text and not
  // fail.
  EXPECT_EQ(fn(12345), other) << d->name();
  EXPECT_EQ(fn(-1), other) << d->name();
}

TEST(StateText, EveryDeclaredValueHasItsText) {
  expect_table(kvapi::DriveGroupMode_descriptor(),
               {{"DGM_UNKNOWN", "UNKNOWN"}, {"DGM_RAID0", "RAID0"}, {"DGM_RAID1", "RAID1"},
                {"DGM_RAID10", "RAID10"}, {"DGM_RAID5", "RAID5"}, {"DGM_RAID6", "RAID6"}},
               raid_mode_str, "UNKNOWN");
  expect_table(kvapi::DriveGroupState_descriptor(),
               {{"DGS_UNKNOWN", "unknown"}, {"DGS_OFFLINE", "offline"}, {"DGS_OPTIMAL", "optimal"},
                {"DGS_DEGRADED", "degraded"}, {"DGS_PARTIALLY_DEGRADED", "partially degraded"},
                {"DGS_RECOVERY", "recovery"}, {"DGS_FAILED", "failed"}, {"DGS_INIT", "init"},
                {"DGS_RESYNC", "resync"}, {"DGS_RESCUE", "rescue"}},
               dg_state_str, "unknown");
  expect_table(kvapi::PhysicalDriveState_descriptor(),
               {{"PDS_UNKNOWN", "unknown"}, {"PDS_ONLINE", "online"}, {"PDS_HOTSPARE", "hotspare"},
                {"PDS_FAILED", "failed"}, {"PDS_OFFLINE", "offline"}, {"PDS_REBUILD", "rebuild"},
                {"PDS_MISSING", "missing"}, {"PDS_UNCONFIGURED_GOOD", "unconfigured good"},
                {"PDS_UNCONFIGURED_BAD", "unconfigured bad"}},
               pd_state_str, "unknown");
  expect_table(kvapi::PhysicalDriveType_descriptor(),
               {{"PDT_UNKNOWN", "UNKNOWN"}, {"PDT_NVME_PCI", "NVME_PCI"},
                {"PDT_NVME_FABRIC", "NVME_FABRIC"}, {"PDT_SCSI", "SCSI"}, {"PDT_FAKE", "FAKE"},
                {"PDT_GENERIC_BLK", "GENERIC_BLK"}, {"PDT_NVME_FABRIC_NS", "NVME_FABRIC_NS"}},
               pd_type_str, "UNKNOWN");
  // LP_NONE prints the same "unknown" as a number outside the enum, so its text cannot be told
  // apart when read back.
  expect_table(kvapi::LedPattern_descriptor(),
               {{"LP_NORMAL", "normal"}, {"LP_FAILURE", "failure"}, {"LP_REBUILD", "rebuild"},
                {"LP_LOCATE", "locate"}, {"LP_HOTSPARE", "hotspare"}, {"LP_NONE", "unknown"},
                {"LP_MISSING", "missing"}},
               led_pattern_str, "unknown");
  // No declared LED state prints "UNKNOWN"; that text appears just for numbers outside the enum.
  expect_table(kvapi::LedState_descriptor(), {{"LS_OFF", "OFF"}, {"LS_ON", "ON"}, {"LS_BLINK", "BLINK"}},
               led_state_str, "UNKNOWN");
  expect_table(kvapi::LedType_descriptor(),
               {{"LT_PWR", "PWR"}, {"LT_ATTN", "ATTN"}, {"LT_UNKNOWN", "UNKNOWN"}}, led_type_str,
               "UNKNOWN");
  // "(null)" is an ordinary string of six characters, shared by the placeholder value and the
  // fallback.
  expect_table(kvapi::RebuildSpeed_descriptor(),
               {{"RBS_PLACE_HOLDER", "(null)"}, {"RBS_LOW", "low"}, {"RBS_NORMAL", "normal"},
                {"RBS_HIGH", "high"}},
               rebuild_speed_str, "(null)");
}

// Printing a value and parsing the text back gives the value, for every value
// that has a text of its own.
TEST(StateText, PrintedTextsParseBack) {
  const auto* lp = kvapi::LedPattern_descriptor();
  for (int i = 0; i < lp->value_count(); ++i) {
    const int v = lp->value(i)->number();
    // The pattern parser turns words it does not know into LP_NORMAL, so LP_NONE is the one value
    // that does not survive the round trip.
    const int want = v == kvapi::LP_NONE ? kvapi::LP_NORMAL : v;  // "unknown" reads as normal
    EXPECT_EQ(str_to_led_pattern(led_pattern_str(v)), want) << lp->value(i)->name();
  }
  const auto* ls = kvapi::LedState_descriptor();
  for (int i = 0; i < ls->value_count(); ++i)
    EXPECT_EQ(str_to_led_state(led_state_str(ls->value(i)->number())), ls->value(i)->number());
  const auto* lt = kvapi::LedType_descriptor();
  for (int i = 0; i < lt->value_count(); ++i)
    EXPECT_EQ(str_to_led_type(led_type_str(lt->value(i)->number())), lt->value(i)->number());
}

TEST(StateText, ParsersTable) {
  // Patterns match in any mix of case, as "ReBuild" shows. Unknown words, "none" and the empty
  // string all give LP_NORMAL, so a caller cannot detect a typing error from the result.
  struct Pat {
    const char* text;
    kvapi::LedPattern want;
  } pat[] = {{"locate", kvapi::LP_LOCATE},   {"FAILURE", kvapi::LP_FAILURE}, {"ReBuild", kvapi::LP_REBUILD},
             {"hotspare", kvapi::LP_HOTSPARE}, {"MISSING", kvapi::LP_MISSING}, {"none", kvapi::LP_NORMAL},
             {"", kvapi::LP_NORMAL}};
  for (const auto& c : pat) EXPECT_EQ(str_to_led_pattern(c.text), c.want) << c.text;

  // States are stricter than patterns: lower case, upper case and a leading capital are accepted,
  // but "oN" and "bLINK" are not. Whatever does not match becomes LS_OFF, the same result as a
  // real "off".
  struct St {
    const char* text;
    kvapi::LedState want;
  } st[] = {{"on", kvapi::LS_ON},       {"ON", kvapi::LS_ON},       {"On", kvapi::LS_ON},
            {"oN", kvapi::LS_OFF},      {"blink", kvapi::LS_BLINK}, {"BLINK", kvapi::LS_BLINK},
            {"Blink", kvapi::LS_BLINK}, {"bLINK", kvapi::LS_OFF},   {"off", kvapi::LS_OFF}};
  for (const auto& c : st) EXPECT_EQ(str_to_led_state(c.text), c.want) << c.text;

  // Types have a value of their own for unknown words, so "fan" can be told from a real LED.
  EXPECT_EQ(str_to_led_type("pwr"), kvapi::LT_PWR);
  EXPECT_EQ(str_to_led_type("Attn"), kvapi::LT_ATTN);
  EXPECT_EQ(str_to_led_type("fan"), kvapi::LT_UNKNOWN);

  // Markers ignore case like patterns do, but an unknown or empty word gives PDM_UNKNOWN and not a
  // usable marker.
  struct Mk {
    const char* text;
    kvapi::PhysicalDriveMarker want;
  } mk[] = {{"OffLine", kvapi::PDM_OFFLINE}, {"online", kvapi::PDM_ONLINE}, {"BAD", kvapi::PDM_BAD},
            {"Good", kvapi::PDM_GOOD},       {"fine", kvapi::PDM_UNKNOWN}, {"", kvapi::PDM_UNKNOWN}};
  for (const auto& c : mk) EXPECT_EQ(str_to_pd_marker(c.text), c.want) << c.text;
}

TEST(StateText, Predicates) {
  const auto* dgs = kvapi::DriveGroupState_descriptor();
  // The states left out are unknown, offline and failed. A state added to the schema is expected
  // to be inactive until it is listed here.
  const std::set<int> active = {kvapi::DGS_OPTIMAL, kvapi::DGS_DEGRADED, kvapi::DGS_PARTIALLY_DEGRADED,
                                kvapi::DGS_RECOVERY, kvapi::DGS_INIT, kvapi::DGS_RESYNC, kvapi::DGS_RESCUE};
  for (int i = 0; i < dgs->value_count(); ++i) {
    const int v = dgs->value(i)->number();
    EXPECT_EQ(dg_state_is_active(v), active.count(v) == 1) << dgs->value(i)->name();
  }
  // A number outside the enum counts as inactive.
  EXPECT_FALSE(dg_state_is_active(99));

  const auto* pds = kvapi::PhysicalDriveState_descriptor();
  // In use is the narrower test: a hot spare or an unconfigured good drive is usable but not in
  // use, while a rebuilding drive is both.
  const std::set<int> in_use = {kvapi::PDS_ONLINE, kvapi::PDS_REBUILD};
  const std::set<int> usable = {kvapi::PDS_ONLINE, kvapi::PDS_HOTSPARE, kvapi::PDS_REBUILD,
                                kvapi::PDS_UNCONFIGURED_GOOD};
  for (int i = 0; i < pds->value_count(); ++i) {
    const int v = pds->value(i)->number();
    EXPECT_EQ(pd_state_in_use(v), in_use.count(v) == 1) << pds->value(i)->name();
    EXPECT_EQ(pd_state_is_usable(v), usable.count(v) == 1) << pds->value(i)->name();
  }
}

TEST(TextUtil, SplitString) {
  // Each character of delims separates by itself, so "1, 3" splits at the comma and at the blank.
  // Runs of separators and those at either end give no empty pieces. Text without any piece comes
  // back whole: ",," gives ",," and "" gives one empty string, so each case appends at least one
  // element.
  struct Case {
    const char* text;
    const char* delims;
    std::vector<std::string> want;
  } cases[] = {
      {"1, 3", ", ", {"1", "3"}},
      {"a,,b", ",", {"a", "b"}},
      {",,", ",", {",,"}},
      {"", ",", {""}},
      {",x,", ",", {"x"}},
      {"abc", ",", {"abc"}},
  };
  for (const auto& c : cases) {
    // The element already present proves that split_string appends and does not clear the caller's
    // vector.
    std::vector<std::string> out{"keep"};
    split_string(c.text, c.delims, out);
    std::vector<std::string> want{"keep"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(out, want) << c.text;
  }
}

TEST(TextUtil, FillRandomXorshiftStream) {
  // Seed 1: first step 0x40822041, second step 0x100041060c011441 (worked out by hand).
  uint8_t buf[12] = {};
  // Twelve bytes cover one full 8-byte word and a tail of four, which are laid out differently.
  // The first step, 0x40822041, is stored lowest byte first as 41 20 82 40 and four zeros. The
  // tail takes the top half of the second step, highest byte first: 10 00 41 06.
  fill_random(buf, sizeof(buf), 1);
  const uint8_t want[12] = {0x41, 0x20, 0x82, 0x40, 0, 0, 0, 0, 0x10, 0x00, 0x41, 0x06};
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 12), std::vector<uint8_t>(want, want + 12));
  // The stream is XORed into the buffer, so a second pass with the same seed undoes the first. A
  // caller that wants the plain stream must start from a zeroed buffer, as above.
  fill_random(buf, sizeof(buf), 1);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 12), std::vector<uint8_t>(12, 0));
  uint8_t same[5] = {1, 2, 3, 4, 5};
  // Xorshift cannot leave a zero state, so seed 0 yields zeros and the XOR leaves the buffer as it
  // was.
  fill_random(same, 5, 0);
  EXPECT_EQ(std::vector<uint8_t>(same, same + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace kavro::storage
