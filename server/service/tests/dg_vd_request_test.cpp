// Request checks of the drive-group and virtual-drive methods that need no
// group: the guard, unknown ids, member lookups and the member-count rule.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"
#include "kavro/emu/temp_host.h"
#include "kavro/led/kavro_led_manager.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/kavro_config.h"

namespace kavro::server {
namespace {

using grpc::StatusCode;

// Calls the service's methods as plain C++ functions with a null server context, so status, reply
// and log line can be checked with no server or channel in between. Each test gets a fresh service
// in the active state over a configuration file in its own temporary folder, with no drive group
// in it.
class DgVdRequestTest : public ::testing::Test {
 protected:
  // The members are built in the order of their declaration before this body runs, so the
  // temporary folder, the log capture and the emulated machine are in place when the configuration
  // and the service are made here.
  DgVdRequestTest() {
    storage::ConfigEnv env;
    env.path = dir_.file("kavro.conf");
    config_ = std::make_shared<storage::KavroConfig>(env);
    // The fixture keeps its own pointer to the configuration the service works on, so a test can
    // add a PD behind the service's back and read the record afterwards.
    service_ = std::make_unique<KavroService>(nullptr, config_, nullptr, 4);
    // The lock returned by hold() is a temporary that ends with this statement, so it is released
    // before a test calls a method.
    service_->hold().set_standing(true, false, false);
  }
  ~DgVdRequestTest() override {
    // A destructor's body runs before the members are destroyed. Without this explicit reset the
    // service would end only after the LED manager had been reset.
    service_.reset();
    led::KavroLedManager::reset_instance();  // while its machine still exists
  }

