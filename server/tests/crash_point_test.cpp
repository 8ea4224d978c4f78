// The service ended by a power cut at each lasting write of a management
// request (drive image written or deallocated, configuration file renamed into
// place), then restarted over what the cut left: it must come back active with
// the drives, groups and virtual drives of before or of after the request, and
// with no drive taken out of use by the cut.
#include <chrono>
#include <memory>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"
#include "kavro/emu/host_description.h"
#include "kavro/emu/temp_host.h"
#include "kavro/server/testing/server_process.h"
#include "kavro/server/testing/storage_state.h"

namespace {

using kavro::server::testing::copy_tree_sparse;
using kavro::server::testing::read_storage_state;
using kavro::server::testing::ServerProcess;
using kavro::server::testing::StorageState;
using kavro::testing::read_text;
using kavro::testing::TempDir;

// More lasting writes than any request below makes; reaching it means the
// request never got through.
constexpr int MAX_CUTS = 48;
// Cuts tried side by side.
constexpr int WORKERS = 4;
constexpr auto CALL_DEADLINE = std::chrono::seconds(120);
constexpr std::uint64_t DRIVE_SIZE = 128ull << 20;  // 64 MiB usable behind the metadata area

// What a request scenario gets: the running program and the machine's drives.
struct Rig {
  ServerProcess& server;
  std::vector<std::string> nqns;
};

template <typename Request, typename Reply>
grpc::Status call(Rig& rig,
                  grpc::Status (kvapi::KavroAPI::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
                  const Request& req, Reply* reply) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + CALL_DEADLINE);
  return (rig.server.stub().*method)(&ctx, req, reply);
}

using Stub = kvapi::KavroAPI::Stub;

grpc::Status create_pds(Rig& rig, const std::vector<int>& drives) {
  kvapi::PhysicalDriveCreateRequest req;
  for (int d : drives) {
    req.add_nvme_devs(rig.nqns.at(static_cast<size_t>(d)));
    req.add_pd_ids(-1);
  }
  kvapi::PhysicalDriveCreateReply reply;
  grpc::Status st = call(rig, &Stub::PhysicalDriveCreate, req, &reply);
  if (!st.ok()) return st;
  for (const auto& r : reply.pds())
    if (r.code() != 0) return {static_cast<grpc::StatusCode>(r.code()), r.error_message()};
  return st;
}

grpc::Status delete_pd(Rig& rig, uint32_t pd_id) {
  kvapi::PhysicalDriveDeleteRequest req;
  req.add_pd_ids(pd_id);
  kvapi::PhysicalDriveDeleteReply reply;
  grpc::Status st = call(rig, &Stub::PhysicalDriveDelete, req, &reply);
  if (st.ok() && reply.failed_pds_size() > 0)
    return {static_cast<grpc::StatusCode>(reply.failed_pds(0).code()), reply.failed_pds(0).error_message()};
  return st;
}

grpc::Status create_raid1(Rig& rig) {
  kvapi::DriveGroupCreateRequest req;
  req.add_pd_ids(0);
  req.add_pd_ids(1);
  req.set_mode(kvapi::DGM_RAID1);
  kvapi::DriveGroupCreateReply reply;
  return call(rig, &Stub::DriveGroupCreate, req, &reply);
}

grpc::Status delete_dg(Rig& rig) {
  kvapi::DriveGroupDeleteRequest req;
  req.add_dg_ids(0);
  kvapi::DriveGroupDeleteReply reply;
  grpc::Status st = call(rig, &Stub::DriveGroupDelete, req, &reply);
  if (st.ok() && reply.failed_dgs_size() > 0)
    return {static_cast<grpc::StatusCode>(reply.failed_dgs(0).code()), reply.failed_dgs(0).error_message()};
  return st;
}

grpc::Status create_vd(Rig& rig) {
  kvapi::VirtualDriveCreateRequest req;
  req.set_dg_id(0);
  req.set_size(8ull << 20);
  kvapi::VirtualDriveCreateReply reply;
  return call(rig, &Stub::VirtualDriveCreate, req, &reply);
}

