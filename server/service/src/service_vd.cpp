#include "kavro/server/kavro_service.h"

namespace kavro::server {

grpc::Status KavroService::VirtualDriveCreate(grpc::ServerContext* context, const kvapi::VirtualDriveCreateRequest* request,
                                 kvapi::VirtualDriveCreateReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::VirtualDriveEdit(grpc::ServerContext* context, const kvapi::VirtualDriveEditRequest* request,
                                 kvapi::VirtualDriveEditReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::VirtualDriveList(grpc::ServerContext* context, const kvapi::VirtualDriveListRequest* request,
                                 kvapi::VirtualDriveListReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::VirtualDriveListID(grpc::ServerContext* context, const kvapi::VirtualDriveListIDRequest* request,
                                 kvapi::VirtualDriveListIDReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::VirtualDriveDescribe(grpc::ServerContext* context, const kvapi::VirtualDriveDescribeRequest* request,
                                 kvapi::VirtualDriveDescribeReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::VirtualDriveDelete(grpc::ServerContext* context, const kvapi::VirtualDriveDeleteRequest* request,
                                 kvapi::VirtualDriveDeleteReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

}  // namespace kavro::server
