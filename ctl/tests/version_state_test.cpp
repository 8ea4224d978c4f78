/*
 * Checks what the version command prints, which ids the completion providers offer, and how drive
 * and group states become text. FakeService is served by an in-process gRPC server, and the tests
 * pass that server's port to the command or client. The probe result decides the path: with the
 * service present it is asked over gRPC, otherwise the version command runs the server program
 * through runner_. The state tests need no server; they fill protobuf messages or rows and compare
 * the resulting texts.
 */
#include "ctl_test_util.h"
#include "internal/kvapi/completion_providers.h"
#include "internal/kvoutput/state_text.h"
#include "kavro/grpc_test_server.h"
#include "kavro/ping_seed_mask.h"

#include <fstream>

namespace kavroctl::testing {
namespace {

// Methods not overridden here keep the generated base's answer, UNIMPLEMENTED; the completion test
// relies on that for drive group ids.
class FakeService : public ::kvapi::KavroAPI::Service {
 public:
  // Set it before the server starts: the handler reads it on a server thread without a lock.
  grpc::Status version_status = grpc::Status::OK;

  grpc::Status Ping(grpc::ServerContext*, const ::kvapi::PingRequest* req, ::kvapi::PingReply* rep) override {
    // The answer depends on the seed sent, so a fixed reply could not pass for it.
    rep->set_seed(req->seed() ^ kavro::PING_SEED_MASK);
    return grpc::Status::OK;
  }
  grpc::Status Version(grpc::ServerContext*, const ::kvapi::VersionRequest*, ::kvapi::VersionReply* rep) override {
    if (!version_status.ok()) return version_status;
    rep->set_product_line("Stellamarch");
    rep->set_server_version("2.3.4");
    rep->set_kmod_version("1.0.7");
    return grpc::Status::OK;
  }
  grpc::Status PhysicalDriveListID(grpc::ServerContext*, const ::kvapi::PhysicalDriveListIDRequest*,
                                   ::kvapi::PhysicalDriveListIDReply* rep) override {
    // The ids are out of order on purpose: a provider that sorted them would return 0 before 3 and
    // fail the check.
    rep->add_pd_ids(3);
    rep->add_pd_ids(0);
    return grpc::Status::OK;
  }
  grpc::Status VirtualDriveListID(grpc::ServerContext*, const ::kvapi::VirtualDriveListIDRequest* req,
                                  ::kvapi::VirtualDriveListIDReply* rep) override {
    // Built from the request, so the result shows that the group id arrived: group 2 gives drive
    // 20.
    rep->add_vd_ids(req->dg_id() * 10);
    return grpc::Status::OK;
  }
};

class VersionTest : public CtlTest {};

TEST_F(VersionTest, ServiceAnswersWithItsVersions) {
  FakeService service;
  kavro::testing::GrpcTestServer server({&service});
  probe_ = {true, true};
  RunOutput r = run({"version", "--daemon-port", std::to_string(server.port())});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Kavroctl version successfully.\n");
  // The server line joins the reply's product line and version, while the kernel driver version is
  // printed as received.
  EXPECT_EQ(r.out,
            "kavroctl version:             Stellamarch 9.9.9\n"
            "kavro_server version:         Stellamarch 2.3.4\n"
            "kavro kernel driver version:  1.0.7\n");
  RunOutput j = run({"version", "--format", "json", "--daemon-port", std::to_string(server.port())});
  EXPECT_EQ(j.out,
            "{\n"
            "    \"ErrorCode\": 0,\n"
            "    \"ErrorMessage\": \"\",\n"
            "    \"Result\": {\n"
            "        \"KavroCtlVersion\": \"Stellamarch 9.9.9\",\n"
            "        \"KavroServerVersion\": \"Stellamarch 2.3.4\",\n"
            "        \"KavroKernelDriverVersion\": \"1.0.7\"\n"
            "    }\n"
            "}\n");
}

TEST_F(VersionTest, ServiceCodesPassThrough) {
  FakeService service;
  // The braces and %s would be changed or misread if the message went through a formatter.
  // NOT_FOUND is gRPC code 5, which becomes the exit code and the ErrorCode unchanged.
  service.version_status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no version {} %s");
  kavro::testing::GrpcTestServer server({&service});
  probe_ = {true, true};
  RunOutput r = run({"version", "--daemon-port", std::to_string(server.port())});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "Kavroctl version failed: no version {} %s\n");
  EXPECT_EQ(r.out, "");
  // The service's text is never taken as a format, in the record either.
  RunOutput j = run({"version", "--format", "json", "--daemon-port", std::to_string(server.port())});
  EXPECT_EQ(j.code, 5);
  EXPECT_EQ(j.err, "Kavroctl version failed: no version {} %s\n");
  EXPECT_EQ(j.out,
            "{\n"
            "    \"ErrorCode\": 5,\n"
            "    \"ErrorMessage\": \"no version {} %s\",\n"
            "    \"Result\": null\n"
            "}\n");
}

TEST_F(VersionTest, StoppedServiceShowsTheProgramsOwnOutput) {
  std::vector<std::string> asked;
  // The lambda refers to a local variable, so it may run only while this test's body does.
  runner_ = [&asked](const std::vector<std::string>& argv, bool merged) {
    asked = argv;
    EXPECT_TRUE(merged);
    return common::ProgramResult{"2.3.4\n", ""};
  };
  // probe_ is left as the fixture has it, so no service is asked and the installed program is run
  // with -v instead.
  RunOutput r = run({"version"});
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], (root_.path() / "Stellamarch" / "bin" / "kavro_server").string());
  EXPECT_EQ(asked[1], "-v");
  // The program's output is inserted as it is, with its own line end, hence the blank line. No
  // product line is put before it, and the kernel driver version stays empty because only the
  // service reports it.
  EXPECT_EQ(r.out,
            "kavroctl version:             Stellamarch 9.9.9\n"
            "kavro_server version:         2.3.4\n"
            "\n"
            "kavro kernel driver version:  \n");
}

