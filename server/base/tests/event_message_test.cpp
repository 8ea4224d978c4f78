#include "kavro/base/event_message.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

struct ExpandCase {
  const char* message_template;
  std::map<std::string, std::string> keys;
  const char* expected;
};

class ExpandEventMessage : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandEventMessage, Fills) {
  EXPECT_EQ(expand_event_message(GetParam().message_template, GetParam().keys), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandEventMessage,
    ::testing::Values(
        ExpandCase{"DG${dg_id} CC has started.", {{"dg_id", "1"}}, "DG1 CC has started."},
        ExpandCase{"Physical Drive ${pd_id} state has transitioned from ${st_old} to failed.",
                   {{"pd_id", "3"}, {"st_old", "online"}, {"unused", "x"}},
                   "Physical Drive 3 state has transitioned from online to failed."},
        ExpandCase{"DG${dg_id} at ${dg_offset}", {{"dg_id", "2"}}, "DG2 at ???"},
        ExpandCase{"${DG_ID}", {{"dg_id", "2"}}, "???"},  // names compare exactly
        ExpandCase{"${a}${b}${a}", {{"a", "1"}, {"b", "2"}}, "121"},
        ExpandCase{"", {{"a", "1"}}, ""},
        ExpandCase{"no names", {}, "no names"},
        // not placeholders: no name, no closing brace, no brace at all
        ExpandCase{"${} and ${a", {{"a", "1"}}, "${} and ${a"},
        ExpandCase{"$a {a} $", {{"a", "1"}}, "$a {a} $"},
        ExpandCase{"$${a}", {{"a", "1"}}, "$1"},
        ExpandCase{"${}${a}", {{"a", "1"}}, "${}1"},
        // the name runs up to the first closing brace
        ExpandCase{"${a${b}}", {{"a${b", "X"}}, "X}"},
        // inserted text is never scanned again: no second expansion, no endless loop
        ExpandCase{"DG${dg_id}", {{"dg_id", "${dg_id}"}}, "DG${dg_id}"},
        ExpandCase{"${a} ${b}", {{"a", "${b}"}, {"b", "two"}}, "${b} two"},
        ExpandCase{"${a}", {{"a", "${missing}"}}, "${missing}"},
        ExpandCase{"${a}}", {{"a", "${"}}, "${}"}));

}  // namespace
}  // namespace kavro
