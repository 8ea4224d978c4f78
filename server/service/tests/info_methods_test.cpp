// The information methods and the answers of the methods this platform does
// not carry out, over gRPC against the emulated machine.
#include <gtest/gtest.h>

#include "kavro/os/volumes.h"
#include "kavro/ping_seed_mask.h"
#include "kavro/storage/identifiers.h"
#include "pd_service_rig.h"

namespace kavro::server {
namespace {

using testing::PdServiceRig;

// GoogleTest builds a new fixture, and so a new rig, for each test, so standing changes, added
// disks and configuration entries made in one test do not reach the next.
class InfoMethods : public ::testing::Test {
 protected:
  PdServiceRig rig;
};

TEST_F(InfoMethods, PingAnswersTheSeedCombinedWithTheSharedMask) {
  // Seed 0 must come back as the mask itself and 0xFFFFFFFF as its bitwise complement, so the two
  // extremes show each mask bit both kept and flipped.
  for (uint32_t seed : {0u, 1u, 0xFFFFFFFFu, 0x12345678u}) {
    grpc::ClientContext ctx;
    kvapi::PingRequest req;
    req.set_seed(seed);
    kvapi::PingReply reply;
    ASSERT_TRUE(rig.stub->Ping(&ctx, req, &reply).ok());
    EXPECT_EQ(reply.seed(), seed ^ PING_SEED_MASK) << seed;
    // XOR undoes itself: a caller holding the same mask recovers the seed it sent.
    EXPECT_EQ(reply.seed() ^ PING_SEED_MASK, seed);
  }
}

TEST_F(InfoMethods, VersionCarriesBuildDriverConfigurationAndProduct) {
  grpc::ClientContext ctx;
  kvapi::VersionReply reply;
  ASSERT_TRUE(rig.stub->Version(&ctx, kvapi::VersionRequest(), &reply).ok());
  EXPECT_EQ(reply.server_version(), storage::kavro_version_text());
  EXPECT_EQ(reply.kmod_version(), "1.0.0.0-emu");  // the emulated machine's driver text
  EXPECT_EQ(reply.uuid_low(), rig.config->record().uuid_low());
  EXPECT_EQ(reply.uuid_high(), rig.config->record().uuid_high());
  // The two comparisons above would also pass if both sides were zero, so this rules out an unset
  // identifier.
  EXPECT_NE(reply.uuid_low(), 0u);
  EXPECT_EQ(reply.gpu_type(), 13);
  EXPECT_EQ(reply.product_line(), "Stellamarch");
}

TEST_F(InfoMethods, InactiveServiceStillAnswersAndTellsWhy) {
  // The arguments are active, TCC pending and HAGS pending. The handle is a temporary that ends
  // with this statement, so it is not held during the calls below.
  rig.service->hold().set_standing(false, true, false);
  {
    grpc::ClientContext ctx;
    kvapi::ServiceStatusReply reply;
    ASSERT_TRUE(rig.stub->ServiceStatus(&ctx, kvapi::ServiceStatusRequest(), &reply).ok());
    EXPECT_FALSE(reply.service_ready());
    EXPECT_TRUE(reply.controller_available());
    EXPECT_TRUE(reply.need_reboot());
  }
  {
    grpc::ClientContext ctx;
    kvapi::PingRequest req;
    req.set_seed(7);
    kvapi::PingReply reply;
    ASSERT_TRUE(rig.stub->Ping(&ctx, req, &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    kvapi::NVMeDriveListReply reply;
    ASSERT_TRUE(rig.stub->NVMeDriveList(&ctx, kvapi::NVMeDriveListRequest(), &reply).ok());
    EXPECT_EQ(reply.nvme_drives_size(), 3);
  }
  {
    grpc::ClientContext ctx;
    kvapi::SCSIDriveListReply reply;
    ASSERT_TRUE(rig.stub->SCSIDriveList(&ctx, kvapi::SCSIDriveListRequest(), &reply).ok());
  }
  // A management method is refused.
  grpc::ClientContext ctx;
  kvapi::PhysicalDriveListIDReply reply;
  // Expects the code that guard() gives for an inactive standing, whereas the four calls above
  // succeed.
  auto st = rig.stub->PhysicalDriveListID(&ctx, kvapi::PhysicalDriveListIDRequest(), &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(InfoMethods, ActiveServiceIsReadyWithoutReboot) {
  grpc::ClientContext ctx;
  kvapi::ServiceStatusReply reply;
  // No standing is set first, so this also checks that the rig brings the service up active with
  // no reboot pending.
  ASSERT_TRUE(rig.stub->ServiceStatus(&ctx, kvapi::ServiceStatusRequest(), &reply).ok());
  EXPECT_TRUE(reply.service_ready());
  EXPECT_TRUE(reply.controller_available());
  EXPECT_FALSE(reply.need_reboot());
}

TEST_F(InfoMethods, TargetMethodsSucceedAndRemoteTargetMethodsAreNotSupported) {
  auto& s = *rig.stub;
  // The reply types differ, so each lambda keeps its reply local and returns only the status,
  // which lets one loop check them all; the name tells which call failed.
  std::vector<std::pair<const char*, std::function<grpc::Status(grpc::ClientContext*)>>> ok_calls = {
      {"NVMeoFTargetCreate", [&](grpc::ClientContext* c) { kvapi::NVMeoFTargetCreateReply r; return s.NVMeoFTargetCreate(c, {}, &r); }},
      {"NVMeoFTargetDelete", [&](grpc::ClientContext* c) { kvapi::NVMeoFTargetDeleteReply r; return s.NVMeoFTargetDelete(c, {}, &r); }},
      {"NVMeoFTargetExport", [&](grpc::ClientContext* c) { kvapi::NVMeoFTargetExportReply r; return s.NVMeoFTargetExport(c, {}, &r); }},
      {"NVMeoFTargetUnexport", [&](grpc::ClientContext* c) { kvapi::NVMeoFTargetUnexportReply r; return s.NVMeoFTargetUnexport(c, {}, &r); }},
      {"NVMeoFTargetList", [&](grpc::ClientContext* c) {
         kvapi::NVMeoFTargetListReply r;
         auto st = s.NVMeoFTargetList(c, {}, &r);
         // Checked here because the reply is gone once the lambda returns. A serialized size of
         // zero means no target and no other field was filled in.
         EXPECT_EQ(r.ByteSizeLong(), 0u);
         return st;
       }},
      {"NVMeoFTargetDescribe", [&](grpc::ClientContext* c) { kvapi::NVMeoFTargetDescribeReply r; return s.NVMeoFTargetDescribe(c, {}, &r); }},
  };
  for (auto& [name, call] : ok_calls) {
    grpc::ClientContext ctx;
    EXPECT_TRUE(call(&ctx).ok()) << name;
  }
  std::vector<std::pair<const char*, std::function<grpc::Status(grpc::ClientContext*)>>> refused = {
      {"RemoteTargetConnect", [&](grpc::ClientContext* c) { kvapi::RemoteTargetConnectReply r; return s.RemoteTargetConnect(c, {}, &r); }},
      {"RemoteTargetDisconnect", [&](grpc::ClientContext* c) { kvapi::RemoteTargetDisconnectReply r; return s.RemoteTargetDisconnect(c, {}, &r); }},
      {"RemoteTargetList", [&](grpc::ClientContext* c) { kvapi::RemoteTargetListReply r; return s.RemoteTargetList(c, {}, &r); }},
  };
  for (auto& [name, call] : refused) {
    grpc::ClientContext ctx;
    auto st = call(&ctx);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    // The generated gRPC base class also answers UNIMPLEMENTED, with an empty message, for a
    // method that is not overridden; the text tells a deliberate refusal from that default.
    EXPECT_EQ(st.error_message(), "Feature not supported for Windows") << name;
  }
}

TEST_F(InfoMethods, NvmeListingsOfferInboxNamespacesButNotConfiguredDrives) {
  {
    grpc::ClientContext ctx;
    kvapi::NVMeDriveListReply reply;
    ASSERT_TRUE(rig.stub->NVMeDriveList(&ctx, kvapi::NVMeDriveListRequest(), &reply).ok());
    // Fatal, since the loop reads three entries and indexing past the end of a repeated field is
    // not allowed.
    ASSERT_EQ(reply.nvme_drives_size(), 3);
    // NQN order; the emulated drives' NQNs sort as their names.
    for (int i = 0; i < 3; ++i) {
      const auto& d = reply.nvme_drives(i);
      const auto& dev = rig.host.machine()->description().devices[i];
      EXPECT_EQ(d.nqn(), dev.nqn);
      EXPECT_EQ(d.dev_path(), rig.stack->nvme_disk_path(dev.name));
      EXPECT_EQ(d.capacity(), 1ull << 30);
      EXPECT_EQ(d.nsid(), 1);
      EXPECT_FALSE(d.binded());
      EXPECT_EQ(d.model(), "Kavro Emulated NVMe");
      EXPECT_EQ(d.address(), emu::pci_addr_text(dev.pci_addr));
      EXPECT_EQ(d.numa_node(), dev.numa_node);
      EXPECT_EQ(d.slot_id(), 0);
      EXPECT_EQ(d.vendor(), "");
    }
  }
  // A configured drive is no longer offered by either listing.
  rig.config->add_pd(rig.nqn(1), kvapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0);
  {
    grpc::ClientContext ctx;
    kvapi::NVMeDriveListReply reply;
    ASSERT_TRUE(rig.stub->NVMeDriveList(&ctx, kvapi::NVMeDriveListRequest(), &reply).ok());
    // The middle drive went straight into the configuration, without an RPC, so the listing must
    // take account of entries added while the service runs: 3 drives less 1 leaves drives 0 and 2,
    // still in order.
    ASSERT_EQ(reply.nvme_drives_size(), 2);
    EXPECT_EQ(reply.nvme_drives(0).nqn(), rig.nqn(0));
    EXPECT_EQ(reply.nvme_drives(1).nqn(), rig.nqn(2));
  }
  grpc::ClientContext ctx;
  kvapi::NVMeDriveListPathReply paths;
  ASSERT_TRUE(rig.stub->NVMeDriveListPath(&ctx, kvapi::NVMeDriveListPathRequest(), &paths).ok());
  ASSERT_EQ(paths.nvme_paths_size(), 2);
  EXPECT_EQ(paths.nvme_paths(0), rig.stack->nvme_disk_path(rig.name(0)));
  EXPECT_EQ(paths.nvme_paths(1), rig.stack->nvme_disk_path(rig.name(2)));
}

TEST_F(InfoMethods, ScsiListingMarksConfiguredDisksAndHidesTheSystemDisk) {
  emu::storage::DiskSpec spec;
  spec.name = "sas0";
  spec.model = "Emulated SAS";
  spec.size = 256ull << 20;
  emu::storage::Identifier naa;
  naa.type = 3;
  // These eight bytes become the wwid looked up below: "naa." followed by two uppercase hex digits
  // per byte, giving naa.5000C5001A2B3C4D.
  naa.bytes = {0x50, 0x00, 0xC5, 0x00, 0x1A, 0x2B, 0x3C, 0x4D};
  spec.identifiers = {naa};
  ASSERT_EQ(rig.stack->add_disk(spec), 0);
  spec.name = "sas1";
  // Only the name and this last byte change, so sas1 gets the wwid ending in 4E and keeps the
  // model and size of sas0.
  spec.identifiers[0].bytes.back() = 0x4E;
  ASSERT_EQ(rig.stack->add_disk(spec), 0);
  rig.config->add_pd("naa.5000C5001A2B3C4E", kvapi::PDT_SCSI, 0, -1, 20000, 0, 0);

  grpc::ClientContext ctx;
  kvapi::SCSIDriveListReply reply;
  ASSERT_TRUE(rig.stub->SCSIDriveList(&ctx, kvapi::SCSIDriveListRequest(), &reply).ok());
  // Keyed by wwid so that the checks do not depend on where each disk falls in the path-ordered
  // reply.
  std::map<std::string, kvapi::SCSIDrive> by_wwid;
  for (const auto& d : reply.scsi_drives()) by_wwid[d.wwid()] = d;
  EXPECT_EQ(by_wwid.count("naa.600140550000000000000000000000AA"), 0u);  // the system disk
  // Fatal, as operator[] would otherwise insert a default drive for a missing disk, and its
  // binded() of false would pass the check for a free one.
  ASSERT_EQ(by_wwid.count("naa.5000C5001A2B3C4D"), 1u);
  ASSERT_EQ(by_wwid.count("naa.5000C5001A2B3C4E"), 1u);
  const auto& free_disk = by_wwid["naa.5000C5001A2B3C4D"];
  EXPECT_FALSE(free_disk.binded());
  EXPECT_EQ(free_disk.model(), "Emulated SAS");
  EXPECT_EQ(free_disk.capacity(), 256ull << 20);
  EXPECT_EQ(free_disk.dev_path(), rig.stack->disk_path("sas0"));
  // A configured SCSI disk stays in the listing with its flag set, unlike a configured NVMe drive,
  // which drops out.
  EXPECT_TRUE(by_wwid["naa.5000C5001A2B3C4E"].binded());
  // Listed in ascending path order.
  for (int i = 1; i < reply.scsi_drives_size(); ++i)
    EXPECT_LT(reply.scsi_drives(i - 1).dev_path(), reply.scsi_drives(i).dev_path());
}

}  // namespace
}  // namespace kavro::server
