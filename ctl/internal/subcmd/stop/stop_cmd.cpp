#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"

namespace kavroctl::subcmd {

std::unique_ptr<cmdline::Command> new_stop_cmd(App& app) {
  auto verb = make_verb(
      app, {"stop", {}, "Stop the current task of a component", "Stop the current task of a component.", ""}, true);
  verb->add(make_noun({"consistency_check current_task", {"cc"}, "Stop current consistency check task",
                       "Stop current consistency check task",
                       "  # Stop the running consistency check\n  kavroctl stop consistency_check current_task"}));
  return verb;
}

}  // namespace kavroctl::subcmd
