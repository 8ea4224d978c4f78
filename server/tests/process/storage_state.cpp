/*
 * Reads a server's storage over its gRPC API and renders it as text, one line per physical drive,
 * drive group and virtual drive. The walk goes through the drives first, then from each group to
 * its virtual drives. Each request goes through one helper that shares the result's ok flag and
 * error text. The first failure clears ok, after which the helper sends nothing more, so error
 * names the first failed call and the text holds what was read before it.
 */
#include "kavro/server/testing/storage_state.h"

#include <chrono>
#include <sstream>

namespace kavro::server::testing {

namespace {

// Counted anew for each request, so a read of many drives may take longer than this in total.
constexpr auto CALL_DEADLINE = std::chrono::seconds(30);

using Stub = kvapi::KavroAPI::Stub;

template <typename Request, typename Reply>
bool call(StorageState& s, Stub& stub, const char* name,
          grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*), const Request& req,
          Reply* reply) {
  // This lets the two top-level list calls ignore their result: after a failure, the first checked
  // call inside the loop returns false and ends it.
  if (!s.ok) return false;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + CALL_DEADLINE);
  grpc::Status st = (stub.*method)(&ctx, req, reply);
  if (!st.ok()) {
    s.ok = false;
    s.error = std::string(name) + ": " + std::to_string(st.error_code()) + " " + st.error_message();
  }
  return s.ok;
}

bool usable(kvapi::PhysicalDriveState state) {
  return state == kvapi::PDS_ONLINE || state == kvapi::PDS_REBUILD || state == kvapi::PDS_HOTSPARE ||
         state == kvapi::PDS_UNCONFIGURED_GOOD;
}

// The text shows one word for the whole set, so a group that moves from DGS_RECOVERY to
// DGS_OPTIMAL keeps the same line.
bool active(kvapi::DriveGroupState state) {
  return state == kvapi::DGS_OPTIMAL || state == kvapi::DGS_DEGRADED || state == kvapi::DGS_PARTIALLY_DEGRADED ||
         state == kvapi::DGS_RECOVERY || state == kvapi::DGS_INIT || state == kvapi::DGS_RESYNC ||
         state == kvapi::DGS_RESCUE;
}

}  // namespace

StorageState read_storage_state(kvapi::KavroAPI::Stub& stub) {
  StorageState s;
  s.ok = true;
  std::ostringstream text;

  kvapi::PhysicalDriveListIDReply pd_ids;
  call(s, stub, "PhysicalDriveListID", &Stub::PhysicalDriveListID, kvapi::PhysicalDriveListIDRequest(), &pd_ids);
  for (uint32_t id : pd_ids.pd_ids()) {
    kvapi::PhysicalDriveDescribeRequest req;
    req.set_pd_id(static_cast<int32_t>(id));
    kvapi::PhysicalDriveDescribeReply reply;
    if (!call(s, stub, "PhysicalDriveDescribe", &Stub::PhysicalDriveDescribe, req, &reply))
      break;
    const auto& pd = reply.physical_drive();
    // A rebuilding drive is written as online, so the end of a rebuild leaves the text unchanged.
    const auto state = pd.state() == kvapi::PDS_REBUILD ? kvapi::PDS_ONLINE : pd.state();
    text << "PD" << pd.pd_id() << " " << pd.guid() << " dg=" << pd.dg_id() << " "
         << kvapi::PhysicalDriveState_Name(state) << "\n";
    if (!usable(pd.state())) s.unusable.push_back("PD" + std::to_string(pd.pd_id()) + " " +
                                                  kvapi::PhysicalDriveState_Name(pd.state()));
  }

  kvapi::DriveGroupListIDReply dg_ids;
  call(s, stub, "DriveGroupListID", &Stub::DriveGroupListID, kvapi::DriveGroupListIDRequest(), &dg_ids);
  for (uint32_t id : dg_ids.dg_ids()) {
    kvapi::DriveGroupDescribeRequest req;
    req.set_dg_id(static_cast<int32_t>(id));
    kvapi::DriveGroupDescribeReply reply;
    if (!call(s, stub, "DriveGroupDescribe", &Stub::DriveGroupDescribe, req, &reply))
      break;
    const auto& dg = reply.drive_group();
    text << "DG" << dg.dg_id() << " " << kvapi::DriveGroupMode_Name(dg.mode()) << " blocks=" << dg.block_num()
         << " members=";
    for (int32_t pd : dg.pd_ids()) text << pd << ",";
    text << " vds=" << dg.vd_num() << " " << (active(dg.state()) ? "active" : "inactive") << "\n";

    kvapi::VirtualDriveListIDRequest vreq;
    vreq.set_dg_id(id);
    kvapi::VirtualDriveListIDReply vd_ids;
    if (!call(s, stub, "VirtualDriveListID", &Stub::VirtualDriveListID, vreq, &vd_ids))
      break;
    for (uint32_t vd_id : vd_ids.vd_ids()) {
      kvapi::VirtualDriveDescribeRequest dreq;
      dreq.set_dg_id(static_cast<int32_t>(id));
      dreq.set_vd_id(static_cast<int32_t>(vd_id));
      kvapi::VirtualDriveDescribeReply vd;
      // Leaves the inner loop only; the next group's describe then fails at once because ok is
      // already false.
      if (!call(s, stub, "VirtualDriveDescribe", &Stub::VirtualDriveDescribe, dreq, &vd))
        break;
      text << "VD" << id << "/" << vd_id << " blocks=" << vd.virtual_drive().block_num()
           << " serial=" << vd.virtual_drive().serial() << "\n";
    }
  }
  // Filled in after a failure too, so callers must look at ok before they rely on it.
  s.text = text.str();
  return s;
}

}  // namespace kavro::server::testing
