// A stand-in for the storage service that answers the liveness check, records
// every change request it gets and answers with what the test set up: whole-call
// failures by method name, and per-id failures of the multi-id methods.
#pragma once

#include "kavro/grpc_test_server.h"
#include "kavro/ping_seed_mask.h"

#include "kavroapi.grpc.pb.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kavroctl::testing {

// The gRPC server calls the handlers on its own threads, and mu_ guards the state they share.
// Tests reach the public fields without that lock, so set up failures before the calls and read
// the records once the calls have returned.
class RecordingService : public ::kvapi::KavroAPI::Service {
 public:
  // Method name -> the status the whole call ends with.
  std::map<std::string, grpc::Status> fail_call;
  // Id -> (code, message) for DriveGroupDelete, VirtualDriveDelete, PhysicalDriveDelete.
  std::map<uint32_t, std::pair<uint32_t, std::string>> fail_ids;
  // PD id -> status of its PhysicalDriveEdit.
  std::map<int32_t, grpc::Status> fail_pd_edit;
  // Answered by DriveGroupListID in this order; a test may replace it to show other groups.
  std::vector<uint32_t> dg_ids = {0, 1, 2};

  // What was asked, in order.
  std::vector<std::string> calls;
  // Each request is copied into the list of its method, in step with calls: the second entry here
  // belongs to the second "DriveGroupDelete" there. The order across methods can be seen only in
  // calls.
  std::vector<::kvapi::DriveGroupDeleteRequest> dg_deletes;
  std::vector<::kvapi::VirtualDriveDeleteRequest> vd_deletes;
  std::vector<::kvapi::PhysicalDriveDeleteRequest> pd_deletes;
  std::vector<::kvapi::ConfigDeleteRequest> config_deletes;
  std::vector<::kvapi::EventDeleteRequest> event_deletes;
  std::vector<::kvapi::DriveGroupEditRequest> dg_edits;
  std::vector<::kvapi::PhysicalDriveEditRequest> pd_edits;
  std::vector<::kvapi::ConfigEditRequest> config_edits;
  std::vector<::kvapi::PhysicalDriveReplaceRequest> replaces;
  std::vector<::kvapi::CCSetScheduleModeRequest> schedules;
  std::vector<::kvapi::CCSetPolicyRequest> policies;
  std::vector<::kvapi::CCSetExcludedDGsRequest> exclusions;
  std::vector<::kvapi::CCStartManualTaskRequest> starts;
  // A stop request carries no data worth keeping, so a counter is enough.
  int stops = 0;

  // Counts calls that ended in a failure too, but not Ping or DriveGroupListID, which change
  // nothing and are not recorded.
  size_t change_calls() const {
    std::scoped_lock lock(mu_);
    return calls.size();
  }

