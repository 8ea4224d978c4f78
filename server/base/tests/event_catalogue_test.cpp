/*
 * Parses the built-in event catalogue and small JSON texts, then compares both views the parser
 * fills: the entries by key, with their versioned messages, and the event types by code, with a
 * numeric severity and the message of the highest version. The built-in text is checked against a
 * table written out here, so a changed code, severity or placeholder fails a test until the table
 * is changed too. Further tests cover colliding codes, refused input and the severity mapping.
 * parse_event_catalogue returns 0 on success and a negative number with an error text on failure.
 */
#include "kavro/base/event_catalogue.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace kavro {
namespace {

// One expected row. The severity is the catalogue's own word, not its number, and names is a set,
// so the order and repetition of placeholders in a template make no difference to the comparison.
struct BuiltinEntry {
  uint64_t code;
  const char* key;
  const char* severity;
  std::set<std::string> names;  // placeholders its template uses (the keys callers pass)
};

// Built once, on the first call, and returned by reference, so the size check and the loop read
// the same table. Codes are grouped by the part of the key after kt.raid: 10000 and up for pd,
// 20000 for dg, 30000 for vd, 40001 for ctlr. The numbers have gaps, such as 20031 to 20034, so a
// code cannot be worked out from a row's position. A new built-in event needs a row here and
// higher counts in the test that walks the table.
const std::vector<BuiltinEntry>& builtin_entries() {
  static const std::vector<BuiltinEntry> entries = {
      {0, "kt.raid.legacy", "info", {}},
      {10000, "kt.raid.pd.state_unconfigured_bad", "warning", {"pd_id", "st_old"}},
      {10001, "kt.raid.pd.state_failed", "critical", {"pd_id", "st_old"}},
      {10002, "kt.raid.pd.state_offline", "warning", {"pd_id", "st_old"}},
      {10003, "kt.raid.pd.state_missing", "critical", {"pd_id", "st_old"}},
      {10004, "kt.raid.pd.state_online", "info", {"pd_id", "st_old"}},
      {10005, "kt.raid.pd.state_rebuild", "info", {"pd_id", "st_old"}},
      {10006, "kt.raid.pd.state_unconfigured_good", "info", {"pd_id", "st_old"}},
      {10007, "kt.raid.pd.created", "info", {"pd_id"}},
      {10008, "kt.raid.pd.deleted", "info", {"pd_id"}},
      {10009, "kt.raid.pd.hot_plugged", "info", {"pd_id"}},
      {10010, "kt.raid.pd.hot_removed", "warning", {"pd_id"}},
      {10011, "kt.raid.pd.smart_temperature_warning", "warning", {"pd_id", "curr_temp", "threshold_temp", "error_code"}},
      {10012, "kt.raid.pd.smart_temperature_critical", "critical", {"pd_id", "curr_temp", "threshold_temp", "error_code"}},
      {10013, "kt.raid.pd.smart_falls_below_spare_threshold", "critical", {"avail_spare", "pd_id", "spare_thresh", "error_code"}},
      {10014, "kt.raid.pd.smart_degraded", "critical", {"pd_id", "error_code"}},
      {10015, "kt.raid.pd.smart_read_only", "critical", {"pd_id", "error_code"}},
      {10016, "kt.raid.pd.smart_backup_device_failed", "critical", {"pd_id", "error_code"}},
      {10017, "kt.raid.pd.smart_persistent_memory_region_read_only", "critical", {"pd_id", "error_code"}},
      {10018, "kt.raid.pd.smart_wearout_warning", "warning", {"pd_id", "wearout", "threshold_wearout"}},
      {10019, "kt.raid.pd.smart_wearout_critical", "critical", {"pd_id", "wearout", "threshold_wearout"}},
      {10020, "kt.raid.pd.config_copy_found", "warning", {"drives", "epoch"}},
      {20000, "kt.raid.dg.state_failed", "fatal", {"dg_id", "st_old"}},
      {20001, "kt.raid.dg.state_offline", "critical", {"dg_id", "st_old"}},
      {20002, "kt.raid.dg.state_degraded", "critical", {"dg_id", "st_old"}},
      {20003, "kt.raid.dg.state_rescue", "warning", {"dg_id", "st_old"}},
      {20004, "kt.raid.dg.state_partially_degraded", "warning", {"dg_id", "st_old"}},
      {20005, "kt.raid.dg.state_optimal", "info", {"dg_id", "st_old"}},
      {20006, "kt.raid.dg.state_recovery", "info", {"dg_id", "st_old"}},
      {20007, "kt.raid.dg.state_init", "info", {"dg_id", "st_old"}},
      {20008, "kt.raid.dg.state_resync", "info", {"dg_id", "st_old"}},
      {20009, "kt.raid.dg.created", "info", {"dg_id"}},
      {20010, "kt.raid.dg.deleted", "info", {"dg_id"}},
      {20011, "kt.raid.dg.cc_aborted_manually", "info", {"dg_id"}},
      {20012, "kt.raid.dg.cc_aborted_dg_deletion", "info", {"dg_id"}},
      {20013, "kt.raid.dg.cc_aborted_cx_migration", "info", {"dg_id", "cx_old", "cx_new"}},
      {20014, "kt.raid.dg.cc_aborted_dg_inactive", "info", {"dg_id", "dg_st"}},
      {20015, "kt.raid.dg.cc_completed_manual", "info", {"dg_id"}},
      {20016, "kt.raid.dg.cc_completed_scheduled", "info", {"dg_id"}},
      {20017, "kt.raid.dg.cc_started_manual", "info", {"dg_id"}},
      {20018, "kt.raid.dg.cc_started_scheduled", "info", {"dg_id"}},
      {20019, "kt.raid.dg.cc_inconsist_fixed", "info", {"dg_id", "dg_inters"}},
      {20020, "kt.raid.dg.cc_inconsist_found", "critical", {"dg_id", "dg_inters"}},
      {20021, "kt.raid.dg.cc_aborted_stop_on_error", "critical", {"dg_id"}},
      {20022, "kt.raid.dg.cc_aborted_inconsist", "critical", {"dg_id"}},
      {20023, "kt.raid.dg.jr_started", "info", {"dg_id"}},
      {20024, "kt.raid.dg.jr_done", "info", {"dg_id", "replaynr"}},
      {20025, "kt.raid.dg.jr_waited", "critical", {"dg_id", "pd_ids"}},
      {20026, "kt.raid.dg.jr_corrupted", "critical", {"dg_id"}},
      {20027, "kt.raid.dg.1_2_x_cc_start", "info", {"dg_id"}},
      {20028, "kt.raid.dg.1_2_x_inconsist_fixed", "info", {"dg_id", "dg_offset"}},
      {20029, "kt.raid.dg.1_2_x_inconsist_found", "critical", {"dg_id", "dg_offset"}},
      {20030, "kt.raid.dg.1_2_x_cc_completed", "info", {"dg_id"}},
      {20035, "kt.raid.dg.set_readonly", "info", {"dg_id"}},
      {20036, "kt.raid.dg.unset_readonly", "info", {"dg_id"}},
      {30000, "kt.raid.vd.inconsist_fixed", "info", {"vd_id", "dg_id", "vd_offsets"}},
      {30001, "kt.raid.vd.inconsist_found", "critical", {"vd_id", "dg_id", "vd_offsets"}},
      {30002, "kt.raid.vd.created", "info", {"vd_id", "dg_id"}},
      {30003, "kt.raid.vd.deleted", "info", {"vd_id", "dg_id"}},
      {30004, "kt.raid.vd.stripe_cache_deleted", "info", {"vd_id", "dg_id"}},
      {30005, "kt.raid.vd.stripe_cache_created", "info", {"vd_id", "dg_id"}},
      {30006, "kt.raid.vd.1_2_x_inconsist_fixed", "info", {"dg_id", "dg_offset", "vd_id", "vd_offset"}},
      {30007, "kt.raid.vd.1_2_x_inconsist_found", "critical", {"dg_id", "dg_offset", "vd_id", "vd_offset"}},
      {40001, "kt.raid.ctlr.temperature_over_gpu_max", "warning", {"ctlr_id", "curr_temp", "threshold_temp"}},
      {40002, "kt.raid.ctlr.temperature_over_mem_max", "warning", {"ctlr_id", "curr_temp", "threshold_temp"}},
      {40003, "kt.raid.ctlr.temperature_over_slowdown", "warning", {"ctlr_id", "curr_temp"}},
      {40004, "kt.raid.ctlr.temperature_over_shutdown", "critical", {"ctlr_id", "curr_temp"}},
      {40005, "kt.raid.ctlr.throttle_application_clock_setting", "warning", {"ctlr_id", "error_code"}},
      {40006, "kt.raid.ctlr.throttle_display_clock_setting", "warning", {"ctlr_id", "error_code"}},
      {40007, "kt.raid.ctlr.throttle_hw_power_brake_slowdown", "warning", {"ctlr_id", "error_code"}},
      {40008, "kt.raid.ctlr.throttle_hw_slowdown", "warning", {"ctlr_id", "error_code"}},
      {40009, "kt.raid.ctlr.throttle_hw_thermal_slowdown", "warning", {"ctlr_id", "curr_temp", "error_code"}},
      {40010, "kt.raid.ctlr.throttle_sw_power_brake_slowdown", "warning", {"ctlr_id", "error_code"}},
      {40011, "kt.raid.ctlr.throttle_sw_thermal_slowdown", "warning", {"ctlr_id", "curr_temp", "error_code"}},
      {40012, "kt.raid.ctlr.throttle_sync_boost", "warning", {"ctlr_id", "error_code"}},
  };
  return entries;
}

// Collects the names inside ${...} without the dollar sign and braces: "${avail_spare}% of
// Physical Drive ${pd_id}" gives avail_spare and pd_id. The pattern needs at least one character
// between the braces, so "${}" yields nothing, and text without placeholders gives an empty set.
std::set<std::string> placeholder_names(const std::string& text) {
  std::set<std::string> names;
  std::regex pattern(R"(\$\{([^}]+)\})");
  // The default-constructed iterator marks the end of the matches. Match 1 is the captured name;
  // match 0 would be the whole placeholder with its braces.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1].str());
  return names;
}

// Separate from str_to_severity, so a mistake there is not repeated in the expected values. at()
// throws for a word outside these five, which fails the test, where str_to_severity would fall
// back to 10.
int32_t severity_number(const std::string& text) {
  static const std::map<std::string, int32_t> numbers = {
      {"info", 10}, {"warning", 20}, {"error", 30}, {"critical", 40}, {"fatal", 50}};
  return numbers.at(text);
}

// Looks up each expected row twice, by key and by code, so both maps must agree with the table and
// with one another. Since the sizes match and every key of the table is found, the catalogue can
// hold no additional entry.
TEST(BuiltinEventCatalogue, HoldsEveryEntryWithItsCodeSeverityAndNames) {
  EventCatalogue catalogue;
  std::string error;
  // The later checks would mean nothing after a failed parse, so this one ends the test and prints
  // the parser's message.
  ASSERT_EQ(parse_event_catalogue(builtin_event_catalogue, catalogue, error), 0) << error;
  EXPECT_EQ(std::string(builtin_event_catalogue).find('\n'), std::string::npos);  // one line
  // Guards the table itself: 1 legacy row, 21 pd, 33 dg, 8 vd and 12 ctlr rows make 75.
  ASSERT_EQ(builtin_entries().size(), 75u);
  EXPECT_EQ(catalogue.event_catalogue.size(), 75u);
  // Two entries sharing a code would collapse into one here while the map by key still held both,
  // so equal sizes mean that the codes are unique.
  EXPECT_EQ(catalogue.event_types.size(), 75u);
  for (const auto& want : builtin_entries()) {
    // Adds the key to a failure message from this pass; without it, the same line would fail for
    // an unknown row.
    SCOPED_TRACE(want.key);
    auto entity = catalogue.event_catalogue.find(want.key);
    // Has to stop the test on a missing key, as the iterator is dereferenced next.
    ASSERT_NE(entity, catalogue.event_catalogue.end());
    EXPECT_EQ(entity->second.code(), want.code);
    EXPECT_EQ(entity->second.severity(), want.severity);
    ASSERT_EQ(entity->second.messages().size(), 1u);
    // Version names are text in this map, so "0" is looked up, while message_version below is the
    // number 0.
    ASSERT_EQ(entity->second.messages().count("0"), 1u);
    // Compares the names alone; exact wording is checked for selected codes in QuotedTemplates.
    EXPECT_EQ(placeholder_names(entity->second.messages().at("0")), want.names);
    const EventTypeInfo& info = catalogue.event_types.at(want.code);
    EXPECT_EQ(info.severity, severity_number(want.severity));
    EXPECT_EQ(info.message_version, 0u);
    // With a single version, the message of the event type must be that version's text.
    EXPECT_EQ(info.message, entity->second.messages().at("0"));
  }
}

TEST(BuiltinEventCatalogue, QuotedTemplates) {
  EventCatalogue catalogue;
  std::string error;
  ASSERT_EQ(parse_event_catalogue(builtin_event_catalogue, catalogue, error), 0);
  // Exact wording for a selection of codes, down to quotes and final full stops: 20027 ends with
  // one, 20028 does not. Placeholders stay unexpanded here, because the catalogue stores templates
  // and the values come in only when an event is added.
  const std::map<uint64_t, std::string> quoted = {
      {0, ""},
      {10001, "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed."},
      {20002, "Drive Group ${dg_id} state has transitioned from ${st_old} to degraded."},
      {10013, "The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold "
              "${spare_thresh}%. Critical Warning error code: ${error_code}."},
      {20011, "Consistency Check for Drive Group ${dg_id} has been manually aborted."},
      {20012, "Consistency Check for Drive Group ${dg_id} has been aborted due to the deletion of the Drive Group."},
      {20014, "Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state "
              "transitioning to ${dg_st}."},
      {20021, "Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' policy."},
      {20022, "Consistency Check for Drive Group ${dg_id} has been aborted due to numerous inconsistencies found and "
              "fixed."},
      {20027, "DG${dg_id} CC has started."},
      {20028, "DG${dg_id} inconsistency fixed at block ${dg_offset}"},
      {20029, "DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"},
      {20030, "DG${dg_id} CC has completed."},
      {30006, "DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
      {30007, "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
      {20035, "Read-only mode of the Drive Group ${dg_id} has been enabled."},
      {20036, "Read-only mode of the Drive Group ${dg_id} has been disabled."},
  };
  // at() throws when a code is absent, so a missing entry cannot pass as an empty message.
  for (const auto& [code, text] : quoted) EXPECT_EQ(catalogue.event_types.at(code).message, text) << code;
}

TEST(EventCatalogue, HighestMessageVersionIsRecordedAndVersionNamesAreNormalised) {
  EventCatalogue catalogue;
  std::string error;
  // The names "0", "2" and "007" count as the numbers 0, 2 and 7, so 7 is the highest. Compared as
  // text, "2" would sort after "007" and the wrong message would be recorded.
  ASSERT_EQ(parse_event_catalogue(
                R"({"kt.x":{"code":7,"severity":"error","messages":{"0":"old ${a}","2":"new ${a}","007":"seven"}}})",
                catalogue, error),
            0)
      << error;
  const auto& entity = catalogue.event_catalogue.at("kt.x");
  // The entry keeps all three versions; the event type is what gets reduced to one.
  EXPECT_EQ(entity.messages().size(), 3u);
  // The leading zeros are gone from the stored name, so "007" is found under "7".
  EXPECT_EQ(entity.messages().at("7"), "seven");
  EXPECT_EQ(catalogue.event_types.at(7).message_version, 7u);
  EXPECT_EQ(catalogue.event_types.at(7).message, "seven");
  EXPECT_EQ(catalogue.event_types.at(7).severity, 30);

  // The same catalogue object is passed again, and the checks below look only at the new code 8
  // and key kt.y; they do not settle what becomes of the earlier entry.
  ASSERT_EQ(parse_event_catalogue(R"({"kt.y":{"code":8,"severity":"odd","messages":{"0":"a","2":"b"}}})", catalogue,
                                  error),
            0);
  EXPECT_EQ(catalogue.event_types.at(8).message_version, 2u);
  EXPECT_EQ(catalogue.event_types.at(8).message, "b");
  EXPECT_EQ(catalogue.event_types.at(8).severity, 10);       // unknown severity text counts as info
  EXPECT_EQ(catalogue.event_catalogue.at("kt.y").severity(), "odd");  // kept as written
}

TEST(EventCatalogue, OfTwoEntriesWithOneCodeTheLastKeyWins) {
  EventCatalogue catalogue;
  std::string error;
  // kt.b comes first in the text but last in key order, and its message "B" wins. The winner is
  // thus picked by sorted key and not by position in the JSON.
  ASSERT_EQ(parse_event_catalogue(R"({"kt.b":{"code":5,"severity":"fatal","messages":{"0":"B"}},)"
                                  R"("kt.a":{"code":5,"severity":"info","messages":{"0":"A"}}})",
                                  catalogue, error),
            0);
  EXPECT_EQ(catalogue.event_types.at(5).message, "B");
  // The collision concerns just the map by code; both entries stay reachable by key.
  EXPECT_EQ(catalogue.event_catalogue.size(), 2u);
}

// One text the parser must refuse. The name becomes part of the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct BadCase {
  const char* name;
  const char* text;
};

class BadCatalogue : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadCatalogue, IsRefusedWithAMessage) {
  EventCatalogue catalogue;
  // One entry is put in first, so a parser that cleared the catalogue before failing would leave a
  // size of 0 instead of 1.
  catalogue.event_types[1] = EventTypeInfo{};
  std::string error;
  // A negative result of whatever value passes; callers are promised the sign and an error text,
  // not a particular number.
  EXPECT_LT(parse_event_catalogue(GetParam().text, catalogue, error), 0);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(catalogue.event_types.size(), 1u);  // untouched on failure
}

// The first three texts fail as a whole: nothing, an open brace, and an array at the top. The
// others are well-formed JSON with one thing wrong in the entry, so each points at one rule: the
// code must be a non-negative integer and not text, the severity a string, and messages a
// non-empty object whose names are plain numbers and whose values are strings.
INSTANTIATE_TEST_SUITE_P(
    Texts, BadCatalogue,
    ::testing::Values(BadCase{"Empty", ""}, BadCase{"Unterminated", "{"}, BadCase{"Array", "[]"},
                      BadCase{"NoCode", R"({"kt.a":{"severity":"info","messages":{"0":"x"}}})"},
                      BadCase{"NegativeCode", R"({"kt.a":{"code":-1,"severity":"info","messages":{"0":"x"}}})"},
                      BadCase{"CodeAsText", R"({"kt.a":{"code":"1","severity":"info","messages":{"0":"x"}}})"},
                      BadCase{"FractionalCode", R"({"kt.a":{"code":1.5,"severity":"info","messages":{"0":"x"}}})"},
                      BadCase{"NoSeverity", R"({"kt.a":{"code":1,"messages":{"0":"x"}}})"},
                      BadCase{"SeverityAsNumber", R"({"kt.a":{"code":1,"severity":10,"messages":{"0":"x"}}})"},
                      BadCase{"NoMessages", R"({"kt.a":{"code":1,"severity":"info"}})"},
                      BadCase{"EmptyMessages", R"({"kt.a":{"code":1,"severity":"info","messages":{}}})"},
                      BadCase{"VersionNotANumber", R"({"kt.a":{"code":1,"severity":"info","messages":{"v1":"x"}}})"},
                      BadCase{"NegativeVersion", R"({"kt.a":{"code":1,"severity":"info","messages":{"-1":"x"}}})"},
                      BadCase{"EmptyVersion", R"({"kt.a":{"code":1,"severity":"info","messages":{"":"x"}}})"},
                      BadCase{"MessageAsNumber", R"({"kt.a":{"code":1,"severity":"info","messages":{"0":3}}})"},
                      BadCase{"EntryNotAnObject", R"({"kt.a":7})"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Calls the mapping directly, with spellings the catalogue tests do not reach. Unknown text gives
// 10, the lowest of the five numbers, so an event with a misspelt severity drops out of a listing
// that asks for 20 or more.
TEST(EventSeverityText, MapsToNumbers) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {{"info", 10},     {"warning", 20}, {"error", 30}, {"critical", 40}, {"fatal", 50},
               // Exact spelling only; anything else is informational.
               {"Fatal", 10},    {"FATAL", 10},   {"Warning", 10}, {"", 10}};
  for (const auto& c : cases) EXPECT_EQ(str_to_severity(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kavro
