/*
 * Runs "kavroctl create" command lines in-process against a gRPC server that lives in the test,
 * and checks the exit code, both output streams and the request that arrived. A test first sets
 * the fake service's answers, such as a call status, refused devices, notes or a hook, then runs
 * the command, and then reads back the recorded request. The service and the command share no
 * state but the port, so the recorded request shows what was really sent. A pacer controlled by a
 * shared gate makes the number of progress dots predictable without real waiting.
 */
#include "ctl_test_util.h"
#include "kavro/grpc_test_server.h"
#include "kavro/ping_seed_mask.h"

#include <fstream>

#include <condition_variable>
#include <map>
#include <mutex>

namespace kavroctl::testing {
namespace {

// Records the create requests and answers them as the test says.
class FakeCreateService : public ::kvapi::KavroAPI::Service {
 public:
  // Held by the handlers while they record and answer. The tests read the recorded fields after
  // the command has returned.
  std::mutex mutex;
  ::kvapi::PhysicalDriveCreateRequest pd_req;
  ::kvapi::DriveGroupCreateRequest dg_req;
  ::kvapi::VirtualDriveCreateRequest vd_req;
  // Counts the three create calls but not Ping, so a test can expect 0 even if the command pinged
  // the service first.
  int calls = 0;
  // A status other than OK fails the whole call, but only after the request has been counted and
  // stored.
  grpc::Status status = grpc::Status::OK;
  std::vector<std::string> failing;  // devices the PD creation refuses
  std::map<std::string, std::string> notes;  // devices created with a note
  std::function<void()> during;      // runs inside the PD and DG calls

  grpc::Status Ping(grpc::ServerContext*, const ::kvapi::PingRequest* req, ::kvapi::PingReply* rep) override {
    // XOR with the shared mask is its own inverse: applying the mask to the reply gives the seed
    // back.
    rep->set_seed(req->seed() ^ kavro::PING_SEED_MASK);
    return grpc::Status::OK;
  }
  grpc::Status PhysicalDriveCreate(grpc::ServerContext*, const ::kvapi::PhysicalDriveCreateRequest* req,
                                   ::kvapi::PhysicalDriveCreateReply* rep) override {
    // Runs before the lock is taken, so a hook that blocks does not hold the mutex meanwhile.
    if (during) during();
    std::scoped_lock lock(mutex);
    ++calls;
    pd_req = *req;
    if (!status.ok()) return status;
    // Only accepted devices use up an id: for devices a, b, c with b refused, the ids are 0, -1,
    // 1.
    int id = 0;
    for (const auto& dev : req->nvme_devs()) {
      auto* r = rep->add_pds();
      r->set_reqname(dev);
      if (std::find(failing.begin(), failing.end(), dev) != failing.end()) {
        // A refusal is recorded per device while the call itself still returns OK. This is what
        // lets a test produce a partial failure.
        r->set_code(9);
        r->set_error_message("drive busy");
        r->set_pd_id(-1);
      } else {
        r->set_pd_id(id++);
        // A name that already is an NQN serves as its own GUID, while "uuid.a" becomes
        // "nqn.guid.uuid.a". The two forms exercise both ways the command prints a drive, with and
        // without a separate GUID.
        r->set_guid(dev.rfind("nqn.", 0) == 0 ? dev : "nqn.guid." + dev);
        // The code stays at its default of 0, so the text travels with a success and must not be
        // taken for an error.
        if (auto note = notes.find(dev); note != notes.end()) r->set_error_message(note->second);
      }
    }
    return grpc::Status::OK;
  }
  grpc::Status DriveGroupCreate(grpc::ServerContext*, const ::kvapi::DriveGroupCreateRequest* req,
                                ::kvapi::DriveGroupCreateReply* rep) override {
    if (during) during();
    std::scoped_lock lock(mutex);
    ++calls;
    dg_req = *req;
    if (!status.ok()) return status;
    rep->set_dg_id(2);
    return grpc::Status::OK;
  }
  grpc::Status VirtualDriveCreate(grpc::ServerContext*, const ::kvapi::VirtualDriveCreateRequest* req,
                                  ::kvapi::VirtualDriveCreateReply* rep) override {
    std::scoped_lock lock(mutex);
    ++calls;
    vd_req = *req;
    if (!status.ok()) return status;
    rep->set_vd_id(7);
    return grpc::Status::OK;
  }
};

// Fixture that starts the fake service before each test and points every create() command at its
// port. The probe is set to report a running service, unlike the base fixture's default, since the
// command would otherwise stop before calling it.
class CreateTest : public CtlTest {
 protected:
  void SetUp() override {
    CtlTest::SetUp();
    server_ = std::make_unique<kavro::testing::GrpcTestServer>(std::vector<grpc::Service*>{&service_});
    probe_ = {true, true};
  }
  // Puts "create" in front and the port option at the end. Because the port comes last, arguments
  // containing "--" cannot go through here: the option would then be read as a plain argument.
  // Such a test calls run() itself.
  RunOutput create(std::vector<std::string> args) {
    args.insert(args.begin(), "create");
    args.push_back("--daemon-port");
    args.push_back(std::to_string(server_->port()));
    return run(args);
  }