grpc::Status delete_vd(Rig& rig) {
  kvapi::VirtualDriveDeleteRequest req;
  req.set_dg_id(0);
  req.add_vd_ids(0);
  kvapi::VirtualDriveDeleteReply reply;
  grpc::Status st = call(rig, &Stub::VirtualDriveDelete, req, &reply);
  if (st.ok() && reply.failed_vds_size() > 0)
    return {static_cast<grpc::StatusCode>(reply.failed_vds(0).code()), reply.failed_vds(0).error_message()};
  return st;
}

grpc::Status mark_offline(Rig& rig, int pd_id) {
  kvapi::PhysicalDriveEditRequest req;
  req.set_pd_id(pd_id);
  req.set_attr("marker");
  req.set_val("offline");
  kvapi::PhysicalDriveEditReply reply;
  return call(rig, &Stub::PhysicalDriveEdit, req, &reply);
}

grpc::Status replace_pd1(Rig& rig) {
  kvapi::PhysicalDriveReplaceRequest req;
  req.set_old_pd(1);
  req.set_new_dev_id(rig.nqns.at(2));
  kvapi::PhysicalDriveReplaceReply reply;
  return call(rig, &Stub::PhysicalDriveReplace, req, &reply);
}

using Step = std::function<grpc::Status(Rig&)>;

struct Scenario {
  const char* name;
  std::vector<Step> setup;  // requests that make the state the tested one starts from
  Step request;
};

std::ostream& operator<<(std::ostream& out, const Scenario& s) { return out << s.name; }

const Step two_pds = [](Rig& r) { return create_pds(r, {0, 1}); };

const std::vector<Scenario> SCENARIOS = {
    {"PdCreate", {}, [](Rig& r) { return create_pds(r, {0}); }},
    {"PdDelete", {two_pds}, [](Rig& r) { return delete_pd(r, 1); }},
    {"DgCreate", {two_pds}, create_raid1},
    {"DgDelete", {two_pds, create_raid1}, delete_dg},
    {"VdCreate", {two_pds, create_raid1}, create_vd},
    {"VdDelete", {two_pds, create_raid1, create_vd}, delete_vd},
    {"PdReplace", {two_pds, create_raid1, [](Rig& r) { return mark_offline(r, 1); }}, replace_pd1},
};

// One machine of its own (a copy of the prepared one) and a program on it.
class Worker {
 public:
  Worker(const std::string& dir, const std::vector<std::string>& nqns)
      : root_(dir),
        server_({.program = KAVRO_SERVER_PATH,
                 .crash_file = dir + ".crash",
                 .env = {{"ProgramFiles", dir + "/ProgramFiles"}, {"KAVRO_EMU_HOST", dir + "/host.yaml"}}}),
        nqns_(nqns) {}

  struct Outcome {
    int n = 0;
    bool completed = false;  // the request went through before the n-th write
    std::string failure;     // what went wrong with the run itself
    std::string hit;         // the write that was cut
    StorageState state;      // what the restart found
    std::string log;         // the restart's log
  };

  // Starts the program on the prepared machine, cuts the request at its n-th
  // lasting write, restarts and reads what the restart found. With `before`,
  // first reads the state before the request.
  Outcome run(const Scenario& sc, const std::string& snapshot, int n, StorageState* before) {
    Outcome o;
    o.n = n;
    if (copy_tree_sparse(snapshot, root_) != 0) return fail(o, "cannot restore the machine");
    if (!server_.start()) return fail(o, "no start\n" + log_tail());
    if (before) *before = read_storage_state(server_.stub());
    server_.arm_crash(n);
    Rig rig{server_, nqns_};
    const grpc::Status st = sc.request(rig);
    if (server_.wait_exit(st.ok() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(30000))) {
      o.hit = server_.crash_hit();
      if (o.hit.empty()) return fail(o, "ended without a cut (status " + std::to_string(server_.exit_status()) + ")\n" + log_tail());
    } else {
      if (!st.ok()) return fail(o, "the request failed: " + st.error_message() + "\n" + log_tail());
      // Every lasting write of the request went through: a cut now finds the
      // state after it.
      o.completed = true;
      server_.kill();
    }
    if (!server_.start()) return fail(o, "no restart after the cut at " + o.hit + "\n" + log_tail());
    o.state = read_storage_state(server_.stub());
    o.log = log_tail();
    server_.kill();
    return o;
  }

