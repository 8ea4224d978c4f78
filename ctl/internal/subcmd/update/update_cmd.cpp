/*
 * Builds the update verb and its mount_dependency noun. The noun works in two steps that share one
 * vector: the pre-run hook fills it with the mount points on virtual drives, and the run handler
 * brings the drop-ins in line with it, reloads systemd and reports the outcome as JSON or as one
 * line per mount point.
 */
#include "internal/kvoutput/output.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/update/mount_dependency.h"
#include "internal/subcmd/verbs.h"

#include <fmt/format.h>

#include <memory>

namespace kavroctl::subcmd {

namespace {

using kvoutput::Result;

Result list_or_null(const std::vector<std::string>& items) {
  // An empty list is reported as null rather than as an empty array.
  if (items.empty()) return Result(nullptr);
  Result list = Result::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

CmdError mount_dependency_run(App& app, cmdline::Command& cmd, const std::vector<std::string>& depended) {
  common::Host host = app.host();
  MountDependencyUpdate u = update_mount_dropins(host, depended);

  CmdError err;
  // The reload runs even after failed writes, so that the drop-ins that did change take effect. If
  // both go wrong, the reload error is the one reported.
  common::ProgramResult reload = host.run({"systemctl", "daemon-reload"}, true);
  if (!reload.ok()) {
    err = CmdError::plain(fmt::format("systemctl daemon-reload: {}", reload.error));
  } else if (!u.failed.empty()) {
    // A mount point without its drop-in would stay mounted when the service stops.
    err = CmdError::plain(fmt::format("Failed to write the drop-in of mount point {}: {}", u.failed.front().first,
                                      u.failed.front().second));
  }

  Result result = Result::object();
  result["DependedMountPoints"] = list_or_null(u.depended);
  result["RemovedDependencies"] = list_or_null(u.removed);
  // The printer refers to the local u, so it must be called before this function returns. It gives
  // each mount point its own failure reason, while err names only the first.
  return kvoutput::output_command_result(cmd, err, result, [&cmd, &u] {
    for (const auto& mp : u.depended) {
      CmdError line;
      for (const auto& [failed_mp, why] : u.failed) {
        if (failed_mp == mp) line = CmdError::plain(why);
      }
      kvoutput::print_command_result(cmd, line, fmt::format("Added mount point: {}", mp));
    }
    for (const auto& mp : u.removed) {
      kvoutput::print_command_result(cmd, {}, fmt::format("Removed mount point: {}", mp));
    }
  });
}

}  // namespace

std::unique_ptr<cmdline::Command> new_update_cmd(App& app) {
  auto verb = make_verb(app,
                        {"update",
                         {"u", "up"},
                         "Update system config",
                         "Update system config",
                         "  # Update systemd mount point dependency\n  kavroctl update mount_dependency"},
                        true);
  // Both closures outlive this builder, so they share ownership of the vector.
  auto depended = std::make_shared<std::vector<std::string>>();
  auto md = make_noun({"mount_dependency", {}, "Update mount dependency systemd config files",
                       "Update mount dependency systemd config files", ""});
  // This has to succeed before run: with the vector still empty, update_mount_dropins would treat
  // each drop-in holding our content as stale and delete it.
  md->pre_run = [&app, depended](cmdline::Command& cmd, const std::vector<std::string>& args) {
    if (!args.empty()) return kvoutput::output_command_result(cmd, kvoutput::syntax_error("Requires no argument"));
    auto points = depended_mount_points(app.host());
    if (!points.ok()) return kvoutput::output_command_result(cmd, CmdError::plain(points.error));
    *depended = points.value;
    return CmdError();
  };
  md->run = [&app, depended](cmdline::Command& cmd, const std::vector<std::string>&) {
    return mount_dependency_run(app, cmd, *depended);
  };
  md->complete = [](cmdline::Command&, const std::vector<std::string>&, const std::string&) {
    return cmdline::Completion{{""}, cmdline::COMP_NO_SPACE};
  };
  verb->add(std::move(md));
  return verb;
}

}  // namespace kavroctl::subcmd
