#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"

namespace kavroctl::subcmd {

std::unique_ptr<cmdline::Command> new_describe_cmd(App& app) {
  auto verb = make_verb(app,
                        {"describe", {"desc"}, "Show details of a RAID component", "Show details of a RAID component",
                         ""},
                        true);
  verb->add(make_noun({"drive_group <DG_ID>", {"dg"}, "Describe drive group information",
                       "Describe drive group information", "  # Describe DG0\n  kavroctl describe drive_group 0"}));
  verb->add(make_noun({"virtual_drive <DG_ID> <VD_ID>", {"vd"}, "Describe virtual drive information",
                       "Describe virtual drive information",
                       "  # Describe VD1 of DG0\n  kavroctl describe virtual_drive 0 1"}));
  verb->add(make_noun({"physical_drive <PD_ID>", {"pd"}, "Describe physical drive", "Describe physical drive",
                       "  # Describe PD0\n  kavroctl describe physical_drive 0"}));
  verb->add(make_noun({"config <config_name>", {"conf"}, "Describe config information", "Describe config information",
                       "  # Describe the LED settings\n  kavroctl describe config led\n"
                       "  # Describe the SED keys\n  kavroctl describe config sed"}));
  verb->add(make_noun({"consistency_check", {"cc"}, "Describe consistency check information",
                       "Describe consistency check information",
                       "  # Describe the consistency check settings\n  kavroctl describe consistency_check"}));
  return verb;
}

}  // namespace kavroctl::subcmd