TEST_F(VersionTest, MissingServiceProgramIsAPlainError) {
  RunOutput r = run({"version", "--format", "json"});
  EXPECT_EQ(r.code, 2);
  // A backward search from position 0 can match only at the start, so this is a prefix check that
  // leaves the rest of the message open.
  EXPECT_EQ(r.err.rfind("Kavroctl version failed: exec \"", 0), 0u) << r.err;
  EXPECT_NE(r.out.find("\"ErrorCode\": 2,"), std::string::npos) << r.out;
}

TEST(CompletionProviders, IdsFromTheServiceOrNothing) {
  FakeService service;
  kavro::testing::GrpcTestServer server({&service});
  kvclient::ApiClient api([] { return kvclient::ProcessProbeResult{true, true}; });
  api.set_port(server.port());
  EXPECT_EQ(kvclient::get_exist_pd_ids(api), (std::vector<std::string>{"3", "0"}));
  EXPECT_EQ(kvclient::get_exist_vd_ids(api, 2), (std::vector<std::string>{"20"}));
  // The fake does not answer DG ids: UNIMPLEMENTED gives an empty list.
  EXPECT_TRUE(kvclient::get_exist_dg_ids(api).empty());
  // With the second flag false the service counts as absent, and the provider returns an empty
  // list instead of an error, even though no port was set.
  kvclient::ApiClient absent([] { return kvclient::ProcessProbeResult{true, false}; });
  EXPECT_TRUE(kvclient::get_exist_pd_ids(absent).empty());
}

TEST(StateText, PhysicalDriveStates) {
  struct Case {
    ::kvapi::PhysicalDriveState state;
    ::kvapi::DriveGroupState dg_state;
    // The drive's own group and the group named as rebuilding; -1 means none.
    int32_t dg_id, rebuilding;
    kvoutput::StateTexts want;
  };
  // In a RECOVERY group the two ids decide: group 1 with 1 rebuilding is in-progress, with 0
  // rebuilding it is pending. In the other group states the result does not follow from the ids:
  // FAILED and RESCUE give failed, RESYNC and OFFLINE give pending, and DEGRADED gives in-progress
  // although the ids differ.
  const std::vector<Case> cases = {
      {::kvapi::PDS_ONLINE, ::kvapi::DGS_OPTIMAL, 0, -1, {"ONLINE", "", ""}},
      {::kvapi::PDS_UNCONFIGURED_GOOD, ::kvapi::DGS_UNKNOWN, -1, -1, {"UNCONFIGURED_GOOD", "", ""}},
      {::kvapi::PDS_REBUILD, ::kvapi::DGS_RECOVERY, 1, 1, {"REBUILD", "37.50%", "in-progress"}},
      {::kvapi::PDS_REBUILD, ::kvapi::DGS_RECOVERY, 1, 0, {"REBUILD", "37.50%", "pending"}},
      {::kvapi::PDS_REBUILD, ::kvapi::DGS_FAILED, 1, 1, {"REBUILD", "37.50%", "failed"}},
      {::kvapi::PDS_REBUILD, ::kvapi::DGS_RESCUE, 1, 1, {"REBUILD", "37.50%", "failed"}},
      {::kvapi::PDS_REBUILD, ::kvapi::DGS_RESYNC, 1, 1, {"REBUILD", "37.50%", "pending"}},
      // A member of an offline group cannot progress, even when its group is the one named rebuilding.
      {::kvapi::PDS_REBUILD, ::kvapi::DGS_OFFLINE, 1, 1, {"REBUILD", "37.50%", "pending"}},
      {::kvapi::PDS_REBUILD, ::kvapi::DGS_OFFLINE, 1, 0, {"REBUILD", "37.50%", "pending"}},
      {::kvapi::PDS_REBUILD, ::kvapi::DGS_DEGRADED, 1, 0, {"REBUILD", "37.50%", "in-progress"}},
  };
  for (const auto& c : cases) {
    ::kvapi::PhysicalDriveAbstract pd;
    pd.set_state(c.state);
    pd.set_dg_state(c.dg_state);
    // 375 of 1000 gives 37.50%. The positions are set in every case, so the empty progress of the
    // ONLINE row shows that they are ignored outside a rebuild.
    pd.set_rebuild_cur_pos(375);
    pd.set_rebuild_end_pos(1000);
    pd.set_dg_id(c.dg_id);
    pd.set_rebuilding_dg_id(c.rebuilding);
    auto t = kvoutput::get_pda_state(pd);
    EXPECT_EQ(t.state, c.want.state);
    EXPECT_EQ(t.progress, c.want.progress);
    EXPECT_EQ(t.status, c.want.status) << ::kvapi::DriveGroupState_Name(c.dg_state);
  }
  // An end position of zero must give a text and not a division by zero.
  EXPECT_EQ(kvoutput::progress_text(5, 0), "0.00%");
}

