#include "kavro/apiv2/kavro_apiv2_service.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/apiv2/managed_resources.h"
#include "kavro/grpc_test_server.h"
#include "kavro/server/kavro_service.h"
#include "kavro/server/service_fixture.h"

namespace kavro::apiv2 {
namespace {

using kvapiv2::KAVRO_CC;
using kvapiv2::KAVRO_DG;
using kvapiv2::KAVRO_PD;
using kvapiv2::KAVRO_VD;
using Types = std::vector<kvapiv2::ResourceType>;
using namespace std::chrono_literals;

// Streams poll fast here; the server's 1 s changes nothing but the waiting.
constexpr std::chrono::milliseconds TEST_POLL{5};

// Waits for a condition that other threads bring about; false after 10 s.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Types types_of(const kvapiv2::ResourceChangeInfo& info) {
  Types out;
  for (int t : info.types()) out.push_back(static_cast<kvapiv2::ResourceType>(t));
  return out;
}

// The version 2 service alone over its own notifier, served in-process.
struct StreamRig {
  std::shared_ptr<ResourceUpdateNotifier> notifier = std::make_shared<ResourceUpdateNotifier>();
  KavroAPIV2Service service{notifier, nullptr, TEST_POLL};
  kavro::testing::GrpcTestServer server{{&service}};
  std::unique_ptr<kvapiv2::KavroAPIV2::Stub> stub = kvapiv2::KavroAPIV2::NewStub(server.channel());
};

TEST(ListenResourceChange, SendsOnlyKindsAnnouncedAfterItOpenedInAscendingOrder) {
  StreamRig rig;
  rig.notifier->notify({KAVRO_VD});  // before the stream: never sent
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto reader = rig.stub->ListenResourceChange(&ctx, kvapi::Void());
  ASSERT_TRUE(wait_until([&] { return rig.notifier->listener_count() == 1; }));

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
  EXPECT_TRUE(wait_until([&] { return rig.notifier->listener_count() == 0; }));
}

TEST(ListenResourceChange, FiftyCancelledStreamsLeaveNoListener) {
  StreamRig rig;
  constexpr int STREAMS = 50;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<kvapiv2::ResourceChangeInfo>>> readers;
  for (int i = 0; i < STREAMS; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + 20s);
    readers.push_back(rig.stub->ListenResourceChange(contexts.back().get(), kvapi::Void()));
  }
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
  rig.service.end_streams();
  kvapiv2::ResourceChangeInfo info;
  EXPECT_FALSE(open->Read(&info));
  EXPECT_EQ(open->Finish().error_code(), grpc::StatusCode::CANCELLED);

  grpc::ClientContext later_ctx;
  later_ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto later = rig.stub->ListenResourceChange(&later_ctx, kvapi::Void());
  EXPECT_FALSE(later->Read(&info));
  EXPECT_EQ(later->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(wait_until([&] { return rig.notifier->listener_count() == 0; }));
}

// ---- against the whole service on the emulated machine ----

struct ServiceRig {
  std::shared_ptr<ResourceUpdateNotifier> notifier = std::make_shared<ResourceUpdateNotifier>();
  std::unique_ptr<server::testing::ServiceFixture> fixture;
  std::unique_ptr<kvapiv2::KavroAPIV2::Stub> stub;

  ServiceRig() {
    server::testing::ServiceFixture::Options options;
    options.before_init = [this](server::KavroService& service) { service.notifier = notifier; };
    options.extra_services = [this](const std::shared_ptr<server::KavroService>& service) {
      std::vector<std::unique_ptr<grpc::Service>> services;
      services.push_back(std::make_unique<KavroAPIV2Service>(notifier, service, TEST_POLL));
      return services;
    };
    fixture = std::make_unique<server::testing::ServiceFixture>(options);
    stub = kvapiv2::KavroAPIV2::NewStub(fixture->channel());
  }
};

TEST(KavroAPIV2Service, SnapshotWithoutResourcesCarriesOnlyTheCheckState) {
  ServiceRig rig;
  grpc::ClientContext ctx;
  kvapiv2::ManagedResourcesInfo info;
  ASSERT_TRUE(rig.stub->ManagedResources(&ctx, kvapi::Void(), &info).ok());
  EXPECT_EQ(info.pds_size(), 0);
  EXPECT_EQ(info.dgs_size(), 0);
  EXPECT_EQ(info.vds_size(), 0);
  EXPECT_EQ(info.cxs_size() + info.ets_size() + info.rts_size(), 0);
  ASSERT_TRUE(info.has_cc_info());
  EXPECT_TRUE(info.cc_info().has_setting());
  ASSERT_EQ(info.cc_info().cur_tasks_size(), 1);
  ASSERT_TRUE(info.cc_info().cur_tasks().contains(0));
  EXPECT_FALSE(info.cc_info().cur_tasks().at(0).running());
  EXPECT_EQ(info.cc_info().cur_tasks().at(0).sub_tasks_size(), 0);
  // Set sub-messages are written even when empty: the field 8 tag leads.
  const std::string wire = info.SerializeAsString();
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x42);
}

TEST(KavroAPIV2Service, ConfigurationSaveReachesAnOpenStreamAsAllFourKinds) {
  ServiceRig rig;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto reader = rig.stub->ListenResourceChange(&ctx, kvapi::Void());
  ASSERT_TRUE(wait_until([&] { return rig.notifier->listener_count() == 1; }));
  {
    std::scoped_lock lock(rig.fixture->service().service_mutex);
    rig.fixture->service().save_config_and_notify();
  }
  kvapiv2::ResourceChangeInfo info;
  ASSERT_TRUE(reader->Read(&info));
  EXPECT_EQ(types_of(info), (Types{KAVRO_PD, KAVRO_DG, KAVRO_VD, KAVRO_CC}));
  ctx.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// A service whose start-up never ran has no IPC page and no check manager;
// the snapshot must not reach for them.
TEST(ManagedResources, InactiveServiceIsNotReadBeyondItsMaps) {
  server::KavroService service(nullptr, nullptr, nullptr, 1);
  // Would fault if read.
  service.ipc_page = reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(0x10));
  ASSERT_FALSE(service.active);
  kvapiv2::ManagedResourcesInfo info;
  collect_managed_resources(service, &info);
  ASSERT_TRUE(info.has_cc_info());
  EXPECT_EQ(info.cc_info().cur_tasks_size(), 1);
  EXPECT_EQ(info.pds_size(), 0);
  service.ipc_page = nullptr;
}

}  // namespace
}  // namespace kavro::apiv2