  // Declared before the server, which holds a pointer to it: members are destroyed in reverse
  // order, so the server goes first.
  FakeCreateService service_;
  std::unique_ptr<kavro::testing::GrpcTestServer> server_;
};

// Lets `dots` dots through, then waits for the stop; counts how often it was asked.
struct DotGate {
  std::mutex mutex;
  std::condition_variable cv;
  // Includes the final request that yields no dot, so with three dots it reaches 4.
  int asked = 0;
  bool stopped = false;
  // Raised by the test's factory, not by the pacer, to show whether a pacer was requested at all.
  int made = 0;
};

class GatedPacer : public subcmd::DotPacer {
 public:
  // Sharing ownership keeps the gate alive for this pacer even after the test has replaced its own
  // pointer.
  GatedPacer(std::shared_ptr<DotGate> gate, int dots) : gate_(std::move(gate)), dots_(dots) {}
  // With dots_ at 3, the first three requests return true at once. The fourth blocks until stop()
  // and then returns false, so no further dot can appear however long the call takes.
  bool next() override {
    std::unique_lock lock(gate_->mutex);
    ++gate_->asked;
    // Wakes the service hook, which waits on the same condition variable for the count to pass 3.
    gate_->cv.notify_all();
    if (gate_->asked <= dots_) return true;
    // The flag is tested before sleeping, so a stop() that came earlier is not missed.
    gate_->cv.wait(lock, [this] { return gate_->stopped; });
    return false;
  }
  void stop() override {
    std::scoped_lock lock(gate_->mutex);
    gate_->stopped = true;
    gate_->cv.notify_all();
  }