TEST(StateText, DriveGroupStates) {
  ::kvapi::DriveGroupInfo dg;
  dg.set_dg_id(2);
  dg.set_state(::kvapi::DGS_RESYNC);
  dg.set_sync_cur_pos(50);
  dg.set_sync_end_pos(100);
  // The consistency marks combine inside one pair of brackets: running and error give (cc!), error
  // alone (!), running alone (cc).
  dg.set_cc_running(true);
  dg.set_cc_error(true);
  dg.set_rebuilding_dg_id(2);
  auto t = kvoutput::get_dgi_state(dg);
  EXPECT_EQ(t.state, "RESYNC(cc!)");
  EXPECT_EQ(t.progress, "50.00%");
  EXPECT_EQ(t.status, "in-progress");
  // Another group is now the one being worked on, so the same group has to wait.
  dg.set_rebuilding_dg_id(1);
  EXPECT_EQ(kvoutput::get_dgi_state(dg).status, "pending");

  ::kvapi::DriveGroupAbstract a;
  a.set_state(::kvapi::DGS_OPTIMAL);
  a.set_cc_error(true);
  // -1 names no group, so the RECOVERY state set further down comes out as pending.
  a.set_rebuilding_dg_id(-1);
  auto o = kvoutput::get_dga_state(a);
  EXPECT_EQ(o.state, "OPTIMAL(!)");
  EXPECT_EQ(o.progress, "");
  EXPECT_EQ(o.status, "");
  a.set_state(::kvapi::DGS_RECOVERY);
  a.set_cc_error(false);
  a.set_cc_running(true);
  o = kvoutput::get_dga_state(a);
  EXPECT_EQ(o.state, "RECOVERY(cc)");
  EXPECT_EQ(o.progress, "");
  EXPECT_EQ(o.status, "pending");
  // Only the part up to the first underscore is dropped; later underscores stay, and a name
  // without one is returned unchanged.
  EXPECT_EQ(kvoutput::transform_state("DGS_PARTIALLY_DEGRADED"), "PARTIALLY_DEGRADED");
  EXPECT_EQ(kvoutput::transform_state("NONE"), "NONE");
}

TEST(StateText, RowFieldsAndTheStateCell) {
  kvoutput::Result row = kvoutput::Result::object();
  row["DgId"] = 1;
  kvoutput::put_state_texts(row, {"REBUILD", "42.17%", "in-progress"});
  // Added after the state texts to pin the order: fields are dumped as they were inserted, so the
  // three texts must land between DgId and Numa.
  row["Numa"] = "0";
  EXPECT_EQ(row.dump(),
            R"({"DgId":1,"State":"REBUILD","Progress":"42.17%","Status":"in-progress","Numa":"0"})");

  struct Case {
    kvoutput::StateTexts texts;
    std::string want;
  } cases[] = {
      {{"REBUILD", "42.17%", "in-progress"}, "REBUILD (42.17% in-progress)"},
      {{"ONLINE", "", ""}, "ONLINE"},
      // A status alone is not shown by this form (the DG list adds it itself).
      {{"RECOVERY", "", "pending"}, "RECOVERY"},
  };
  for (const auto& c : cases) {
    // The cell is built from the fields of a row, so the texts have to be put into one first.
    kvoutput::Result r = kvoutput::Result::object();
    kvoutput::put_state_texts(r, c.texts);
    EXPECT_EQ(kvoutput::state_with_progress(r), c.want);
  }
}

}  // namespace
}  // namespace kavroctl::testing
