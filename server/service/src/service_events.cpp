#include "kavro/server/kavro_service.h"

namespace kavro::server {

grpc::Status KavroService::EventList(grpc::ServerContext* context, const kvapi::EventListRequest* request,
                                 kvapi::EventListReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::EventDelete(grpc::ServerContext* context, const kvapi::EventDeleteRequest* request,
                                 kvapi::Void* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::EventJson(grpc::ServerContext* context, const kvapi::EventJsonRequest* request,
                                 kvapi::EventJsonReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

}  // namespace kavro::server