 private:
  Outcome& fail(Outcome& o, const std::string& why) {
    server_.kill();
    o.failure = why;
    return o;
  }
  std::string log_tail() const {
    std::string log = read_text(root_ + "/ProgramFiles/Stellamarch/logs/kavro_server.log");
    return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
  }

  std::string root_;
  ServerProcess server_;
  std::vector<std::string> nqns_;
};

class CrashPointTest : public ::testing::TestWithParam<Scenario> {
 protected:
  CrashPointTest()
      : host_({.nvme_count = 3, .nvme_size = DRIVE_SIZE, .defer_boot = true}),
        server_({.program = KAVRO_SERVER_PATH}) {}

  std::string log_tail() const {
    std::string log = read_text(host_.program_files() + "/Stellamarch/logs/kavro_server.log");
    return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
  }

  kavro::emu::TempHost host_;
  TempDir files_;
  ServerProcess server_;
};

TEST_P(CrashPointTest, EveryCutRestartsIntoTheStateBeforeOrAfterWithEveryDriveUsable) {
  const Scenario& sc = GetParam();
  kavro::emu::HostDescription desc;
  ASSERT_EQ(kavro::emu::load_host_description(host_.description_path(), desc), 0);
  Rig rig{server_, {}};
  for (const auto& d : desc.devices) rig.nqns.push_back(d.nqn);

  ASSERT_TRUE(server_.start()) << log_tail();
  for (const auto& step : sc.setup) {
    grpc::Status st = step(rig);
    ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << log_tail();
  }
  // An orderly stop, so that the state the request starts from is a clean one.
  ASSERT_TRUE(server_.stop()) << log_tail();
  const std::string snapshot = files_.file("snapshot");
  ASSERT_EQ(copy_tree_sparse(host_.root(), snapshot), 0);

  // Cuts run side by side, each on a copy of the machine: most of a start is
  // waiting, so this costs little processor time but saves much of the wall.
  std::vector<std::unique_ptr<Worker>> workers;
  for (int k = 0; k < WORKERS; ++k)
    workers.push_back(std::make_unique<Worker>(files_.file("machine" + std::to_string(k)), rig.nqns));

  StorageState before;
  std::vector<Worker::Outcome> cuts;
  std::vector<Worker::Outcome> completed;
  for (int first = 1; completed.empty(); first += WORKERS) {
    ASSERT_LE(first, MAX_CUTS) << "the request never got through";
    std::vector<Worker::Outcome> batch(WORKERS);
    std::vector<std::thread> threads;
    for (int k = 0; k < WORKERS; ++k) {
      const int n = first + k;
      threads.emplace_back([&, k, n] { batch[k] = workers[k]->run(sc, snapshot, n, n == 1 ? &before : nullptr); });
    }
    for (auto& t : threads) t.join();
    for (auto& o : batch) {
      ASSERT_TRUE(o.failure.empty()) << "run " << o.n << ": " << o.failure;
      ASSERT_TRUE(o.state.ok) << "run " << o.n << " (cut at " << o.hit << "): " << o.state.error << "\n" << o.log;
      (o.completed ? completed : cuts).push_back(std::move(o));
    }
  }
  ASSERT_TRUE(before.ok) << before.error;
  const StorageState& after = completed.front().state;

  EXPECT_NE(before.text, after.text) << "the request changed nothing";
  EXPECT_TRUE(after.unusable.empty()) << after.text;
  EXPECT_FALSE(cuts.empty());
  for (const auto& c : completed) EXPECT_EQ(c.state.text, after.text) << "run " << c.n;
  for (const auto& c : cuts) {
    EXPECT_TRUE(c.state.text == before.text || c.state.text == after.text)
        << "cut at " << c.hit << " restarted into\n"
        << c.state.text << "before:\n"
        << before.text << "after:\n"
        << after.text << "log:\n"
        << c.log;
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, CrashPointTest, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
