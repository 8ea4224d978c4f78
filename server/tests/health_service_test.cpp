// The health service the server registers: Check by name (the whole server is
// ""), the standard statuses and errors, and Watch, which sends the current
// status, every change, and ends at the health shutdown or when its caller
// goes, so that the server's own shutdown never waits for it.
#include "kavro/server/health_service.h"

#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/impl/codegen/sync_stream.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace kavro::server {
namespace {

using namespace std::chrono_literals;

const char* const CHECK = "/grpc.health.v1.Health/Check";
const char* const WATCH = "/grpc.health.v1.Health/Watch";

// HealthCheckRequest { service (field 1) = name }, length below 128.
std::string request_for(const std::string& name) {
  return name.empty() ? std::string() : std::string(1, '\x0a') + static_cast<char>(name.size()) + name;
}

grpc::ByteBuffer buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string text(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (b.Valid() && b.Dump(&slices).ok())
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

class HealthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.SetOption(health_.builder_option());
    builder.RegisterService(&health_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port_ > 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    if (server_) stop_server();
  }
  // Without a deadline: returns only once every call has ended by itself.
  bool stop_server() {
    auto stopped = std::async(std::launch::async, [this] {
      server_->Shutdown();
      server_->Wait();
    });
    const bool in_time = stopped.wait_for(20s) == std::future_status::ready;
    if (!in_time) server_->Shutdown(std::chrono::system_clock::now());  // let the test end
    stopped.wait();
    server_.reset();
    return in_time;
  }

  grpc::Status check(const std::string& request, std::string& reply) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::ByteBuffer req = buffer(request);
    grpc::ByteBuffer resp;
    grpc::Status st = grpc::internal::BlockingUnaryCall(
        channel_.get(), grpc::internal::RpcMethod(CHECK, grpc::internal::RpcMethod::NORMAL_RPC), &ctx, req, &resp);
    reply = text(resp);
    return st;
  }

  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> watch(grpc::ClientContext& ctx, const std::string& name) {
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    return std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>>(
        grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
            channel_.get(), grpc::internal::RpcMethod(WATCH, grpc::internal::RpcMethod::SERVER_STREAMING), &ctx,
            buffer(request_for(name))));
  }
  static std::string next(grpc::ClientReader<grpc::ByteBuffer>& reader) {
    grpc::ByteBuffer b;
    return reader.Read(&b) ? text(b) : std::string("<end>");
  }

  HealthService health_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(HealthServiceTest, CheckAnswersByName) {
  ASSERT_NE(server_->GetHealthCheckService(), nullptr);
  server_->GetHealthCheckService()->SetServingStatus("kvapi.KavroAPI", true);
  server_->GetHealthCheckService()->SetServingStatus("kvapi.Stopped", false);
  struct Case {
    const char* what;
    std::string request;
    grpc::StatusCode code;
    std::string reply;  // HealthCheckResponse { status (field 1) }
  };
  const Case cases[] = {
      {"the whole server", "", grpc::StatusCode::OK, std::string("\x08\x01", 2)},
      {"a serving name", request_for("kvapi.KavroAPI"), grpc::StatusCode::OK, std::string("\x08\x01", 2)},
      {"a name not serving", request_for("kvapi.Stopped"), grpc::StatusCode::OK, std::string("\x08\x02", 2)},
      {"a name nobody serves", request_for("kvapi.Nothing"), grpc::StatusCode::NOT_FOUND, ""},
      // field 2 (varint 5) before the name: skipped
      {"an unknown field", std::string("\x10\x05", 2) + request_for("kvapi.KavroAPI"), grpc::StatusCode::OK,
       std::string("\x08\x01", 2)},
      // a name of 10 bytes announced, 3 given
      {"a cut message", std::string("\x0a\x0a") + "abc", grpc::StatusCode::INVALID_ARGUMENT, ""},
  };
  for (const Case& c : cases) {
    std::string reply;
    grpc::Status st = check(c.request, reply);
    EXPECT_EQ(st.error_code(), c.code) << c.what << ": " << st.error_message();
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(reply, c.reply) << c.what;
    }
  }
}

TEST_F(HealthServiceTest, ShutdownLeavesEveryNameNotServingForGood) {
  health_.set_serving("kvapi.KavroAPI", true);
  server_->GetHealthCheckService()->Shutdown();
  health_.set_serving("kvapi.KavroAPI", true);  // ignored from now on
  for (const std::string name : {"", "kvapi.KavroAPI"}) {
    std::string reply;
    ASSERT_TRUE(check(request_for(name), reply).ok()) << name;
    EXPECT_EQ(reply, std::string("\x08\x02", 2)) << name;
  }
}

TEST_F(HealthServiceTest, WatchSendsTheStatusEveryChangeAndEndsAtTheShutdown) {
  grpc::ClientContext ctx;
  auto reader = watch(ctx, "kvapi.KavroAPI");
  EXPECT_EQ(next(*reader), std::string("\x08\x03", 2));  // SERVICE_UNKNOWN: not set yet
  health_.set_serving("kvapi.KavroAPI", true);
  EXPECT_EQ(next(*reader), std::string("\x08\x01", 2));
  health_.set_serving("kvapi.Other", false);  // another name: nothing to send
  health_.set_serving("kvapi.KavroAPI", false);
  EXPECT_EQ(next(*reader), std::string("\x08\x02", 2));
  health_.set_serving("kvapi.KavroAPI", true);
  EXPECT_EQ(next(*reader), std::string("\x08\x01", 2));
  server_->GetHealthCheckService()->Shutdown();
  EXPECT_EQ(next(*reader), std::string("\x08\x02", 2));
  EXPECT_EQ(next(*reader), "<end>");
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_TRUE(stop_server());
}

TEST_F(HealthServiceTest, AWatchWhoseCallerWentEndsWithoutAChange) {
  grpc::ClientContext ctx;
  auto reader = watch(ctx, "");
  EXPECT_EQ(next(*reader), std::string("\x08\x01", 2));
  ctx.TryCancel();
  EXPECT_EQ(next(*reader), "<end>");
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // No status changes: the server's shutdown, which waits for every call to
  // end, returns only because the watch saw its caller go.
  EXPECT_TRUE(stop_server());
}

}  // namespace
}  // namespace kavro::server