  // The service's LED manager reads this machine and install folder.
  emu::TempHost host_{{.nvme_count = 1}};
  // Members are destroyed in reverse order, so the folder outlives the configuration and the
  // service, which are declared below it.
  kavro::testing::TempDir dir_;
  kavro::testing::LogCapture log_;
  std::shared_ptr<storage::KavroConfig> config_;
  std::unique_ptr<KavroService> service_;
};

// The mode is passed on as it is, so a case can carry a number outside the enum. An empty id list
// gives a request with no members.
kvapi::DriveGroupCreateRequest create_request(kvapi::DriveGroupMode mode, const std::vector<uint32_t>& ids) {
  kvapi::DriveGroupCreateRequest req;
  req.set_mode(mode);
  for (uint32_t id : ids) req.add_pd_ids(id);
  return req;
}

// Every method of this group answers the guard first.
TEST_F(DgVdRequestTest, InactiveServiceAnswersUnavailableEverywhere) {
  // The first flag is the one that differs from the fixture's set-up and makes the guard refuse.
  service_->hold().set_standing(false, false, false);
  KavroService& s = *service_;
  // The requests are left empty on purpose. An active service answers some of them with OK, such
  // as a delete without ids, so UNAVAILABLE here shows that the guard comes before the request is
  // looked at.
  const std::vector<std::function<grpc::Status()>> calls = {
      [&] { kvapi::DriveGroupCreateRequest q; kvapi::DriveGroupCreateReply r; return s.DriveGroupCreate(nullptr, &q, &r); },
      [&] { kvapi::DriveGroupEditRequest q; kvapi::DriveGroupEditReply r; return s.DriveGroupEdit(nullptr, &q, &r); },
      [&] { kvapi::DriveGroupListRequest q; kvapi::DriveGroupListReply r; return s.DriveGroupList(nullptr, &q, &r); },
      [&] { kvapi::DriveGroupListIDRequest q; kvapi::DriveGroupListIDReply r; return s.DriveGroupListID(nullptr, &q, &r); },
      [&] { kvapi::DriveGroupDescribeRequest q; kvapi::DriveGroupDescribeReply r; return s.DriveGroupDescribe(nullptr, &q, &r); },
      [&] { kvapi::DriveGroupDeleteRequest q; kvapi::DriveGroupDeleteReply r; return s.DriveGroupDelete(nullptr, &q, &r); },
      [&] { kvapi::VirtualDriveCreateRequest q; kvapi::VirtualDriveCreateReply r; return s.VirtualDriveCreate(nullptr, &q, &r); },
      [&] { kvapi::VirtualDriveEditRequest q; kvapi::VirtualDriveEditReply r; return s.VirtualDriveEdit(nullptr, &q, &r); },
      [&] { kvapi::VirtualDriveListRequest q; kvapi::VirtualDriveListReply r; return s.VirtualDriveList(nullptr, &q, &r); },
      [&] { kvapi::VirtualDriveListIDRequest q; kvapi::VirtualDriveListIDReply r; return s.VirtualDriveListID(nullptr, &q, &r); },
      [&] { kvapi::VirtualDriveDescribeRequest q; kvapi::VirtualDriveDescribeReply r; return s.VirtualDriveDescribe(nullptr, &q, &r); },
      [&] { kvapi::VirtualDriveDeleteRequest q; kvapi::VirtualDriveDeleteReply r; return s.VirtualDriveDelete(nullptr, &q, &r); },
  };
  // The lambdas have no names, so a failure prints the index into the list: 0 is DriveGroupCreate,
  // 6 is VirtualDriveCreate.
  for (size_t i = 0; i < calls.size(); ++i) {
    auto status = calls[i]();
    EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE) << "call " << i;
    EXPECT_EQ(status.error_message(), "Service not activated") << "call " << i;
  }
}

// One refused create request. The message is compared twice, as the whole status message and
// behind "CreateDG: " in the log; the name only labels a failure.
struct CreateRefusal {
  const char* name;
  kvapi::DriveGroupMode mode;
  std::vector<uint32_t> ids;
  StatusCode code;
  std::string message;
};

TEST_F(DgVdRequestTest, CreateRefusesBeforeAnyChange) {
  // PD0 is configured but no drive object exists for it.
  ASSERT_EQ(config_->add_pd("kavro.fake:a", kvapi::PDT_FAKE, 0, 0, 120000, 0, 0), 0);
  // The cases follow the order of the checks: the id must be in the configuration, then have a
  // drive object, and only then is the member count judged. PD9 alone for RAID5 therefore fails on
  // the lookup, not on the count. Empty lists have nothing to look up and reach the count rule,
  // which also catches modes it doesn't know. Id 4294967295 would be -1 as an int32, and the
  // message must still show it unsigned.
  const std::vector<CreateRefusal> cases = {
      {"unknown id", kvapi::DGM_RAID0, {7}, StatusCode::NOT_FOUND, "Failed to get PD7 guid"},
      {"id beyond int32", kvapi::DGM_RAID0, {4294967295u}, StatusCode::NOT_FOUND, "Failed to get PD4294967295 guid"},
      {"configured, no drive", kvapi::DGM_RAID1, {0}, StatusCode::NOT_FOUND, "PD0 not in physical_drives"},
      {"lookup before count", kvapi::DGM_RAID5, {9}, StatusCode::NOT_FOUND, "Failed to get PD9 guid"},
      {"empty raid0", kvapi::DGM_RAID0, {}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID0: 0"},
      {"empty raid6", kvapi::DGM_RAID6, {}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID6: 0"},
      {"unknown mode", kvapi::DGM_UNKNOWN, {}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for UNKNOWN: 0"},
      {"mode out of range", static_cast<kvapi::DriveGroupMode>(9), {}, StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for UNKNOWN: 0"},
  };
  for (const auto& c : cases) {
    auto req = create_request(c.mode, c.ids);
    kvapi::DriveGroupCreateReply reply;
    auto status = service_->DriveGroupCreate(nullptr, &req, &reply);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    EXPECT_TRUE(log_.has("error CreateDG: " + c.message)) << c.name;
    // A serialized size of 0 means that the refused call put nothing in the reply that a client
    // would receive.
    EXPECT_EQ(reply.ByteSizeLong(), 0u) << c.name;
  }
  // Checked once after the loop: a group entry left behind by any of the cases would show here.
  EXPECT_EQ(config_->record().dg_map_size(), 0);
}

TEST_F(DgVdRequestTest, GroupMethodsWithoutGroups) {
  {
    kvapi::DriveGroupDeleteRequest req;
    kvapi::DriveGroupDeleteReply reply;
    // Deleting an empty list succeeds. The same request and reply then serve the second call,
    // which adds DG7.
    ASSERT_TRUE(service_->DriveGroupDelete(nullptr, &req, &reply).ok());
    EXPECT_EQ(reply.failed_dgs_size(), 0);
    req.add_dg_ids(7);
    ASSERT_TRUE(service_->DriveGroupDelete(nullptr, &req, &reply).ok());
    ASSERT_EQ(reply.failed_dgs_size(), 1);
    EXPECT_EQ(reply.failed_dgs(0).id(), 7u);
    // 5 is the number of gRPC's NOT_FOUND. Delete reports a missing group per id inside the reply
    // while the call itself returns OK.
    EXPECT_EQ(reply.failed_dgs(0).code(), 5u);
    EXPECT_EQ(reply.failed_dgs(0).error_message(), "DG7 not found");
    EXPECT_TRUE(log_.has("warning DeleteDG: DG7 not found"));
  }
  {
    // The group is looked up before the attribute.
    kvapi::DriveGroupEditRequest req;
    req.set_dg_id(2);
    req.set_attr("no_such_attribute");
    kvapi::DriveGroupEditReply reply;
    auto status = service_->DriveGroupEdit(nullptr, &req, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG2 not found");
    EXPECT_TRUE(log_.has("warning DriveGroupEdit: DG2 not found"));
  }
  {
    kvapi::DriveGroupListRequest req;
    // With all set, the listed ids are ignored: DG9 doesn't exist, yet the answer is OK and empty.
    // Clearing the flag on the same request makes DG9 count, and the call fails.
    req.set_all(true);
    req.add_dg_ids(9);
    kvapi::DriveGroupListReply reply;
    ASSERT_TRUE(service_->DriveGroupList(nullptr, &req, &reply).ok());
    EXPECT_EQ(reply.drive_groups_size(), 0);
    req.set_all(false);
    auto status = service_->DriveGroupList(nullptr, &req, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG9 not found");
    EXPECT_TRUE(log_.has("warning ListDG: DG9 not found"));
  }
  {
    kvapi::DriveGroupListIDRequest req;
    kvapi::DriveGroupListIDReply reply;
    ASSERT_TRUE(service_->DriveGroupListID(nullptr, &req, &reply).ok());
    EXPECT_EQ(reply.dg_ids_size(), 0);
  }
  {
    kvapi::DriveGroupDescribeRequest req;
    req.set_dg_id(3);
    kvapi::DriveGroupDescribeReply reply;
    auto status = service_->DriveGroupDescribe(nullptr, &req, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG3 not found");
    EXPECT_TRUE(log_.has("warning DriveGroupDescribe: DG3 not found"));
  }
}

// Without the group, create, delete, edit and describe fail with NOT_FOUND, while the two listing
// methods return OK with nothing in them.
TEST_F(DgVdRequestTest, VirtualDriveMethodsWithoutGroups) {
  {
    kvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(1);
    req.set_all_size(true);
    kvapi::VirtualDriveCreateReply reply;
    auto status = service_->VirtualDriveCreate(nullptr, &req, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG1 not found");
    EXPECT_TRUE(log_.has("error CreateVD: DG1 not found"));
  }
  {
    kvapi::VirtualDriveDeleteRequest req;
    req.set_dg_id(2);
    req.add_vd_ids(0);
    kvapi::VirtualDriveDeleteReply reply;
    auto status = service_->VirtualDriveDelete(nullptr, &req, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG2 not found");
    // The missing group fails the whole call, so VD0 gets no entry of its own in the failed list,
    // unlike the per-id result of DriveGroupDelete.
    EXPECT_EQ(reply.failed_vds_size(), 0);
    EXPECT_TRUE(log_.has("warning DeleteVD: DG2 not found"));
  }
  {
    kvapi::VirtualDriveEditRequest req;
    req.set_dg_id(0);
    req.set_attr("StripeCache");
    kvapi::VirtualDriveEditReply reply;
    auto status = service_->VirtualDriveEdit(nullptr, &req, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG0 not found");
    EXPECT_TRUE(log_.has("warning EditVD: DG0 not found"));
  }
  {
    kvapi::VirtualDriveListRequest req;
    // Here the ids act as a filter: naming the missing DG0 gives an empty list, where
    // DriveGroupList answers NOT_FOUND for a named group that is missing.
    req.add_dg_ids(0);
    kvapi::VirtualDriveListReply reply;
    ASSERT_TRUE(service_->VirtualDriveList(nullptr, &req, &reply).ok());
    EXPECT_EQ(reply.virtual_drives_size(), 0);
  }
  {
    // Listing the ids of a missing group is no error, describing it is.
    kvapi::VirtualDriveListIDRequest ids_req;
    ids_req.set_dg_id(3);
    kvapi::VirtualDriveListIDReply ids_reply;
    ASSERT_TRUE(service_->VirtualDriveListID(nullptr, &ids_req, &ids_reply).ok());
    EXPECT_EQ(ids_reply.vd_ids_size(), 0);
    kvapi::VirtualDriveDescribeRequest req;
    req.set_dg_id(3);
    kvapi::VirtualDriveDescribeReply reply;
    auto status = service_->VirtualDriveDescribe(nullptr, &req, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG3 not found");
    EXPECT_TRUE(log_.has("warning VirtualDriveDescribe: DG3 not found"));
  }
}

}  // namespace
}  // namespace kavro::server
