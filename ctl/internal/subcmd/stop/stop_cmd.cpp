/*
 * Builds the stop verb, whose one noun asks the service to end the current consistency check. The
 * handler accepts exactly one word, current_task, makes a single gRPC call and turns its status
 * into the command's result.
 */
#include "internal/kvapi/call_error.h"
#include "internal/kvoutput/output.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"
#include "pkg/common/attrs.h"

namespace kavroctl::subcmd {

namespace {

CmdError run_stop_cc(App& app, cmdline::Command& cmd, const std::vector<std::string>& args) {
  using kvoutput::output_command_result;
  using kvoutput::syntax_error;
  if (auto why = common::exact_args(args, 1); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
  if (args[0] != "current_task") return output_command_result(cmd, syntax_error("only current_task supported"));
  ::kvapi::Void req, reply;
  auto ctx = kvclient::ApiClient::call_context();
  // The request goes out as constructed: nothing from the command line is put in it, so the
  // service itself decides which task is meant.
  grpc::Status st = app.api->get_api_client()->CCStopCurrentTask(ctx.get(), req, &reply);
  return output_command_result(cmd, st.ok() ? CmdError() : kvclient::call_error(st));
}

}  // namespace

std::unique_ptr<cmdline::Command> new_stop_cmd(App& app) {
  auto verb = make_verb(
      app, {"stop", {}, "Stop the current task of a component", "Stop the current task of a component.", ""}, true);
  auto cc = make_noun({"consistency_check current_task", {"cc"}, "Stop current consistency check task",
                       "Stop current consistency check task",
                       "  # Stop the running consistency check\n  kavroctl stop consistency_check current_task"});
  cc->run = [&app](cmdline::Command& c, const std::vector<std::string>& args) { return run_stop_cc(app, c, args); };
  // The move leaves cc empty, so run has to be set before this line.
  verb->add(std::move(cc));
  return verb;
}

}  // namespace kavroctl::subcmd
