#include "kavro/server/kavro_service.h"

namespace kavro::server {

grpc::Status KavroService::ConfigEdit(grpc::ServerContext* context, const kvapi::ConfigEditRequest* request,
                                 kvapi::ConfigEditReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::ConfigDescribe(grpc::ServerContext* context, const kvapi::ConfigDescribeRequest* request,
                                 kvapi::ConfigDescribeReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::ConfigDelete(grpc::ServerContext* context, const kvapi::ConfigDeleteRequest* request,
                                 kvapi::ConfigDeleteReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

}  // namespace kavro::server
