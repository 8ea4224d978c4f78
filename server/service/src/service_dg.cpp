#include "kavro/server/kavro_service.h"

namespace kavro::server {

grpc::Status KavroService::DriveGroupCreate(grpc::ServerContext* context, const kvapi::DriveGroupCreateRequest* request,
                                 kvapi::DriveGroupCreateReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::DriveGroupEdit(grpc::ServerContext* context, const kvapi::DriveGroupEditRequest* request,
                                 kvapi::DriveGroupEditReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::DriveGroupList(grpc::ServerContext* context, const kvapi::DriveGroupListRequest* request,
                                 kvapi::DriveGroupListReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::DriveGroupListID(grpc::ServerContext* context, const kvapi::DriveGroupListIDRequest* request,
                                 kvapi::DriveGroupListIDReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::DriveGroupDescribe(grpc::ServerContext* context, const kvapi::DriveGroupDescribeRequest* request,
                                 kvapi::DriveGroupDescribeReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::DriveGroupDelete(grpc::ServerContext* context, const kvapi::DriveGroupDeleteRequest* request,
                                 kvapi::DriveGroupDeleteReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

}  // namespace kavro::server
