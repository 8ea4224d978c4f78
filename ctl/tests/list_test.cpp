/*
 * Runs the "list" command end to end against canned service replies and checks exit codes, the
 * status lines on the error stream, tables, JSON and the requests that went out. A test fills a
 * reply in api_, writes md state through md_ where the listing needs it, runs the command, then
 * compares the output and reads last() or calls(). Replies and md files stay in place between runs
 * of one test, so later runs with other flags see the same data. Call counts are taken before a
 * run that must not reach the service.
 */
#include "md_service_ctl_test.h"

#include <chrono>
#include <ctime>
#include <fstream>

namespace kavroctl::testing {
namespace {

class ListTest : public MdServiceCtlTest {};

// The drives go into the reply as nvme1, nvme2, nvme0, while the table must show nvme0 before
// nvme1 and leave nvme2 out because it is bound. That proves both the sort and the filter of a
// plain listing.
TEST_F(ListTest, NvmeDrivesFreeOnesSortedByPath) {
  // Appends one drive to the reply that the later list runs of this test share. Blanks in model
  // and serial are passed on as given, so that trimming is left to the command.
  auto add = [this](const std::string& path, const std::string& model, const std::string& serial,
                    const std::string& nqn, int nsid, uint64_t cap, int numa, const std::string& addr, bool bound) {
    auto* d = api_.NVMeDriveList_.reply.add_nvme_drives();
    d->set_dev_path(path);
    d->set_model(model);
    d->set_serial(serial);
    d->set_nqn(nqn);
    d->set_nsid(nsid);
    d->set_capacity(cap);
    d->set_numa_node(numa);
    d->set_address(addr);
    d->set_binded(bound);
  };
  // The trailing blanks must vanish from both table and JSON. The capacity of 512110190592 bytes
  // prints as 512 GB, so units are powers of 1000; in units of 1024 it would be about 477.
  add("/dev/nvme1n1", "SamsungX  ", "S1 ", "nqn.b", 2, 512110190592ull, 0, "0000:02:00.0", false);
  // This drive sits on NUMA node 0 like nvme1n1, so its absence from the "--numa-node 0" run shows
  // that the node filter does not bring bound drives back.
  add("/dev/nvme2n1", "Bound", "S2", "nqn.bound.one", 1, 1, 0, "0000:03:00.0", true);
  // A NUMA node of -1 means none is known and is shown as N/A. The drive must also drop out when
  // node 0 is asked for.
  add("/dev/nvme0n1", "Intel", "S0", "nqn.aaaa", 1, 1500000000ull, -1, "0000:01:00.0", false);

  RunOutput r = run_s({"list", "nd"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "List nvme drive successfully.\n");
  EXPECT_EQ(r.out,
            "│──────────────│──────────│──────────│──────│──────────│───────────│──────────────│\n"
            "│ DEVICE PATH  │ MODEL    │ NQN/WWID │ NSID │ CAPACITY │ NUMA NODE │ ADDRESS      │\n"
            "│──────────────│──────────│──────────│──────│──────────│───────────│──────────────│\n"
            "│ /dev/nvme0n1 │ Intel    │ nqn.aaaa │    1 │ 1.5 GB   │ N/A       │ 0000:01:00.0 │\n"
            "│ /dev/nvme1n1 │ SamsungX │ nqn.b    │    2 │ 512 GB   │ 0         │ 0000:02:00.0 │\n"
            "│──────────────│──────────│──────────│──────│──────────│───────────│──────────────│\n");

  // "nvme_drive" is the long form of "nd". JSON keeps the capacity as a plain byte count and adds
  // the serial, which the table has no column for, while the NUMA node is a string.
  RunOutput j = run_s({"list", "nvme_drive", "--numa-node", "0", "--format", "json"});
  EXPECT_EQ(j.out,
            "{\n"
            "    \"ErrorCode\": 0,\n"
            "    \"ErrorMessage\": \"\",\n"
            "    \"Result\": [\n"
            "        {\n"
            "            \"DevPath\": \"/dev/nvme1n1\",\n"
            "            \"Model\": \"SamsungX\",\n"
            "            \"Serial\": \"S1\",\n"
            "            \"NQN\": \"nqn.b\",\n"
            "            \"Nsid\": 2,\n"
            "            \"Capacity\": 512110190592,\n"
            "            \"Numa\": \"0\",\n"
            "            \"Address\": \"0000:02:00.0\"\n"
            "        }\n"
            "    ]\n"
            "}\n");

  // No drive is on node 5. An empty result is still a success with code 0: the notice goes to the
  // error stream and standard output stays empty, without even a table header.
  RunOutput none = run_s({"list", "nd", "-n", "5"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.err, "List nvme drive successfully.\nNo NVMe drives can be listed\n");
  EXPECT_EQ(none.out, "");
  // In JSON an empty result is still a complete document with an empty array, so a script can
  // parse it without a special case.
  RunOutput none_json = run_s({"list", "nd", "-n", "5", "--format", "json"});
  EXPECT_EQ(none_json.out, "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": []\n}\n");

  // A stray argument is a syntax error with code 3. Just the first line is compared, which leaves
  // the text after it free to change.
  RunOutput arg = run_s({"list", "nd", "extra"});
  EXPECT_EQ(arg.code, 3);
  EXPECT_EQ(first_line(arg.err), "List nvme drive failed: Requires no argument\n");
}

TEST_F(ListTest, PhysicalDriveRequestsForFlagCombinations) {
  struct Case {
    std::vector<std::string> flags;
    int32_t dg_id;
    bool all, free;
  };
  // Each row gives the flags and the request they must produce. A dg_id of -1 stands for no group,
  // and "all" is set only when neither a group nor free drives are asked for. "-l" still requests
  // all drives, so picking out the locating ones is done on the reply.
  const std::vector<Case> cases = {
      {{}, -1, true, false},
      {{"--dg-id", "2"}, 2, false, false},
      {{"--free"}, -1, false, true},
      {{"-l"}, -1, true, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"list", "pd"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunOutput r = run_s(args);
    EXPECT_EQ(r.code, 0) << r.err;
    auto req = api_.PhysicalDriveList_.last();
    EXPECT_EQ(req.dg_id(), c.dg_id);
    EXPECT_EQ(req.all(), c.all);
    EXPECT_EQ(req.free(), c.free);
  }
  // Taken after the successful runs above. The two refused commands that follow must leave this
  // count as it is.
  size_t calls = api_.PhysicalDriveList_.calls();

  // DG 0 is a real group id, so the conflict check has to notice that the flag was given; testing
  // the id for a non-zero value would let this pair through.
  RunOutput both = run_s({"list", "pd", "--free", "--dg-id", "0"});
  EXPECT_EQ(both.code, 3);
  EXPECT_EQ(first_line(both.err), "List physical drive failed: Cannot specify DG when listing free PDs\n");

  // DG 5 is looked up in the md configuration, which is absent here, so the answer is "not found"
  // with code 5 and no service call. DG 2 in the cases above went to the service instead.
  RunOutput md_dg = run_s({"list", "pd", "--dg-id", "5"});
  EXPECT_EQ(md_dg.code, 5);
  EXPECT_EQ(md_dg.err, "List physical drive failed: DG5 not found\n");
  EXPECT_EQ(api_.PhysicalDriveList_.calls(), calls);

  // An unreadable md configuration stops the listing, unless it is not read at all.
  md_.write("etc/kavro/kavro_md.conf", std::string("\xff\xff", 2));
  RunOutput bad = run_s({"list", "pd"});
  EXPECT_EQ(bad.code, 9);
  EXPECT_EQ(bad.err, "List physical drive failed: Failed to load MD config\n");
  EXPECT_EQ(run_s({"list", "pd", "--free"}).code, 0);
  EXPECT_EQ(run_s({"list", "pd", "--locating"}).code, 0);
}

// Merges two service drives with one md drive and checks how the fields of each source are turned
// into the same row. The service drives are added with id 1 before id 0, so the expected order 0,
// 1, 40 also proves the sort by id.
TEST_F(ListTest, PhysicalDriveRowsOfTheServiceAndOfMdGroups) {
  const std::string long_guid = "nqn.2014-08.org.nvmexpress:uuid:0000-1111";
  auto* p1 = api_.PhysicalDriveList_.reply.add_physical_drives();
  p1->set_pd_id(1);
  // For this drive -1 in the group and the slot means none, and both become the string "N/A" in
  // the output.
  p1->set_dg_id(-1);
  p1->set_slot_id(-1);
  p1->set_guid(long_guid + "1");
  p1->set_model("M1  ");
  // Drive sectors count 512 bytes: 2000000 * 512 = 1024000000, the capacity expected in the JSON.
  // Drive groups and virtual drives count larger blocks, as their tests show.
  p1->set_sector_num(2000000);
  p1->set_state(::kvapi::PDS_ONLINE);
  p1->set_numa_node(0);
  p1->set_devpath("/dev/nvme1n1");
  auto* p0 = api_.PhysicalDriveList_.reply.add_physical_drives();
  p0->set_pd_id(0);
  p0->set_dg_id(0);
  p0->set_slot_id(3);
  p0->set_guid(long_guid + "0");
  p0->set_state(::kvapi::PDS_REBUILD);
  p0->set_dg_state(::kvapi::DGS_RECOVERY);
  // Progress is the current position over the end position: 4217 / 10000 gives "42.17%", with two
  // decimals.
  p0->set_rebuild_cur_pos(4217);
  p0->set_rebuild_end_pos(10000);
  // The group being rebuilt is the drive's own group 0, which makes the status "in-progress" here.
  // The drive group test has the other case, where another group is being rebuilt and the status
  // is "pending".
  p0->set_rebuilding_dg_id(0);
  p0->set_numa_node(-1);
  p0->set_is_locating(true);

  ::kvapi::MDConfig md;
  auto& m = (*md.mutable_pd_map())[40];
  m.set_id(40);
  m.set_dg_id(4);
  // The blanks and the line break around this NQN must be trimmed. The result has to equal the
  // name in sysfs, or no device path would be found for the drive.
  m.set_guid(" nqn.m40 \n");
  m.set_model("MD  ");
  m.set_capacity(1000000000000ull);
  m.set_slot_id("7");
  // The group has a drive but no virtual drives, so there is no array to take a member state from
  // and the drive counts as ONLINE.
  auto& dg = (*md.mutable_dg_map())[4];
  dg.set_id(4);
  (*dg.mutable_pds())[40] = "nqn.m40";
  md_.save(md);
  // Gives the NQN a namespace in sysfs, from which the row gets its path "/dev/nvme0n1". The path
  // is not part of the md configuration saved above.
  md_.add_nvme("nvme0n1", "nqn.m40");

  RunOutput j = run_s({"list", "pd", "--format", "json"});
  EXPECT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.out,
            "{\n"
            "    \"ErrorCode\": 0,\n"
            "    \"ErrorMessage\": \"\",\n"
            "    \"Result\": [\n"
            "        {\n"
            "            \"PdId\": 0,\n"
            "            \"DgId\": \"0\",\n"
            "            \"Devpath\": \"\",\n"
            "            \"Guid\": \"" + long_guid + "0\",\n"
            "            \"Model\": \"\",\n"
            "            \"Serial\": \"\",\n"
            "            \"Capacity\": 0,\n"
            "            \"SlotId\": \"3\",\n"
            "            \"State\": \"REBUILD\",\n"
            "            \"Progress\": \"42.17%\",\n"
            "            \"Status\": \"in-progress\",\n"
            "            \"Numa\": \"N/A\"\n"
            "        },\n"
            "        {\n"
            "            \"PdId\": 1,\n"
            "            \"DgId\": \"N/A\",\n"
            "            \"Devpath\": \"/dev/nvme1n1\",\n"
            "            \"Guid\": \"" + long_guid + "1\",\n"
            "            \"Model\": \"M1\",\n"
            "            \"Serial\": \"\",\n"
            "            \"Capacity\": 1024000000,\n"
            "            \"SlotId\": \"N/A\",\n"
            "            \"State\": \"ONLINE\",\n"
            "            \"Progress\": \"\",\n"
            "            \"Status\": \"\",\n"
            "            \"Numa\": \"0\"\n"
            "        },\n"
            "        {\n"
            "            \"PdId\": 40,\n"
            "            \"DgId\": \"4\",\n"
            "            \"Devpath\": \"/dev/nvme0n1\",\n"
            "            \"Guid\": \"nqn.m40\",\n"
            "            \"Model\": \"MD\",\n"
            "            \"Serial\": \"\",\n"
            "            \"Capacity\": 1000000000000,\n"
            "            \"SlotId\": \"7\",\n"
            "            \"State\": \"ONLINE\",\n"
            "            \"Progress\": \"\",\n"
            "            \"Status\": \"\",\n"
            "            \"Numa\": \"\"\n"
            "        }\n"
            "    ]\n"
            "}\n");

  // The table folds State, Progress and Status into one cell, "REBUILD (42.17% in-progress)". For
  // the md drive the NUMA cell is blank, unlike the N/A of a service drive whose node is -1.
  RunOutput t = run_s({"list", "pd"});
  EXPECT_NE(t.out.find("│ PD ID │ DG ID │ DEVICE PATH  │ NQN/WWID"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("│ REBUILD (42.17% in-progress) │"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("│ 1.0 TB   │ 7       │           │ ONLINE"), std::string::npos) << t.out;

  // Locating drives only, and no md rows.
  RunOutput loc = run_s({"list", "pd", "--locating", "--format", "json"});
  EXPECT_NE(loc.out.find("\"PdId\": 0"), std::string::npos);
  EXPECT_EQ(loc.out.find("\"PdId\": 1"), std::string::npos);
  EXPECT_EQ(loc.out.find("\"PdId\": 40"), std::string::npos);

  // The md drives of one md group only.
  RunOutput md4 = run_s({"list", "pd", "--dg-id", "4", "--format", "json"});
  EXPECT_EQ(md4.code, 0);
  EXPECT_NE(md4.out.find("\"PdId\": 40"), std::string::npos);
  EXPECT_EQ(md4.out.find("\"PdId\": 0"), std::string::npos);
}

// An empty item counts as malformed wherever it stands: alone, first, last or between two commas.
// The message ends with the item at fault, so it ends in a blank when that item is empty and in
// "x" for "0,x".
TEST_F(ListTest, EmptyOrMalformedIdListsAreSyntaxErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {{"list", "dg", "--dg-id", "0,"}, "List drive group failed: Specified DG ID in incorrect format: \n"},
      {{"list", "dg", "--dg-id", ""}, "List drive group failed: Specified DG ID in incorrect format: \n"},
      {{"list", "dg", "-d", "1,,2"}, "List drive group failed: Specified DG ID in incorrect format: \n"},
      {{"list", "dg", "--dg-id", "0,x"}, "List drive group failed: Specified DG ID in incorrect format: x\n"},
      {{"list", "vd", "--vd-id", ","}, "List virtual drive failed: Specified VD ID in incorrect format: \n"},
      {{"list", "vd", "--dg-id", "0", "--vd-id", "1,"}, "List virtual drive failed: Specified VD ID in incorrect format: \n"},
      {{"list", "vd", "--dg-id", ",1"}, "List virtual drive failed: Specified DG ID in incorrect format: \n"},
  };
  for (const auto& c : cases) {
    RunOutput r = run_s(c.args);
    // The failure text prints args[1] and args[3], so a case added to the table needs at least
    // four arguments.
    EXPECT_EQ(r.code, 3) << c.args[1] << " " << c.args[3];
    EXPECT_EQ(first_line(r.err), c.status_line);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  }
  // Parsing has to finish before the service is asked. Had a run sent a request first and failed
  // afterwards, these counts would not be zero.
  EXPECT_EQ(api_.DriveGroupList_.calls(), 0u);
  EXPECT_EQ(api_.VirtualDriveList_.calls(), 0u);
}

TEST_F(ListTest, DriveGroupsOfTheServiceAndOfMdArrays) {
  // Appends one group to the reply and returns it, so that a caller can set the few fields that
  // only some groups need.
  auto add = [this](int id, ::kvapi::DriveGroupMode mode, int vds, uint64_t blocks, uint64_t free, uint64_t used,
                    ::kvapi::DriveGroupState state) {
    auto* d = api_.DriveGroupList_.reply.add_drive_groups();
    d->set_dg_id(id);
    d->set_mode(mode);
    d->set_vd_num(vds);
    d->set_block_num(blocks);
    d->set_free_block_num(free);
    d->set_used_block_num(used);
    d->set_state(state);
    // Every group reports that group 1 is the one being worked on. Group 1 is therefore
    // "in-progress", while group 0, in recovery at the same time, is "pending". Group 2 is optimal
    // and shows neither.
    d->set_rebuilding_dg_id(1);
    return d;
  };
  // Blocks of a group are 4096 bytes: 250 * 4096 = 1024000, shown as 1.0 MB. A running cc adds
  // "(cc)" to the state, without a blank before it.
  add(2, ::kvapi::DGM_RAID10, 2, 250, 0, 250, ::kvapi::DGS_OPTIMAL)->set_cc_running(true);
  auto* resync = add(1, ::kvapi::DGM_RAID5, 0, 0, 0, 0, ::kvapi::DGS_RESYNC);
  // 125 of 1000 gives the "12.50%" in the state column.
  resync->set_sync_cur_pos(125);
  resync->set_sync_end_pos(1000);
  add(0, ::kvapi::DGM_RAID1, 1, 1000000, 500000, 500000, ::kvapi::DGS_RECOVERY);

  ::kvapi::MDConfig md;
  auto& dg7 = (*md.mutable_dg_map())[7];
  dg7.set_id(7);
  dg7.set_mode("RAID1");
  // The md capacity is already in bytes. An md group is shown as fully used: free is 0 and used
  // equals the capacity.
  dg7.set_capacity(2000000000ull);
  (*dg7.mutable_pds())[70] = "nqn.m70";
  (*dg7.mutable_vds())[0].set_md_uuid("u7");
  md_.save(md);
  // The three md parts must agree for the group to come out OPTIMAL: the NQN leads to nvme0n1, the
  // array with uuid u7 has a member on that drive, and the member is in sync.
  md_.add_nvme("nvme0n1", "nqn.m70");
  md_.add_array({"md127", "u7", {{"dev-nvme0n1p1"}}});

  // The number in the "DG ID (4)" heading is the count of rows, three from the service and one
  // from md. The service groups were added as 2, 1, 0 and come out sorted.
  RunOutput r = run_s({"list", "dg"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "List drive group successfully.\n");
  EXPECT_EQ(r.out,
            "│───────────│────────│────────│──────────│────────│────────│─────────────────────────────│\n"
            "│ DG ID (4) │ MODE   │ VD NUM │ CAPACITY │ FREE   │ USED   │ STATE                       │\n"
            "│───────────│────────│────────│──────────│────────│────────│─────────────────────────────│\n"
            "│         0 │ RAID1  │      1 │ 4.1 GB   │ 2.0 GB │ 2.0 GB │ RECOVERY (pending)          │\n"
            "│         1 │ RAID5  │      0 │ 0 B      │ 0 B    │ 0 B    │ RESYNC (12.50% in-progress) │\n"
            "│         2 │ RAID10 │      2 │ 1.0 MB   │ 0 B    │ 1.0 MB │ OPTIMAL(cc)                 │\n"
            "│         7 │ RAID1  │      1 │ 2.0 GB   │ 0 B    │ 2.0 GB │ OPTIMAL                     │\n"
            "│───────────│────────│────────│──────────│────────│────────│─────────────────────────────│\n");
  EXPECT_TRUE(api_.DriveGroupList_.last().all());

  // "0-2,2,7" covers a range, a duplicate and an md group at once. The service is asked for 0, 1
  // and 2 once each, and 7 is left out of the request because it is answered from the md
  // configuration.
  RunOutput some = run_s({"list", "dg", "--dg-id", "0-2,2,7", "--format", "json"});
  EXPECT_EQ(some.code, 0);
  auto req = api_.DriveGroupList_.last();
  EXPECT_FALSE(req.all());
  EXPECT_EQ(std::vector<int32_t>(req.dg_ids().begin(), req.dg_ids().end()), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_NE(some.out.find("\"DgId\": 7"), std::string::npos);

  // With only an md group asked for, nothing is left to request and the service call is skipped.
  size_t calls = api_.DriveGroupList_.calls();
  RunOutput md_only = run_s({"list", "dg", "-d", "7", "--format", "json"});
  EXPECT_EQ(api_.DriveGroupList_.calls(), calls);
  EXPECT_EQ(md_only.out,
            "{\n"
            "    \"ErrorCode\": 0,\n"
            "    \"ErrorMessage\": \"\",\n"
            "    \"Result\": [\n"
            "        {\n"
            "            \"DgId\": 7,\n"
            "            \"Mode\": \"RAID1\",\n"
            "            \"VdNum\": 1,\n"
            "            \"Capacity\": 2000000000,\n"
            "            \"Free\": 0,\n"
            "            \"Used\": 2000000000,\n"
            "            \"State\": \"OPTIMAL\",\n"
            "            \"Progress\": \"\",\n"
            "            \"Status\": \"\"\n"
            "        }\n"
            "    ]\n"
            "}\n");

  RunOutput bad = run_s({"list", "dg", "--dg-id", "x"});
  EXPECT_EQ(bad.code, 3);
  EXPECT_EQ(first_line(bad.err), "List drive group failed: Specified DG ID in incorrect format: x\n");

  // An unreadable md configuration only drops the md rows.
  md_.write("etc/kavro/kavro_md.conf", std::string("\xff\xff", 2));
  // Unlike the drive listing, which fails with code 9 on the same bytes, this one still succeeds.
  RunOutput without = run_s({"list", "dg", "--format", "json"});
  EXPECT_EQ(without.code, 0);
  EXPECT_EQ(without.out.find("\"DgId\": 7"), std::string::npos);
}

TEST_F(ListTest, VirtualDrivesOfTheServiceAndOfMdArrays) {
  auto* vd = api_.VirtualDriveList_.reply.add_virtual_drives();
  vd->set_vd_id(0);
  vd->set_dg_id(0);
  // Virtual drives use 4096-byte blocks as groups do: 244140625 * 4096 is exactly 1000000000000
  // bytes, shown as 1.0 TB.
  vd->set_block_num(244140625);
  vd->set_dev_path("/dev/kvd0");
  vd->set_state(::kvapi::DGS_PARTIALLY_DEGRADED);
  vd->set_exported(true);
  // An id the service reports as failed changes neither the exit code nor the table in the run
  // below.
  api_.VirtualDriveList_.reply.add_failed_vd_ids(9);

  ::kvapi::MDConfig md;
  auto& dg4 = (*md.mutable_dg_map())[4];
  dg4.set_id(4);
  auto& mv = (*dg4.mutable_vds())[1];
  mv.set_id(1);
  mv.set_dg_id(4);
  mv.set_capacity(5000000000ull);
  mv.set_md_uuid("u4");
  auto& other = (*dg4.mutable_vds())[2];
  other.set_id(2);
  // No array is added with this uuid, so VD 2 exists in the configuration alone.
  other.set_md_uuid("gone");
  md_.save(md);
  // The uuid u4 ties this array to VD 1 and supplies its path "/dev/md126". One degraded member
  // with 250 of 1000 done gives "REBUILD (25.00%)", without the "in-progress" that service groups
  // carry.
  md_.add_array({"md126", "u4", {{"dev-nvme0n1p1"}, {"dev-nvme1n1p1", "in_sync", "12"}}, "active", "1", "250 / 1000"});

  // A drive id does not tell where the drive lives, so both ids go to the service although VD 1 is
  // an md drive. The same list is applied to the md drives, which keeps VD 2 out of the table.
  RunOutput r = run_s({"list", "vd", "--vd-id", "0-1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "│───────│───────│────────│─────────────│────────────────────│──────────│\n"
            "│ VD ID │ DG ID │ SIZE   │ DEVICE PATH │ STATE              │ EXPORTED │\n"
            "│───────│───────│────────│─────────────│────────────────────│──────────│\n"
            "│     0 │     0 │ 1.0 TB │ /dev/kvd0   │ PARTIALLY_DEGRADED │ Yes      │\n"
            "│     1 │     4 │ 5.0 GB │ /dev/md126  │ REBUILD (25.00%)   │ No       │\n"
            "│───────│───────│────────│─────────────│────────────────────│──────────│\n");
  auto req = api_.VirtualDriveList_.last();
  EXPECT_FALSE(req.all());
  EXPECT_EQ(req.dg_ids_size(), 0);
  EXPECT_EQ(std::vector<int32_t>(req.vd_ids().begin(), req.vd_ids().end()), (std::vector<int32_t>{0, 1}));

  // The md array of VD2 cannot be found: it is offline and has no device path.
  RunOutput all = run_s({"list", "vd", "--format", "json"});
  EXPECT_TRUE(api_.VirtualDriveList_.last().all());
  EXPECT_NE(all.out.find("            \"VdId\": 2,\n"
                         "            \"DgId\": 4,\n"
                         "            \"Size\": 0,\n"
                         "            \"DevPath\": \"\",\n"
                         "            \"State\": \"OFFLINE\",\n"
                         "            \"Exported\": false\n"),
            std::string::npos)
      << all.out;

  size_t calls = api_.VirtualDriveList_.calls();
  // DG 5 is not in the md configuration, yet this is a success with no rows. The drive listing
  // answers the same group id with code 5.
  RunOutput md_only = run_s({"list", "vd", "--dg-id", "5"});
  EXPECT_EQ(md_only.code, 0);
  EXPECT_EQ(api_.VirtualDriveList_.calls(), calls);
  EXPECT_EQ(md_only.err, "List virtual drive successfully.\nNo VDs can be listed\n");

  // A range is two numbers with one dash. The whole item is reported, not just the part that could
  // not be used.
  RunOutput bad = run_s({"list", "vd", "--vd-id", "1-2-3"});
  EXPECT_EQ(bad.code, 3);
  EXPECT_EQ(first_line(bad.err), "List virtual drive failed: Specified VD ID in incorrect format: 1-2-3\n");
}

class ListEventTest : public ListTest {
 protected:
  void SetUp() override {
    // The base setup runs first because it prepares the environment the commands use, including
    // the UTC time zone that the expected timestamps rely on.
    ListTest::SetUp();
    std::filesystem::create_directories(root_.path() / "Stellamarch/l10n");
    // The catalogue has one event, code 101, with a text for message version 1. Its "${mode}" gets
    // no value from the events below, which tests a placeholder without a key.
    std::ofstream(root_.path() / "Stellamarch/l10n/en-us.json")
        << R"({"kt.dg.create": {"code": 101, "severity": "info", "messages": {"1": "DG ${dg_id} created as ${mode}"}}})";
    // Takes the severity as a plain number and casts it, so that a value without a name, such as
    // 99, can be put into the reply.
    auto add = [this](uint64_t id, uint64_t epoch, int sev, uint64_t type, uint64_t version,
                      std::map<std::string, std::string> keys) {
      auto* e = api_.EventList_.reply.add_event_list();
      e->set_id(id);
      e->set_epoch(epoch);
      e->set_severity(static_cast<::kvapi::EventSeverity>(sev));
      e->set_event_type(type);
      e->set_message_version(version);
      e->mutable_event_keys()->insert(keys.begin(), keys.end());
    };
    // Three ways to find a text: event 2 fills in the catalogue entry for its type and version,
    // event 1 has version 0 and shows its "detail" key, and event 3 has a type the catalogue lacks
    // and gets an empty text. Events 1 and 2 share a time and are added in reverse, so the order
    // between them must come from something other than the reply.
    add(2, 1700000000, 10, 101, 1, {{"dg_id", "3"}});
    add(1, 1700000000, 40, 0, 0, {{"detail", "old style"}});
    add(3, 1600000000, 99, 555, 1, {});
  }
};

TEST_F(ListEventTest, LinesFromTheCatalogueInTimeOrder) {
  // Window and severity are passed to the service and not applied again to its reply. That is why
  // the event from 2020 and the INFO event are printed although the command asks for WARN in
  // November 2023.
  RunOutput r = run_s({"list", "ev", "--severity", "WARN", "--start-time", "2023-11-01 00:00:00", "--end-time",
                       "2023-11-02 00:00:00"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "List event successfully.\n");
  // The oldest event comes first, and at equal times id 1 precedes id 2. A placeholder without a
  // key is left standing as "${mode}".
  EXPECT_EQ(r.out,
            "[2020-09-13 12:26:40 +0000 UTC][UNKNOWN] \n"
            "[2023-11-14 22:13:20 +0000 UTC][CRITICAL] old style\n"
            "[2023-11-14 22:13:20 +0000 UTC][INFO] DG 3 created as ${mode}\n");
  auto req = api_.EventList_.last();
  EXPECT_EQ(req.severity(), ::kvapi::EVS_WARN);
  // Times are read as local time, which the fixture sets to UTC: 2023-11-01 00:00:00 is
  // 1698796800, and the end is one day, 86400 seconds, later.
  EXPECT_EQ(req.starttime(), 1698796800u);
  EXPECT_EQ(req.endtime(), 1698883200u);
}

TEST_F(ListEventTest, SeverityNames) {
  // Names are matched without regard to case, "warn" and "warning" mean the same, and an empty
  // value asks for every severity.
  const std::vector<std::pair<std::string, ::kvapi::EventSeverity>> cases = {
      {"", ::kvapi::EVS_ALL},          {"info", ::kvapi::EVS_INFO},         {"warning", ::kvapi::EVS_WARN},
      {"Warn", ::kvapi::EVS_WARN},     {"CRITICAL", ::kvapi::EVS_CRITICAL}, {"fatal", ::kvapi::EVS_FATAL},
  };
  for (const auto& [text, want] : cases) {
    RunOutput r = run_s({"list", "event", "--severity", text});
    EXPECT_EQ(r.code, 0) << text;
    EXPECT_EQ(api_.EventList_.last().severity(), want) << text;
  }
  size_t calls = api_.EventList_.calls();
  RunOutput bad = run_s({"list", "event", "-s", "error"});
  EXPECT_EQ(bad.code, 3);
  EXPECT_EQ(first_line(bad.err), "List event failed: Unknown severity: error\n");
  // A date without a time is refused rather than completed with midnight.
  RunOutput date_only = run_s({"list", "event", "--start-time", "2023-11-01"});
  EXPECT_EQ(date_only.code, 3);
  // Compares the message together with the blank line that ends it. If that line were absent, npos
  // + 2 would wrap to 1, leaving a single character, and the check would fail as it should.
  EXPECT_EQ(date_only.err.substr(0, date_only.err.find("\n\n") + 2),
            "List event failed: Parsing datetime \"2023-11-01\" as \"yyyy-MM-dd hh:mm:ss\" failed\n\n");
  // The format is right but the day does not exist. It must be refused and not rolled over into
  // March.
  RunOutput bad_day = run_s({"list", "event", "--end-time", "2023-02-30 00:00:00"});
  EXPECT_EQ(bad_day.code, 3);
  EXPECT_EQ(api_.EventList_.calls(), calls);
}

TEST_F(ListEventTest, DefaultWindowIsTheLastYear) {
  // Read before the command runs, so the end of the default window cannot be earlier. The upper
  // bound of 60 seconds leaves room for a slow run.
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  RunOutput r = run_s({"list", "event"});
  EXPECT_EQ(r.code, 0);
  auto req = api_.EventList_.last();
  EXPECT_GE(static_cast<int64_t>(req.endtime()), before);
  EXPECT_LE(static_cast<int64_t>(req.endtime()), before + 60);
  uint64_t span = req.endtime() - req.starttime();
  // The start is the same date one year earlier, so the span is 366 days when a leap day falls
  // inside the window. UTC has no clock changes, which keeps it a whole number of days.
  EXPECT_TRUE(span == 365u * 86400 || span == 366u * 86400) << span;
}

TEST_F(ListEventTest, OutputFileTakesThePlaceOfStandardOutput) {
  auto file = host_root_.path() / "events.txt";
  RunOutput r = run_s({"list", "event", "-o", file.string(), "--format", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Just the listing moves into the file; the status line is still written to the error stream.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "List event successfully.\n");
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"Message\": \"[2023-11-14 22:13:20 +0000 UTC][CRITICAL] old style\""), std::string::npos)
      << text;
  // The file is readable and writable by its owner alone.
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600));

  size_t calls = api_.EventList_.calls();
  // The folder does not exist and is not created. Since the call count stays the same, the file
  // has to be opened before the service is asked for events.
  auto missing = host_root_.path() / "no/such/folder/events.txt";
  RunOutput bad = run_s({"list", "event", "--output", missing.string()});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "List event failed: open " + missing.string() + ": No such file or directory\n");
  EXPECT_EQ(api_.EventList_.calls(), calls);
}

TEST_F(ListEventTest, MissingCatalogueEndsTheListing) {
  std::filesystem::remove(root_.path() / "Stellamarch/l10n/en-us.json");
  // The catalogue is read before the events are requested, so without it the service is not called
  // at all.
  size_t calls = api_.EventList_.calls();
  RunOutput r = run_s({"list", "event"});
  EXPECT_EQ(r.code, 2);
  // The failure is reported twice, first by the step that gets the events and then by the command.
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(r.err.rfind("Get Event List failed: open ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("List event failed: open "), std::string::npos);
  EXPECT_EQ(api_.EventList_.calls(), calls);
}

}  // namespace
}  // namespace kavroctl::testing
