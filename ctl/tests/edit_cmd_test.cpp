/*
 * Runs the edit command for drive groups, physical drives and SED keys against a fake service that
 * records the requests it gets. The tests check both sides: which requests were sent and with what
 * values, and which exit code and text the user sees. Failures are injected through fail_pd_edit
 * and fail_call. The SED tests also require that a key never shows up in an error message, whether
 * it was typed or read from a file.
 */
#include "internal/subcmd/edit/sed_key_file.h"
#include "service_cmd_test.h"

#include <fstream>

namespace kavroctl::testing {
namespace {

class EditCmd : public ServiceCmdTest {
 protected:
  std::string write_file(const std::string& name, const std::string& text) {
    std::string path = (root_.path() / name).string();
    // Binary mode keeps \r\n and \n exactly as written on every platform. The unnamed stream
    // closes at the end of the statement, so the file is complete when the path is returned.
    // Writing the same name again replaces the content.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

// Each row pairs a command line with the single request it must produce, covering long and short
// names and the rewriting of hotspare lists.
TEST_F(EditCmd, RequestsSentForATableOfCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    int32_t id;
    std::string attr, val;
  };
  // Hotspare groups may be given as ranges, as commas or as separate arguments, and are sent as
  // one comma list: "0-1" "2" becomes "0,1,2". The given order is kept, so "2,0" is not sorted.
  const std::vector<Case> cases = {
      {{"edit", "drive_group", "0", "rebuild_speed", "high"}, "DriveGroupEdit", 0, "rebuild_speed", "high"},
      {{"edit", "dg", "2", "locating", "stop"}, "DriveGroupEdit", 2, "locating", "stop"},
      {{"e", "dg", "1", "rescue_mode", "on"}, "DriveGroupEdit", 1, "rescue_mode", "on"},
      {{"edit", "dg", "3", "marker", "forced_online"}, "DriveGroupEdit", 3, "marker", "forced_online"},
      {{"edit", "physical_drive", "4", "marker", "offline"}, "PhysicalDriveEdit", 4, "marker", "offline"},
      {{"edit", "pd", "0", "hotspare", "0-1", "2"}, "PhysicalDriveEdit", 0, "hotspare", "0,1,2"},
      {{"edit", "pd", "0", "hotspare", "2,0"}, "PhysicalDriveEdit", 0, "hotspare", "2,0"},
      {{"edit", "pd", "5", "hotspare", "global"}, "PhysicalDriveEdit", 5, "hotspare", "global"},
      {{"edit", "pd", "5", "hotspare", "none"}, "PhysicalDriveEdit", 5, "hotspare", "none"},
      // Arguments after the value of any other attribute are ignored.
      {{"edit", "pd", "31", "locating", "start", "extra"}, "PhysicalDriveEdit", 31, "locating", "start"},
  };
  for (const auto& c : cases) {
    // The fake keeps its records between calls, so they are cleared for the size checks to count
    // this row alone.
    service_.dg_edits.clear();
    service_.pd_edits.clear();
    RunOutput r = call(c.args);
    EXPECT_EQ(r.code, 0) << c.args[2] << " " << r.err;
    if (c.method == "DriveGroupEdit") {
      ASSERT_EQ(service_.dg_edits.size(), 1u);
      EXPECT_EQ(service_.dg_edits[0].dg_id(), c.id);
      EXPECT_EQ(service_.dg_edits[0].attr(), c.attr);
      EXPECT_EQ(service_.dg_edits[0].val(), c.val);
      EXPECT_EQ(r.err, "Edit drive group successfully.\n");
    } else {
      ASSERT_EQ(service_.pd_edits.size(), 1u) << c.args[2];
      EXPECT_EQ(service_.pd_edits[0].pd_id(), c.id);
      EXPECT_EQ(service_.pd_edits[0].attr(), c.attr);
      EXPECT_EQ(service_.pd_edits[0].val(), c.val);
      // Drive edits print a summary and then one line per drive, because a single command can name
      // several. Group edits print only the summary.
      EXPECT_EQ(r.err, "Edit physical drive successfully.\nEdit physical drive PD" + std::to_string(c.id) +
                           " successfully.\n");
    }
  }
}

// Covers wrong counts, ids, attributes and values, and checks at the end that no row changed
// anything.
TEST_F(EditCmd, ArgumentErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string status_line;
  };
  // Code 3 is a usage error, 5 an unknown config name and 9 a malformed GUID. Drive ids run from 0
  // to 31, so 32 is the first one refused. The word "file" after sed changes the required count
  // from two arguments to three. The messages are compared exactly, including the two spaces
  // before "led".
  const std::vector<Case> cases = {
      {{"edit", "dg", "0", "rebuild_speed", "fast"}, 3,
       "Edit drive group failed: Invalid rebuild_speed value: fast (Expects: [low normal high])\n"},
      {{"edit", "dg", "0", "rebuild_speed", "high", "extra"}, 3, "Edit drive group failed: Requires exactly 3 argument(s)\n"},
      {{"edit", "dg", "0", "speed", "high"}, 3,
       "Edit drive group failed: Unknown attribute: speed (Expects: [locating marker rebuild_speed rescue_mode])\n"},
      {{"edit", "dg", "x", "locating", "start"}, 3,
       "Edit drive group failed: Specified DG ID incorrect format: parsing \"x\": invalid syntax\n"},
      {{"edit", "pd", "0", "marker"}, 3, "Edit physical drive failed: Requires at least 3 argument(s)\n"},
      {{"edit", "pd", "32", "marker", "bad"}, 3,
       "Edit physical drive failed: Specified PD ID incorrect format: Out of range: Min=0, Max=31, Input=32\n"},
      {{"edit", "pd", "0", "hotspare", "4"}, 3,
       "Edit physical drive failed: Invalid hotspare value: 4 (Expects: [none global 0 1 2])\n"},
      {{"edit", "pd", "0", "marker", "broken"}, 3,
       "Edit physical drive failed: Invalid marker value: broken (Expects: [offline online bad good])\n"},
      {{"edit", "config"}, 3, "Edit config failed: Requires at least 1 argument(s)\n"},
      {{"edit", "config", "led"}, 5, "Edit config failed: Unknown config:  led\n"},
      {{"edit", "config", "sed"}, 3, "Edit config failed: Requires at least 2 argument(s)\n"},
      {{"edit", "config", "sed", "file"}, 3, "Edit config failed: Requires exactly 3 argument(s)\n"},
      {{"edit", "config", "sed", "nqn.a", "b"}, 3, "Edit config failed: Requires exactly 2 argument(s)\n"},
      {{"edit", "config", "sed", "abc"}, 9, "Edit config failed: Invalid GUID: abc\n"},
  };
  for (const auto& c : cases) {
    RunOutput r = call(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[2] << " " << r.err;
    EXPECT_EQ(first_line(r.err), c.status_line);
  }
  EXPECT_EQ(service_.change_calls(), 0u);
}

// The valid hotspare groups come from the service at run time, not from a fixed list. With groups
// 0 and 1 only, the 2 is refused, and the valid 0 and 1 are not sent either.
TEST_F(EditCmd, HotspareOnlyForGroupsThatExistNow) {
  service_.dg_ids = {0, 1};
  RunOutput r = call({"edit", "pd", "0", "hotspare", "0-1", "2"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(first_line(r.err), "Edit physical drive failed: Invalid hotspare value: 2 (Expects: [none global 0 1])\n");
  EXPECT_TRUE(service_.pd_edits.empty());
}

// One drive failing must not stop the ones after it: PD1 is refused, PD2 is still tried, and the
// command ends with code 1001 for a partial result.
TEST_F(EditCmd, EveryDriveIsTriedAndFailuresEndPartial) {
  service_.fail_pd_edit[1] = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "EditPD: PD1 is rebuilding");
  RunOutput r = call({"edit", "pd", "0-2", "marker", "bad"});
  EXPECT_EQ(r.code, 1001);
  // The refused request is recorded too, so three entries prove that every drive was attempted.
  ASSERT_EQ(service_.pd_edits.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(service_.pd_edits[i].pd_id(), i);
    EXPECT_EQ(service_.pd_edits[i].val(), "bad");
  }
  // Lines are grouped by outcome, not by id: the successes PD0 and PD2 come before the failure
  // PD1.
  EXPECT_EQ(r.err,
            "Edit physical drive failed: Failed to edit some PDs.\n"
            "Edit physical drive PD0 successfully.\n"
            "Edit physical drive PD2 successfully.\n"
            "Edit physical drive PD1 failed: EditPD: PD1 is rebuilding\n");
  RunOutput j = call({"edit", "pd", "1", "marker", "bad", "--format", "json"});
  // With no success the list is null, not an empty array. The inner ErrorCode 9 is the gRPC number
  // of FAILED_PRECONDITION, while the outer one stays 1001 even for a single drive.
  EXPECT_EQ(j.out,
            "{\n"
            "    \"ErrorCode\": 1001,\n"
            "    \"ErrorMessage\": \"Failed to edit some PDs.\",\n"
            "    \"Result\": {\n"
            "        \"SuccessfulPdIds\": null,\n"
            "        \"FailedPdIds\": [\n"
            "            {\n"
            "                \"Id\": 1,\n"
            "                \"ErrorCode\": 9,\n"
            "                \"ErrorMessage\": \"EditPD: PD1 is rebuilding\"\n"
            "            }\n"
            "        ]\n"
            "    }\n"
            "}\n");
}

// A group edit has just one target, so there is no partial result: the gRPC code, 5 for NOT_FOUND,
// becomes the exit code and the service's text follows the prefix.
TEST_F(EditCmd, RefusedGroupEditPassesTheServiceCodeThrough) {
  service_.fail_call["DriveGroupEdit"] = grpc::Status(grpc::StatusCode::NOT_FOUND, "EditDG: DG3 not found");
  RunOutput r = call({"edit", "dg", "3", "locating", "start"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "Edit drive group failed: EditDG: DG3 not found\n");
}

TEST_F(EditCmd, TypedSedKeyIsSentAsRangeZeroKey) {
  // The typed line loses its newline but keeps the space inside the key.
  RunOutput r = call({"edit", "config", "sed", "nqn.2014-08.org.example:a"}, "s3cr3t key\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Enter Key: ");
  EXPECT_EQ(r.err, "Edit config successfully.\n");
  ASSERT_EQ(service_.config_edits.size(), 1u);
  const auto& req = service_.config_edits[0];
  EXPECT_EQ(req.type(), ::kvapi::CT_SED);
  ASSERT_EQ(req.sed_conf().key_map().size(), 1u);
  // Keys are stored per GUID and then per range, and a typed key goes under range 0.
  EXPECT_EQ(req.sed_conf().key_map().at("nqn.2014-08.org.example:a").range_key().at(0), "s3cr3t key");
}

TEST_F(EditCmd, NoKeyTypedFailsBeforeAnyCall) {
  // Empty input ends before any line could be read, so this is a read failure and no empty key is
  // sent.
  RunOutput r = call({"edit", "config", "sed", "t10.x"}, "");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(first_line(r.err), "Edit config failed: Failed to read key\n");
  EXPECT_TRUE(service_.config_edits.empty());
}

// The message may say only that the key is invalid. Echoing it with escaped bytes, as is done for
// device names, would reveal the rest of it.
TEST_F(EditCmd, TypedKeyThatIsNotUtf8IsRefusedWithoutShowingIt) {
  RunOutput r = call({"edit", "config", "sed", "nqn.x"}, "top\xffsecret\n");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(first_line(r.err), "Edit config failed: Invalid UTF-8 in key\n");
  EXPECT_EQ(r.err.find("secret"), std::string::npos);
  EXPECT_TRUE(service_.config_edits.empty());
}

TEST_F(EditCmd, KeyFileLinesBecomeOneRequest) {
  // Blanks around both fields and the \r are trimmed, and blank lines are skipped. "t10.y," is
  // accepted with an empty key. naa.z appears twice and the later line wins, so six lines give
  // three keys. The last line has no newline and must still be read.
  const std::string path = write_file("keys.txt",
                                      "  nqn.x ,  abc \r\n"
                                      "\n"
                                      "   \r\n"
                                      "t10.y,\n"
                                      "naa.z,first\n"
                                      "naa.z,second");
  RunOutput r = call({"edit", "config", "sed", "file", path});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(service_.config_edits.size(), 1u);
  const auto& keys = service_.config_edits[0].sed_conf().key_map();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys.at("nqn.x").range_key().at(0), "abc");
  EXPECT_EQ(keys.at("t10.y").range_key().at(0), "");
  EXPECT_EQ(keys.at("naa.z").range_key().at(0), "second");
}

TEST_F(EditCmd, BadKeyFileNamesFileAndLineButNeverTheKey) {
  struct Case {
    std::string text;
    std::string message;  // before ": <file>"
  };
  const std::string path = (root_.path() / "keys.txt").string();
  const std::vector<Case> cases = {
      {"nqn.a,k1\nnqn.b,top,secret\n", "Invalid format in file " + path + ", line 2"},
      {"\n\nnqn.btopsecret\n", "Invalid format in file " + path + ", line 3"},
      {"nqn.a,k1\neui.b,topsecret\n", "Invalid GUID in file " + path + ", line 2"},
      // Columns swapped: the text before the comma is the key.
      {"\ntopsecret,nqn.a\n", "Invalid GUID in file " + path + ", line 2"},
      {"nqn.a,top\xffsecret\n", "Invalid UTF-8 text in file " + path + ", line 1"},
  };
  for (const auto& c : cases) {
    write_file("keys.txt", c.text);
    RunOutput r = call({"edit", "config", "sed", "file", path});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(first_line(r.err), "Edit config failed: " + c.message + ": " + path + "\n");
    // Every bad text contains "secret", so searching for that word finds a leak of any part around
    // it, in either stream.
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
  }
  write_file("keys.txt", "topsecret,nqn.a\n");
  // JSON builds its message separately from the status line, so the swapped-columns case is
  // checked there as well.
  RunOutput json = call({"edit", "config", "sed", "file", path, "--format", "json"});
  EXPECT_EQ(json.code, 3);
  EXPECT_EQ(json.out.find("secret"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"ErrorMessage\": \"Invalid GUID in file " + path + ", line 1: " + path + "\""),
            std::string::npos)
      << json.out;
  RunOutput missing = call({"edit", "config", "sed", "file", (root_.path() / "none.txt").string()});
  EXPECT_EQ(missing.code, 3);
  EXPECT_NE(missing.err.find("none.txt"), std::string::npos);
  // Holds for all the runs above: even the files whose first line was valid sent nothing.
  EXPECT_TRUE(service_.config_edits.empty());
}

// Calls the reader directly to see the configuration it leaves behind. The first line is valid and
// the second is not, yet the map must stay empty, so entries may be handed over only after the
// whole file has been accepted.
TEST(SedKeyFile, NothingIsTakenFromABadFile) {
  TempDir dir;
  const std::string path = (dir.path() / "k").string();
  std::ofstream(path) << "nqn.a,one\nnqn.b\n";
  ::kvapi::SedConfig conf;
  EXPECT_EQ(subcmd::read_sed_key(path, conf), "Invalid format in file " + path + ", line 2");
  EXPECT_TRUE(conf.key_map().empty());
}

}  // namespace
}  // namespace kavroctl::testing
