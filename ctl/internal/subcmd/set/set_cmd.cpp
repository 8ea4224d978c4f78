/*
 * Changes the consistency check settings of the service: the schedule mode, the policy or the
 * excluded DGs. run_set_cc picks the branch by the first argument, turns the others into that
 * branch's request and sends it; an argument error returns before any call is made. A schedule
 * goes through parse_scheduled_mode, which fills a Schedule and uses local_epoch to turn the date
 * and hour into seconds. Each branch leaves its call's status in st, and the shared last line
 * turns that into the result.
 */
#include "internal/kvapi/call_error.h"
#include "internal/kvoutput/output.h"
#include "internal/subcmd/enum_args.h"
#include "internal/subcmd/local_time.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"
#include "pkg/common/attrs.h"
#include "pkg/common/ids.h"
#include "pkg/common/parse_int.h"

#include <optional>
#include <utility>

namespace kavroctl::subcmd {

namespace {

using kvoutput::output_command_result;
using kvoutput::syntax_error;

// Carries the parsed arguments from parse_scheduled_mode to the request. The contents count only
// when that function reports no error, since mode is set before the date is checked.
struct Schedule {
  ::kvapi::CCScheduleMode mode = ::kvapi::CCS_OFF;
  // Seconds since 1970-01-01 UTC, or 0 for the modes that take no date.
  uint64_t base_epoch = 0;
};

// A number that must lie within lo..hi.
bool in_range(const std::string& text, int64_t lo, int64_t hi, int64_t& value) {
  auto n = common::parse_int(text, 10, 64);
  // Written even when the check fails, so callers may use value only after a true return.
  value = n.value;
  return n.ok() && n.value >= lo && n.value <= hi;
}

// Arguments: schedule_mode <mode> [<yyyy/mm/dd> <hour>]
CmdError parse_scheduled_mode(const std::vector<std::string>& args, Schedule& out) {
  // The caller has already required two arguments, so args[1] exists.
  const std::string& text = args[1];
  const std::optional<::kvapi::CCScheduleMode> mode = kavro::CC_SCHEDULE_NAMES.value(text);
  if (!mode) return syntax_error("Unknown schedule_mode value: {}", text);
  out.mode = *mode;
  // These two modes take no date, and one given after them is an error instead of being ignored.
  if (out.mode == ::kvapi::CCS_OFF || out.mode == ::kvapi::CCS_CONTINUOUSLY) {
    if (args.size() != 2) return syntax_error("Need exactly 2 arguments");
    out.base_epoch = 0;
    return {};
  }
  if (args.size() != 4) return syntax_error("Need exactly 4 arguments");
  const std::string& date = args[2];
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = date.find('/', start);
    // For the last part slash is npos, and substr cuts the huge length to what is left. Empty
    // parts are kept, so "2022/05/01/" gives four and fails the count below.
    parts.push_back(date.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3) return syntax_error("Failed to parse date: {}", date);
  auto year = common::parse_int(parts[0], 10, 32);
  if (!year.ok()) return syntax_error("Invalid year: {}", parts[0]);
  int64_t month = 0, day = 0, hour = 0;
  if (!in_range(parts[1], 1, 12, month)) return syntax_error("Invalid month: {}", parts[1]);
  if (!in_range(parts[2], 1, 31, day)) return syntax_error("Invalid day: {}", parts[2]);
  if (!in_range(args[3], 0, 23, hour)) return syntax_error("Invalid hour: {}", args[3]);
  LocalEpoch at = local_epoch(year.value, month, day, hour);
  // The day range lets 2023/02/30 through; local_epoch carries it to March 2, and rolled turns
  // that into an error here. Times before 1970 are refused because base_epoch is unsigned and a
  // negative value would become a huge one.
  if (!at.ok || at.rolled || at.epoch < 0) return syntax_error("Invalid date: {}", date);
  out.base_epoch = static_cast<uint64_t>(at.epoch);
  return {};
}

CmdError run_set_cc(App& app, cmdline::Command& cmd, const std::vector<std::string>& args) {
  // Every branch needs a setting and at least one value; the branches with a fixed count check it
  // themselves.
  if (auto why = common::min_args(args, 2); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
  auto* stub = app.api->get_api_client();
  auto ctx = kvclient::ApiClient::call_context();
  ::kvapi::Void reply;
  grpc::Status st;
  if (args[0] == "schedule_mode") {
    Schedule schedule;
    if (CmdError err = parse_scheduled_mode(args, schedule); err.failed()) return output_command_result(cmd, err);
    ::kvapi::CCSetScheduleModeRequest req;
    req.set_mode(schedule.mode);
    req.set_base_epoch(schedule.base_epoch);
    st = stub->CCSetScheduleMode(ctx.get(), req, &reply);
  } else if (args[0] == "policy") {
    if (args.size() != 2) return output_command_result(cmd, syntax_error("Need exactly 2 arguments"));
    const std::optional<::kvapi::CCPolicy> policy = kavro::CC_POLICY_NAMES.value(args[1]);
    if (!policy) return output_command_result(cmd, syntax_error("Unknown consistency check policy: {}", args[1]));
    ::kvapi::CCSetPolicyRequest req;
    req.set_policy(*policy);
    st = stub->CCSetPolicy(ctx.get(), req, &reply);
  } else if (args[0] == "excluded_dgs") {
    ::kvapi::CCSetExcludedDGsRequest req;
    // "none" has its meaning only as the sole value, and the request then goes out without IDs.
    // Next to other values it is passed to the ID parser like the rest.
    if (!(args.size() == 2 && args[1] == "none")) {
      // Takes all arguments after the setting's name, so several lists may be given; the range
      // "0-1" stands for the IDs 0 and 1.
      auto ids = common::expand_range_id_list_args({args.begin() + 1, args.end()}, 0, 3);
      // A bad ID list is output as a plain error, unlike the syntax errors of the other branches.
      if (!ids.ok()) return output_command_result(cmd, CmdError::plain(ids.error));
      for (uint32_t id : ids.value) req.add_dg_ids(id);
    }
    st = stub->CCSetExcludedDGs(ctx.get(), req, &reply);
  } else {
    return output_command_result(cmd, syntax_error("Unknown consistency check config: {}", args[0]));
  }
  return output_command_result(cmd, st.ok() ? CmdError() : kvclient::call_error(st));
}

}  // namespace

std::unique_ptr<cmdline::Command> new_set_cmd(App& app) {
  auto verb = make_verb(
      app, {"set", {}, "Set the config value of a component", "Set the config value of a component.", ""}, true);
  auto cc = make_noun({"consistency_check <schedule_mode|policy|excluded_dgs>",
                       {"cc"},
                       "Set consistency check config value",
                       "Set consistency check config value",
                       "  # Schedule modes: off, continuously, hourly, daily, weekly, monthly\n"
                       "  kavroctl set consistency_check schedule_mode daily 2022/05/01 13\n"
                       "  kavroctl set consistency_check schedule_mode off\n"
                       "  # Policies: stop_on_error, auto_fix\n"
                       "  kavroctl set consistency_check policy auto_fix\n"
                       "  # Leave DG0 and DG1 out of the checks\n"
                       "  kavroctl set consistency_check excluded_dgs 0-1"});
  // app is held by reference and must outlive the command.
  cc->run = [&app](cmdline::Command& c, const std::vector<std::string>& args) { return run_set_cc(app, c, args); };
  cc->complete = [](cmdline::Command&, const std::vector<std::string>& args, const std::string& typed) {
    cmdline::Completion c;
    c.directive = cmdline::COMP_NO_FILE;
    // Only the first argument gets candidates, the settings that run_set_cc compares with. A new
    // setting has to be added in both places.
    if (args.empty()) c.candidates = common::get_all_matched_prefix({"schedule_mode", "policy", "excluded_dgs"}, typed);
    return c;
  };
  verb->add(std::move(cc));
  return verb;
}

}  // namespace kavroctl::subcmd
