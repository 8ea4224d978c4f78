/*
 * Builds the start verb and its consistency check noun, which asks the service for a manual check
 * of chosen groups. The noun's handler checks the words, the group ids and the policy in that
 * order, and reports a failure through output_command_result before anything is sent. A command
 * line that passes becomes one gRPC call, whose status decides the command's result.
 */
#include "internal/kvapi/call_error.h"
#include "internal/kvoutput/output.h"
#include "internal/subcmd/enum_args.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"
#include "pkg/common/attrs.h"
#include "pkg/common/ids.h"

#include <optional>

namespace kavroctl::subcmd {

namespace {

// The policy of one manual check; empty leaves the service's own.
bool parse_policy(const std::string& text, ::kvapi::CCPolicy& policy) {
  if (text.empty()) {
    policy = ::kvapi::CCP_NONE;
    return true;
  }
  // On an unknown name policy keeps the caller's value, and the false return is the only sign of
  // it.
  const std::optional<::kvapi::CCPolicy> named = kavro::CC_POLICY_NAMES.value(text);
  if (named) policy = *named;
  return named.has_value();
}

CmdError run_start_cc(App& app, cmdline::Command& cmd, const std::vector<std::string>& args) {
  using kvoutput::output_command_result;
  using kvoutput::syntax_error;
  if (auto why = common::min_args(args, 1); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
  if (args[0] != "manual_task") return output_command_result(cmd, syntax_error("only manual_task supported"));
  // min_args has already guaranteed args[0], so begin() + 1 is valid; with manual_task alone the
  // slice is empty.
  auto dgs = common::expand_range_id_list_args({args.begin() + 1, args.end()}, 0, 3);
  if (!dgs.ok()) return output_command_result(cmd, syntax_error("Invalid DG IDs: {}", dgs.error));
  ::kvapi::CCPolicy policy = ::kvapi::CCP_NONE;
  const std::string policy_text = cmd.get_string("policy");
  if (!parse_policy(policy_text, policy)) {
    return output_command_result(cmd, syntax_error("Unknown consistency check policy: {}", policy_text));
  }
  ::kvapi::CCStartManualTaskRequest req;
  for (uint32_t id : dgs.value) req.add_dg_ids(id);
  req.set_policy(policy);
  ::kvapi::Void reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = app.api->get_api_client()->CCStartManualTask(ctx.get(), req, &reply);
  return output_command_result(cmd, st.ok() ? CmdError() : kvclient::call_error(st));
}

}  // namespace

std::unique_ptr<cmdline::Command> new_start_consistency_check_cmd(App& app) {
  auto cc = make_noun({"consistency_check manual_task",
                       {"cc"},
                       "Start consistency check manually",
                       "Start consistency check manually",
                       "  # Check DG2 and DG3 now and fix what is found\n"
                       "  kavroctl start consistency_check manual_task --policy auto_fix 2 3"});
  cc->add_string("policy", "p", "", "Specify CC policy");
  // Replaces the "not implemented" body that make_noun installs. The closure holds app by
  // reference, so app must outlive the command.
  cc->run = [&app](cmdline::Command& c, const std::vector<std::string>& args) { return run_start_cc(app, c, args); };
  cc->complete = [](cmdline::Command&, const std::vector<std::string>& args, const std::string& typed) {
    cmdline::Completion c;
    c.directive = cmdline::COMP_NO_FILE;
    // Only the first word has a fixed choice; once it is in args, the words after it get no
    // candidates.
    if (args.empty()) c.candidates = common::get_all_matched_prefix({"manual_task"}, typed);
    return c;
  };
  return cc;
}

std::unique_ptr<cmdline::Command> new_start_cmd(App& app) {
  auto verb =
      make_verb(app, {"start", {}, "Start a task of a component", "Start a task of a component.", ""}, true);
  verb->add(new_start_consistency_check_cmd(app));
  return verb;
}

}  // namespace kavroctl::subcmd
