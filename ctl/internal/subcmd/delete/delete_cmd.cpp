#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"

namespace kavroctl::subcmd {

std::unique_ptr<cmdline::Command> new_delete_cmd(App& app) {
  auto verb =
      make_verb(app, {"delete", {"d", "del"}, "Delete KAVRO component", "Delete RAID component.", ""}, true);
  verb->add(make_noun({"drive_group <DG_ID>...", {"dg"}, "Delete a drive group", "Delete a drive group",
                       "  # Delete DG0 and DG1\n  kavroctl delete drive_group 0-1"}));
  auto vd = make_noun({"virtual_drive <DG_ID> <VD_ID>...", {"vd"}, "Delete a virtual drive", "Delete a virtual drive",
                       "  # Delete VD0 and VD1 of DG0\n  kavroctl delete virtual_drive 0 0-1"});
  vd->add_bool("force", "f", false, "Delete VD forcibly");
  verb->add(std::move(vd));
  verb->add(make_noun({"physical_drive <PD_ID>...", {"pd"}, "Delete a physical drive", "Delete a physical drive",
                       "  # Delete PD0, PD1 and PD2\n  kavroctl delete physical_drive 0-2"}));
  verb->add(make_noun({"config <config_name>", {"conf"}, "Delete a global config", "Delete a global config",
                       "  # Delete the LED settings\n  kavroctl delete config led\n"
                       "  # Delete the SED key of one drive\n  kavroctl delete config sed nqn.2014-08.org.example\n"
                       "  # Delete every SED key\n  kavroctl delete config sed all"}));
  auto ev = make_noun({"event", {"ev"}, "Delete event entries", "Delete event entries",
                       "  # Delete the events before 2022/05/20\n  kavroctl delete event --date 2022/05/20\n"
                       "  # Keep the newest 100 events\n  kavroctl delete event --entries 100"});
  ev->add_string("date", "d", "", "Delete event entries before the date.");
  ev->add_int32("entries", "e", -1, "Keep the latest number of entries.");
  verb->add(std::move(ev));
  return verb;
}

}  // namespace kavroctl::subcmd
