/*
 * Serves the standard gRPC health protocol from a table of named statuses, reading and writing the
 * messages as raw bytes. Changes to the table happen under one mutex, raise a version number and
 * wake the open watch streams. Check answers once from the table, while Watch keeps its stream
 * open and writes again when the status differs from the last one sent. An adapter lets gRPC's own
 * health interface change the same table.
 */
#include "kavro/server/health_service.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>

#include <vector>

namespace kavro::server {

namespace {

using google::protobuf::internal::WireFormatLite;

// HealthCheckRequest { string service = 1; }: the name, or false when the
// bytes are not such a message. Unknown fields are skipped.
bool parse_request(const grpc::ByteBuffer* request, std::string& name) {
  std::vector<grpc::Slice> slices;
  // A buffer that is not valid leaves `bytes` empty, which parses as a message without fields and
  // not as an error.
  if (request->Valid() && !request->Dump(&slices).ok()) return false;
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  name.clear();
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    // ReadTag gives 0 at the end of the input and also for a bad tag; ConsumedEntireMessage tells
    // the two apart.
    if (tag == 0) return in.ConsumedEntireMessage();
    // Field 1 with another wire type is skipped like an unknown field. If the name comes twice,
    // the last one stands.
    if (WireFormatLite::GetTagFieldNumber(tag) == 1 &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::ReadString(&in, &name)) return false;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return false;
    }
  }
}

