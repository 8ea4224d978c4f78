#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"

namespace kavroctl::subcmd {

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
  conf->add_bool("auto", "a", false, "Automatically selects the latest config");
  verb->add(std::move(conf));
  return verb;
}

}  // namespace kavroctl::subcmd
