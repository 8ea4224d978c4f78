// The generated service bases as a client sees them over the wire: every method
// is registered under its exact full name, answers UNIMPLEMENTED until a
// derived class overrides it, and never sees a request body that does not parse.
#include "hex_bytes.h"
#include "kavro/grpc_test_server.h"
#include "kavroapi.grpc.pb.h"
#include "kavroapiv2.grpc.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

using kavro::testing::bytes_from_hex;
using kavro::testing::call_raw;

// The method list comes from the descriptor, so the loop follows the schema instead of a hand-kept
// list. Each path is built from the descriptor's own spelling.
TEST(KavroApiServiceBase, EveryMethodAnswersUnimplemented) {
  kvapi::KavroAPI::Service base;
  // The server is handed only a pointer, so the service is declared first: locals are destroyed in
  // reverse order and the service outlives the server. The other tests keep this order too.
  kavro::testing::GrpcTestServer server({&base});
  ASSERT_TRUE(server.ok());
  // Void serves only as a way to reach the file descriptor. FindServiceByName takes the name
  // without its package.
  const auto* svc = kvapi::Void::descriptor()->file()->FindServiceByName("KavroAPI");
  ASSERT_NE(svc, nullptr);
  // A method added or removed stops the test here; the loop alone would pass with any number of
  // methods.
  ASSERT_EQ(svc->method_count(), 46);
  for (int i = 0; i < svc->method_count(); ++i) {
    const std::string path = "/kvapi.KavroAPI/" + svc->method(i)->name();
    // Zero bytes parse as any proto3 message, so the status cannot come from a parse failure.
    auto r = call_raw(server.channel(), path, "");
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(r.status.error_message(), "") << path;
  }
}

// Overrides three methods and inherits the base answer for the rest.
class PingOnly final : public kvapi::KavroAPI::Service {
 public:
  grpc::Status Ping(grpc::ServerContext*, const kvapi::PingRequest* req, kvapi::PingReply* rep) override {
    rep->set_seed(req->seed() + 1);
    return grpc::Status::OK;
  }
  grpc::Status PhysicalDriveEdit(grpc::ServerContext*, const kvapi::PhysicalDriveEditRequest*,
                                 kvapi::PhysicalDriveEditReply*) override {
    ++edit_calls;
    return grpc::Status::OK;
  }
  grpc::Status CCStopCurrentTask(grpc::ServerContext*, const kvapi::Void*, kvapi::Void*) override {
    return grpc::Status::OK;
  }
  // Atomic because handlers run on server threads while the test thread reads the count.
  std::atomic<int> edit_calls{0};
};

TEST(KavroApiServiceBase, OverrideRunsAndEmptyBodyIsAValidRequest) {
  PingOnly svc;
  kavro::testing::GrpcTestServer server({&svc});
  ASSERT_TRUE(server.ok());
  auto r = call_raw(server.channel(), "/kvapi.KavroAPI/Ping", "");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.body, bytes_from_hex("08 01"));  // seed 0 + 1

  auto stop = call_raw(server.channel(), "/kvapi.KavroAPI/CCStopCurrentTask", "");
  ASSERT_TRUE(stop.status.ok());
  // Void has no fields, so success also gives an empty body; only the status tells it from a
  // failed call.
  EXPECT_EQ(stop.body, "");
}

TEST(KavroApiServiceBase, MethodNamesMatchCaseExactly) {
  PingOnly svc;
  kavro::testing::GrpcTestServer server({&svc});
  ASSERT_TRUE(server.ok());
  // Ping is overridden in this service, so a lookup that ignored case would return OK here
  // instead.
  EXPECT_EQ(call_raw(server.channel(), "/kvapi.KavroAPI/ping", "").status.error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(call_raw(server.channel(), "/kvapi.kavroapi/Ping", "").status.error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

TEST(KavroApiServiceBase, UnparsableRequestNeverReachesTheMethod) {
  PingOnly svc;
  kavro::testing::GrpcTestServer server({&svc});
  ASSERT_TRUE(server.ok());
  // attr (field 2) holding a byte that is not UTF-8.
  auto r = call_raw(server.channel(), "/kvapi.KavroAPI/PhysicalDriveEdit", bytes_from_hex("12 01 FF"));
  // 12 is field 2 with a length, 01 the length and FF the bad byte; proto3 checks strings for
  // UTF-8 while parsing.
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(svc.edit_calls.load(), 0);

  // Only the last byte differs (41 is "A"), which shows that the path and the counter work and
  // that the zero above was due to the body.
  auto ok = call_raw(server.channel(), "/kvapi.KavroAPI/PhysicalDriveEdit", bytes_from_hex("12 01 41"));
  EXPECT_TRUE(ok.status.ok());
  EXPECT_EQ(svc.edit_calls.load(), 1);
}

TEST(KavroApiV2ServiceBase, BothMethodsAnswerUnimplemented) {
  kvapiv2::KavroAPIV2::Service base;
  kavro::testing::GrpcTestServer server({&base});
  ASSERT_TRUE(server.ok());
  auto stub = kvapiv2::KavroAPIV2::NewStub(server.channel());

  // A ClientContext serves one call only, so the second call gets its own.
  grpc::ClientContext unary_ctx;
  kvapiv2::ManagedResourcesInfo info;
  EXPECT_EQ(stub->ManagedResources(&unary_ctx, kvapi::Void(), &info).error_code(), grpc::StatusCode::UNIMPLEMENTED);

  grpc::ClientContext stream_ctx;
  auto reader = stub->ListenResourceChange(&stream_ctx, kvapi::Void());
  kvapiv2::ResourceChangeInfo change;
  // A streaming call reports no status when it is opened. Read returns false once nothing more
  // will come, and Finish then yields the status.
  EXPECT_FALSE(reader->Read(&change));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
