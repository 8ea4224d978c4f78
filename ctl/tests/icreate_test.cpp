/*
 * Plays interactive create dialogues from scripted input, where each text line answers one prompt
 * and a refused answer uses up a line of its own. The Prompter is tested first on plain string
 * streams, then whole icreate command lines run against the in-process fake API. The fixtures fill
 * the canned list and create replies before a command runs. The tests then compare exit code,
 * error text and prompt text, and read the recorded request to see what the dialogue made of the
 * answers.
 */
#include "fake_api.h"
#include "internal/subcmd/prompt.h"

#include <sstream>

namespace kavroctl::testing {
namespace {

TEST(Prompter, AnswersAreReadOneALine) {
  // The lines are used up in order: three by select, one by each multi_select, two by confirm
  // ("maybe" is asked again, "YES" counts in capitals) and one by input. Answers count from 1 and
  // results from 0, so "2" gives index 1.
  std::istringstream in("x\n\n2\n" "3, 1\n" "\n" "maybe\nYES\n" "some text\n");
  std::ostringstream out;
  subcmd::Prompter p(in, out);
  auto one = p.select("Pick:", {"a", "b"});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value, 1u);  // "x" and the empty line are asked again
  auto many = p.multi_select("Pick some:", {"a", "b", "c"});
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many.value, (std::vector<size_t>{0, 2}));  // in option order
  auto none = p.multi_select("Pick some:", {"a"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
  auto yes = p.confirm("Sure?", false);
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(yes.value);
  auto text = p.input("Name:");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value, "some text");
  EXPECT_NE(out.str().find("? Pick:\n  1) a\n  2) b\n"), std::string::npos);
  // The script is used up here. End of input is reported as an error and does not fall back to the
  // default answer, which is true in this call.
  auto eof = p.confirm("Again?", true);
  EXPECT_EQ(eof.error, subcmd::PROMPT_END_OF_INPUT);
}

TEST(Prompter, MultipleChoicePagesHoldTwelveOptions) {
  std::vector<std::string> options;
  for (int i = 1; i <= 14; ++i) options.push_back("opt" + std::to_string(i));
  // ">" only turns the page. Numbering runs on across pages, so on page 2 the answer "13 2" can
  // still pick from page 1: 13 becomes index 12, 2 becomes index 1, and the result is sorted.
  std::istringstream in(">\n13 2\n");
  std::ostringstream out;
  subcmd::Prompter p(in, out);
  auto r = p.multi_select("Pick:", options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, (std::vector<size_t>{1, 12}));
  EXPECT_NE(out.str().find("? Pick: (page 1/2, > next, < previous)\n  1) opt1\n"), std::string::npos);
  EXPECT_NE(out.str().find("  12) opt12\n  Numbers"), std::string::npos);
  EXPECT_NE(out.str().find("? Pick: (page 2/2, > next, < previous)\n  13) opt13\n  14) opt14\n"), std::string::npos);
  // 15 is past the last of the 14 options, so the question is put again and "1" answers it.
  std::istringstream bad("15\n1\n");
  subcmd::Prompter q(bad, out);
  EXPECT_EQ(q.multi_select("Pick:", options).value, (std::vector<size_t>{0}));
}

class IcreateTest : public ServiceCtlTest {
 protected:
  // Offers one bound drive, one free drive on node 0 and one free drive whose node is unknown
  // (-1). The create reply is fixed to PD0 on nqn.b and is sent whatever drives a test picks, so
  // the choice itself has to be checked in the recorded request.
  void SetUp() override {
    ServiceCtlTest::SetUp();
    auto add = [this](const std::string& nqn, const std::string& path, bool bound, int numa) {
      auto* d = api_.NVMeDriveList_.reply.add_nvme_drives();
      d->set_nqn(nqn);
      d->set_dev_path(path);
      d->set_binded(bound);
      d->set_numa_node(numa);
      // The padding is deliberate: the prompts must show "Model:Model X," with the trailing blanks
      // cut off.
      d->set_model("Model X   ");
      // 2^40 bytes, which the prompt shows as 1.0 TiB.
      d->set_capacity(1099511627776ull);
    };
    add("nqn.a", "/dev/nvme0n1", true, 0);
    add("nqn.b", "/dev/nvme1n1", false, 0);
    add("nqn.c", "/dev/nvme2n1", false, -1);
    auto* ok = api_.PhysicalDriveCreate_.reply.add_pds();
    ok->set_pd_id(0);
    ok->set_guid("nqn.b");
  }
};

// The bound drive nqn.a is left out before numbering, so answer 1 means nqn.b, the second drive of
// the reply.
TEST_F(IcreateTest, PhysicalDrivesFromChosenFreeNvmeDrives) {
  RunOutput r = run_s({"icreate", "pd"}, "1\ny\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Icreate physical drive PD0 (nqn.b) successfully.\n");
  EXPECT_NE(r.out.find("? Choose one or more NVMe devices:\n"
                       "  1) NUMA:0, Device Path:/dev/nvme1n1, NQN/WWID:nqn.b, Model:Model X, Capacity:1.0 TiB\n"
                       "  2) NUMA:N/A, Device Path:/dev/nvme2n1, NQN/WWID:nqn.c, Model:Model X, Capacity:1.0 TiB\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("? Create new physical drive now? (y/N) "), std::string::npos);
  auto req = api_.PhysicalDriveCreate_.last();
  EXPECT_EQ(std::vector<std::string>(req.nvme_devs().begin(), req.nvme_devs().end()), std::vector<std::string>{"nqn.b"});
  // No id is asked for in the dialogue, so -1 goes out for the one chosen drive; the PD0 in the
  // message comes from the reply.
  EXPECT_EQ(std::vector<int32_t>(req.pd_ids().begin(), req.pd_ids().end()), std::vector<int32_t>{-1});
  EXPECT_FALSE(req.door_bell_forward());
  EXPECT_FALSE(req.replace());
  EXPECT_EQ(req.restricted_size(), 0u);

  // The node filter leaves nqn.b as the only option, so the same answers still fit. last() now
  // returns the request of this second run.
  RunOutput numa = run_s({"icreate", "pd", "--numa-node", "0", "--dblfwd"}, "1\ny\n");
  EXPECT_EQ(numa.code, 0);
  EXPECT_EQ(numa.out.find("nqn.c"), std::string::npos);  // its node is unknown
  EXPECT_TRUE(api_.PhysicalDriveCreate_.last().door_bell_forward());
}

// Exit code 1 stands for a dialogue that was cancelled or had nothing to offer, and 2 for input
// that ends while an answer is still awaited. A blank confirmation counts as no, as the (y/N)
// prompt says.
TEST_F(IcreateTest, PhysicalDriveRefusalsAndCancels) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"icreate", "pd", "--numa-node", "1"}, "", 1, "Icreate physical drive failed: No available NVMe drives\n"},
      {{"icreate", "pd"}, "1\n\n", 1, "Icreate physical drive failed: operation canceled\n"},
      {{"icreate", "pd"}, "1\nno\n", 1, "Icreate physical drive failed: operation canceled\n"},
      {{"icreate", "pd"}, "\n", 1, "Icreate physical drive failed: operation canceled\n"},  // nothing chosen
      {{"icreate", "pd"}, "", 2, std::string("Icreate physical drive failed: ") + subcmd::PROMPT_END_OF_INPUT + "\n"},
      {{"icreate", "pd"}, "1\n", 2, std::string("Icreate physical drive failed: ") + subcmd::PROMPT_END_OF_INPUT + "\n"},
  };
  for (const auto& c : cases) {
    RunOutput r = run_s(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  // The fake records calls across the whole loop, so this one check covers all the cases above.
  EXPECT_EQ(api_.PhysicalDriveCreate_.calls(), 0u);
}

// The call itself succeeds and the failure sits in one entry of the reply. The reply then holds
// the PD0 success from SetUp and this failure, each reported on its own line. The entry's code 9
// does not become the exit code, which is 1001 for a partial result.
TEST_F(IcreateTest, SomeFailedPhysicalDrivesEndWithPartialCode) {
  auto* bad = api_.PhysicalDriveCreate_.reply.add_pds();
  bad->set_pd_id(-1);
  bad->set_guid("nqn.c");
  bad->set_code(9);
  bad->set_error_message("busy");
  RunOutput r = run_s({"icreate", "pd", "--format", "json"}, "1 2\ny\n");
  EXPECT_EQ(r.code, 1001);
  EXPECT_EQ(r.err,
            "Icreate physical drive PD0 (nqn.b) successfully.\n"
            "Icreate physical drive nqn.c failed: busy\n"
            "Icreate physical drive failed: Failed to create some PDs\n");
  EXPECT_EQ(r.out.find('{'), std::string::npos);  // no JSON record, whatever the format
}

TEST_F(IcreateTest, DriveGroupFromChosenModeAndFreeDrives) {
  // The ids have gaps so that option numbers and PD ids cannot be mixed up: answers 1 and 3 must
  // send ids 2 and 7.
  for (int id : {2, 5, 7}) {
    auto* pd = api_.PhysicalDriveList_.reply.add_physical_drives();
    pd->set_pd_id(id);
    pd->set_guid("nqn.p" + std::to_string(id));
    pd->set_model("M ");
    // 1953125000 sectors of 512 bytes are 10^12 bytes, shown as 1.0 TB.
    pd->set_sector_num(1953125000);
  }
  api_.DriveGroupCreate_.reply.set_dg_id(1);
  RunOutput r = run_s({"icreate", "dg"}, "4\n1,3\ny\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Icreate drive group DG1 successfully.\n");
  EXPECT_NE(r.out.find("? Drive group RAID mode:\n  1) RAID0\n  2) RAID1\n  3) RAID10\n  4) RAID5\n  5) RAID6\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  1) PD ID:2, NQN/WWID:nqn.p2, Model:M, Capacity:1.0 TB\n"), std::string::npos) << r.out;
  // The command asks the service for the free drives and does not filter a full list itself.
  auto list = api_.PhysicalDriveList_.last();
  EXPECT_EQ(list.dg_id(), -1);
  EXPECT_FALSE(list.all());
  EXPECT_TRUE(list.free());
  auto req = api_.DriveGroupCreate_.last();
  EXPECT_EQ(req.mode(), ::kvapi::DGM_RAID5);
  EXPECT_EQ(req.init_type(), ::kvapi::DGIT_DEFAULT);
  EXPECT_EQ(req.description(), "");
  EXPECT_EQ(std::vector<uint32_t>(req.pd_ids().begin(), req.pd_ids().end()), (std::vector<uint32_t>{2, 7}));

  RunOutput no = run_s({"icreate", "dg"}, "1\n1\nn\n");
  EXPECT_EQ(no.code, 1);
  EXPECT_EQ(no.err, "Icreate drive group failed: operation canceled\n");
  // Still the one call of the first run: answering "n" sends nothing.
  EXPECT_EQ(api_.DriveGroupCreate_.calls(), 1u);
}

// A failed drive list is reported but does not end the dialogue. With no options the drive
// question is skipped, which is why the script has only the mode and the confirmation. The request
// goes out with no PD ids and the service is left to refuse it.
TEST_F(IcreateTest, DriveGroupDialogueGoesOnWhenTheDriveListFails) {
  api_.PhysicalDriveList_.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
  api_.DriveGroupCreate_.status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "RAID1 needs two PDs");
  RunOutput r = run_s({"icreate", "dg"}, "2\ny\n");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(first_line(r.err), "List physical drive failed: down\n");
  EXPECT_NE(r.err.find("Icreate drive group failed: RAID1 needs two PDs\n"), std::string::npos);
  EXPECT_EQ(api_.DriveGroupCreate_.last().pd_ids_size(), 0);
  EXPECT_EQ(api_.DriveGroupCreate_.last().mode(), ::kvapi::DGM_RAID1);
}

