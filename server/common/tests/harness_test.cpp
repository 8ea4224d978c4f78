#include "kavro/grpc_test_server.h"
#include "kavroapi.grpc.pb.h"

#include <gtest/gtest.h>

namespace {

// A base-class service answers every method with UNIMPLEMENTED and an empty message.
TEST(GrpcTestServer, ServesBaseServiceUnimplemented) {
  kvapi::KavroAPI::Service base;
  kavro::testing::GrpcTestServer server({&base});
  ASSERT_TRUE(server.ok());
  auto stub = kvapi::KavroAPI::NewStub(server.channel());
  grpc::ClientContext ctx;
  kvapi::PingRequest req;
  kvapi::PingReply rep;
  grpc::Status st = stub->Ping(&ctx, req, &rep);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "");
}

}  // namespace
