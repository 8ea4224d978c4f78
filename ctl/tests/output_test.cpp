/*
 * Checks the exact text that command output is made of: JSON records, protobuf messages turned
 * into JSON, status lines and bordered tables. The JSON and table tests call a formatting function
 * directly and compare its string. The output path test goes further: it builds the command tree,
 * points its streams at string buffers, parses a command line and hands the parsed command to the
 * output functions together with a made-up outcome, so no service has to answer.
 */
#include "ctl_test_record.pb.h"
#include "ctl_test_util.h"
#include "internal/cmdline/parser.h"
#include "internal/kvoutput/json_encode.h"
#include "internal/kvoutput/output.h"
#include "internal/kvoutput/table.h"

namespace kavroctl::testing {
namespace {

using kvoutput::Result;

TEST(JsonRecord, KeysIndentationAnd64BitNumbers) {
  Result result = Result::object();
  // The keys go in out of alphabetical order and are expected back in the same order, so a Result
  // object must not sort them.
  result["PdId"] = 3;
  // The ends of both 64-bit ranges catch a number that passes through a double: UINT64_MAX would
  // come out as 18446744073709551616.
  result["Capacity"] = UINT64_MAX;
  result["Offset"] = INT64_MIN;
  result["Ids"] = Result::array({0, 1});
  // An empty array stays on one line as [], while a filled one puts each element on its own line.
  result["Empty"] = Result::array();
  EXPECT_EQ(kvoutput::command_result_json({}, result),
            "{\n"
            "    \"ErrorCode\": 0,\n"
            "    \"ErrorMessage\": \"\",\n"
            "    \"Result\": {\n"
            "        \"PdId\": 3,\n"
            "        \"Capacity\": 18446744073709551615,\n"
            "        \"Offset\": -9223372036854775808,\n"
            "        \"Ids\": [\n"
            "            0,\n"
            "            1\n"
            "        ],\n"
            "        \"Empty\": []\n"
            "    }\n"
            "}");
}

TEST(JsonRecord, FailureHasNullResultAndEscapedMarkup) {
  // The missing result must still appear as null, so that a reader finds the same three keys after
  // success and failure.
  EXPECT_EQ(kvoutput::command_result_json(CmdError::status(5, "PD <7> & more"), std::nullopt),
            "{\n"
            "    \"ErrorCode\": 5,\n"
            "    \"ErrorMessage\": \"PD \\u003c7\\u003e \\u0026 more\",\n"
            "    \"Result\": null\n"
            "}");
  // A plain error is built without a code, and the record reports it as 2.
  EXPECT_EQ(kvoutput::command_result_json(CmdError::plain("open x: no such file"), std::nullopt),
            "{\n"
            "    \"ErrorCode\": 2,\n"
            "    \"ErrorMessage\": \"open x: no such file\",\n"
            "    \"Result\": null\n"
            "}");
}

TEST(JsonRecord, ApiMessagesUseSchemaNamesAndLeaveOutZeroValues) {
  kavroctl_test::Record r;
  EXPECT_EQ(kvoutput::encode_json(kvoutput::proto_to_json(r)), "{}");
  r.set_sector_num(UINT64_MAX);
  // Enums are expected as their number, here 4, not as the name of the value.
  r.set_colour(kavroctl_test::COLOUR_RED);
  r.add_ids(7);
  (*r.mutable_attrs())["zeta"] = "z";
  (*r.mutable_attrs())["alpha"] = "<a>";
  (*r.mutable_by_id())[10].set_dg_id(10);
  (*r.mutable_by_id())[9].set_name("nine");
  // Four bytes make one full base64 group for "abc" and a padded one for "d", hence the two equals
  // signs.
  r.set_blob("abcd");
  r.mutable_inner();  // present but all zero
  // Protobuf leaves the iteration order of maps open, so the encoder has to sort for stable text.
  // Keys compare as text even when they are numbers: "10" comes before "9". The empty inner
  // message is printed because it is present, whereas unset scalars vanish.
  EXPECT_EQ(kvoutput::encode_json(kvoutput::proto_to_json(r)),
            "{\n"
            "    \"sector_num\": 18446744073709551615,\n"
            "    \"colour\": 4,\n"
            "    \"ids\": [\n"
            "        7\n"
            "    ],\n"
            "    \"attrs\": {\n"
            "        \"alpha\": \"\\u003ca\\u003e\",\n"
            "        \"zeta\": \"z\"\n"
            "    },\n"
            "    \"by_id\": {\n"
            "        \"10\": {\n"
            "            \"dg_id\": 10\n"
            "        },\n"
            "        \"9\": {\n"
            "            \"name\": \"nine\"\n"
            "        }\n"
            "    },\n"
            "    \"blob\": \"YWJjZA==\",\n"
            "    \"inner\": {}\n"
            "}");
}

class OutputPathTest : public CtlTest {};

TEST_F(OutputPathTest, StatusLineOnStderrAndRecordOnStdout) {
  kvlog::Logger log{kvlog::Logger::Options{}};
  kvclient::ApiClient api;
  App app;
  // The app holds bare pointers, so log and api must outlive it and the commands built from it.
  app.log = &log;
  app.api = &api;
  auto root = new_root_cmd(app);
  std::ostringstream out, err;
  // Separate buffers show which stream a text went to; one shared buffer would hide a status line
  // mixed into the JSON.
  root->set_io({nullptr, &out, &err});
  auto parsed = cmdline::parse_command_line(*root, {"create", "dg", "--format", "json"});
  Result result = Result::object();
  result["DgId"] = 2;
  bool printed = false;
  kvoutput::output_command_result(*parsed.command, {}, result, [&] { printed = true; });
  EXPECT_EQ(err.str(), "Create drive group successfully.\n");
  EXPECT_EQ(out.str(), "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n"
                       "        \"DgId\": 2\n    }\n}\n");
  // With the JSON format the record replaces the human printer, so the callback must not run.
  EXPECT_FALSE(printed);

  // Human form: the printer writes; a failure prints no record and calls no printer.
  root = new_root_cmd(app);  // flag values live one run
  // Fresh buffers keep the JSON run's text out of the comparisons below.
  std::ostringstream out2, err2;
  root->set_io({nullptr, &out2, &err2});
  parsed = cmdline::parse_command_line(*root, {"update", "mount_dependency"});
  kvoutput::output_command_result(*parsed.command, {}, result, [&] { out2 << "human\n"; });
  // The placeholder is filled with 1, giving "nope <1>". On the status line the angle brackets
  // stay as they are, unlike in a JSON record.
  kvoutput::output_command_result(*parsed.command, kvoutput::general_error("nope <{}>", 1), std::nullopt,
                                  [&] { out2 << "never\n"; });
  kvoutput::print_command_result(*parsed.command, {}, "Added mount point: /data");
  EXPECT_EQ(out2.str(), "human\n");
  EXPECT_EQ(err2.str(),
            "Update mount dependency successfully.\n"
            "Update mount dependency failed: nope <1>\n"
            "Update mount dependency Added mount point: /data successfully.\n");
}

TEST(Table, BordersAlignmentAndCount) {
  std::vector<kvoutput::TableColumn> cols = {{"PD ID", true}, {"Device Path", false}, {"NQN/WWID", false}};
  std::vector<std::vector<std::string>> rows = {{"0", "/dev/nvme0", "nqn.a"}, {"12", "/dev/nvme12", "nqn.b"}};
  // A column is as wide as its longest header or cell plus a blank on both sides: "/dev/nvme12"
  // has 11 characters, so its rule has 13 dashes. The true flag on "PD ID" aligns that column to
  // the right.
  EXPECT_EQ(kvoutput::render_table(cols, rows, 0, false),
            "│───────│─────────────│──────────│\n"
            "│ PD ID │ DEVICE PATH │ NQN/WWID │\n"
            "│───────│─────────────│──────────│\n"
            "│     0 │ /dev/nvme0  │ nqn.a    │\n"
            "│    12 │ /dev/nvme12 │ nqn.b    │\n"
            "│───────│─────────────│──────────│\n");
  rows.push_back({"3", "x", "y"});
  rows.push_back({"4", "x", "y"});
  // The last argument adds the row count to the first header and rules between the rows. That
  // makes 3 header lines, 4 rows, 3 inner rules and 1 closing rule, 11 lines in all.
  std::string four = kvoutput::render_table(cols, rows, 0, true);
  EXPECT_NE(four.find("│ PD ID (4) │"), std::string::npos) << four;
  // A rule between rows, not after the last one twice.
  EXPECT_EQ(std::count(four.begin(), four.end(), '\n'), 3 + 4 + 3 + 1);
}

TEST(Table, WideCharactersTakeTwoColumns) {
  EXPECT_EQ(kvoutput::display_width("ab"), 2u);
  EXPECT_EQ(kvoutput::display_width("硬盘"), 4u);
  // The combining accent adds no column of its own, so two code points fill one.
  EXPECT_EQ(kvoutput::display_width("e\u0301"), 1u);
  EXPECT_EQ(kvoutput::display_width("35°C"), 4u);
  std::vector<kvoutput::TableColumn> cols = {{"Model", false}, {"Size", true}};
  std::vector<std::vector<std::string>> rows = {{"硬盘", "1"}, {"disk", "22"}};
  // The Chinese cell is 4 columns wide and gets one blank of padding to match "MODEL". Padding by
  // its 6 UTF-8 bytes would shift the border.
  EXPECT_EQ(kvoutput::render_table(cols, rows, 0, false),
            "│───────│──────│\n"
            "│ MODEL │ SIZE │\n"
            "│───────│──────│\n"
            "│ 硬盘  │    1 │\n"
            "│ disk  │   22 │\n"
            "│───────│──────│\n");
}

TEST(Table, LongCellsBreakAtBlanksAndHeadersAreTransformed) {
  // Headers turn to upper case, and underscores and dots become blanks, except for a dot between
  // digits: "v1.2 x.y" becomes "V1.2 X Y".
  std::vector<kvoutput::TableColumn> cols = {{"state_text", false}, {"v1.2 x.y", false}};
  std::vector<std::vector<std::string>> rows = {{"REBUILD (42.17% in-progress)", "a"}};
  // With a limit of 12, "REBUILD (42.17%" is too long at 15 columns and breaks at the blank, while
  // "in-progress)" fits with exactly 12. The shorter cell beside it is filled up with blank lines.
  EXPECT_EQ(kvoutput::render_table(cols, rows, 12, false),
            "│──────────────│──────────│\n"
            "│ STATE TEXT   │ V1.2 X Y │\n"
            "│──────────────│──────────│\n"
            "│ REBUILD      │ a        │\n"
            "│ (42.17%      │          │\n"
            "│ in-progress) │          │\n"
            "│──────────────│──────────│\n");
}

}  // namespace
}  // namespace kavroctl::testing
