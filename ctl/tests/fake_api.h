// A fake management API for command tests: answers the liveness check, records
// every request of the methods the commands call and answers each with a canned
// reply or status. ServiceCtlTest runs command lines against it in-process.
#pragma once

#include "ctl_test_util.h"
#include "kavro/grpc_test_server.h"
#include "kavro/ping_seed_mask.h"

#include "kavroapi.grpc.pb.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kavroctl::testing {

template <typename Req, typename Rep>
class Canned {
 public:
  Rep reply;
  grpc::Status status = grpc::Status::OK;
  std::function<void()> during;  // runs inside the call, before it answers

  grpc::Status serve(const Req* req, Rep* rep) {
    {
      std::scoped_lock lock(mutex_);
      requests_.push_back(*req);
    }
    if (during) during();
    if (!status.ok()) return status;
    *rep = reply;
    return grpc::Status::OK;
  }
  std::vector<Req> requests() const {
    std::scoped_lock lock(mutex_);
    return requests_;
  }
  size_t calls() const { return requests().size(); }
  Req last() const {
    auto r = requests();
    return r.empty() ? Req() : r.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Req> requests_;
};

#define KAVRO_FAKE_METHOD(Method, Req, Rep)                                                        \
  Canned<::kvapi::Req, ::kvapi::Rep> Method##_;                                                    \
  grpc::Status Method(grpc::ServerContext*, const ::kvapi::Req* req, ::kvapi::Rep* rep) override { \
    return Method##_.serve(req, rep);                                                              \
  }

class FakeApi : public ::kvapi::KavroAPI::Service {
 public:
  grpc::Status Ping(grpc::ServerContext*, const ::kvapi::PingRequest* req, ::kvapi::PingReply* rep) override {
    rep->set_seed(req->seed() ^ kavro::PING_SEED_MASK);
    return grpc::Status::OK;
  }
  // The canned answer of method M is the member M_.
  KAVRO_FAKE_METHOD(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply)
  KAVRO_FAKE_METHOD(PhysicalDriveCreate, PhysicalDriveCreateRequest, PhysicalDriveCreateReply)
  KAVRO_FAKE_METHOD(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply)
  KAVRO_FAKE_METHOD(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply)
  KAVRO_FAKE_METHOD(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply)
  KAVRO_FAKE_METHOD(DriveGroupList, DriveGroupListRequest, DriveGroupListReply)
  KAVRO_FAKE_METHOD(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply)
  KAVRO_FAKE_METHOD(VirtualDriveCreate, VirtualDriveCreateRequest, VirtualDriveCreateReply)
  KAVRO_FAKE_METHOD(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply)
  KAVRO_FAKE_METHOD(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply)
  KAVRO_FAKE_METHOD(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply)
  KAVRO_FAKE_METHOD(EventList, EventListRequest, EventListReply)
  KAVRO_FAKE_METHOD(CCDescribe, Void, CCDescribeReply)
};

#undef KAVRO_FAKE_METHOD

class ServiceCtlTest : public CtlTest {
 protected:
  void SetUp() override {
    CtlTest::SetUp();
    probe_ = {true, true};
  }

  // Runs the command line against the fake service.
  RunOutput run_s(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--daemon-port");
    args.push_back(std::to_string(server_.port()));
    return run(args, input);
  }

  FakeApi api_;
  kavro::testing::GrpcTestServer server_{{&api_}};
};

}  // namespace kavroctl::testing
