/*
 * Gathers the versions of the client, the service and the kernel driver and prints them as text or
 * JSON. The handler asks a running service over gRPC and otherwise runs the service program
 * itself, so a version can be shown even while the service is down.
 */
#include "internal/subcmd/version/version_cmd.h"

#include "internal/kvoutput/output.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"
#include "pkg/common/install_paths.h"

#include <fmt/format.h>

#include <ostream>

namespace kavroctl::subcmd {

void print_version_result(cmdline::Command& cmd, const VersionResult& result) {
  // Padding lines up the values: the 17 characters of "kavroctl version:" are followed by 13
  // blanks.
  cmd.out() << fmt::format("{:<30}{}\n", "kavroctl version:", result.kavroctl_version)
            << fmt::format("{:<30}{}\n", "kavro_server version:", result.kavro_server_version)
            << fmt::format("{:<30}{}\n", "kavro kernel driver version:", result.kavro_kernel_driver_version);
}

std::unique_ptr<cmdline::Command> new_version_cmd(App& app) {
  // Built without make_verb, so no service check is installed as a pre-run hook; such a check
  // would defeat the fallback below.
  auto cmd = std::make_unique<cmdline::Command>("version");
  cmd->short_help = "Print the client version information";
  cmd->long_help = "Print the client version information for the current context.";
  cmd->run = [&app](cmdline::Command& c, const std::vector<std::string>&) {
    VersionResult result;
    result.kavroctl_version = app.client_version;
    if (app.api->check_kavro_server()) {
      auto ctx = kvclient::ApiClient::call_context();
      ::kvapi::VersionRequest req;
      ::kvapi::VersionReply reply;
      grpc::Status st = app.api->get_api_client()->Version(ctx.get(), req, &reply);
      // A service that passed the check but fails this call ends the command with the gRPC code;
      // the fallback is not tried.
      if (!st.ok()) {
        return kvoutput::output_command_result(
            c, CmdError::status(static_cast<uint32_t>(st.error_code()), st.error_message()));
      }
      result.kavro_server_version = reply.product_line() + " " + reply.server_version();
      result.kavro_kernel_driver_version = reply.kmod_version();
    } else {
      // The program's output is used as it comes, and the driver version stays empty on this path.
      common::ProgramResult run = app.run_program({common::kavro_server_bin().string(), "-v"}, true);
      if (!run.ok()) return kvoutput::output_command_result(c, CmdError::plain(run.error));
      result.kavro_server_version = run.output;
    }
    kvoutput::Result json = kvoutput::Result::object();
    json["KavroCtlVersion"] = result.kavroctl_version;
    json["KavroServerVersion"] = result.kavro_server_version;
    json["KavroKernelDriverVersion"] = result.kavro_kernel_driver_version;
    return kvoutput::output_command_result(c, {}, json, [&c, result] { print_version_result(c, result); });
  };
  return cmd;
}

}  // namespace kavroctl::subcmd
