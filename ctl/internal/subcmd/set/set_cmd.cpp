#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"

namespace kavroctl::subcmd {

std::unique_ptr<cmdline::Command> new_set_cmd(App& app) {
  auto verb = make_verb(
      app, {"set", {}, "Set the config value of a component", "Set the config value of a component.", ""}, true);
  verb->add(make_noun({"consistency_check <schedule_mode|policy|excluded_dgs>",
                       {"cc"},
                       "Set consistency check config value",
                       "Set consistency check config value",
                       "  # Schedule modes: off, continuously, hourly, daily, weekly, monthly\n"
                       "  kavroctl set consistency_check schedule_mode daily 2022/05/01 13\n"
                       "  kavroctl set consistency_check schedule_mode off\n"
                       "  # Policies: stop_on_error, auto_fix\n"
                       "  kavroctl set consistency_check policy auto_fix\n"
                       "  # Leave DG0 and DG1 out of the checks\n"
                       "  kavroctl set consistency_check excluded_dgs 0-1"}));
  return verb;
}

}  // namespace kavroctl::subcmd