 private:
  std::shared_ptr<DotGate> gate_;
  int dots_;
};

TEST_F(CreateTest, ProgressDotsWhileTheCallIsOutstandingUnlessQuiet) {
  auto gate = std::make_shared<DotGate>();
  // The gate is captured by reference, here and in the service hook, so assigning a new gate below
  // switches both to it.
  dot_pacer_ = [&gate] {
    std::scoped_lock lock(gate->mutex);
    ++gate->made;
    return std::make_unique<GatedPacer>(gate, 3);
  };
  // The call answers only once the third dot is out (the pacer is asked a fourth time).
  service_.during = [&gate] {
    std::unique_lock lock(gate->mutex);
    // The time limit turns a missing dot into a failed expectation instead of a test that hangs.
    gate->cv.wait_for(lock, std::chrono::seconds(20), [&gate] { return gate->asked > 3; });
  };
  RunOutput r = create({"pd", "nqn.a"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "...");
  EXPECT_EQ(r.err, "Create physical drive successfully.\nCreate physical drive PD0 (nqn.a) successfully.\n");

  // A used gate keeps its count and its stopped flag, so each run needs a fresh one.
  gate = std::make_shared<DotGate>();
  RunOutput j = create({"dg", "RAID1", "0", "1", "--format", "json"});
  EXPECT_EQ(j.code, 0);
  EXPECT_EQ(j.out.substr(0, 4), "...{");  // the dots come in JSON form too, before the record

  gate = std::make_shared<DotGate>();
  // A quiet run makes no pacer, so nothing would raise the count and the hook would wait out its
  // 20 seconds.
  service_.during = nullptr;
  RunOutput quiet = create({"dg", "RAID1", "0", "1", "--quiet"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(gate->made, 0);
}

TEST_F(CreateTest, NvmeDevicePathRangesNameExistingDevices) {
  // Device paths are looked up below the temporary host root, so /dev/nvme0 means dev/nvme0 in
  // that folder. Empty files are enough to count as existing.
  std::filesystem::create_directories(host_root_.path() / "dev");
  for (int i = 0; i < 4; ++i) {
    std::ofstream(host_root_.path() / ("dev/nvme" + std::to_string(i)));
  }
  RunOutput r = create({"pd", "/dev/nvme0-3", "-q"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::vector<std::string>(service_.pd_req.nvme_devs().begin(), service_.pd_req.nvme_devs().end()),
            (std::vector<std::string>{"/dev/nvme0", "/dev/nvme1", "/dev/nvme2", "/dev/nvme3"}));
  EXPECT_EQ(service_.pd_req.pd_ids_size(), 4);
  int calls = service_.calls;
  // Device 2 exists, but 5 does not. The first missing device is named and the whole command is
  // refused, so nothing is created for device 2 either.
  RunOutput missing = create({"pd", "/dev/nvme2,5-6", "-q"});
  EXPECT_EQ(missing.code, 9);
  EXPECT_EQ(missing.err, "Create physical drive failed: Device does not exist: /dev/nvme5\n");
  EXPECT_EQ(service_.calls, calls);
}

TEST_F(CreateTest, ACreatedDriveWithANoteShowsItUnderItsLine) {
  service_.notes["nqn.a"] = "Device nqn.a carried a copy of another configuration";
  RunOutput r = create({"pd", "nqn.a", "nqn.b", "-q"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Create physical drive successfully.\n"
            "Create physical drive PD0 (nqn.a) successfully.\n"
            "  Device nqn.a carried a copy of another configuration\n"
            "Create physical drive PD1 (nqn.b) successfully.\n");
}

TEST_F(CreateTest, PhysicalDrivesAreRequestedWithServiceChosenIds) {
  RunOutput r = create({"pd", "nqn.a", "nqn.b", "--dblfwd", "-q"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Create physical drive successfully.\n"
            "Create physical drive PD0 (nqn.a) successfully.\n"
            "Create physical drive PD1 (nqn.b) successfully.\n");
  ASSERT_EQ(service_.pd_req.nvme_devs_size(), 2);
  EXPECT_EQ(service_.pd_req.nvme_devs(1), "nqn.b");
  // One entry of -1 per device leaves the choice of id to the service.
  EXPECT_EQ(std::vector<int32_t>(service_.pd_req.pd_ids().begin(), service_.pd_req.pd_ids().end()),
            (std::vector<int32_t>{-1, -1}));
  EXPECT_TRUE(service_.pd_req.door_bell_forward());
  EXPECT_FALSE(service_.pd_req.replace());
  EXPECT_EQ(service_.pd_req.restricted_size(), 0u);
}

TEST_F(CreateTest, SomeFailedPhysicalDrivesEndWithPartialCode) {
  // The refused device changes the summary and the exit code to 1001, yet the accepted one still
  // gets its own success line.
  service_.failing = {"uuid.b"};
  RunOutput r = create({"pd", "uuid.a", "uuid.b", "-q"});
  EXPECT_EQ(r.code, 1001);
  EXPECT_EQ(r.err,
            "Create physical drive failed: Failed to create some PD(s)\n"
            "Create physical drive PD0 (uuid.a: nqn.guid.uuid.a) successfully.\n"
            "Create physical drive uuid.b failed: drive busy\n");
  // The JSON form keeps the request order and gives each device its own code, with 0 and an empty
  // message for success.
  RunOutput j = create({"pd", "uuid.a", "uuid.b", "-q", "--format", "json"});
  EXPECT_EQ(j.code, 1001);
  EXPECT_EQ(j.out,
            "{\n"
            "    \"ErrorCode\": 1001,\n"
            "    \"ErrorMessage\": \"Failed to create some PD(s)\",\n"
            "    \"Result\": [\n"
            "        {\n"
            "            \"RequestedDevice\": \"uuid.a\",\n"
            "            \"ErrorCode\": 0,\n"
            "            \"ErrorMessage\": \"\",\n"
            "            \"PdId\": 0\n"
            "        },\n"
            "        {\n"
            "            \"RequestedDevice\": \"uuid.b\",\n"
            "            \"ErrorCode\": 9,\n"
            "            \"ErrorMessage\": \"drive busy\",\n"
            "            \"PdId\": -1\n"
            "        }\n"
            "    ]\n"
            "}\n");
}

TEST_F(CreateTest, PhysicalDriveArgumentsAreCheckedBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  // Malformed or out-of-range input ends with 3, a well-formed name of an absent device with 9.
  // 100MB is 100000000 bytes and is refused, while 100MiB, 104857600 bytes, is accepted further
  // down.
  const std::vector<Case> cases = {
      {{"pd"}, 3, "Create physical drive failed: Requires at least 1 argument(s)\n"},
      {{"pd", "NQN.x"}, 3,
       "Create physical drive failed: Invalid prefix: NQN.x (Expects: [/dev/nvme /dev/sd nqn. uuid. "
       "\\\\?\\scsi#disk&ven_nvme])\n"},
      {{"pd", "nqn.x", "--size", "99MiB"}, 3, "Create physical drive failed: Size is not valid\n"},
      {{"pd", "nqn.x", "--size", "100MB"}, 3, "Create physical drive failed: Size is not valid\n"},
      {{"pd", "nqn.x", "--size", "lots"}, 3, "Create physical drive failed: Size is not valid\n"},
      {{"pd", "/dev/nvme0-128"}, 3, "Create physical drive failed: Invalid ID range: Min=0, Max=127, Input=0-128\n"},
      {{"pd", "/dev/nvme4242"}, 3, "Create physical drive failed: Out of range: Min=0, Max=127, Input=4242\n"},
      {{"pd", "/dev/sdzz9"}, 9, "Create physical drive failed: Device does not exist: /dev/sdzz9\n"},
  };
  for (const auto& c : cases) {
    RunOutput r = create(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    // Only the first line is compared, because more text may follow it. If there were no newline,
    // npos + 1 would wrap to 0 and give an empty string, which matches no case.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.line);
  }
  EXPECT_EQ(service_.calls, 0);
  RunOutput ok = create({"pd", "nqn.x", "-s", "100MiB", "-q"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(service_.pd_req.restricted_size(), 104857600u);
}

TEST_F(CreateTest, DriveGroupModesInitTypesAndIds) {
  // The range 0-2 expands to 0, 1, 2, then 5 is added, and the final 1 is dropped as a duplicate.
  RunOutput r = create({"dg", "raid5", "0-2", "5", "1", "-q", "-z"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Create drive group successfully.\nCreate drive group DG2 successfully.\n");
  EXPECT_EQ(service_.dg_req.mode(), ::kvapi::DGM_RAID5);
  EXPECT_EQ(service_.dg_req.init_type(), ::kvapi::DGIT_FOREGROUND);
  EXPECT_EQ(std::vector<uint32_t>(service_.dg_req.pd_ids().begin(), service_.dg_req.pd_ids().end()),
            (std::vector<uint32_t>{0, 1, 2, 5}));
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The mode is accepted as "raid5" or "RAID1", but not in the mixed form "Raid5".
  const std::vector<Case> cases = {
      {{"dg", "RAID1"}, "Create drive group failed: Requires at least 2 argument(s)\n"},
      {{"dg", "Raid5", "0", "1"}, "Create drive group failed: Unsupported DG mode Raid5\n"},
      {{"dg", "RAID1", "0", "1", "-b", "-f"},
       "Create drive group failed: Invalid init flag: -b -z -f are mutually exclusive\n"},
      {{"dg", "RAID1", "0", "32"},
       "Create drive group failed: Specified PD ID incorrect: Out of range: Min=0, Max=31, Input=32\n"},
  };
  int calls = service_.calls;
  for (const auto& c : cases) {
    RunOutput bad = create(c.args);
    EXPECT_EQ(bad.code, 3);
    EXPECT_EQ(bad.err.substr(0, bad.err.find('\n') + 1), c.line);
    // The usage text shows the full command name although the short "dg" was typed.
    EXPECT_NE(bad.err.find("Usage:\n  kavroctl create drive_group"), std::string::npos);
  }
  EXPECT_EQ(service_.calls, calls);
}

TEST_F(CreateTest, VirtualDriveSizes) {
  struct Case {
    std::vector<std::string> args;
    uint64_t size;
    bool all;
  };
  // Leaving the size out asks for all space and sends size 0. 1.5TiB is 1.5 * 1024^4 bytes, while
  // 10G counts in powers of 1000. An argument after the size has no effect.
  for (const auto& c : std::vector<Case>{{{"vd", "0"}, 0, true},
                                         {{"vd", "1", "1.5TiB"}, 1649267441664ull, false},
                                         {{"vd", "0", "10G", "ignored"}, 10000000000ull, false}}) {
    RunOutput r = create(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(service_.vd_req.size(), c.size);
    EXPECT_EQ(service_.vd_req.all_size(), c.all);
  }
  RunOutput r = create({"vd", "1", "1G", "-f"});
  // DG1 comes from the typed argument, VD7 from the id in the fake's reply.
  EXPECT_EQ(r.err, "Create virtual drive successfully.\nCreate virtual drive DG1/VD7 successfully.\n");
  EXPECT_TRUE(service_.vd_req.force_clean());

  // A typed zero is not the same as an omitted size: it is an error with its own code, 14, and
  // prints no usage.
  RunOutput zero = create({"vd", "0", "0"});
  EXPECT_EQ(zero.code, 14);
  EXPECT_EQ(zero.err, "Create virtual drive failed: Can not create zero size VD\n");
  RunOutput bad_dg = create({"vd", "x"});
  EXPECT_EQ(bad_dg.code, 3);
  EXPECT_EQ(bad_dg.err.substr(0, bad_dg.err.find('\n') + 1),
            "Create virtual drive failed: Specified DG ID incorrect format: parsing \"x\": invalid syntax\n");
  RunOutput bad_size = create({"vd", "0", "10X"});
  EXPECT_EQ(bad_size.code, 3);
  EXPECT_EQ(bad_size.err.substr(0, bad_size.err.find('\n') + 1),
            "Create virtual drive failed: Specified VD size in incorrect format: unhandled size name: x\n");
  // A negative size, behind "--" so that it is not taken for a flag, is named as typed.
  RunOutput negative = run({"create", "--daemon-port", std::to_string(server_->port()), "vd", "0", "--", "-5MiB"});
  EXPECT_EQ(negative.code, 3);
  EXPECT_EQ(negative.err.substr(0, negative.err.find('\n') + 1),
            "Create virtual drive failed: Specified VD size in incorrect format: parsing \"-5MiB\": invalid syntax; "
            "a size is a number of digits 0-9 (with \".\" and \",\") and an optional unit: B, kB MB GB TB PB EB "
            "(powers of 1000) or KiB MiB GiB TiB PiB EiB (powers of 1024), for example 64MiB\n");
}

TEST_F(CreateTest, ServiceRefusalPassesItsCodeThrough) {
  service_.status = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "CreateDG: no free DG id");
  RunOutput r = create({"dg", "RAID0", "0", "1", "-q", "--format", "json"});
  // RESOURCE_EXHAUSTED has the numeric value 8 in gRPC, and that number becomes the exit code.
  EXPECT_EQ(r.code, 8);
  EXPECT_EQ(r.err, "Create drive group failed: CreateDG: no free DG id\n");
  // When the call as a whole fails there are no per-item results, so Result is null and not an
  // empty list.
  EXPECT_EQ(r.out,
            "{\n    \"ErrorCode\": 8,\n    \"ErrorMessage\": \"CreateDG: no free DG id\",\n    \"Result\": null\n}\n");
}

}  // namespace
}  // namespace kavroctl::testing
