#include "internal/subcmd/subcmd_util.h"
#include "internal/subcmd/verbs.h"

namespace kavroctl::subcmd {

std::unique_ptr<cmdline::Command> new_list_cmd(App& app) {
  auto verb = make_verb(app, {"list", {"l", "ls"}, "List RAID component", "List RAID components.", ""}, true);

  auto nd = make_noun({"nvme_drive",
                       {"nd"},
                       "List NVMe drives",
                       "List NVMe drives",
                       "  # List NVMe drives that can become physical drives\n"
                       "  kavroctl list nvme_drive\n"
                       "  # List NVMe drives on NUMA node 0\n"
                       "  kavroctl list nvme_drive --numa-node 0"});
  nd->add_int32("numa-node", "n", -1, "Filter by numa node");
  verb->add(std::move(nd));

  auto pd = make_noun({"physical_drive",
                       {"pd"},
                       "List physical drives",
                       "List physical drives",
                       "  # List all PDs\n"
                       "  kavroctl list physical_drive\n"
                       "  # List PDs of DG0\n"
                       "  kavroctl list physical_drive --dg-id 0\n"
                       "  # List unused PDs\n"
                       "  kavroctl list physical_drive --free\n"
                       "  # List locating PDs\n"
                       "  kavroctl list physical_drive --locating"});
  pd->add_int32("dg-id", "d", -1, "Filter result by drive group ID");
  pd->add_int32("numa-node", "n", -1, "Filter by numa node");
  pd->add_bool("free", "f", false, "List unused PDs");
  pd->add_bool("locating", "l", false, "List locating PDs");
  verb->add(std::move(pd));

  auto dg = make_noun({"drive_group",
                       {"dg"},
                       "List drive groups",
                       "List drive groups",
                       "  # List all DGs\n"
                       "  kavroctl list drive_group\n"
                       "  # List DG0 and DG1\n"
                       "  kavroctl list drive_group --dg-id 0,1"});
  dg->add_string_list("dg-id", "d", "Filter result by drive group ID");
  verb->add(std::move(dg));

  auto vd = make_noun({"virtual_drive",
                       {"vd"},
                       "List virtual drives",
                       "List virtual drives",
                       "  # List all VDs\n"
                       "  kavroctl list virtual_drive\n"
                       "  # List the VDs of DG0\n"
                       "  kavroctl list virtual_drive --dg-id 0\n"
                       "  # List VD1 of every DG\n"
                       "  kavroctl list virtual_drive --vd-id 1"});
  vd->add_string_list("dg-id", "d", "List VDs of certain DG IDs");
  vd->add_string_list("vd-id", "v", "List certain VD IDs");
  verb->add(std::move(vd));

  auto ev = make_noun({"event",
                       {"ev"},
                       "List events",
                       "List events",
                       "  # List events of the last year\n"
                       "  kavroctl list event\n"
                       "  # List warnings and worse since a UTC time\n"
                       "  kavroctl list event --severity warning --start-time \"2023-11-01 00:00:00\""});
  ev->add_string("severity", "s", "", "Filter events by severity, severity levels: Fatal, Critical, Warning, Info");
  ev->add_string("start-time", "", "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  ev->add_string("end-time", "", "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  ev->add_string("output", "o", "", "Output to a file");
  verb->add(std::move(ev));
  return verb;
}

}  // namespace kavroctl::subcmd
