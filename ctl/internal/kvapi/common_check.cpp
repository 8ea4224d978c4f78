/*
 * Gates a verb in three steps (hook, liveness, format) and stops at the first failure; passing the
 * liveness step also leaves the connection cached in api.
 */
#include "internal/kvapi/common_check.h"

#include "internal/kvoutput/output.h"

namespace kavroctl::kvclient {

CmdError common_check(cmdline::Command& cmd, const std::vector<std::string>& args, ApiClient& api) {
  cmdline::Command& root = cmd.root();
  if (root.persistent_pre_run) {
    CmdError err = root.persistent_pre_run(cmd, args);
    // The hook's error is returned as it is, without going through output_command_result here.
    if (err.failed()) return err;
  }
  if (!api.check_kavro_server()) {
    return kvoutput::output_command_result(cmd, kvoutput::general_error("KAVRO service is not running"));
  }
  std::string format = cmd.get_string("format");
  if (format != "json" && format != "default") {
    return kvoutput::output_command_result(cmd, kvoutput::general_error("output format '{}' not supported", format));
  }
  return {};
}

}  // namespace kavroctl::kvclient
