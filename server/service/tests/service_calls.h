// Short forms of the management calls the service tests make through the fixture's stub.
// A call that fails is recorded as a test failure; the reply's payload is handed back.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kavroapi.grpc.pb.h"
#include "kavro/server/service_fixture.h"

namespace kavro::server::service_calls {

// 512-byte sectors of a member that the fixture's 1 GiB drives report.
inline constexpr uint64_t MEMBER_SECTORS = 1966080;

// The configuration file as the service last saved it.
inline kvapi::KavroConfig saved_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  kvapi::KavroConfig rec;
  EXPECT_TRUE(rec.ParseFromString({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}));
  return rec;
}

// PDs over the emulated drives nvme0 .. nvme<n-1>, asking for ids 0 .. n-1; the ids given.
inline std::vector<uint32_t> add_nvme_pds(testing::ServiceFixture& f, int n) {
  kvapi::PhysicalDriveCreateRequest req;
  for (int i = 0; i < n; ++i) {
    req.add_nvme_devs(f.nqn("nvme" + std::to_string(i)));
    req.add_pd_ids(i);
  }
  kvapi::PhysicalDriveCreateReply reply;
  grpc::ClientContext ctx;
  auto status = f.stub().PhysicalDriveCreate(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  std::vector<uint32_t> ids;
  for (const auto& pd : reply.pds()) {
    EXPECT_EQ(pd.code(), 0) << pd.error_message();
    if (pd.code() == 0) ids.push_back(static_cast<uint32_t>(pd.pd_id()));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(n));
  return ids;
}

inline kvapi::DriveGroupInfo describe_dg(testing::ServiceFixture& f, int dg_id) {
  kvapi::DriveGroupDescribeRequest req;
  req.set_dg_id(dg_id);
  kvapi::DriveGroupDescribeReply reply;
  grpc::ClientContext ctx;
  auto status = f.stub().DriveGroupDescribe(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply.drive_group();
}

inline kvapi::VirtualDriveInfo describe_vd(testing::ServiceFixture& f, int dg_id, int vd_id) {
  kvapi::VirtualDriveDescribeRequest req;
  req.set_dg_id(dg_id);
  req.set_vd_id(vd_id);
  kvapi::VirtualDriveDescribeReply reply;
  grpc::ClientContext ctx;
  auto status = f.stub().VirtualDriveDescribe(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply.virtual_drive();
}

// An attribute edit of a drive group or a PD; the status as the service answers it.
inline grpc::Status edit_dg(testing::ServiceFixture& f, int dg_id, const std::string& attr, const std::string& val) {
  kvapi::DriveGroupEditRequest req;
  req.set_dg_id(dg_id);
  req.set_attr(attr);
  req.set_val(val);
  kvapi::DriveGroupEditReply reply;
  grpc::ClientContext ctx;
  return f.stub().DriveGroupEdit(&ctx, req, &reply);
}

inline grpc::Status edit_pd(testing::ServiceFixture& f, int pd_id, const std::string& attr, const std::string& val) {
  kvapi::PhysicalDriveEditRequest req;
  req.set_pd_id(pd_id);
  req.set_attr(attr);
  req.set_val(val);
  kvapi::PhysicalDriveEditReply reply;
  grpc::ClientContext ctx;
  return f.stub().PhysicalDriveEdit(&ctx, req, &reply);
}

}  // namespace kavro::server::service_calls
