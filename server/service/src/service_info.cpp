#include "kavro/server/kavro_service.h"

namespace kavro::server {

grpc::Status KavroService::Version(grpc::ServerContext* context, const kvapi::VersionRequest* request,
                                 kvapi::VersionReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::Ping(grpc::ServerContext* context, const kvapi::PingRequest* request,
                                 kvapi::PingReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::ServiceStatus(grpc::ServerContext* context, const kvapi::ServiceStatusRequest* request,
                                 kvapi::ServiceStatusReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::NVMeDriveList(grpc::ServerContext* context, const kvapi::NVMeDriveListRequest* request,
                                 kvapi::NVMeDriveListReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::NVMeDriveListPath(grpc::ServerContext* context, const kvapi::NVMeDriveListPathRequest* request,
                                 kvapi::NVMeDriveListPathReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::SCSIDriveList(grpc::ServerContext* context, const kvapi::SCSIDriveListRequest* request,
                                 kvapi::SCSIDriveListReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::NVMeoFTargetCreate(grpc::ServerContext* context, const kvapi::NVMeoFTargetCreateRequest* request,
                                 kvapi::NVMeoFTargetCreateReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::NVMeoFTargetDelete(grpc::ServerContext* context, const kvapi::NVMeoFTargetDeleteRequest* request,
                                 kvapi::NVMeoFTargetDeleteReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::RemoteTargetConnect(grpc::ServerContext* context, const kvapi::RemoteTargetConnectRequest* request,
                                 kvapi::RemoteTargetConnectReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::RemoteTargetDisconnect(grpc::ServerContext* context, const kvapi::RemoteTargetDisconnectRequest* request,
                                 kvapi::RemoteTargetDisconnectReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::RemoteTargetList(grpc::ServerContext* context, const kvapi::RemoteTargetListRequest* request,
                                 kvapi::RemoteTargetListReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::NVMeoFTargetExport(grpc::ServerContext* context, const kvapi::NVMeoFTargetExportRequest* request,
                                 kvapi::NVMeoFTargetExportReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::NVMeoFTargetUnexport(grpc::ServerContext* context, const kvapi::NVMeoFTargetUnexportRequest* request,
                                 kvapi::NVMeoFTargetUnexportReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::NVMeoFTargetList(grpc::ServerContext* context, const kvapi::NVMeoFTargetListRequest* request,
                                 kvapi::NVMeoFTargetListReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

grpc::Status KavroService::NVMeoFTargetDescribe(grpc::ServerContext* context, const kvapi::NVMeoFTargetDescribeRequest* request,
                                 kvapi::NVMeoFTargetDescribeReply* reply) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not built yet");
}

}  // namespace kavro::server
