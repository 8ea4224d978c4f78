/*
 * Runs "kavroctl delete" command lines for drive groups, physical and virtual drives,
 * configuration and events, and checks the exit code, the text or JSON output and the requests the
 * fixture's service recorded. Failures are set up beforehand, either per id, which gives a partial
 * result, or for a whole call, which gives a plain error. Several tests also prove the negative:
 * with bad arguments or no running service, no change request may be recorded. Recorded requests
 * pile up within a test, so they are checked by position, in the order the commands ran.
 */
#include "service_cmd_test.h"

namespace kavroctl::testing {
namespace {

// Adds nothing to the shared service fixture; it only gives these tests a suite name of their own.
class DeleteCmd : public ServiceCmdTest {};

// Copies the field into a vector so that a comparison checks both the ids and their order.
std::vector<uint32_t> ids_of(const google::protobuf::RepeatedField<uint32_t>& f) { return {f.begin(), f.end()}; }

TEST_F(DeleteCmd, SomeDriveGroupsFailEachIdReportsAndTheCommandEndsPartial) {
  // The entry makes the service report this id as failed inside an otherwise successful call.
  service_.fail_ids[1] = {9, "DG1 has VDs"};
  RunOutput r = call({"delete", "drive_group", "0-2"});
  EXPECT_EQ(r.code, 1001);
  // The range goes out as one request with three ids, not as three requests. The assertion guards
  // the index below.
  ASSERT_EQ(service_.dg_deletes.size(), 1u);
  EXPECT_EQ(ids_of(service_.dg_deletes[0].dg_ids()), (std::vector<uint32_t>{0, 1, 2}));
  // Successes are listed before failures, so DG1 comes last although its id lies between the other
  // two.
  EXPECT_EQ(r.err,
            "Delete drive group failed: Failed to delete some DGs.\n"
            "Delete drive group DG0 successfully.\n"
            "Delete drive group DG2 successfully.\n"
            "Delete drive group DG1 failed: DG1 has VDs\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(DeleteCmd, PartialResultInJsonCarriesBothLists) {
  service_.fail_ids[1] = {9, "DG1 has VDs"};
  RunOutput r = call({"delete", "dg", "1", "2", "--format", "json"});
  EXPECT_EQ(r.code, 1001);
  // In JSON form the per-id lines disappear from standard error and only the status line stays
  // there. The ids move to the two lists on standard output.
  EXPECT_EQ(r.err, "Delete drive group failed: Failed to delete some DGs.\n");
  EXPECT_EQ(r.out,
            "{\n"
            "    \"ErrorCode\": 1001,\n"
            "    \"ErrorMessage\": \"Failed to delete some DGs.\",\n"
            "    \"Result\": {\n"
            "        \"SuccessfulDgIds\": [\n"
            "            2\n"
            "        ],\n"
            "        \"FailedDgIds\": [\n"
            "            {\n"
            "                \"Id\": 1,\n"
            "                \"ErrorCode\": 9,\n"
            "                \"ErrorMessage\": \"DG1 has VDs\"\n"
            "            }\n"
            "        ]\n"
            "    }\n"
            "}\n");
}

TEST_F(DeleteCmd, AllDrivesDeletedExitsZeroWithOneLineEach) {
  // Comma lists and separate arguments are merged, and the second 1 is dropped. The order stays as
  // typed, 3 before 1, unlike virtual drives, which are sorted.
  RunOutput r = call({"delete", "pd", "3,1", "1"});
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(service_.pd_deletes.size(), 1u);
  EXPECT_EQ(ids_of(service_.pd_deletes[0].pd_ids()), (std::vector<uint32_t>{3, 1}));
  EXPECT_FALSE(service_.pd_deletes[0].replace());
  EXPECT_EQ(r.err,
            "Delete physical drive successfully.\n"
            "Delete physical drive PD3 successfully.\n"
            "Delete physical drive PD1 successfully.\n");
  RunOutput j = call({"delete", "pd", "4", "--format", "json"});
  // With no failures the failed list is null, whereas a list of successes without entries is
  // printed as [].
  EXPECT_EQ(j.out,
            "{\n"
            "    \"ErrorCode\": 0,\n"
            "    \"ErrorMessage\": \"\",\n"
            "    \"Result\": {\n"
            "        \"SuccessfulPdIds\": [\n"
            "            4\n"
            "        ],\n"
            "        \"FailedPdIds\": null\n"
            "    }\n"
            "}\n");
}

TEST_F(DeleteCmd, RefusedCallEndsWithTheServiceStatusAndNoIdLines) {
  // This fails the call as a whole, so there are no per-id results to print. NOT_FOUND is 5 in
  // gRPC and becomes the exit code.
  service_.fail_call["PhysicalDriveDelete"] = grpc::Status(grpc::StatusCode::NOT_FOUND, "DeletePD: PD7 not found");
  RunOutput r = call({"delete", "physical_drive", "7"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "Delete physical drive failed: DeletePD: PD7 not found\n");
}

TEST_F(DeleteCmd, VirtualDrivesGoHighestFirstAndFailuresNameTheirGroup) {
  service_.fail_ids[3] = {9, "VD3 busy"};
  // The first number is the drive group, the rest are virtual drives: 1 and 3-4 are sent as 4, 3,
  // 1. The failure of VD3 does not keep VD1, which comes after it, from being deleted.
  RunOutput r = call({"delete", "virtual_drive", "0", "1", "3-4", "--force"});
  EXPECT_EQ(r.code, 1001);
  ASSERT_EQ(service_.vd_deletes.size(), 1u);
  EXPECT_EQ(service_.vd_deletes[0].dg_id(), 0u);
  EXPECT_EQ(ids_of(service_.vd_deletes[0].vd_ids()), (std::vector<uint32_t>{4, 3, 1}));
  EXPECT_TRUE(service_.vd_deletes[0].force());
  EXPECT_EQ(r.err,
            "Delete virtual drive failed: Failed to delete some VDs.\n"
            "Delete virtual drive DG0/VD4 successfully.\n"
            "Delete virtual drive DG0/VD1 successfully.\n"
            "Delete virtual drive DG0/VD3 failed: VD3 busy\n");
  RunOutput plain = call({"delete", "vd", "2", "0"});
  EXPECT_EQ(plain.code, 0);
  // Index 1 is the second command, which shows that force is off unless it was typed.
  EXPECT_FALSE(service_.vd_deletes[1].force());
}

TEST_F(DeleteCmd, ArgumentErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string status_line;
  };
  // Code 3 marks input that cannot be accepted as typed, code 9 a valid id that may not be deleted
  // this way. For example, group 5 parses for a virtual drive but is refused as imported, while 9
  // is out of range. In "1 32" the allowed id 1 does not help: the command is refused and names
  // just 32. Dates need three numeric parts separated by slashes.
  const std::vector<Case> cases = {
      {{"delete", "drive_group"}, 3, "Delete drive group failed: Requires at least 1 argument(s)\n"},
      {{"delete", "drive_group", "5"}, 3,
       "Delete drive group failed: Specified DG ID incorrect: Out of range: Min=0, Max=4, Input=5\n"},
      {{"delete", "virtual_drive", "0"}, 3, "Delete virtual drive failed: Requires at least 2 argument(s)\n"},
      {{"delete", "virtual_drive", "5", "0"}, 9,
       "Delete virtual drive failed: Cannot delete imported VD(s). Please delete the DG directly.\n"},
      {{"delete", "virtual_drive", "9", "0"}, 3,
       "Delete virtual drive failed: Specified DG ID incorrect format: parsing \"9\": value out of range\n"},
      {{"delete", "virtual_drive", "x", "0"}, 3,
       "Delete virtual drive failed: Specified DG ID incorrect format: parsing \"x\": invalid syntax\n"},
      {{"delete", "virtual_drive", "0", "1", "a"}, 3, "Delete virtual drive failed: Specified VD ID in incorrect format: a\n"},
      {{"delete", "physical_drive", "1", "32"}, 9,
       "Delete physical drive failed: Cannot delete imported bootable PD: 32, please delete the DG directly.\n"},
      {{"delete", "physical_drive", "32-33"}, 9,
       "Delete physical drive failed: Cannot delete imported bootable PD: 32,33, please delete the DG directly.\n"},
      {{"delete", "physical_drive", "34"}, 3,
       "Delete physical drive failed: Specified PD ID in incorrect format: Out of range: Min=0, Max=33, Input=34\n"},
      {{"delete", "config"}, 3, "Delete config failed: Requires at least 1 argument(s)\n"},
      {{"delete", "config", "led", "x"}, 3, "Delete config failed: Requires exactly 1 argument(s)\n"},
      {{"delete", "config", "sed"}, 3, "Delete config failed: Requires exactly 2 argument(s)\n"},
      {{"delete", "config", "sed", "abc"}, 3, "Delete config failed: Invalid GUID: abc\n"},
      {{"delete", "config", "sed", "NQN.x"}, 3, "Delete config failed: Invalid GUID: NQN.x\n"},
      {{"delete", "config", "hotspare"}, 3, "Delete config failed: Config not found: hotspare\n"},
      {{"delete", "event"}, 3, "Delete event failed: Requires at least 1 argument(s)\n"},
      {{"delete", "event", "--entries", "-2"}, 3, "Delete event failed: Argument 'max_entries' cannot be negative\n"},
      {{"delete", "event", "--date", "2022-05-20"}, 3, "Delete event failed: Failed to parse date: 2022-05-20\n"},
      {{"delete", "event", "--date", "2022/05"}, 3, "Delete event failed: Failed to parse date: 2022/05\n"},
      {{"delete", "event", "--date", "2022/x/20"}, 3, "Delete event failed: Failed to parse date: 2022/x/20\n"},
  };
  for (const auto& c : cases) {
    RunOutput r = call(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[2] << " " << r.err;
    EXPECT_EQ(first_line(r.err), c.status_line);
    // Code 3 shows the command's usage after the status line.
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.code == 3) << r.err;
  }
  // Checked once after the loop, so it covers the whole table.
  EXPECT_EQ(service_.change_calls(), 0u);
}

TEST_F(DeleteCmd, EmptyIdTextsAreSyntaxErrorsNotEmptyLists) {
  struct Case {
    std::vector<std::string> args;
    std::string status_line;
  };
  // An empty text still counts as an argument, so it passes the check on the number of arguments
  // and must fail when parsed. "1," splits into "1" and an empty part, and a valid id beside the
  // empty one does not save the command.
  const std::vector<Case> cases = {
      {{"delete", "vd", "1", ""}, "Delete virtual drive failed: Specified VD ID in incorrect format: \n"},
      {{"delete", "vd", "1", "2", ""}, "Delete virtual drive failed: Specified VD ID in incorrect format: \n"},
      {{"delete", "dg", ""}, "Delete drive group failed: Specified DG ID incorrect: parsing \"\": invalid syntax\n"},
      {{"delete", "pd", "1,"},
       "Delete physical drive failed: Specified PD ID in incorrect format: parsing \"\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    RunOutput r = call(c.args);
    EXPECT_EQ(r.code, 3) << c.args[1];
    EXPECT_EQ(first_line(r.err), c.status_line);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  }
  EXPECT_EQ(service_.change_calls(), 0u);
}

TEST_F(DeleteCmd, EveryIdFailedShowsAnEmptyListOfSuccessfulIds) {
  // The entries apply to an id whatever its kind, so the same two serve the virtual drive, drive
  // group and physical drive commands below.
  service_.fail_ids[0] = {9, "busy"};
  service_.fail_ids[1] = {9, "busy"};
  RunOutput vd = call({"delete", "vd", "0", "0-1", "--format", "json"});
  EXPECT_EQ(vd.code, 1001);
  // VD1 is listed before VD0 because virtual drives are sent highest first. The list of successes
  // must be [] here, not null, so that a reader of the JSON still finds a list.
  EXPECT_EQ(vd.out,
            "{\n"
            "    \"ErrorCode\": 1001,\n"
            "    \"ErrorMessage\": \"Failed to delete some VDs.\",\n"
            "    \"Result\": {\n"
            "        \"DgId\": 0,\n"
            "        \"SuccessfulVdIds\": [],\n"
            "        \"FailedVdIds\": [\n"
            "            {\n"
            "                \"Id\": 1,\n"
            "                \"ErrorCode\": 9,\n"
            "                \"ErrorMessage\": \"busy\"\n"
            "            },\n"
            "            {\n"
            "                \"Id\": 0,\n"
            "                \"ErrorCode\": 9,\n"
            "                \"ErrorMessage\": \"busy\"\n"
            "            }\n"
            "        ]\n"
            "    }\n"
            "}\n");
  RunOutput dg = call({"delete", "dg", "1", "--format", "json"});
  EXPECT_EQ(dg.code, 1001);
  // Only the line of interest is searched for, since the full layout is already compared above.
  EXPECT_NE(dg.out.find("\"SuccessfulDgIds\": [],\n"), std::string::npos) << dg.out;
  RunOutput pd = call({"delete", "pd", "0,1", "--format", "json"});
  EXPECT_EQ(pd.code, 1001);
  EXPECT_NE(pd.out.find("\"SuccessfulPdIds\": [],\n"), std::string::npos) << pd.out;
}

TEST_F(DeleteCmd, CompletionAsksTheServiceOnTheTypedPort) {
  // The ids the service reports, which completion then offers.
  service_.dg_ids = {0, 2};
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // The last word is the one being completed: an empty word offers both ids, while "2" keeps just
  // the id that starts with it. The port is given as two words, with an equals sign, and before
  // the command, and has to be found each time. An id typed earlier does not shorten the offer.
  const std::vector<Case> cases = {
      {{"delete", "dg", "--daemon-port", port, ""}, "0\n2\n:4\n"},
      {{"delete", "dg", "--daemon-port=" + port, "1", ""}, "0\n2\n:4\n"},
      {{"--daemon-port", port, "delete", "dg", "2"}, "2\n:2\n"},
      // An invalid port names no service: nothing is offered, not the default port's ids.
      {{"delete", "dg", "--daemon-port", "0", ""}, ":4\n"},
  };
  for (const auto& c : cases) {
    // Goes through run() and not call(), because each case places the port option itself.
    std::vector<std::string> args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    RunOutput r = run(args);
    // Completion ends with 0 even when the port is invalid and no ids can be offered.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out) << c.words[0] << " " << c.words[2];
  }
}

TEST_F(DeleteCmd, ConfigRequestsForLedAndSedKeys) {
  RunOutput led = call({"delete", "config", "led"});
  EXPECT_EQ(led.code, 0);
  EXPECT_EQ(led.err, "Delete config successfully.\n");
  RunOutput one = call({"delete", "conf", "sed", "nqn.2014-08.org.example:x"});
  EXPECT_EQ(one.code, 0);
  // Both commands must have been recorded before their entries are read by index.
  ASSERT_EQ(service_.config_deletes.size(), 2u);
  EXPECT_EQ(service_.config_deletes[0].type(), ::kvapi::CT_LED);
  // The LED request leaves the SED part unset, instead of sending it empty.
  EXPECT_FALSE(service_.config_deletes[0].has_sed_req());
  EXPECT_EQ(service_.config_deletes[1].type(), ::kvapi::CT_SED);
  EXPECT_EQ(service_.config_deletes[1].sed_req().guid(), "nqn.2014-08.org.example:x");
  // Flags of 0 together with a GUID select a single key. Deleting all keys sends 1 and an empty
  // GUID.
  EXPECT_EQ(service_.config_deletes[1].sed_req().flags(), 0u);
}

TEST_F(DeleteCmd, DeletingEverySedKeyNeedsTheExactPhrase) {
  // The line ending, here a carriage return and a newline, is not part of the compared phrase.
  RunOutput yes = call({"delete", "config", "sed", "all"}, "IMEANTODELETEALL\r\n");
  EXPECT_EQ(yes.code, 0);
  // The prompt goes to standard output and ends without a newline, so the answer is typed on the
  // same line.
  EXPECT_EQ(yes.out, "Do you really want to delete all SED key?\nRepeat IMEANTODELETEALL to continue: ");
  ASSERT_EQ(service_.config_deletes.size(), 1u);
  EXPECT_EQ(service_.config_deletes[0].sed_req().flags(), 1u);
  EXPECT_EQ(service_.config_deletes[0].sed_req().guid(), "");

  // Lower case, no input at all and a leading space are each refused: apart from the line ending,
  // the text must match exactly.
  for (const std::string input : {"imeantodeleteall\n", "", " IMEANTODELETEALL\n"}) {
    RunOutput no = call({"delete", "config", "sed", "all"}, input);
    EXPECT_EQ(no.code, 3) << input;
    EXPECT_EQ(first_line(no.err), "Delete config failed: Input text does not match IMEANTODELETEALL\n");
  }
  // Still the one request from the confirmed run, so none of the refused answers sent anything.
  EXPECT_EQ(service_.config_deletes.size(), 1u);
}

TEST_F(DeleteCmd, EventPurgeByCountOrByLocalDate) {
  // The date is read as local midnight, so the zone has to be fixed before each command for the
  // expected seconds to hold.
  set_time_zone("UTC0");
  RunOutput keep = call({"delete", "event", "--entries", "0"});
  EXPECT_EQ(keep.code, 0);
  EXPECT_EQ(keep.err, "Delete event successfully.\n");
  RunOutput date = call({"delete", "event", "--date", "2022/05/20"});
  EXPECT_EQ(date.code, 0);
  // 2022-05-20 00:00 UTC.
  set_time_zone("JST-9");
  // Sent with both a date and a count, to show that one does not replace the other.
  RunOutput tokyo = call({"delete", "ev", "-d", "2022/05/20", "-e", "100"});
  // A month past December carries into the next year: 2023-01-01 00:00 UTC.
  set_time_zone("UTC0");
  RunOutput rolled = call({"delete", "event", "--date", "2022/13/01"});
  ASSERT_EQ(service_.event_deletes.size(), 4u);
  EXPECT_EQ(service_.event_deletes[0].epoch(), 0);
  // Zero is a real count here. A count that was not typed is sent as -1, as the next request
  // shows.
  EXPECT_EQ(service_.event_deletes[0].entries(), 0);
  EXPECT_EQ(service_.event_deletes[1].epoch(), 1653004800);
  EXPECT_EQ(service_.event_deletes[1].entries(), -1);
  // In a POSIX zone string the sign is reversed, so JST-9 lies nine hours east of UTC. Midnight
  // comes 9 * 3600 = 32400 seconds earlier there.
  EXPECT_EQ(service_.event_deletes[2].epoch(), 1653004800 - 9 * 3600);
  EXPECT_EQ(service_.event_deletes[2].entries(), 100);
  EXPECT_EQ(service_.event_deletes[3].epoch(), 1672531200);
}

TEST_F(DeleteCmd, NothingIsAskedWhenTheServiceIsNotRunning) {
  // The second flag says whether the service process runs. Turning it off must stop the command
  // before it sends a change.
  probe_ = {true, false};
  RunOutput r = call({"delete", "drive_group", "0"});
  EXPECT_EQ(r.code, 9);
  // The whole text is compared, so this also shows that code 9 prints no usage.
  EXPECT_EQ(r.err, "Delete drive group failed: KAVRO service is not running\n");
  EXPECT_EQ(service_.change_calls(), 0u);
}

}  // namespace
}  // namespace kavroctl::testing
