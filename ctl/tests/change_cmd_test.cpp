/*
 * Runs the replace and consistency-check commands against a test service that records the requests
 * it receives. Tests of good input compare the recorded requests field by field; tests of bad
 * input check the exit code and the first line of the error, and that nothing was sent. A failure
 * status can be set for a call by name, to see how the service's refusal reaches the user.
 * Requests are recorded in call order, which the index checks rely on.
 */
#include "service_cmd_test.h"

namespace kavroctl::testing {
namespace {

class ReplaceCmd : public ServiceCmdTest {};

TEST_F(ReplaceCmd, SendsOldIdAndTheNameAsTyped) {
  RunOutput r = call({"replace", "physical_drive", "0", "/dev/nvme1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Replace physical drive successfully.\n");
  // A bare beginning passes; the service judges the name.
  RunOutput bare = call({"rep", "pd", "7", "nqn."});
  EXPECT_EQ(bare.code, 0);
  // Stops the test if a request is missing, since the indexing below would otherwise go past the
  // end.
  ASSERT_EQ(service_.replaces.size(), 2u);
  EXPECT_EQ(service_.replaces[0].old_pd(), 0);
  EXPECT_EQ(service_.replaces[0].new_dev_id(), "/dev/nvme1");
  EXPECT_EQ(service_.replaces[1].old_pd(), 7);
  EXPECT_EQ(service_.replaces[1].new_dev_id(), "nqn.");
}

TEST_F(ReplaceCmd, ArgumentErrorsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string status_line;
  };
  // The prefixes are matched by case, so "NQN.x" fails. 2147483648 is 2^31, one more than a signed
  // 32-bit ID can hold, and gets a message different from the one for text that is no number.
  const std::vector<Case> cases = {
      {{"replace", "pd", "0"}, "Replace physical drive failed: Requires exactly 2 argument(s)\n"},
      {{"replace", "pd", "0", "NQN.x"},
       "Replace physical drive failed: Invalid prefix: NQN.x (Expects: [/dev/nvme /dev/sd kavro.blk: t10. naa. nqn. "
       "uuid. eui.])\n"},
      {{"replace", "pd", "x", "/dev/sdb"},
       "Replace physical drive failed: Specified incorrect PD ID format: parsing \"x\": invalid syntax\n"},
      {{"replace", "pd", "2147483648", "/dev/sdb"},
       "Replace physical drive failed: Specified incorrect PD ID format: parsing \"2147483648\": value out of "
       "range\n"},
  };
  for (const auto& c : cases) {
    RunOutput r = call(c.args);
    EXPECT_EQ(r.code, 3) << c.args[2];
    // Only the first line is compared, so whatever follows the status line is not fixed here.
    EXPECT_EQ(first_line(r.err), c.status_line);
  }
  EXPECT_TRUE(service_.replaces.empty());
  // A refusal by the service ends with the gRPC status code as exit code, here 8 for
  // RESOURCE_EXHAUSTED, and not with the 3 of an argument error.
  service_.fail_call["PhysicalDriveReplace"] =
      grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "PDReplace: new drive is too small");
  RunOutput refused = call({"replace", "pd", "1", "naa.5000"});
  EXPECT_EQ(refused.code, 8);
  EXPECT_EQ(refused.err, "Replace physical drive failed: PDReplace: new drive is too small\n");
}

class CcCmd : public ServiceCmdTest {};

TEST_F(CcCmd, ScheduleModesAndTheirBaseHour) {
  // The hour on the command line is local time, so the zone has to be fixed before the calls for
  // the epochs below to hold on every machine.
  set_time_zone("UTC0");
  EXPECT_EQ(call({"set", "consistency_check", "schedule_mode", "daily", "2022/05/01", "13"}).code, 0);
  EXPECT_EQ(call({"set", "cc", "schedule_mode", "off"}).code, 0);
  EXPECT_EQ(call({"set", "cc", "schedule_mode", "continuously"}).code, 0);
  // Leap day of a leap year exists.
  EXPECT_EQ(call({"set", "cc", "schedule_mode", "monthly", "2024/02/29", "0"}).code, 0);
  // In this POSIX notation the sign is reversed: "JST-9" is nine hours ahead of UTC. The same date
  // and hour as in the first call therefore give an epoch 32400 seconds smaller, 1651377600
  // instead of 1651410000.
  set_time_zone("JST-9");
  RunOutput tokyo = call({"set", "cc", "schedule_mode", "weekly", "2022/05/01", "13"});
  EXPECT_EQ(tokyo.err, "Set consistency check successfully.\n");
  // Five calls give five requests, in order; the first four were made in UTC and the last in Tokyo
  // time.
  ASSERT_EQ(service_.schedules.size(), 5u);
  EXPECT_EQ(service_.schedules[0].mode(), ::kvapi::CCS_DAILY);
  EXPECT_EQ(service_.schedules[0].base_epoch(), 1651410000u);  // 2022-05-01 13:00 UTC
  EXPECT_EQ(service_.schedules[1].mode(), ::kvapi::CCS_OFF);
  // The modes off and continuously take no date, and off is sent with a base of 0.
  EXPECT_EQ(service_.schedules[1].base_epoch(), 0u);
  EXPECT_EQ(service_.schedules[2].mode(), ::kvapi::CCS_CONTINUOUSLY);
  EXPECT_EQ(service_.schedules[3].mode(), ::kvapi::CCS_MONTHLY);
  EXPECT_EQ(service_.schedules[3].base_epoch(), 1709164800u);  // 2024-02-29 00:00 UTC
  EXPECT_EQ(service_.schedules[4].mode(), ::kvapi::CCS_WEEKLY);
  EXPECT_EQ(service_.schedules[4].base_epoch(), 1651377600u);  // 13:00 in Tokyo is 04:00 UTC
}

TEST_F(CcCmd, ArgumentErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string status_line;
  };
  const std::string set = "Set consistency check failed: ";
  // Date parts are checked for their range first and against the calendar afterwards: month 13 and
  // day 32 are named as such, while 2022/02/30 and 2023/02/29 pass the ranges and fail as dates.
  // Hours run from 0 to 23. The modes and policies are matched by case, and the DG limit of 3
  // applies to excluded_dgs and manual_task alike.
  const std::vector<Case> cases = {
      {{"set", "cc", "schedule_mode"}, 3, set + "Requires at least 2 argument(s)\n"},
      {{"set", "cc", "schedule", "off"}, 3, set + "Unknown consistency check config: schedule\n"},
      {{"set", "cc", "schedule_mode", "Daily"}, 3, set + "Unknown schedule_mode value: Daily\n"},
      {{"set", "cc", "schedule_mode", "off", "2022/05/01", "13"}, 3, set + "Need exactly 2 arguments\n"},
      {{"set", "cc", "schedule_mode", "weekly"}, 3, set + "Need exactly 4 arguments\n"},
      {{"set", "cc", "schedule_mode", "daily", "2022-05-01", "1"}, 3, set + "Failed to parse date: 2022-05-01\n"},
      {{"set", "cc", "schedule_mode", "daily", "y/05/01", "1"}, 3, set + "Invalid year: y\n"},
      {{"set", "cc", "schedule_mode", "daily", "2022/13/01", "1"}, 3, set + "Invalid month: 13\n"},
      {{"set", "cc", "schedule_mode", "daily", "2022/0/01", "1"}, 3, set + "Invalid month: 0\n"},
      {{"set", "cc", "schedule_mode", "daily", "2022/05/32", "1"}, 3, set + "Invalid day: 32\n"},
      {{"set", "cc", "schedule_mode", "daily", "2022/05/01", "24"}, 3, set + "Invalid hour: 24\n"},
      {{"set", "cc", "schedule_mode", "daily", "2022/02/30", "1"}, 3, set + "Invalid date: 2022/02/30\n"},
      {{"set", "cc", "schedule_mode", "hourly", "2023/02/29", "1"}, 3, set + "Invalid date: 2023/02/29\n"},
      {{"set", "cc", "policy"}, 3, set + "Requires at least 2 argument(s)\n"},
      {{"set", "cc", "policy", "auto_fix", "x"}, 3, set + "Need exactly 2 arguments\n"},
      {{"set", "cc", "policy", "fix"}, 3, set + "Unknown consistency check policy: fix\n"},
      // The excluded list is the one place that ends with a plain error.
      {{"set", "cc", "excluded_dgs", "0", "none"}, 2, set + "parsing \"none\": invalid syntax\n"},
      {{"set", "cc", "excluded_dgs", "4"}, 2, set + "Out of range: Min=0, Max=3, Input=4\n"},
      {{"set", "cc", "excluded_dgs", "2-5"}, 2, set + "Invalid ID range: Min=0, Max=3, Input=2-5\n"},
      {{"start", "cc"}, 3, "Start consistency check failed: Requires at least 1 argument(s)\n"},
      {{"start", "cc", "auto_task"}, 3, "Start consistency check failed: only manual_task supported\n"},
      {{"start", "cc", "manual_task", "4"}, 3,
       "Start consistency check failed: Invalid DG IDs: Out of range: Min=0, Max=3, Input=4\n"},
      {{"start", "cc", "manual_task", "--policy", "fix"}, 3,
       "Start consistency check failed: Unknown consistency check policy: fix\n"},
      {{"stop", "cc"}, 3, "Stop consistency check failed: Requires exactly 1 argument(s)\n"},
      {{"stop", "cc", "manual_task"}, 3, "Stop consistency check failed: only current_task supported\n"},
  };
  for (const auto& c : cases) {
    RunOutput r = call(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[2] << " " << r.err;
    EXPECT_EQ(first_line(r.err), c.status_line);
  }
  // Checked once after the whole table: a request sent by any of the rows would show up here.
  EXPECT_EQ(service_.change_calls(), 0u);
}

TEST_F(CcCmd, PolicyExclusionsStartAndStop) {
  EXPECT_EQ(call({"set", "cc", "policy", "stop_on_error"}).code, 0);
  // Ranges and single IDs may be spread over several arguments; they reach the service as one flat
  // list, 0, 1, 3.
  EXPECT_EQ(call({"set", "cc", "excluded_dgs", "0-1", "3"}).code, 0);
  // The word "none" clears the exclusions by sending an empty list. It has to stand alone: after
  // another ID it is read as a number and fails.
  EXPECT_EQ(call({"set", "cc", "excluded_dgs", "none"}).code, 0);
  // The flag and its value stand between the positional arguments and must not be taken for DG
  // IDs; only 2 and 3 may arrive.
  EXPECT_EQ(call({"start", "consistency_check", "manual_task", "--policy", "auto_fix", "2", "3"}).code, 0);
  EXPECT_EQ(call({"start", "cc", "manual_task"}).code, 0);
  RunOutput stop = call({"stop", "consistency_check", "current_task"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.err, "Stop consistency check successfully.\n");

  ASSERT_EQ(service_.policies.size(), 1u);
  EXPECT_EQ(service_.policies[0].policy(), ::kvapi::CCP_STOP_ON_ERROR);
  ASSERT_EQ(service_.exclusions.size(), 2u);
  EXPECT_EQ(std::vector<uint32_t>(service_.exclusions[0].dg_ids().begin(), service_.exclusions[0].dg_ids().end()),
            (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(service_.exclusions[1].dg_ids_size(), 0);
  ASSERT_EQ(service_.starts.size(), 2u);
  EXPECT_EQ(std::vector<uint32_t>(service_.starts[0].dg_ids().begin(), service_.starts[0].dg_ids().end()),
            (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(service_.starts[0].policy(), ::kvapi::CCP_AUTO_FIX);
  // Without IDs and policy the request still goes out, with an empty list and CCP_NONE; the tool
  // does not fill in either of them.
  EXPECT_EQ(service_.starts[1].dg_ids_size(), 0);
  EXPECT_EQ(service_.starts[1].policy(), ::kvapi::CCP_NONE);
  EXPECT_EQ(service_.stops, 1);
}

TEST_F(CcCmd, RefusedCallEndsWithTheServiceStatus) {
  // FAILED_PRECONDITION is gRPC status 9, which has to appear both as the exit code and as
  // ErrorCode in the record.
  service_.fail_call["CCStartManualTask"] =
      grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "a consistency check is already running");
  RunOutput r = call({"start", "cc", "manual_task", "--format", "json"});
  EXPECT_EQ(r.code, 9);
  // With the JSON format the plain status line still goes to standard error, so standard output
  // holds the record alone and can be parsed.
  EXPECT_EQ(r.err, "Start consistency check failed: a consistency check is already running\n");
  EXPECT_EQ(r.out,
            "{\n"
            "    \"ErrorCode\": 9,\n"
            "    \"ErrorMessage\": \"a consistency check is already running\",\n"
            "    \"Result\": null\n"
            "}\n");
}

}  // namespace
}  // namespace kavroctl::testing
