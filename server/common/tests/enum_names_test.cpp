// The enum name tables against the schema as the runtime registered it: every
// declared value has a name (but the placeholder each table leaves unnamed), and
// every name reads back as its value.
#include "kavro/enum_names.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using google::protobuf::EnumDescriptor;

template <typename E, std::size_t N>
void expect_covers(const kavro::EnumNames<E, N>& table, const EnumDescriptor* d, const char* unnamed) {
  SCOPED_TRACE(d->name());
  // Rows: declared values, in declaration order, each name once.
  int last_index = -1;
  std::set<std::string> names;
  for (const auto& row : table) {
    const auto* declared = d->FindValueByNumber(row.value);
    ASSERT_NE(declared, nullptr) << row.name << " names a number the schema lacks";
    EXPECT_GT(declared->index(), last_index) << row.name << " is out of the schema's order";
    last_index = declared->index();
    EXPECT_FALSE(row.name.empty());
    EXPECT_TRUE(names.insert(std::string(row.name)).second) << row.name << " names two values";
    EXPECT_NE(row.name, table.other) << "the text of unnamed values must not read back as " << declared->name();
  }
  // Every declared value: a name that reads back as the value, or the one
  // placeholder, shown as `other` (which reads back as nothing).
  for (int i = 0; i < d->value_count(); ++i) {
    const auto* v = d->value(i);
    if (unnamed && v->name() == unnamed) {
      EXPECT_EQ(table.name(v->number()), table.other);
      continue;
    }
    const std::string_view name = table.name(v->number());
    ASSERT_NE(name, table.other) << v->name() << " has no name";
    const std::optional<E> back = table.value(name);
    ASSERT_TRUE(back.has_value()) << v->name();
    EXPECT_EQ(*back, v->number()) << v->name();
  }
  EXPECT_FALSE(table.value(table.other).has_value());
  EXPECT_EQ(table.name(12345), table.other);
  EXPECT_EQ(table.name(-1), table.other);
}

TEST(EnumNames, EveryTableCoversItsSchemaEnum) {
  expect_covers(kavro::RAID_MODE_NAMES, kvapi::DriveGroupMode_descriptor(), "DGM_UNKNOWN");
  expect_covers(kavro::DG_STATE_NAMES, kvapi::DriveGroupState_descriptor(), "DGS_UNKNOWN");
  expect_covers(kavro::PD_STATE_NAMES, kvapi::PhysicalDriveState_descriptor(), "PDS_UNKNOWN");
  expect_covers(kavro::REBUILD_SPEED_NAMES, kvapi::RebuildSpeed_descriptor(), "RBS_PLACE_HOLDER");
  expect_covers(kavro::PD_MARKER_NAMES, kvapi::PhysicalDriveMarker_descriptor(), "PDM_UNKNOWN");
  expect_covers(kavro::CC_POLICY_NAMES, kvapi::CCPolicy_descriptor(), "CCP_NONE");
  expect_covers(kavro::CC_SCHEDULE_NAMES, kvapi::CCScheduleMode_descriptor(), nullptr);
}

// Names are compared exactly: the callers that accept other spellings (the
// service lower-cases a speed or marker, the tool takes "raid5") say so.
TEST(EnumNames, LookupIsExact) {
  struct Case {
    std::string_view text;
    bool found;
  } cases[] = {{"RAID5", true}, {"raid5", false}, {"RAID5 ", false}, {"", false}, {"UNKNOWN", false}};
  for (const auto& c : cases) EXPECT_EQ(kavro::RAID_MODE_NAMES.value(c.text).has_value(), c.found) << c.text;
  EXPECT_FALSE(kavro::REBUILD_SPEED_NAMES.value("High").has_value());
  EXPECT_EQ(kavro::REBUILD_SPEED_NAMES.value("high"), kvapi::RBS_HIGH);
}

}  // namespace
