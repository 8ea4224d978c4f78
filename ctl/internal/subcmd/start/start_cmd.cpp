#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"

namespace kavroctl::subcmd {

std::unique_ptr<cmdline::Command> new_start_cmd(App& app) {
  auto verb =
      make_verb(app, {"start", {}, "Start a task of a component", "Start a task of a component.", ""}, true);
  auto cc = make_noun({"consistency_check manual_task",
                       {"cc"},
                       "Start consistency check manually",
                       "Start consistency check manually",
                       "  # Check DG2 and DG3 now and fix what is found\n"
                       "  kavroctl start consistency_check manual_task --policy auto_fix 2 3"});
  cc->add_string("policy", "p", "", "Specify CC policy");
  verb->add(std::move(cc));
  return verb;
}

}  // namespace kavroctl::subcmd
