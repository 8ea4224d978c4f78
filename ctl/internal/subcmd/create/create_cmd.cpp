#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"

namespace kavroctl::subcmd {

std::unique_ptr<cmdline::Command> new_create_cmd(App& app) {
  auto verb = make_verb(app,
                        {"create",
                         {"c", "cre", "crt"},
                         "Create a RAID component",
                         "Create a RAID component.",
                         "  # Create a physical drive from an NVMe drive by its NQN\n"
                         "  kavroctl create physical_drive nqn.2014-08.org.nvmexpress:uuid:0000\n"
                         "  # Create a RAID0 drive group of PD0 and PD1\n"
                         "  kavroctl create drive_group RAID0 0 1\n"
                         "  # Create a 10GB virtual drive on DG0\n"
                         "  kavroctl create virtual_drive 0 10GB"},
                        true);

  auto pd = make_noun({"physical_drive <nqn or devpath>...", {"pd"}, "Create a physical drive",
                       "Create a physical drive.", ""});
  pd->add_bool("dblfwd", "f", false, "Door Bell Forwarding");
  pd->add_bool("quiet", "q", false, "Disable printing of dots");
  pd->add_string("size", "s", "", "specify restricted size for pd").hidden = true;
  verb->add(std::move(pd));

  auto dg = make_noun({"drive_group <Mode> <PD_ID>...",
                       {"dg"},
                       "Create a drive group",
                       "Create a drive group.",
                       "  # Create a RAID10 drive group of PD0 and PD1\n"
                       "  kavroctl create drive_group RAID10 0 1\n"
                       "  # Create a RAID5 drive group of PD0, PD1, PD2 and PD5\n"
                       "  kavroctl create drive_group RAID5 0 1 2 5\n"
                       "  kavroctl create drive_group RAID5 0-2 5\n"
                       "  # Modes: RAID0, RAID1, RAID10, RAID5, RAID6"});
  dg->add_bool("background-init", "b", false, "Background initialization");
  dg->add_bool("force-clean", "f", false, "Ignore initialization(Danger)");
  dg->add_bool("foreground-init", "z", false, "Foreground initialization(Write Zeros)");
  dg->add_bool("quiet", "q", false, "Disable printing of dots");
  verb->add(std::move(dg));

  auto vd = make_noun({"virtual_drive <DG_ID> [size]",
                       {"vd"},
                       "Create a virtual drive",
                       "Create a virtual drive.",
                       "  # Create a virtual drive with all free size of DG0\n"
                       "  kavroctl create virtual_drive 0\n"
                       "  # Create a 500GB virtual drive on DG0\n"
                       "  kavroctl create virtual_drive 0 500GB"});
  vd->add_bool("force-clean", "f", false, "Ignore initialization");
  verb->add(std::move(vd));
  return verb;
}

}  // namespace kavroctl::subcmd
