#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"

namespace kavroctl::subcmd {

std::unique_ptr<cmdline::Command> new_replace_cmd(App& app) {
  auto verb = make_verb(app, {"replace", {"rep"}, "Replace a RAID component", "Replace RAID component.", ""}, true);
  verb->add(make_noun({"physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>", {"pd"}, "Replace a physical drive",
                       "Replace a physical drive",
                       "  # Replace PD0 by the drive /dev/nvme1\n  kavroctl replace physical_drive 0 /dev/nvme1"}));
  return verb;
}

}  // namespace kavroctl::subcmd
