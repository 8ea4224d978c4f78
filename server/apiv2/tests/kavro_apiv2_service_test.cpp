/*
 * Checks ListenResourceChange through real gRPC calls, first on the version 2 service alone with
 * announcements made by hand, then on the whole service, where saves and drive changes cause them.
 * Each test opens a stream, and where it expects messages it waits until the notifier counts the
 * listener before it triggers one, because earlier announcements are not replayed. Streams end by
 * client cancellation or by end_streams(), and most tests then wait for the listener count to fall
 * back to zero.
 */
#include "kavro/apiv2/kavro_apiv2_service.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/grpc_test_server.h"
#include "kavro/server/kavro_service.h"
#include "kavro/base/testing/resource_change_testing.h"
#include "service_rig.h"

namespace kavro::apiv2 {
namespace {

using namespace test_support;
using namespace kavro::testing;
using namespace std::chrono_literals;

// The version 2 service alone over its own notifier, served in-process.
struct StreamRig {
  // Declaration order matters here: the service takes the notifier, the server takes the service's
  // address and the stub uses the server's channel. Destruction runs in reverse, so the server
  // goes before the service it serves.
  std::shared_ptr<ResourceUpdateNotifier> notifier = std::make_shared<ResourceUpdateNotifier>();
  KavroAPIV2Service service{notifier, nullptr, TEST_POLL};
  kavro::testing::GrpcTestServer server{{&service}};
  std::unique_ptr<kvapiv2::KavroAPIV2::Stub> stub = kvapiv2::KavroAPIV2::NewStub(server.channel());
};

TEST(ListenResourceChange, SendsOnlyKindsAnnouncedAfterItOpenedInAscendingOrder) {
  StreamRig rig;
  rig.notifier->notify({KAVRO_VD});  // before the stream: never sent
  grpc::ClientContext ctx;
  // The deadline turns a message that never comes into a failed Read() instead of a hung test.
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto reader = rig.stub->ListenResourceChange(&ctx, kvapi::Void());
  // Opening the call does not wait for the server to register its listener. Without this wait the
  // next notify() could be lost like the one above.
  ASSERT_TRUE(wait_until([&] { return rig.notifier->listener_count() == 1; }));

  // One call with a repeat, out of order: the reactor's set reduces CC, PD, CC to PD, CC, and both
  // kinds arrive in a single message.
  rig.notifier->notify({KAVRO_CC, KAVRO_PD, KAVRO_CC});
  kvapiv2::ResourceChangeInfo info;
  ASSERT_TRUE(reader->Read(&info));
  EXPECT_EQ(types_of(info), (Types{KAVRO_PD, KAVRO_CC}));

  rig.notifier->notify({KAVRO_DG});
  ASSERT_TRUE(reader->Read(&info));
  EXPECT_EQ(types_of(info), Types{KAVRO_DG});

  ctx.TryCancel();
  EXPECT_FALSE(reader->Read(&info));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The server side ends in its own time after the client has its status, so the count is polled
  // rather than read once.
  EXPECT_TRUE(wait_until([&] { return rig.notifier->listener_count() == 0; }));
}

TEST(ListenResourceChange, FiftyCancelledStreamsLeaveNoListener) {
  StreamRig rig;
  constexpr int STREAMS = 50;
  // Declared before the readers so that it is destroyed after them: a ClientContext must outlive
  // its call. It also serves one call only and cannot be moved, hence one heap object per stream.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<kvapiv2::ResourceChangeInfo>>> readers;
  for (int i = 0; i < STREAMS; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + 20s);
    readers.push_back(rig.stub->ListenResourceChange(contexts.back().get(), kvapi::Void()));
  }
  // All 50 must be registered before the single notify() below, or a late stream would wait for a
  // message until its deadline.
  ASSERT_TRUE(wait_until([&] { return rig.notifier->listener_count() == STREAMS; }));
  rig.notifier->notify({KAVRO_PD});
  for (int i = 0; i < STREAMS; ++i) {
    kvapiv2::ResourceChangeInfo info;
    ASSERT_TRUE(readers[i]->Read(&info)) << "stream " << i;
    EXPECT_EQ(types_of(info), Types{KAVRO_PD});
  }
  for (auto& ctx : contexts) ctx->TryCancel();
  for (auto& reader : readers) EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(wait_until([&] { return rig.notifier->listener_count() == 0; }));
}

TEST(ListenResourceChange, EndStreamsEndsOpenAndLaterStreams) {
  StreamRig rig;
  grpc::ClientContext open_ctx;
  open_ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto open = rig.stub->ListenResourceChange(&open_ctx, kvapi::Void());
  ASSERT_TRUE(wait_until([&] { return rig.notifier->listener_count() == 1; }));
  // The client has not cancelled here, so the CANCELLED status comes from the server side; an
  // expired deadline would give DEADLINE_EXCEEDED instead.
  rig.service.end_streams();
  kvapiv2::ResourceChangeInfo info;
  EXPECT_FALSE(open->Read(&info));
  EXPECT_EQ(open->Finish().error_code(), grpc::StatusCode::CANCELLED);

  // The effect of end_streams() lasts: a stream opened afterwards is ended too, without any
  // message.
  grpc::ClientContext later_ctx;
  later_ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto later = rig.stub->ListenResourceChange(&later_ctx, kvapi::Void());
  EXPECT_FALSE(later->Read(&info));
  EXPECT_EQ(later->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(wait_until([&] { return rig.notifier->listener_count() == 0; }));
}

// ---- against the whole service on the emulated machine ----

TEST(KavroAPIV2Service, ConfigurationSaveReachesAnOpenStreamAsAllFourKinds) {
  ServiceRig rig;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto reader = rig.stub().ListenResourceChange(&ctx, kvapi::Void());
  ASSERT_TRUE(wait_until([&] { return rig.notifier().listener_count() == 1; }));
  {
    // The hold ends with this block, so the service is not held while the test waits in Read().
    auto lock = rig.service().hold();
    lock.save_config();
  }
  kvapiv2::ResourceChangeInfo info;
  ASSERT_TRUE(reader->Read(&info));
  EXPECT_EQ(types_of(info), (Types{KAVRO_PD, KAVRO_DG, KAVRO_VD, KAVRO_CC}));
  ctx.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// Every version 1 change of drives, groups and virtual drives ends with a
// configuration save that names all four kinds; a drive's state derivation
// adds its own. Each step must reach the open stream before the next begins,
// each message in ascending order with every kind once.
TEST(KavroAPIV2Service, CreatesAndDeletesReachAnOpenStreamInOrder) {
  ServiceRig rig;
  ASSERT_EQ(rig.fixture().init_result(), 0);
  grpc::ClientContext ctx;
  // Set once for the stream's whole life, so it has to cover all six steps together.
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto reader = rig.stub().ListenResourceChange(&ctx, kvapi::Void());
  ASSERT_TRUE(wait_until([&] { return rig.notifier().listener_count() == 1; }));

  const std::set<kvapiv2::ResourceType> all = {KAVRO_PD, KAVRO_DG, KAVRO_VD, KAVRO_CC};
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  // The order is fixed: the group needs drives 0 to 2, the virtual drive needs group 0, and the
  // deletions undo this in reverse. The ids written here rely on a fresh rig that numbers from 0.
  const Step steps[] = {
      {"create PDs", [&] { rig.add_pds(0, 3); }},
      {"create DG", [&] { EXPECT_EQ(rig.create_dg(kvapi::DGM_RAID5, {0, 1, 2}).dg_id(), 0); }},
      {"create VD", [&] { EXPECT_EQ(rig.create_vd(0, 1 << 20).vd_id(), 0); }},
      {"delete VD",
       [&] {
         kvapi::VirtualDriveDeleteRequest req;
         req.set_dg_id(0);
         req.add_vd_ids(0);
         EXPECT_EQ(rig.v1(&kvapi::KavroAPI::Stub::VirtualDriveDelete, req).failed_vds_size(), 0);
       }},
      {"delete DG",
       [&] {
         kvapi::DriveGroupDeleteRequest req;
         req.add_dg_ids(0);
         EXPECT_EQ(rig.v1(&kvapi::KavroAPI::Stub::DriveGroupDelete, req).failed_dgs_size(), 0);
       }},
      {"delete PDs",
       [&] {
         kvapi::PhysicalDriveDeleteRequest req;
         for (uint32_t id : {0u, 1u, 2u}) req.add_pd_ids(id);
         EXPECT_EQ(rig.v1(&kvapi::KavroAPI::Stub::PhysicalDriveDelete, req).failed_pds_size(), 0);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    // A step may send several messages, so kinds are summed until all four have been heard. For
    // example, {PD} followed by {PD, DG, VD, CC} takes two reads.
    std::set<kvapiv2::ResourceType> heard;
    while (heard != all) {
      kvapiv2::ResourceChangeInfo info;
      ASSERT_TRUE(reader->Read(&info)) << "the stream ended";
      const Types kinds = types_of(info);
      ASSERT_FALSE(kinds.empty()) << "an empty notice was sent";
      // With greater_equal, adjacent_find stops at the first neighbours where the left is not
      // smaller than the right. That catches both a wrong order and a repeat, so reaching end()
      // means strictly ascending.
      EXPECT_TRUE(std::adjacent_find(kinds.begin(), kinds.end(), std::greater_equal<>()) == kinds.end())
          << "not ascending or repeated";
      heard.insert(kinds.begin(), kinds.end());
    }
  }
  {
    // Shows that the deletions took effect in the service and were not merely announced.
    auto lock = rig.service().hold();
    EXPECT_TRUE(lock.pds().empty());
    EXPECT_TRUE(lock.dgs().empty());
  }
  ctx.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(wait_until([&] { return rig.notifier().listener_count() == 0; }));
}

}  // namespace
}  // namespace kavro::apiv2
