#include "internal/subcmd/edit/edit_attrs.h"
#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"

namespace kavroctl::subcmd {

std::unique_ptr<cmdline::Command> new_edit_cmd(App& app) {
  auto verb = make_verb(
      app, {"edit", {"e"}, "Edit a KAVRO component settings", "Edit a KAVRO component setting.", ""}, true);
  verb->add(make_noun({"drive_group <DG_ID> <Attribute> <Value>", {"dg"}, "Edit drive group setting",
                       "Edit drive group setting",
                       "  # Set the rebuild speed of DG0\n  kavroctl edit drive_group 0 rebuild_speed high\n" +
                           common::generate_valid_attr_str(edit_drive_group_attrs())}));
  verb->add(make_noun({"physical_drive <PD_ID> <Attribute> <Value>", {"pd"}, "Edit physical drive setting",
                       "Edit physical drive setting",
                       "  # Make PD3 a hot spare of DG0 and DG1\n  kavroctl edit physical_drive 3 hotspare 0-1\n" +
                           common::generate_valid_attr_str(edit_physical_drive_attrs())}));
  verb->add(make_noun({"config <config_name> <value>", {"conf"}, "Edit a global config", "Edit a global config",
                       "  # Store the SED key of one drive (typed without echo)\n"
                       "  kavroctl edit config sed nqn.2014-08.org.example\n"
                       "  # Store the SED keys of a file of \"NQN/WWID,KEY\" lines\n"
                       "  kavroctl edit config sed file keys.txt"}));
  return verb;
}

}  // namespace kavroctl::subcmd
