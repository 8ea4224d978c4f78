#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"

namespace kavroctl::subcmd {

std::unique_ptr<cmdline::Command> new_update_cmd(App& app) {
  auto verb = make_verb(app,
                        {"update",
                         {"u", "up"},
                         "Update system config",
                         "Update system config",
                         "  # Update systemd mount point dependency\n  kavroctl update mount_dependency"},
                        true);
  verb->add(make_noun({"mount_dependency", {}, "Update mount dependency systemd config files",
                       "Update mount dependency systemd config files", ""}));
  return verb;
}

}  // namespace kavroctl::subcmd
