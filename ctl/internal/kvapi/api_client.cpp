/*
 * Reaches the service's API on localhost and judges whether it is alive. get_api_client dials on
 * first need and caches the channel and stub, so check_kavro_server and later management calls
 * share one connection. ping_service builds a connection of its own and leaves that cache alone;
 * both liveness paths end in the same handshake. The port is read when dialling, so set_port has
 * no effect on a cached stub until close() drops it.
 */
#include "internal/kvapi/api_client.h"

#include "kavro/ping_seed_mask.h"

#include <random>

namespace kavroctl::kvclient {

ApiClient::ApiClient(ProcessProbe probe) : probe_(std::move(probe)) {}

bool ApiClient::set_port(int32_t port) {
  if (port < 1 || port > 65535) return false;
  // The colon is stored with the number so that the text can be appended to the host: 50056
  // becomes ":50056".
  port_ = ":" + std::to_string(port);
  return true;
}

::kvapi::KavroAPI::Stub* ApiClient::get_api_client() {
  // A cached stub is returned without another process probe. The pointer stays owned by this
  // object and dangles after close().
  if (stub_) return stub_.get();
  // An empty probe counts as an unreadable list, so the dial goes ahead.
  ProcessProbeResult probe = probe_ ? probe_() : ProcessProbeResult{false, false};
  // When the list itself cannot be read, try the dial anyway.
  if (probe.listed && !probe.found) return nullptr;
  auto channel = grpc::CreateChannel("localhost" + port_, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + CONNECT_TIMEOUT)) return nullptr;
  // Members are set only once connected, so a failed dial leaves nothing cached and the next call
  // tries again.
  channel_ = std::move(channel);
  stub_ = ::kvapi::KavroAPI::NewStub(channel_);
  return stub_.get();
}

namespace {

// Ping with a random seed; only the masked seed back within 1 s counts.
bool handshake(::kvapi::KavroAPI::Stub* stub) {
  auto now = std::chrono::system_clock::now();
  std::mt19937 rng(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
  uint32_t seed = static_cast<uint32_t>(rng());
  grpc::ClientContext ctx;
  ctx.set_deadline(now + PING_DEADLINE);
  ::kvapi::PingRequest req;
  req.set_seed(seed);
  ::kvapi::PingReply reply;
  grpc::Status st = stub->Ping(&ctx, req, &reply);
  return st.ok() && reply.seed() == (seed ^ kavro::PING_SEED_MASK);
}

}  // namespace

bool ApiClient::check_kavro_server() {
  ::kvapi::KavroAPI::Stub* stub = get_api_client();
  return stub != nullptr && handshake(stub);
}

bool ApiClient::ping_service() {
  auto channel = grpc::CreateChannel("localhost" + port_, grpc::InsecureChannelCredentials());
  const auto deadline = std::chrono::system_clock::now() + CONNECT_TIMEOUT;
  for (;;) {
    // Passing true makes an idle channel start connecting; otherwise the loop would just wait for
    // the deadline.
    grpc_connectivity_state state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) break;
    // Nothing listens on the port: no answer, without waiting out the time-out.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    if (!channel->WaitForStateChange(state, deadline)) return false;
  }
  auto stub = ::kvapi::KavroAPI::NewStub(channel);
  return handshake(stub.get());
}

void ApiClient::close() {
  stub_.reset();
  channel_.reset();
}

std::unique_ptr<grpc::ClientContext> ApiClient::call_context() {
  // A gRPC client context serves a single call, so each call needs a new one.
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + CALL_DEADLINE);
  return ctx;
}

}  // namespace kavroctl::kvclient