// HealthCheckResponse { ServingStatus status = 1; }
grpc::ByteBuffer response(ServingStatus status) {
  // 0x08 is the tag of field 1 as a varint (1 << 3 | 0). A single value byte is enough only while
  // the status stays below 128.
  const char bytes[] = {'\x08', static_cast<char>(status)};
  grpc::Slice slice(bytes, sizeof(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

const char* const CHECK_METHOD = "/grpc.health.v1.Health/Check";
const char* const WATCH_METHOD = "/grpc.health.v1.Health/Watch";

}  // namespace

// Adapter from gRPC's health interface to the table. It keeps a plain pointer, so the
// HealthService must outlive the server built with it.
class HealthService::Interface : public grpc::HealthCheckServiceInterface {
 public:
  explicit Interface(HealthService* service) : service_(service) {}
  void SetServingStatus(const std::string& name, bool serving) override { service_->set_serving(name, serving); }
  void SetServingStatus(bool serving) override {
    std::vector<std::string> names;
    {
      // The names are copied first because set_serving locks this mutex itself. Each name then
      // changes on its own, so a watcher can see one change before the next.
      std::scoped_lock lock(service_->state_->mu);
      for (const auto& [name, status] : service_->state_->statuses) names.push_back(name);
    }
    for (const auto& name : names) service_->set_serving(name, serving);
  }
  void Shutdown() override { service_->shutdown(); }

 private:
  HealthService* service_;
};

HealthService::HealthService() {
  state_->statuses[""] = ServingStatus::SERVING;  // the whole server
  // Registers the methods by path with ByteBuffer on both sides, so check and watch receive
  // undecoded bytes. AddMethod takes ownership of the object.
  AddMethod(new grpc::internal::RpcServiceMethod(
      CHECK_METHOD, grpc::internal::RpcMethod::NORMAL_RPC,
      new grpc::internal::RpcMethodHandler<HealthService, grpc::ByteBuffer, grpc::ByteBuffer>(
          [](HealthService* s, grpc::ServerContext* ctx, const grpc::ByteBuffer* req, grpc::ByteBuffer* reply) {
            return s->check(ctx, req, reply);
          },
          this)));
  AddMethod(new grpc::internal::RpcServiceMethod(
      WATCH_METHOD, grpc::internal::RpcMethod::SERVER_STREAMING,
      new grpc::internal::ServerStreamingHandler<HealthService, grpc::ByteBuffer, grpc::ByteBuffer>(
          [](HealthService* s, grpc::ServerContext* ctx, const grpc::ByteBuffer* req,
             grpc::ServerWriter<grpc::ByteBuffer>* writer) { return s->watch(ctx, req, writer); },
          this)));
}

std::unique_ptr<grpc::ServerBuilderOption> HealthService::builder_option() {
  return std::make_unique<grpc::HealthCheckServiceServerBuilderOption>(std::make_unique<Interface>(this));
}

// The caller must hold state_->mu. Uses find because operator[] would add each unknown name that
// is asked for.
ServingStatus HealthService::status_of(const std::string& name) {
  auto it = state_->statuses.find(name);
  return it == state_->statuses.end() ? ServingStatus::SERVICE_UNKNOWN : it->second;
}

// Adds the name if it is new. After a shutdown the call is ignored, so a late report cannot bring
// a name back to SERVING. The version rises even for an unchanged status; watchers then wake but
// write nothing.
void HealthService::set_serving(const std::string& name, bool serving) {
  {
    std::scoped_lock lock(state_->mu);
    if (state_->shut_down) return;
    state_->statuses[name] = serving ? ServingStatus::SERVING : ServingStatus::NOT_SERVING;
    ++state_->version;
  }
  state_->changed.notify_all();
}

// Names in the table turn NOT_SERVING, while a name never set stays unknown: its watcher gets no
// further message, just the end of the stream.
void HealthService::shutdown() {
  {
    std::scoped_lock lock(state_->mu);
    state_->shut_down = true;
    for (auto& [name, status] : state_->statuses) status = ServingStatus::NOT_SERVING;
    ++state_->version;
  }
  state_->changed.notify_all();
}

grpc::Status HealthService::check(grpc::ServerContext*, const grpc::ByteBuffer* request, grpc::ByteBuffer* reply) {
  std::string name;
  if (!parse_request(request, name)) return {grpc::StatusCode::INVALID_ARGUMENT, "could not parse request"};
  ServingStatus status;
  {
    std::scoped_lock lock(state_->mu);
    status = status_of(name);
  }
  // An unknown name is an error here, but watch sends it as a status and keeps the stream open, so
  // a later set_serving for that name still reaches the caller.
  if (status == ServingStatus::SERVICE_UNKNOWN) return {grpc::StatusCode::NOT_FOUND, "service name unknown"};
  *reply = response(status);
  return grpc::Status::OK;
}

grpc::Status HealthService::watch(grpc::ServerContext* ctx, const grpc::ByteBuffer* request,
                                  grpc::ServerWriter<grpc::ByteBuffer>* writer) {
  std::string name;
  if (!parse_request(request, name)) return {grpc::StatusCode::INVALID_ARGUMENT, "could not parse request"};
  std::unique_lock lock(state_->mu);
  // Version and status are read under one lock, so no change is lost during the write. If the
  // version is 5 here and a change makes it 6 meanwhile, the wait below returns at once.
  std::uint64_t sent_version = state_->version;
  ServingStatus sent = status_of(name);
  // Released around each write: a slow caller would otherwise hold up check and set_serving.
  lock.unlock();
  if (!writer->Write(response(sent))) return grpc::Status::CANCELLED;
  lock.lock();
  for (;;) {
    // A change wakes this at once; the bound only notices a caller that went.
    state_->changed.wait_for(lock, WATCH_CANCEL_CHECK, [&] { return state_->version != sent_version; });
    if (ctx->IsCancelled()) return grpc::Status::CANCELLED;
    // Read after a plain timeout too: a stream opened after the shutdown sees no new version, and
    // this ends it after the first wait.
    const bool shut_down = state_->shut_down;
    const ServingStatus now = status_of(name);
    sent_version = state_->version;
    // Compares states, not changes: a status that goes from SERVING to NOT_SERVING and back before
    // this point causes no message.
    if (now != sent) {
      lock.unlock();
      if (!writer->Write(response(now))) return grpc::Status::CANCELLED;
      lock.lock();
      sent = now;
    }
    // After the shutdown nothing changes any more: the stream ends, so that
    // the server's own shutdown does not wait for it.
    if (shut_down) return grpc::Status::OK;
  }
}

}  // namespace kavro::server
