#include "kavro/server/kavro_service.h"

namespace kavro::server {

int init_pd_task(KavroService& service, const kvapi::PhysicalDriveConfig& entry, std::mutex& task_mutex) {
  return -38;
}

grpc::Status KavroService::PhysicalDriveCreate(grpc::ServerContext* context, const kvapi::PhysicalDriveCreateRequest* request,
                                 kvapi::PhysicalDriveCreateReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::PhysicalDriveList(grpc::ServerContext* context, const kvapi::PhysicalDriveListRequest* request,
                                 kvapi::PhysicalDriveListReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::PhysicalDriveListID(grpc::ServerContext* context, const kvapi::PhysicalDriveListIDRequest* request,
                                 kvapi::PhysicalDriveListIDReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::PhysicalDriveDescribe(grpc::ServerContext* context, const kvapi::PhysicalDriveDescribeRequest* request,
                                 kvapi::PhysicalDriveDescribeReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::PhysicalDriveDelete(grpc::ServerContext* context, const kvapi::PhysicalDriveDeleteRequest* request,
                                 kvapi::PhysicalDriveDeleteReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::PhysicalDriveReplace(grpc::ServerContext* context, const kvapi::PhysicalDriveReplaceRequest* request,
                                 kvapi::PhysicalDriveReplaceReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::PhysicalDriveEdit(grpc::ServerContext* context, const kvapi::PhysicalDriveEditRequest* request,
                                 kvapi::PhysicalDriveEditReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

}  // namespace kavro::server
