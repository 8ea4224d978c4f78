#pragma once
// The whole storage service on the emulated machine (ServiceFixture) with the
// version 2 service served beside version 1 over the service's own notifier,
// as the server host does it, plus short forms of the version 1 calls that set
// up drives, groups and virtual drives.
//
// The worker's clock stands still, so no worker step runs or announces
// anything while a test looks.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/apiv2/kavro_apiv2_service.h"
#include "kavro/base/resource_update_notifier.h"
#include "kavro/base/clock.h"
#include "kavro/server/service_fixture.h"
#include "kavroapi.grpc.pb.h"
#include "kavroapiv2.grpc.pb.h"

namespace kavro::apiv2::test_support {

// Streams poll fast here; the server's 1 s changes nothing but the waiting.
inline constexpr std::chrono::milliseconds TEST_POLL{5};

class ServiceRig {
 public:
  using Options = server::testing::ServiceFixture::Options;

  explicit ServiceRig(Options options = {}) {
    if (!options.clock) options.clock = ManualClock::at_epoch(1700000000);
    options.extra_services = [](const std::shared_ptr<server::KavroService>& service) {
      std::vector<std::unique_ptr<grpc::Service>> services;
      services.push_back(std::make_unique<KavroAPIV2Service>(service->change_notifier(), service, TEST_POLL));
      return services;
    };
    fixture_ = std::make_unique<server::testing::ServiceFixture>(options);
  }

  server::testing::ServiceFixture& fixture() { return *fixture_; }
  server::KavroService& service() { return fixture_->service(); }
  ResourceUpdateNotifier& notifier() { return *fixture_->notifier(); }
  // A version 2 client; made anew after every (re)start of the fixture.
  kvapiv2::KavroAPIV2::Stub& stub() {
    if (!stub_ || channel_ != fixture_->channel()) {
      channel_ = fixture_->channel();
      stub_ = kvapiv2::KavroAPIV2::NewStub(channel_);
    }
    return *stub_;
  }

  kvapiv2::ManagedResourcesInfo snapshot() {
    grpc::ClientContext ctx;
    kvapiv2::ManagedResourcesInfo info;
    const grpc::Status status = stub().ManagedResources(&ctx, kvapi::Void(), &info);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return info;
  }

  // One version 1 call that must answer OK.
  template <typename Request, typename Reply>
  Reply v1(grpc::Status (kvapi::KavroAPI::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
           const Request& request) {
    grpc::ClientContext ctx;
    Reply reply;
    const grpc::Status status = (fixture_->stub().*method)(&ctx, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  // PDs over the emulated drives "nvme<first>" onwards, with PD ids equal to
  // the drive numbers.
  void add_pds(int first, int count) {
    kvapi::PhysicalDriveCreateRequest req;
    for (int i = first; i < first + count; ++i) {
      req.add_nvme_devs(fixture_->nqn("nvme" + std::to_string(i)));
      req.add_pd_ids(i);
    }
    const auto reply = v1(&kvapi::KavroAPI::Stub::PhysicalDriveCreate, req);
    EXPECT_EQ(reply.pds_size(), count);
    for (const auto& pd : reply.pds()) EXPECT_EQ(pd.code(), 0) << pd.error_message();
  }
  kvapi::DriveGroupCreateReply create_dg(kvapi::DriveGroupMode mode, const std::vector<uint32_t>& pd_ids) {
    kvapi::DriveGroupCreateRequest req;
    req.set_mode(mode);
    for (uint32_t id : pd_ids) req.add_pd_ids(id);
    return v1(&kvapi::KavroAPI::Stub::DriveGroupCreate, req);
  }
  kvapi::VirtualDriveCreateReply create_vd(int dg_id, uint64_t bytes) {
    kvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(dg_id);
    req.set_size(bytes);
    return v1(&kvapi::KavroAPI::Stub::VirtualDriveCreate, req);
  }
  kvapi::DriveGroupInfo describe_dg(int dg_id) {
    kvapi::DriveGroupDescribeRequest req;
    req.set_dg_id(dg_id);
    return v1(&kvapi::KavroAPI::Stub::DriveGroupDescribe, req).drive_group();
  }
  kvapi::VirtualDriveInfo describe_vd(int dg_id, int vd_id) {
    kvapi::VirtualDriveDescribeRequest req;
    req.set_dg_id(dg_id);
    req.set_vd_id(vd_id);
    return v1(&kvapi::KavroAPI::Stub::VirtualDriveDescribe, req).virtual_drive();
  }

 private:
  std::unique_ptr<server::testing::ServiceFixture> fixture_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<kvapiv2::KavroAPIV2::Stub> stub_;
};

}  // namespace kavro::apiv2::test_support
