/*
 * Builds the replace command and its physical_drive noun, which asks the service to put a new
 * device in the place of an old physical drive. The handler checks the argument count, the old ID,
 * the text encoding and the device prefix in that order, and the first failure is output as a
 * syntax error before anything is sent. Only then does it make the call, whose status becomes the
 * command's result.
 */
#include "internal/kvapi/call_error.h"
#include "internal/kvoutput/output.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"
#include "pkg/common/attrs.h"
#include "pkg/common/parse_int.h"
#include "pkg/common/utf8_text.h"

namespace kavroctl::subcmd {

namespace {

// Accepted beginnings of the new device's name, compared exactly.
const std::vector<std::string> NEW_DEVICE_PREFIXES = {"/dev/nvme", "/dev/sd", "kavro.blk:", "t10.",
                                                      "naa.",      "nqn.",    "uuid.",      "eui."};

CmdError run_replace_pd(App& app, cmdline::Command& cmd, const std::vector<std::string>& args) {
  using kvoutput::output_command_result;
  using kvoutput::syntax_error;
  if (auto why = common::exact_args(args, 2); !why.empty()) return output_command_result(cmd, syntax_error("{}", why));
  // The limit of 32 bits matches the int32_t cast made when the request is filled.
  auto old_pd = common::parse_int(args[0], 10, 32);
  if (!old_pd.ok()) return output_command_result(cmd, syntax_error("Specified incorrect PD ID format: {}", old_pd.error));
  if (auto why = common::check_utf8_device_names({args[1]}); !why.empty()) {
    return output_command_result(cmd, syntax_error("{}", why));
  }
  // Only the beginning of the name is compared; whether such a device exists is not looked up
  // here.
  if (auto why = common::check_valid_prefix(NEW_DEVICE_PREFIXES, {args[1]}); !why.empty()) {
    return output_command_result(cmd, syntax_error("{}", why));
  }
  ::kvapi::PhysicalDriveReplaceRequest req;
  req.set_old_pd(static_cast<int32_t>(old_pd.value));
  req.set_new_dev_id(args[1]);
  ::kvapi::PhysicalDriveReplaceReply reply;
  auto ctx = kvclient::ApiClient::call_context();
  grpc::Status st = app.api->get_api_client()->PhysicalDriveReplace(ctx.get(), req, &reply);
  // A failed call leaves through the same output function as the argument errors, while success
  // passes an empty error.
  return output_command_result(cmd, st.ok() ? CmdError() : kvclient::call_error(st));
}

}  // namespace

std::unique_ptr<cmdline::Command> new_replace_cmd(App& app) {
  auto verb = make_verb(app, {"replace", {"rep"}, "Replace a RAID component", "Replace RAID component.", ""}, true);
  auto pd = make_noun({"physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>", {"pd"}, "Replace a physical drive",
                       "Replace a physical drive",
                       "  # Replace PD0 by the drive /dev/nvme1\n  kavroctl replace physical_drive 0 /dev/nvme1"});
  // The lambda holds app by reference, so app must outlive the returned command.
  pd->run = [&app](cmdline::Command& c, const std::vector<std::string>& args) { return run_replace_pd(app, c, args); };
  verb->add(std::move(pd));
  return verb;
}

}  // namespace kavroctl::subcmd