  grpc::Status Ping(grpc::ServerContext*, const ::kvapi::PingRequest* req, ::kvapi::PingReply* rep) override {
    // The reply is the seed XORed with the shared mask, so a caller can tell this service from
    // another listener. No shared state is used, hence no lock.
    rep->set_seed(req->seed() ^ kavro::PING_SEED_MASK);
    return grpc::Status::OK;
  }
  grpc::Status DriveGroupListID(grpc::ServerContext*, const ::kvapi::DriveGroupListIDRequest*,
                                ::kvapi::DriveGroupListIDReply* rep) override {
    std::scoped_lock lock(mu_);
    for (uint32_t id : dg_ids) rep->add_dg_ids(static_cast<int32_t>(id));
    return grpc::Status::OK;
  }
  grpc::Status DriveGroupDelete(grpc::ServerContext*, const ::kvapi::DriveGroupDeleteRequest* req,
                                ::kvapi::DriveGroupDeleteReply* rep) override {
    // Failures of single ids travel in the reply while the call itself ends with OK. With fail_ids
    // holding only 2, deleting groups 1 and 2 returns one failed entry, for 2.
    return record("DriveGroupDelete", dg_deletes, *req, [&] { fill_failed(req->dg_ids(), rep->mutable_failed_dgs()); });
  }
  grpc::Status VirtualDriveDelete(grpc::ServerContext*, const ::kvapi::VirtualDriveDeleteRequest* req,
                                  ::kvapi::VirtualDriveDeleteReply* rep) override {
    // fail_ids is shared by the delete methods, so an id set up for a drive group also fails for a
    // virtual or physical drive of that number.
    return record("VirtualDriveDelete", vd_deletes, *req,
                  [&] { fill_failed(req->vd_ids(), rep->mutable_failed_vds()); });
  }
  grpc::Status PhysicalDriveDelete(grpc::ServerContext*, const ::kvapi::PhysicalDriveDeleteRequest* req,
                                   ::kvapi::PhysicalDriveDeleteReply* rep) override {
    return record("PhysicalDriveDelete", pd_deletes, *req,
                  [&] { fill_failed(req->pd_ids(), rep->mutable_failed_pds()); });
  }
  grpc::Status ConfigDelete(grpc::ServerContext*, const ::kvapi::ConfigDeleteRequest* req,
                            ::kvapi::ConfigDeleteReply*) override {
    return record("ConfigDelete", config_deletes, *req);
  }
  grpc::Status EventDelete(grpc::ServerContext*, const ::kvapi::EventDeleteRequest* req, ::kvapi::Void*) override {
    return record("EventDelete", event_deletes, *req);
  }
  grpc::Status DriveGroupEdit(grpc::ServerContext*, const ::kvapi::DriveGroupEditRequest* req,
                              ::kvapi::DriveGroupEditReply*) override {
    return record("DriveGroupEdit", dg_edits, *req);
  }
  grpc::Status PhysicalDriveEdit(grpc::ServerContext*, const ::kvapi::PhysicalDriveEditRequest* req,
                                 ::kvapi::PhysicalDriveEditReply*) override {
    // record() must return before the lock below is taken, since it locks the same mutex and
    // std::mutex is not recursive. The request is therefore kept even if this drive is set to
    // fail.
    grpc::Status st = record("PhysicalDriveEdit", pd_edits, *req);
    std::scoped_lock lock(mu_);
    auto it = fail_pd_edit.find(req->pd_id());
    // A status set for the drive wins over the one for the whole method.
    return it != fail_pd_edit.end() ? it->second : st;
  }
  grpc::Status ConfigEdit(grpc::ServerContext*, const ::kvapi::ConfigEditRequest* req,
                          ::kvapi::ConfigEditReply*) override {
    return record("ConfigEdit", config_edits, *req);
  }
  grpc::Status PhysicalDriveReplace(grpc::ServerContext*, const ::kvapi::PhysicalDriveReplaceRequest* req,
                                    ::kvapi::PhysicalDriveReplaceReply*) override {
    return record("PhysicalDriveReplace", replaces, *req);
  }
  grpc::Status CCSetScheduleMode(grpc::ServerContext*, const ::kvapi::CCSetScheduleModeRequest* req,
                                 ::kvapi::Void*) override {
    return record("CCSetScheduleMode", schedules, *req);
  }
  grpc::Status CCSetPolicy(grpc::ServerContext*, const ::kvapi::CCSetPolicyRequest* req, ::kvapi::Void*) override {
    return record("CCSetPolicy", policies, *req);
  }
  grpc::Status CCSetExcludedDGs(grpc::ServerContext*, const ::kvapi::CCSetExcludedDGsRequest* req,
                                ::kvapi::Void*) override {
    return record("CCSetExcludedDGs", exclusions, *req);
  }
  grpc::Status CCStartManualTask(grpc::ServerContext*, const ::kvapi::CCStartManualTaskRequest* req,
                                 ::kvapi::Void*) override {
    return record("CCStartManualTask", starts, *req);
  }
  grpc::Status CCStopCurrentTask(grpc::ServerContext*, const ::kvapi::Void*, ::kvapi::Void*) override {
    // There is no request list to pass to record(), so its steps are repeated here under one lock.
    std::scoped_lock lock(mu_);
    calls.push_back("CCStopCurrentTask");
    ++stops;
    return status_of("CCStopCurrentTask");
  }

 private:
  // Common path of the change methods: note the name and the request, pick the status, then fill
  // the reply. The lock is held throughout, so answer must not lock mu_ itself.
  template <typename Req>
  grpc::Status record(const std::string& method, std::vector<Req>& into, const Req& req,
                      const std::function<void()>& answer = {}) {
    std::scoped_lock lock(mu_);
    // Recording comes before the status is chosen, so a test also sees the calls it made fail.
    calls.push_back(method);
    into.push_back(req);
    grpc::Status st = status_of(method);
    // A failed call delivers no reply message, so filling it would be pointless. The default
    // answer is an empty function, and calling that would throw.
    if (st.ok() && answer) answer();
    return st;
  }
  // Takes no lock; the caller must hold mu_. A method without an entry ends with OK, so a misspelt
  // name in fail_call has no effect.
  grpc::Status status_of(const std::string& method) const {
    auto it = fail_call.find(method);
    return it != fail_call.end() ? it->second : grpc::Status::OK;
  }
  // A template because each delete method has its own reply entry type. It runs inside record(),
  // which holds the lock over fail_ids.
  template <typename Ids, typename Failed>
  void fill_failed(const Ids& ids, Failed* failed) {
    // Entries follow the order of the request, and an id listed twice is reported twice.
    for (uint32_t id : ids) {
      auto it = fail_ids.find(id);
      if (it == fail_ids.end()) continue;
      auto* f = failed->Add();
      f->set_id(id);
      f->set_code(it->second.first);
      f->set_error_message(it->second.second);
    }
  }

  // Mutable so that change_calls() can lock it although it is const.
  mutable std::mutex mu_;
};

}  // namespace kavroctl::testing
