/*
 * Restores the service's configuration file from a copy found on the disks. The handler refuses
 * unless the service is stopped, then unbinds the driver, enumerates the drives and collects what
 * scan_disk finds on each. With --auto the newest copy is taken; otherwise the user types the
 * number of a copy and confirms the target. The chosen configuration is encoded again and written
 * to conf/kavro.conf under the install root. That write is the last step, so each earlier exit
 * leaves the file as it was.
 */
#include "internal/kvoutput/output.h"
#include "internal/subcmd/restore/config_scan.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"
#include "internal/windowslib/windowslib.h"
#include "pkg/common/atomic_file.h"
#include "pkg/common/install_paths.h"
#include "pkg/common/parse_int.h"

#include <fmt/format.h>

#include <istream>
#include <ostream>
#include <sstream>

namespace kavroctl::subcmd {

namespace {

constexpr const char* KAVRO_NVME_DRIVER_DESC = "Kavro NVMe Controller";

// The first word of the next input line; empty at the end of input.
std::string read_word(std::istream& in) {
  std::string line, word;
  // Takes the whole line, so that further words do not answer the next question: "1 y" selects
  // copy 1, and the confirmation still waits for a line of its own.
  std::getline(in, line);
  std::istringstream(line) >> word;
  return word;
}

// Serves both the list and the --auto message, so the selected copy is shown under the number it
// has in the list.
std::string config_line(size_t index, const KavroConfigInfo& info) {
  return fmt::format("{}: Device {}, UUID {}, Epoch {}, Time {}\n", index, info.devpath, info.uuid,
                     info.config.config_epoch(), config_time_text(info.timestamp));
}

// The service is taken as stopped only when nothing holds this install root's
// lock and the liveness check gets no answer: a service still starting (lock
// taken, port not yet open) must not have its configuration file replaced under
// it, while a service of another install root on the same machine is no reason
// to refuse.
bool service_stopped(App& app) {
  const std::string lock = (common::install_root() / "conf" / "kavro_server.lock").string();
  // A held lock settles the answer, and the service is then not pinged at all.
  if (windowslib::install_root_lock_held(lock)) return false;
  return !app.api->ping_service();
}

CmdError run_restore_config(App& app, cmdline::Command& cmd, const std::vector<std::string>& args) {
  if (!args.empty()) return kvoutput::print_syntax_error(cmd, "Requires no argument");
  if (!service_stopped(app)) {
    return kvoutput::print_general_error(cmd,
                                         "Please stop the kavro service before restoring the config, and restart the "
                                         "kavro service after restored the config.");
  }
  windowslib::find_and_unbind_driver(KAVRO_NVME_DRIVER_DESC, cmd.out());
  std::vector<std::string> disks;
  if (auto why = windowslib::enum_physical_drives(disks, cmd.out()); !why.empty()) {
    return kvoutput::print_general_error(cmd, "Failed to enumerate devices");
  }

  std::vector<KavroConfigInfo> infos;
  for (const auto& disk : disks) {
    // A disk without a usable copy gives no value and is passed over, so the numbers shown count
    // copies, not disks.
    if (auto info = scan_disk(disk, cmd.out(), cmd.err())) infos.push_back(std::move(*info));
  }
  // Finding no copy ends the command without an error. The code below relies on this exit: size()
  // - 1 would wrap on an empty list, and infos[chosen] would have no element.
  if (infos.empty()) {
    cmd.out() << "No kavro.conf found\n";
    return {};
  }
  cmd.out() << "Found the following configs:\n";
  for (size_t i = 0; i < infos.size(); ++i) cmd.out() << config_line(i, infos[i]);

  const std::string target = (common::install_root() / "conf" / "kavro.conf").string();
  size_t chosen = 0;
  if (cmd.get_bool("auto")) {
    chosen = newest_config(infos);
    cmd.out() << "Automatically selected " << config_line(chosen, infos[chosen]);
  } else {
    cmd.out() << fmt::format("Please select one config to restore (0-{}): ", infos.size() - 1);
    // The prompt has no line end, so it is flushed before the command blocks on the input.
    cmd.out().flush();
    auto number = common::parse_int(read_word(cmd.in()), 0, 10);
    // Text that is not a number is reported as selection 0; other failures show the value that the
    // parser returned.
    const int64_t shown = number.error.find("invalid syntax") != std::string::npos ? 0 : number.value;
    // The size is cast to a signed type, since otherwise a comparison could turn a negative number
    // into a huge unsigned one. With 3 copies, 0 to 2 pass.
    if (!number.ok() || number.value < 0 || number.value >= static_cast<int64_t>(infos.size())) {
      return kvoutput::print_general_error(cmd, "Invalid selection: {}", shown);
    }
    chosen = static_cast<size_t>(number.value);
  }
  std::string bytes;
  // Encoding comes before the confirmation, so a failure here is reported before the user is asked
  // to agree to anything.
  if (!infos[chosen].config.SerializeToString(&bytes)) {
    return kvoutput::print_general_error(cmd, "Failed to marshal kavro config, err = {}", "serialization failed");
  }
  if (cmd.get_bool("auto")) {
    cmd.out() << fmt::format("Restore to {}\n", target);
  } else {
    cmd.out() << fmt::format("Restore to {} (y/N)?: ", target);
    cmd.out().flush();
    // The end of the input reads as an empty answer too, so a script that supplies only the number
    // of the copy cancels the restore.
    const std::string answer = read_word(cmd.in());
    // An empty line keeps the default, No.
    if (answer.empty() || answer == "n" || answer == "N") return kvoutput::print_operation_canceled(cmd, "operation canceled");
    if (answer != "y" && answer != "Y") return kvoutput::print_general_error(cmd, "Unknown answer: {}", answer);
  }
  cmd.out().flush();
  if (auto why = common::write_file_atomic(target, bytes); !why.empty()) {
    return kvoutput::print_general_error(cmd, "Failed to export kavro config, err = {}", why);
  }
  return kvoutput::print_command_result(cmd, {}, "kavro.conf");
}

}  // namespace

std::unique_ptr<cmdline::Command> new_restore_cmd(App& app) {
  auto verb = make_verb(app,
                        {"restore",
                         {"re"},
                         "Restore a RAID component",
                         "Restore a RAID component",
                         "  # Scan all NVMe and SCSI drives and restore latest kavro config\n"
                         "  kavroctl restore config --auto"},
                        false);
  auto conf = make_noun({"config", {"conf"}, "Restore config file", "Restore config file", ""});
  // The handler reads this flag by the name "auto" in two places, for the selection and for the
  // confirmation; the name must stay the same in all of them.
  conf->add_bool("auto", "a", false, "Automatically selects the latest config");
  conf->run = [&app](cmdline::Command& c, const std::vector<std::string>& args) {
    return run_restore_config(app, c, args);
  };
  verb->add(std::move(conf));
  return verb;
}

}  // namespace kavroctl::subcmd
