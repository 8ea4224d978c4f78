#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"

namespace kavroctl::subcmd {

std::unique_ptr<cmdline::Command> new_icreate_cmd(App& app) {
  auto verb = make_verb(app,
                        {"icreate",
                         {"ic", "icre", "icrt"},
                         "Create a RAID component in interactive mode",
                         "Create a RAID component in interactive mode.",
                         "  # Create physical drives\n"
                         "  kavroctl icreate physical_drive\n"
                         "  # Create a drive group\n"
                         "  kavroctl icreate drive_group\n"
                         "  # Create a virtual drive\n"
                         "  kavroctl icreate virtual_drive"},
                        true);

  auto pd = make_noun({"physical_drive", {"pd"}, "Create physical drives with interactive mode",
                       "Create physical drives with interactive mode", ""});
  pd->add_bool("dblfwd", "f", false, "Door Bell Forwarding");
  pd->add_int32("numa-node", "n", -1, "Filter available NVMe drives by NUMA node");
  verb->add(std::move(pd));
  verb->add(make_noun({"drive_group", {"dg"}, "Create a drive group with interactive mode",
                       "Create a drive group with interactive mode", ""}));
  verb->add(make_noun({"virtual_drive", {"vd"}, "Create a virtual drive with interactive mode",
                       "Create a virtual drive with interactive mode", ""}));
  return verb;
}

}  // namespace kavroctl::subcmd
