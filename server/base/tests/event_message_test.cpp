#include "kavro/base/event_message.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro {
namespace {

struct ExpandCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  const char* message_template;
  std::map<std::string, std::string> keys;
  const char* expected;
};

class ExpandEventMessage : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandEventMessage, Fills) {
  EXPECT_EQ(expand_event_message(GetParam().message_template, GetParam().keys), GetParam().expected);
}

// In ${a${b}} the name starts after the first ${ and stops at the first }, which gives a${b. The
// map turns that into X and the second } stays as plain text, hence X}. In $${a} the first $ has
// no brace after it and is kept, hence $1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandEventMessage,
    ::testing::Values(
        ExpandCase{"OneKey", "DG${dg_id} CC has started.", {{"dg_id", "1"}}, "DG1 CC has started."},
        ExpandCase{"TwoKeysAndAnUnusedOne", "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed.",
                   {{"pd_id", "3"}, {"st_old", "online"}, {"unused", "x"}},
                   "Physical Drive 3 state has transitioned from online to failed."},
        ExpandCase{"MissingKey", "DG${dg_id} at ${dg_offset}", {{"dg_id", "2"}}, "DG2 at ???"},
        ExpandCase{"NamesCompareExactly", "${DG_ID}", {{"dg_id", "2"}}, "???"},  // names compare exactly
        ExpandCase{"RepeatedKey", "${a}${b}${a}", {{"a", "1"}, {"b", "2"}}, "121"},
        ExpandCase{"EmptyTemplate", "", {{"a", "1"}}, ""},
        ExpandCase{"NoNames", "no names", {}, "no names"},
        // not placeholders: no name, no closing brace, no brace at all
        ExpandCase{"NoNameOrNoClosingBrace", "${} and ${a", {{"a", "1"}}, "${} and ${a"},
        ExpandCase{"NoPlaceholderBraces", "$a {a} $", {{"a", "1"}}, "$a {a} $"},
        ExpandCase{"DollarBeforePlaceholder", "$${a}", {{"a", "1"}}, "$1"},
        ExpandCase{"EmptyThenKey", "${}${a}", {{"a", "1"}}, "${}1"},
        // the name runs up to the first closing brace
        ExpandCase{"NameRunsToTheFirstClosingBrace", "${a${b}}", {{"a${b", "X"}}, "X}"},
        // inserted text is never scanned again: no second expansion, no endless loop
        ExpandCase{"InsertedPlaceholderIsNotExpanded", "DG${dg_id}", {{"dg_id", "${dg_id}"}}, "DG${dg_id}"},
        ExpandCase{"InsertedPlaceholderOfALaterKey", "${a} ${b}", {{"a", "${b}"}, {"b", "two"}}, "${b} two"},
        ExpandCase{"InsertedMissingPlaceholder", "${a}", {{"a", "${missing}"}}, "${missing}"},
        ExpandCase{"InsertedOpenBrace", "${a}}", {{"a", "${"}}, "${}"}),
    [](const ::testing::TestParamInfo<ExpandCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavro
