/*
 * Checks how the client decides that the service is running: a process probe comes first, then a
 * Ping whose reply must be the seed xor the mask. A fake Ping service on a local test server
 * supplies right, wrong and failing answers, and injected probes stand in for the real process
 * list. The process lookup is tested on a made-up proc tree, and the last tests show what a
 * command prints when the check fails.
 */
#include "ctl_test_util.h"
#include "internal/kvapi/api_client.h"
#include "kavro/grpc_test_server.h"
#include "kavro/ping_seed_mask.h"

#include <atomic>

namespace kavroctl::testing {
namespace {

// A fake service whose Ping answer is chosen by the test.
class FakePing : public ::kvapi::KavroAPI::Service {
 public:
  std::function<uint32_t(uint32_t)> answer = [](uint32_t seed) { return seed ^ kavro::PING_SEED_MASK; };
  grpc::Status status = grpc::Status::OK;
  // Atomic because the server's threads count while the test thread reads. A Ping answered with a
  // failing status is counted too.
  std::atomic<int> pings{0};

  grpc::Status Ping(grpc::ServerContext*, const ::kvapi::PingRequest* req, ::kvapi::PingReply* rep) override {
    ++pings;
    if (!status.ok()) return status;
    rep->set_seed(answer(req->seed()));
    return grpc::Status::OK;
  }
};

// A probe that read the process list and found the service, so the tests do not depend on what
// runs on the machine.
kvclient::ProcessProbe running() {
  return [] { return kvclient::ProcessProbeResult{true, true}; };
}

TEST(ApiClient, PortMustBeOneTo65535) {
  kvclient::ApiClient api(running());
  EXPECT_EQ(api.port_suffix(), ":50056");
  EXPECT_TRUE(api.set_port(1));
  EXPECT_TRUE(api.set_port(65535));
  EXPECT_EQ(api.port_suffix(), ":65535");
  // A refused port must leave the last good one in place. 65536 and 70000 would turn into 0 and
  // 4464 if they were cut to 16 bits before the range check.
  for (int32_t bad : {0, -1, 65536, 70000}) {
    EXPECT_FALSE(api.set_port(bad));
    EXPECT_EQ(api.port_suffix(), ":65535");
  }
}

TEST(ApiClient, LivenessAcceptsOnlySeedXorMask) {
  struct Case {
    std::string name;
    std::function<uint32_t(uint32_t)> answer;
    bool alive;
  };
  const std::vector<Case> cases = {
      {"seed xor mask", [](uint32_t s) { return s ^ kavro::PING_SEED_MASK; }, true},
      {"seed unchanged", [](uint32_t s) { return s; }, false},
      {"other mask", [](uint32_t s) { return s ^ (kavro::PING_SEED_MASK ^ 1u); }, false},
      {"zero", [](uint32_t) { return 0u; }, false},
  };
  for (const auto& c : cases) {
    FakePing service;
    service.answer = c.answer;
    // Declared after the service, so it is destroyed first and never outlives the object it calls.
    kavro::testing::GrpcTestServer server({&service});
    ASSERT_TRUE(server.ok());
    kvclient::ApiClient api(running());
    ASSERT_TRUE(api.set_port(server.port()));
    EXPECT_EQ(api.check_kavro_server(), c.alive) << c.name;
    // One Ping settles the matter: a wrong answer is not retried.
    EXPECT_EQ(service.pings, 1) << c.name;
  }
}

TEST(ApiClient, FailedPingCountsAsNotRunning) {
  FakePing service;
  // The default answer would be the right one, so the status alone makes the check fail.
  service.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "starting");
  kavro::testing::GrpcTestServer server({&service});
  kvclient::ApiClient api(running());
  api.set_port(server.port());
  EXPECT_FALSE(api.check_kavro_server());
}

TEST(ApiClient, NoServiceProcessMeansNoDial) {
  FakePing service;
  kavro::testing::GrpcTestServer server({&service});
  // The list was read and holds no service. The client stays null and the zero Ping count shows
  // that nothing was sent, although a server is listening on the port.
  kvclient::ApiClient api([] { return kvclient::ProcessProbeResult{true, false}; });
  api.set_port(server.port());
  EXPECT_EQ(api.get_api_client(), nullptr);
  EXPECT_FALSE(api.check_kavro_server());
  EXPECT_EQ(service.pings, 0);
  // A process list that cannot be read does not stop the dial.
  kvclient::ApiClient unlisted([] { return kvclient::ProcessProbeResult{false, false}; });
  unlisted.set_port(server.port());
  EXPECT_TRUE(unlisted.check_kavro_server());
}

TEST(ApiClient, ClientIsMadeOnceAndReused) {
  FakePing service;
  kavro::testing::GrpcTestServer server({&service});
  int probes = 0;
  kvclient::ApiClient api([&probes] {
    ++probes;
    return kvclient::ProcessProbeResult{true, true};
  });
  api.set_port(server.port());
  auto* first = api.get_api_client();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(api.get_api_client(), first);
  // The second call returns the same pointer without probing again.
  EXPECT_EQ(probes, 1);
}

// The whole name is compared, case included, with or without ".exe"; a prefix or suffix match
// would let some of these names through.
TEST(ServiceProcess, OnlyTheExactNameCounts) {
  EXPECT_TRUE(kvclient::is_service_process_name("kavro_server.exe"));
  EXPECT_TRUE(kvclient::is_service_process_name("kavro_server"));
  for (const std::string other : {"Kavro_server.exe", "KAVRO_SERVER.EXE", "kavro_server.exe2", "kavro_server.ex",
                                  "xkavro_server", "kavro_server_test"}) {
    EXPECT_FALSE(kvclient::is_service_process_name(other)) << other;
  }
}

TEST(ServiceProcess, ProcTreeIsReadThroughExeLinks) {
  TempDir proc;
  // Each process is a folder with an exe link. Creating a link does not need its target to exist,
  // so the paths can be invented.
  auto add = [&](const std::string& pid, const std::string& exe) {
    std::filesystem::create_directories(proc.path() / pid);
    std::filesystem::create_symlink(exe, proc.path() / pid / "exe");
  };
  add("1", "/sbin/init");
  add("77", "/opt/kavro_server.exe.bak");
  // A folder without an exe link must not stop the scan or count as a match.
  std::filesystem::create_directories(proc.path() / "self");
  auto r = kvclient::find_service_process(proc.path().string());
  EXPECT_TRUE(r.listed);
  EXPECT_FALSE(r.found);
  add("78", "/opt/Stellamarch/bin/kavro_server");
  EXPECT_TRUE(kvclient::find_service_process(proc.path().string()).found);
  // An unreadable root gives listed = false, which is kept apart from "not found" because the
  // client still dials in that case.
  EXPECT_FALSE(kvclient::find_service_process((proc.path() / "missing").string()).listed);
}

// Leaves the probe as CtlTest sets it, which here means that no service is found.
class ServiceCheckTest : public CtlTest {};

TEST_F(ServiceCheckTest, AbsentServiceEndsWithNine) {
  RunOutput r = run({"list", "pd"});
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.err, "List physical drive failed: KAVRO service is not running\n");
  EXPECT_EQ(r.out, "");
}

// Both refusals exit with 9, so only the message tells which check came first. FakePing implements
// nothing but Ping, which is enough because the format is refused before a drive list is needed.
TEST_F(ServiceCheckTest, FormatIsCheckedOnlyWhenTheServiceAnswers) {
  RunOutput stopped = run({"list", "pd", "--format", "xml"});
  EXPECT_EQ(stopped.code, 9);
  EXPECT_EQ(stopped.err, "List physical drive failed: KAVRO service is not running\n");

  FakePing service;
  kavro::testing::GrpcTestServer server({&service});
  probe_ = {true, true};
  RunOutput running = run({"list", "pd", "--format", "xml", "--daemon-port", std::to_string(server.port())});
  EXPECT_EQ(running.code, 9);
  EXPECT_EQ(running.err, "List physical drive failed: output format 'xml' not supported\n");
}

}  // namespace
}  // namespace kavroctl::testing
