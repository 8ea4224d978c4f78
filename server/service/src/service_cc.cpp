#include "kavro/server/kavro_service.h"

namespace kavro::server {

grpc::Status KavroService::CCSetScheduleMode(grpc::ServerContext* context, const kvapi::CCSetScheduleModeRequest* request,
                                 kvapi::Void* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::CCSetPolicy(grpc::ServerContext* context, const kvapi::CCSetPolicyRequest* request,
                                 kvapi::Void* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::CCSetExcludedDGs(grpc::ServerContext* context, const kvapi::CCSetExcludedDGsRequest* request,
                                 kvapi::Void* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::CCDescribe(grpc::ServerContext* context, const kvapi::Void* request,
                                 kvapi::CCDescribeReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::CCStartManualTask(grpc::ServerContext* context, const kvapi::CCStartManualTaskRequest* request,
                                 kvapi::Void* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::CCStopCurrentTask(grpc::ServerContext* context, const kvapi::Void* request,
                                 kvapi::Void* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

}  // namespace kavro::server