class IcreateVdTest : public ServiceCtlTest {
 protected:
  // Sizes are counted in blocks of 4096 bytes: 1000 blocks are 4096000 bytes (4.1 MB), 250 free
  // ones 1024000 (1.0 MB) and 750 used ones 3072000 (3.1 MB).
  void SetUp() override {
    ServiceCtlTest::SetUp();
    auto* dg = api_.DriveGroupList_.reply.add_drive_groups();
    dg->set_dg_id(0);
    dg->set_mode(::kvapi::DGM_RAID1);
    dg->set_vd_num(2);
    dg->set_block_num(1000);
    dg->set_free_block_num(250);
    dg->set_used_block_num(750);
    api_.VirtualDriveCreate_.reply.set_vd_id(3);
  }
};

TEST_F(IcreateVdTest, BlankSizeTakesTheWholeFreeSize) {
  RunOutput r = run_s({"icreate", "vd"}, "1\n\ny\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Icreate virtual drive VD3 in DG0 successfully.\n");
  EXPECT_NE(r.out.find("  1) DG ID: 0, Mode: DGM_RAID1, VD Num: 2, Capacity: 4.1 MB, Free: 1.0 MB, Used: 3.1 MB\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("? Virtual drive size (default: 1024000): "), std::string::npos);
  EXPECT_TRUE(api_.DriveGroupList_.last().all());
  auto req = api_.VirtualDriveCreate_.last();
  EXPECT_EQ(req.dg_id(), 0);
  // The blank answer is sent as the number offered as default, 250 * 4096, and all_size stays
  // unset.
  EXPECT_EQ(req.size(), 1024000u);
  EXPECT_FALSE(req.all_size());
  EXPECT_FALSE(req.force_clean());

  // GB is a decimal unit here, so 1.5GB is 1500000000 bytes; the 1TiB in Refusals is binary, 2^40.
  RunOutput sized = run_s({"icreate", "vd"}, "1\n1.5GB\ny\n");
  EXPECT_EQ(sized.code, 0);
  EXPECT_EQ(api_.VirtualDriveCreate_.last().size(), 1500000000u);
}

TEST_F(IcreateVdTest, Refusals) {
  struct Case {
    std::string input;
    int code;
    std::string err;
  };
  // The first two scripts stop after the size because a bad size is refused before the
  // confirmation is asked. In the third the blank size takes the default and the blank
  // confirmation cancels.
  const std::vector<Case> cases = {
      {"1\n0\n", 2, "Icreate virtual drive in DG0 failed: VD size MUST greater than 0\n"},
      {"1\n12 parsecs\n", 2, "Icreate virtual drive in DG0 failed: unhandled size name: parsecs\n"},
      {"1\n\n\n", 1, "Icreate virtual drive failed: operation canceled\n"},
  };
  for (const auto& c : cases) {
    RunOutput r = run_s({"icreate", "vd"}, c.input);
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  EXPECT_EQ(api_.VirtualDriveCreate_.calls(), 0u);

  // 1TiB is far above the 1024000 free bytes, yet it is sent: the limit is enforced by the
  // service, not by the dialogue. Exit code 11 is the gRPC number of OUT_OF_RANGE.
  api_.VirtualDriveCreate_.status = grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "not enough free space");
  RunOutput big = run_s({"icreate", "vd"}, "1\n1TiB\ny\n");
  EXPECT_EQ(big.code, 11);
  EXPECT_EQ(big.err, "Icreate virtual drive in DG0 failed: not enough free space\n");
  EXPECT_EQ(api_.VirtualDriveCreate_.last().size(), 1099511627776ull);

  // Unlike the drive list in the drive group dialogue, a failed group list ends this one before
  // any question, so empty input is enough. The exit code is 3, not 13, the gRPC number of
  // INTERNAL.
  api_.DriveGroupList_.status = grpc::Status(grpc::StatusCode::INTERNAL, "boom");
  RunOutput list = run_s({"icreate", "vd"}, "");
  EXPECT_EQ(list.code, 3);
  EXPECT_EQ(first_line(list.err), "List drive group failed: boom\n");
  EXPECT_NE(list.err.find("Icreate virtual drive failed: boom\n"), std::string::npos);
}

}  // namespace
}  // namespace kavroctl::testing
