// The running server serves the version 2 API beside version 1, and a
// watcher's open change stream never holds up a stop.
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"
#include "kavro/emu/win32/api_faults.h"
#include "kavro/server/entry.h"
#include "kavro/server/host_state.h"
#include "kavro/server/run_server.h"
#include "kavroapiv2.grpc.pb.h"
#include "host_test_state.h"

namespace kavro::server {
namespace {

using testing::eventually;

TEST(RunServerV2, ServesVersionTwoAndStopsWithAStreamOpen) {
  kavro::testing::TempDir dir;
  kavro::testing::LogCapture log;
  testing::HostTestState state(dir.path().string());
  emu::win32::ApiFaults::instance().clear();
  server_port = 0;  // the system picks a free port; read back once the server runs
  console_mode = false;
  service_state = SERVICE_STOPPED;

  int rc = -1;
  // The console thread writes rc and the test reads it after the join, which orders the two
  // accesses.
  std::thread console([&] { rc = dispatch(parse_command_line({"DEBUG"})); });
  ASSERT_TRUE(eventually([] { return server_running() && service_state == SERVICE_RUNNING; }));
  const int port = listening_port.load();
  ASSERT_GT(port, 0);

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = kvapiv2::KavroAPIV2::NewStub(channel);
  grpc::ClientContext snap_ctx;
  kvapiv2::ManagedResourcesInfo info;
  EXPECT_TRUE(stub->ManagedResources(&snap_ctx, kvapi::Void(), &info).ok());
  EXPECT_TRUE(info.has_cc_info());

  grpc::ClientContext stream_ctx;
  // Bounds the test: a stream that the stop left open would end here with DEADLINE_EXCEEDED, which
  // the CANCELLED check below tells apart from a stream ended by the stop.
  stream_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto reader = stub->ListenResourceChange(&stream_ctx, kvapi::Void());
  // The client call can return before the server has entered its handler, so the stop is sent only
  // once the log shows that the stream is being served.
  ASSERT_TRUE(eventually([&] { return log.has("debug OnListenResourceChange enter"); }));

  ASSERT_TRUE(emu::win32::send_console_ctrl(CTRL_C_EVENT));
  console.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(service_state.load(), SERVICE_STOPPED);
  kvapiv2::ResourceChangeInfo change;
  // Reads until the stream ends, because Finish gives the final status once no message is left to
  // read.
  while (reader->Read(&change)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(log.has("debug OnListenResourceChange leave"));
  // The port and the mode are process globals and no fixture restores them here, so the test puts
  // them back for whatever runs next.
  server_port = DEFAULT_SERVER_PORT;
  console_mode = false;
}

}  // namespace
}  // namespace kavro::server
