/*
 * Runs the describe command against canned service replies and saved MD configurations, and
 * compares exit codes and printed text. A test fills the reply held by a member of api_, runs the
 * command line with run_s, then checks stdout, stderr and, where it matters, the last request the
 * service received. For MD objects it saves a configuration through md_ first, and the service
 * call count must stay at zero. The reply objects keep their contents between runs, so a later
 * step in a test builds on what earlier steps left there.
 */
#include "internal/subcmd/describe/describe_text.h"
#include "md_service_ctl_test.h"

namespace kavroctl::testing {
namespace {

class DescribeTest : public MdServiceCtlTest {};

// The formatting helpers are called directly, so no fixture is needed.
TEST(DescribeText, SizesWithByteCountAndBigCounters) {
  EXPECT_EQ(subcmd::describe::size_with_bytes(999), "999 B");
  // Units are decimal and start at 1000: 999 prints as bare bytes, while 1000 gets a scaled figure
  // with the exact count in brackets.
  EXPECT_EQ(subcmd::describe::size_with_bytes(1000), "1.0 kB (1000 B)");
  EXPECT_EQ(subcmd::describe::size_with_bytes(2048), "2.0 kB (2048 B)");
  EXPECT_EQ(subcmd::describe::parse_big_int_to_string(0, 0), "0");
  // The first argument is the low 64-bit half and the second the high half, so (0, 1) is 2^64.
  // With both halves at their maximum the result is 2^128 - 1, the largest value that must print
  // without loss.
  EXPECT_EQ(subcmd::describe::parse_big_int_to_string(0, 1), "18446744073709551616");
  EXPECT_EQ(subcmd::describe::parse_big_int_to_string(UINT64_MAX, UINT64_MAX),
            "340282366920938463463374607431768211455");
  EXPECT_EQ(subcmd::describe::id_list_text(std::vector<int>{}), "[]");
}

// Covers the text and JSON forms of a service-held group, including how the two mode flags combine
// and how sync progress is derived.
TEST_F(DescribeTest, DriveGroupOfTheService) {
  auto* dg = api_.DriveGroupDescribe_.reply.mutable_drive_group();
  dg->set_dg_id(1);
  dg->set_mode(::kvapi::DGM_RAID5);
  // Both mode flags are set on purpose: the expected text shows only (Rescue), so rescue takes
  // precedence over read-only.
  dg->set_is_rescue_mode_enabled(true);
  dg->set_is_readonly_mode_enabled(true);
  // Blocks are counted as 4096 bytes, so 1000 blocks give 4096000 B. With all of them used, the
  // free space comes out as 0 B.
  dg->set_block_num(1000);
  dg->set_used_block_num(1000);
  dg->set_state(::kvapi::DGS_INIT);
  // Position 1 of 2 is what becomes 50.00% in the state line.
  dg->set_sync_cur_pos(1);
  dg->set_sync_end_pos(2);
  dg->set_rebuilding_dg_id(1);
  for (int id : {0, 1, 2}) dg->add_pd_ids(id);
  dg->set_vd_num(2);
  (*dg->mutable_attrs())["rebuild_speed"] = "high";
  (*dg->mutable_attrs())["a"] = "b";

  RunOutput r = run_s({"describe", "dg", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Describe drive group successfully.\n");
  // The attributes are expected in key order, a before rebuild_speed, although they were inserted
  // the other way round. Column padding is part of the comparison.
  EXPECT_EQ(r.out,
            "DG ID:              1\n"
            "Mode:               RAID5 (Rescue)\n"
            "Capacity:           4.1 MB (4096000 B)\n"
            "Free Space:         0 B\n"
            "Used Space:         4.1 MB (4096000 B)\n"
            "State:              INIT (50.00% in-progress)\n"
            "PD IDs:             [0 1 2]\n"
            "Number of VDs:      2\n"
            "Attributes:         \n"
            "                    a = b\n"
            "                    rebuild_speed = high\n");
  EXPECT_EQ(api_.DriveGroupDescribe_.last().dg_id(), 1);

  // dg points into the stored reply, so this change is seen by the next run. With rescue off, the
  // read-only flag set earlier becomes visible.
  dg->set_is_rescue_mode_enabled(false);
  RunOutput ro = run_s({"describe", "drive_group", "1"});
  EXPECT_NE(ro.out.find("Mode:               RAID5 (Read-Only)\n"), std::string::npos);

  // An id of -1 must be taken as an argument and not as a flag, and it reaches the service
  // unchanged. The reply is canned, which is why the JSON below still says DgId 1.
  RunOutput j = run_s({"describe", "dg", "-1", "--format", "json"});
  EXPECT_EQ(api_.DriveGroupDescribe_.last().dg_id(), -1);
  // JSON carries sizes as plain byte counts and splits the single state line of the text form into
  // State, Progress and Status.
  EXPECT_EQ(j.out,
            "{\n"
            "    \"ErrorCode\": 0,\n"
            "    \"ErrorMessage\": \"\",\n"
            "    \"Result\": {\n"
            "        \"DgId\": 1,\n"
            "        \"Mode\": \"RAID5 (Read-Only)\",\n"
            "        \"Capacity\": 4096000,\n"
            "        \"Free\": 0,\n"
            "        \"Used\": 4096000,\n"
            "        \"State\": \"INIT\",\n"
            "        \"Progress\": \"50.00%\",\n"
            "        \"Status\": \"in-progress\",\n"
            "        \"PdIds\": [\n"
            "            0,\n"
            "            1,\n"
            "            2\n"
            "        ],\n"
            "        \"NumOfVds\": 2,\n"
            "        \"Attrs\": {\n"
            "            \"a\": \"b\",\n"
            "            \"rebuild_speed\": \"high\"\n"
            "        }\n"
            "    }\n"
            "}\n");
}

// Checks which group ids are refused, which are looked up in the MD configuration without a
// service call, and how an MD group is printed.
TEST_F(DescribeTest, DriveGroupIdsAndMdGroups) {
  RunOutput eight = run_s({"describe", "dg", "8"});
  // Exit code 3 marks a malformed command line. 8 is a valid number but outside the accepted id
  // range, hence "value out of range" and not "invalid syntax".
  EXPECT_EQ(eight.code, 3);
  EXPECT_EQ(first_line(eight.err),
            "Describe drive group failed: Specified DG ID incorrect format: parsing \"8\": value out of range\n");
  RunOutput two = run_s({"describe", "dg", "1", "2"});
  EXPECT_EQ(two.code, 3);
  EXPECT_EQ(first_line(two.err), "Describe drive group failed: Requires exactly 1 argument(s)\n");

  // Even with JSON requested, this failure leaves stdout empty and puts a plain message on stderr.
  // It ends with code 2, unlike the argument errors above.
  RunOutput missing = run_s({"describe", "dg", "5", "--format", "json"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "Describe drive group DG5 failed: DG5 does not exist\n");
  EXPECT_EQ(missing.out, "");
  // None of the commands so far may have reached the service: two fail on their arguments, and DG5
  // is looked up elsewhere.
  EXPECT_EQ(api_.DriveGroupDescribe_.calls(), 0u);

  ::kvapi::MDConfig md;
  // The map key is the group id. Nothing was saved before this point, which is why DG5 could not
  // be found above.
  auto& dg = (*md.mutable_dg_map())[4];
  dg.set_mode("RAID1");
  // MD capacity is already in bytes, so 2000 prints as 2.0 kB with no block conversion.
  dg.set_capacity(2000);
  (*dg.mutable_pds())[41] = "nqn.b";
  (*dg.mutable_pds())[40] = "nqn.a";
  (*dg.mutable_vds())[0].set_md_uuid("u");
  // The command reads the saved configuration, so the save has to come before the run.
  md_.save(md);
  RunOutput r = run_s({"describe", "dg", "4"});
  EXPECT_EQ(r.code, 0) << r.err;
  // An MD group reports its whole capacity as used. The drive ids were inserted as 41, 40 and must
  // come out ascending.
  EXPECT_EQ(r.out,
            "DG ID:              4\n"
            "Mode:               RAID1\n"
            "Capacity:           2.0 kB (2000 B)\n"
            "Free Space:         0 B\n"
            "Used Space:         2.0 kB (2000 B)\n"
            "State:              OFFLINE\n"  // neither drive can be found
            "PD IDs:             [40 41]\n"
            "Number of VDs:      1\n"
            "Attributes:         \n");
}

// Describes a service-held virtual drive twice, first without and then with an exported target,
// since the Exported field changes shape between the two.
TEST_F(DescribeTest, VirtualDriveOfTheService) {
  auto* vd = api_.VirtualDriveDescribe_.reply.mutable_virtual_drive();
  vd->set_dg_id(0);
  vd->set_vd_id(3);
  vd->set_model("KAVRO VD");
  vd->set_nqn("nqn.vd3");
  vd->set_dev_path("/dev/kvd3");
  vd->set_state(::kvapi::DGS_OPTIMAL);
  vd->set_description("db");
  vd->set_block_num(0);
  RunOutput r = run_s({"describe", "vd", "0", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
  // An empty target list is printed inline as [], with no table.
  EXPECT_EQ(r.out,
            "DG ID:              0\n"
            "VD ID:              3\n"
            "Model:              KAVRO VD\n"
            "NQN:                nqn.vd3\n"
            "DevicePath:         /dev/kvd3\n"
            "Size:               0 B\n"
            "State:              OPTIMAL\n"
            "Description:        db\n"
            "Exported:           []\n");
  auto req = api_.VirtualDriveDescribe_.last();
  // The first argument is the group and the second the drive; using different values, 0 and 3,
  // would expose a swap.
  EXPECT_EQ(req.dg_id(), 0);
  EXPECT_EQ(req.vd_id(), 3);

  // vd still points into the stored reply, so adding a target here is enough to change the next
  // answer.
  auto* t = vd->add_exported_targets();
  t->set_port_id(1);
  t->set_trans_type("tcp");
  t->mutable_iface_ip()->set_ip("10.0.0.1");
  t->mutable_iface_ip()->set_interface("eth0");
  t->set_addr_fam("ipv4");
  t->set_srvc_id("4420");
  RunOutput e = run_s({"describe", "vd", "0", "3"});
  // Once there is a target, a table follows the label. Columns are as wide as their longest cell
  // or heading: ADDRESS is stretched to the eight characters of 10.0.0.1. The port is
  // right-aligned and the text cells are left-aligned.
  EXPECT_NE(e.out.find("Exported:           \n"
                       "│──────│────────────────│──────────│───────────│────────────────│────────────│\n"
                       "│ PORT │ TRANSPORT TYPE │ ADDRESS  │ INTERFACE │ ADDRESS FAMILY │ SERVICE ID │\n"
                       "│──────│────────────────│──────────│───────────│────────────────│────────────│\n"
                       "│    1 │ tcp            │ 10.0.0.1 │ eth0      │ ipv4           │ 4420       │\n"),
            std::string::npos)
      << e.out;
  // In JSON the port stays a number while the service id is a string, as in the reply.
  RunOutput j = run_s({"describe", "vd", "0", "3", "--format", "json"});
  EXPECT_NE(j.out.find("        \"Exported\": [\n"
                       "            {\n"
                       "                \"Port\": 1,\n"
                       "                \"TransportType\": \"tcp\",\n"
                       "                \"Address\": \"10.0.0.1\",\n"
                       "                \"Interface\": \"eth0\",\n"
                       "                \"AddressFamily\": \"ipv4\",\n"
                       "                \"ServiceId\": \"4420\"\n"
                       "            }\n"
                       "        ]\n"),
            std::string::npos)
      << j.out;
}

// Runs the bad command lines first, while no MD configuration exists, then saves one and describes
// an MD drive from it.
TEST_F(DescribeTest, VirtualDriveArgumentsAndMdDrives) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  // Malformed arguments end with code 3, a missing object with code 5. 4294967296 is 2^32, one
  // past the largest unsigned 32-bit value, so it is out of range. The DG4 row depends on running
  // before the save below; afterwards that same command succeeds.
  const std::vector<Case> cases = {
      {{"describe", "vd", "0"}, 3, "Describe virtual drive failed: Requires exactly 2 argument(s)\n"},
      {{"describe", "vd", "x", "1"}, 3,
       "Describe virtual drive failed: Specified DG ID incorrect format: parsing \"x\": invalid syntax\n"},
      {{"describe", "vd", "0", "4294967296"}, 3,
       "Describe virtual drive failed: Specified VD ID incorrect format: parsing \"4294967296\": value out of range\n"},
      {{"describe", "vd", "4", "1"}, 5, "Describe virtual drive failed: DG4 does not exist\n"},
  };
  for (const auto& c : cases) {
    RunOutput r = run_s(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[2];
    EXPECT_EQ(first_line(r.err), c.line);
  }
  ::kvapi::MDConfig md;
  auto& dg = (*md.mutable_dg_map())[4];
  auto& vd = (*dg.mutable_vds())[1];
  vd.set_capacity(5000000000ull);
  // The uuid links the configured drive to the running array added below, and it also forms the
  // tail of the expected NQN.
  vd.set_md_uuid("aaaa:bbbb");
  md_.save(md);
  // The array has the same uuid as the configured drive, so describe takes the device path
  // /dev/md126 from it. Its "delayed" progress appears as REBUILD (pending) in place of a
  // percentage.
  md_.add_array({"md126", "aaaa:bbbb", {{"dev-nvme0n1p1"}}, "active", "1", "delayed"});

  // The group now exists but holds only drive 1, so the message names the drive and no longer the
  // group. The exit code is 5 in both cases.
  RunOutput none = run_s({"describe", "vd", "4", "2"});
  EXPECT_EQ(none.code, 5);
  EXPECT_EQ(none.err, "Describe virtual drive failed: VD2 does not exist\n");
  RunOutput r = run_s({"describe", "vd", "4", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Description and Exported have no value for this MD drive, yet their lines are still printed,
  // one blank and one as [].
  EXPECT_EQ(r.out,
            "DG ID:              4\n"
            "VD ID:              1\n"
            "Model:              KAVRO MD\n"
            "NQN:                nqn.2023-01.com.stellamarch:md:aaaa:bbbb\n"
            "DevicePath:         /dev/md126\n"
            "Size:               5.0 GB (5000000000 B)\n"
            "State:              REBUILD (pending)\n"
            "Description:        \n"
            "Exported:           []\n");
  // Covers the whole test: neither the rejected arguments nor the MD lookups may call the service.
  EXPECT_EQ(api_.VirtualDriveDescribe_.calls(), 0u);
}

// Fills the LED settings only in part, so that the expected YAML shows both the converted values
// and what is printed for entries left out.
TEST_F(DescribeTest, LedSettingsAsYaml) {
  auto* led = api_.ConfigDescribe_.reply.mutable_led_conf();
  led->set_auto_import(true);
  led->set_vendor("Dell");
  led->set_product("R750");
  led->set_slot_id_offset(2);
  led->set_use_conf_addr(true);
  led->set_use_conf_pattern(true);
  // led_bdf and led_domain are parallel lists. Each pair is joined into one 32-bit hex number with
  // the domain in the top byte: domain 1 and 0x10300 give 0x01010300.
  led->add_led_bdf(0x10300);
  led->add_led_domain(1);
  (*led->mutable_pwr_state())[0] = 0;
  (*led->mutable_pwr_state())[1] = 0x10;
  (*led->mutable_pwr_state())[2] = 0x20;
  (*led->mutable_attn_state())[1] = 3;
  (*led->mutable_pattern())[0].set_pwr(::kvapi::LS_ON);
  (*led->mutable_pattern())[1].set_pwr(::kvapi::LS_ON);
  (*led->mutable_pattern())[1].set_attn(::kvapi::LS_BLINK);
  // Keys name the state a pattern belongs to: 3 prints as locate. Steps keep the order in which
  // they were added.
  auto& locate = (*led->mutable_special_pattern())[3];
  auto* s1 = locate.add_pattern_steps();
  s1->set_type(::kvapi::LT_ATTN);
  s1->set_stat(::kvapi::LS_BLINK);
  s1->set_ms(500);
  auto* s2 = locate.add_pattern_steps();
  s2->set_type(::kvapi::LT_ATTN);
  s2->set_stat(::kvapi::LS_OFF);
  s2->set_ms(500);
  // Key 9 has no name of its own, so its steps are printed under "unknown" and not dropped.
  auto* s3 = (*led->mutable_special_pattern())[9].add_pattern_steps();
  s3->set_type(::kvapi::LT_PWR);
  s3->set_stat(::kvapi::LS_ON);
  s3->set_ms(100);

  RunOutput r = run_s({"describe", "config", "led"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(api_.ConfigDescribe_.last().type(), ::kvapi::CT_LED);
  // The YAML goes to stderr after the status line, and stdout stays empty. A script reading only
  // stdout gets nothing in this format.
  EXPECT_EQ(r.out, "");
  // State keys 0, 1 and 2 print as off, on and blink, in hex. Entries missing from the maps still
  // appear: attn has only key 1, so its off and blink read 0x0, and the rebuild and locate
  // patterns read off. The words on and off are quoted because YAML 1.1 parsers read them bare as
  // booleans; blink needs no quotes.
  EXPECT_EQ(r.err,
            "Describe config successfully.\n"
            "auto_import: true\n"
            "vendor: Dell\n"
            "product: R750\n"
            "enabled_cmd: \"\"\n"
            "init_all_led: false\n"
            "slot_id_offset: 2\n"
            "use_conf_addr: true\n"
            "use_conf_pattern: true\n"
            "led_bdf:\n"
            "- \"0x01010300\"\n"
            "led_reg:\n"
            "  pwr:\n"
            "    addr: \"\"\n"
            "    mask: \"\"\n"
            "  attn:\n"
            "    addr: \"\"\n"
            "    mask: \"\"\n"
            "led_state:\n"
            "  pwr:\n"
            "    \"off\": \"0x0\"\n"
            "    \"on\": \"0x10\"\n"
            "    blink: \"0x20\"\n"
            "  attn:\n"
            "    \"off\": \"0x0\"\n"
            "    \"on\": \"0x3\"\n"
            "    blink: \"0x0\"\n"
            "led_pattern:\n"
            "  normal:\n"
            "    pwr: \"on\"\n"
            "    attn: \"off\"\n"
            "  failure:\n"
            "    pwr: \"on\"\n"
            "    attn: blink\n"
            "  rebuild:\n"
            "    pwr: \"off\"\n"
            "    attn: \"off\"\n"
            "  locate:\n"
            "    pwr: \"off\"\n"
            "    attn: \"off\"\n"
            "special_pattern:\n"
            "  locate:\n"
            "  - led_type: attn\n"
            "    stat: blink\n"
            "    ms: 500\n"
            "  - led_type: attn\n"
            "    stat: \"off\"\n"
            "    ms: 500\n"
            "  unknown:\n"
            "  - led_type: pwr\n"
            "    stat: \"on\"\n"
            "    ms: 100\n"
            "\n");

  // With configured addresses off, the state values become empty strings even though the reply
  // still holds them. The LedBdf list does not depend on this flag and is still printed.
  led->set_use_conf_addr(false);
  RunOutput j = run_s({"describe", "conf", "led", "--format", "json"});
  EXPECT_NE(j.out.find("        \"State\": {\n"
                       "            \"Pwr\": {\n"
                       "                \"Off\": \"\",\n"
                       "                \"On\": \"\",\n"
                       "                \"Blink\": \"\"\n"
                       "            },\n"),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("        \"LedBdf\": [\n            \"0x01010300\"\n        ],\n"), std::string::npos);
}

// Covers the SED listing, filled and empty, and how the config name itself is checked.
TEST_F(DescribeTest, SedKeysAndConfigNames) {
  api_.ConfigDescribe_.reply.mutable_sed_reply()->add_guids("nqn.a");
  api_.ConfigDescribe_.reply.mutable_sed_reply()->add_guids("nqn.b");
  // The surplus argument after "sed" is accepted and has no effect.
  RunOutput r = run_s({"describe", "config", "sed", "ignored"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(api_.ConfigDescribe_.last().type(), ::kvapi::CT_SED);
  // Unlike the LED settings, this listing goes to stdout.
  EXPECT_EQ(r.out, "Totally 2 SED keys.\nDevice GUIDs:\n    nqn.a\n    nqn.b\n");
  RunOutput j = run_s({"describe", "config", "sed", "--format", "json"});
  EXPECT_EQ(j.out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n        \"guids\": [\n"
            "            \"nqn.a\",\n            \"nqn.b\"\n        ]\n    }\n}\n");
  api_.ConfigDescribe_.reply.Clear();
  // With no keys the "Device GUIDs:" heading is left out as well.
  EXPECT_EQ(run_s({"describe", "config", "sed"}).out, "Totally 0 SED keys.\n");

  // Earlier runs in this test did call the service, so the count is remembered here and must be
  // unchanged after the two failures.
  size_t calls = api_.ConfigDescribe_.calls();
  // Config names are case-sensitive: LED is unknown although led works. An unknown name ends with
  // code 5, a missing one with code 3.
  RunOutput upper = run_s({"describe", "config", "LED"});
  EXPECT_EQ(upper.code, 5);
  EXPECT_EQ(upper.err, "Describe config failed: Unknown config: LED\n");
  RunOutput none = run_s({"describe", "config"});
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(first_line(none.err), "Describe config failed: Requires at least 1 argument(s)\n");
  EXPECT_EQ(api_.ConfigDescribe_.calls(), calls);
}

// Steps one stored reply through the states of a consistency check and compares the text after
// each change.
TEST_F(DescribeTest, ConsistencyCheckSettingsAndRunningTask) {
  // cc refers to the stored reply itself, so later edits to it, and to the sub-tasks taken from
  // it, show up in the next run.
  auto& cc = api_.CCDescribe_.reply;
  cc.set_schedule_mode(::kvapi::CCS_WEEKLY);
  // Epoch seconds are printed in UTC: 1700000000 is 2023-11-14 22:13:20.
  cc.set_schedule_base_epoch(1700000000);
  cc.add_excluded_dgs(1);
  cc.add_excluded_dgs(3);
  cc.set_cc_policy(::kvapi::CCP_AUTO_FIX);
  // These lines are the same with and without a running task, so the text is kept for both
  // comparisons. The next schedule was never set, and a time of 0 prints as blank, not as 1970.
  const std::string settings =
      "Schedule Mode:      weekly\n"
      "Schedule Base:      2023-11-14 22:13:20 +0000 UTC\n"
      "Excluded DGs:       [1 3]\n"
      "Policy:             auto_fix\n"
      "Next Schedule:      \n";
  RunOutput idle = run_s({"describe", "cc"});
  EXPECT_EQ(idle.code, 0) << idle.err;
  EXPECT_EQ(idle.out, settings);

  auto* task = cc.mutable_cur_task();
  task->set_running(true);
  auto* a = task->add_sub_tasks();
  a->set_dg_id(0);
  // Started and not ended means Checking, with progress 1 of 4 shown as 25.00%.
  a->set_cur_pos(1);
  a->set_end_pos(4);
  a->set_started_epoch(1700000000);
  auto* b = task->add_sub_tasks();
  b->set_dg_id(2);
  // This sub-task has no start time, so apart from the aborted flag it would count as pending, as
  // the step further down shows.
  b->set_aborted(true);
  RunOutput running = run_s({"describe", "consistency_check"});
  EXPECT_EQ(running.out, settings +
                             "Current Task:       2 DG(s)\n"
                             "                    -DG0: Checking (progress: 25.00%)\n"
                             "                    \tStart Time: 2023-11-14 22:13:20 +0000 UTC\n"
                             "                    \tEnd Time: \n"
                             "                    -DG2: Aborted\n"
                             "                    \tStart Time: \n"
                             "                    \tEnd Time: \n");

  // Pending and completed sub-tasks.
  b->set_aborted(false);
  RunOutput pending = run_s({"describe", "cc"});
  EXPECT_NE(pending.out.find("-DG2: Pending\n"), std::string::npos);
  // A start and an end time together turn Pending into Completed; the positions of this sub-task
  // are still unset.
  b->set_started_epoch(5);
  b->set_end_epoch(6);
  RunOutput done = run_s({"describe", "cc"});
  EXPECT_NE(done.out.find("-DG2: Completed\n"), std::string::npos);

  RunOutput j = run_s({"describe", "cc", "--format", "json"});
  // JSON keeps times as raw epoch numbers, so the unset next schedule is 0 here where the text
  // form is blank.
  EXPECT_NE(j.out.find("        \"ScheduleMode\": \"weekly\",\n"
                       "        \"ScheduleBaseTime\": 1700000000,\n"
                       "        \"ExcludedDgs\": [\n"
                       "            1,\n"
                       "            3\n"
                       "        ],\n"
                       "        \"Policy\": \"auto_fix\",\n"
                       "        \"NextScheduleTime\": 0,\n"
                       "        \"CurrentTask\": {\n"
                       "            \"Running\": true,\n"),
            std::string::npos)
      << j.out;
}

// Checks a service-held physical drive: the cleaned-up identity fields, the unit conversions and
// the SMART table, with and without a log in the reply.
TEST_F(DescribeTest, PhysicalDriveWithItsSmartLog) {
  auto* pd = api_.PhysicalDriveDescribe_.reply.mutable_physical_drive();
  pd->set_pd_id(0);
  pd->set_dg_id(-1);
  pd->set_slot_id(-1);
  pd->set_guid("nqn.p0");
  // The trailing blanks in model and serial must be gone from the output.
  pd->set_model("M  ");
  pd->set_serial("SN ");
  // Sectors count as 512 bytes: 1953125000 * 512 is exactly 10^12, printed as 1.0 TB. Drive
  // capacity carries no byte count in brackets.
  pd->set_sector_num(1953125000);
  pd->set_state(::kvapi::PDS_ONLINE);
  pd->set_devpath("/dev/nvme0n1");
  // A NUMA node of -1 prints as N/A, whereas -1 for the group and slot is printed as it is.
  pd->set_numa_node(-1);
  (*pd->mutable_attrs())["fw"] = "1.0";
  auto* smart = pd->mutable_smart_log();
  smart->set_temperature(35);
  smart->set_available_spare(100);
  // Only the high half is set, so the 128-bit counter equals 2^64. A formatter that ignored the
  // high half would print 0.
  smart->set_data_units_read_high(1);
  smart->set_thermal_temperature_2_total_time(7);

  RunOutput r = run_s({"describe", "pd", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Describe physical drive successfully.\n");
  // Only the part before the SMART table is compared whole; the table is sampled below.
  EXPECT_EQ(r.out.substr(0, r.out.find("SMART Log:")),
            "PD ID:              0\n"
            "DG ID:              -1\n"
            "Slot ID:            -1\n"
            "GUID:               nqn.p0\n"
            "Model:              M\n"
            "Serial:             SN\n"
            "Capacity:           1.0 TB\n"
            "State:              ONLINE\n"
            "Device Path:        /dev/nvme0n1\n"
            "Numa Node:          N/A\n"
            "Attributes:         \n"
            "                    fw = 1.0\n");
  // The list has three strings, not five: the first four literals join into one, which also proves
  // that the heading and first three entries are adjacent. Kelvin is Celsius plus 273, so 35 gives
  // 308.
  for (const std::string line :
       {"SMART Log:          \n"
        "                    Critical Warning                         : 0                             \n"
        "                    Composite Temperature                    : 35°C (308 Kelvin)             \n"
        "                    Available Spare                          : 100%                          \n",
        "                    Data Units Read                          : 18446744073709551616          \n",
        "                    Thermal Management T2 Total Time         : 7                             \n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  // 12 lines up to the attribute plus the SMART heading make 13, and the table adds 22 entries.
  // Adding a field or an entry means changing this sum.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 13 + 22);
  EXPECT_EQ(api_.PhysicalDriveDescribe_.last().pd_id(), 0);

  RunOutput j = run_s({"describe", "pd", "0", "--format", "json"});
  // The SMART log is a list of key and value pairs, which preserves the table order, and the
  // values are the same formatted strings as in the text.
  EXPECT_NE(j.out.find("        \"SMARTLog\": [\n"
                       "            {\n"
                       "                \"Key\": \"Critical Warning\",\n"
                       "                \"Value\": \"0\"\n"
                       "            },\n"
                       "            {\n"
                       "                \"Key\": \"Composite Temperature\",\n"
                       "                \"Value\": \"35°C (308 Kelvin)\"\n"),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("        \"GUID\": \"nqn.p0\",\n"), std::string::npos);
  EXPECT_NE(j.out.find("        \"DevicePath\": \"/dev/nvme0n1\",\n        \"Attributes\": {\n"), std::string::npos);

  // Without a SMART log every entry reads 0.
  pd->clear_smart_log();
  RunOutput zero = run_s({"describe", "pd", "0"});
  EXPECT_NE(zero.out.find("Composite Temperature                    : 0°C (273 Kelvin)"), std::string::npos);
}

// Covers the limits of the drive id and the description of a drive known only from the MD
// configuration.
TEST_F(DescribeTest, PhysicalDriveIdsAndMdDrives) {
  RunOutput abc = run_s({"describe", "pd", "abc"});
  EXPECT_EQ(abc.code, 3);
  EXPECT_EQ(first_line(abc.err),
            "Describe physical drive failed: Specified PD ID incorrect format: parsing \"abc\": invalid syntax\n");
  // The low 32 bits of the id travel.
  EXPECT_EQ(run_s({"describe", "pd", "4294967295"}).code, 0);
  // 4294967295 has all 32 bits set, which reads as -1 in the signed request field. One more no
  // longer fits in 32 bits and is refused.
  EXPECT_EQ(api_.PhysicalDriveDescribe_.last().pd_id(), -1);
  EXPECT_EQ(run_s({"describe", "pd", "4294967296"}).code, 3);

  RunOutput missing = run_s({"describe", "pd", "40"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "Describe physical drive PD40 failed: PD40 does not exist\n");

  ::kvapi::MDConfig md;
  auto& m = (*md.mutable_pd_map())[40];
  m.set_dg_id(4);
  // The newline at the end of the stored GUID must not break the output line, so it is trimmed
  // like the blank after the model.
  m.set_guid("nqn.m40\n");
  m.set_model("MD ");
  // This capacity is in bytes, unlike the sector count of a service-held drive, yet both tests
  // arrive at 1.0 TB.
  m.set_capacity(1000000000000ull);
  (*(*md.mutable_dg_map())[4].mutable_pds())[40] = "nqn.m40";
  md_.save(md);
  // The device carries the drive's NQN; from it come the ONLINE state and the path /dev/nvme3n1.
  md_.add_nvme("nvme3n1", "nqn.m40");
  RunOutput r = run_s({"describe", "pd", "40"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Fields without a source stay blank but keep their label. The NUMA node is blank here, not N/A,
  // and the SMART heading has no entries below it.
  EXPECT_EQ(r.out,
            "PD ID:              40\n"
            "DG ID:              4\n"
            "Slot ID:            -1\n"
            "GUID:               nqn.m40\n"
            "Model:              MD\n"
            "Serial:             \n"
            "Capacity:           1.0 TB\n"
            "State:              ONLINE\n"
            "Device Path:        /dev/nvme3n1\n"
            "Numa Node:          \n"
            "Attributes:         \n"
            "SMART Log:          \n");
}

}  // namespace
}  // namespace kavroctl::testing
