/*
 * Answers the CC calls of the management API and turns the manager's results into gRPC statuses.
 * Each handler takes service_mutex, returns at once if guard() refuses, and then works on
 * cc_manager, which holds the schedule, policy, exclusions and current task. The handlers that
 * change something save the configuration afterwards, and starting or stopping a task also kicks
 * the GPU thread. cc_groups(dg_map) supplies the present groups, both to start a task and to name
 * the groups in a description.
 */
#include <cerrno>
#include <set>

#include "kavro/base/logger.h"
#include "kavro/server/cc_groups.h"
#include "kavro/server/cc_manager.h"
#include "kavro/server/kavro_service.h"

namespace kavro::server {

grpc::Status KavroService::CCSetScheduleMode(grpc::ServerContext* context, const kvapi::CCSetScheduleModeRequest* request,
                                             kvapi::Void* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  // A base time local time cannot express would never match a schedule and
  // could not be reported back: it is refused instead of stored.
  if (cc_manager->set_schedule(request->mode(), request->base_epoch()) != 0) {
    logger()->error("Failed to set CC schedule: invalid base epoch {}", request->base_epoch());
    return {grpc::StatusCode::INVALID_ARGUMENT, "Failed to set CC schedule: invalid base epoch."};
  }
  save_config_and_notify();
  return grpc::Status::OK;
}

grpc::Status KavroService::CCSetPolicy(grpc::ServerContext* context, const kvapi::CCSetPolicyRequest* request,
                                       kvapi::Void* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  cc_manager->set_policy(request->policy());
  save_config_and_notify();
  return grpc::Status::OK;
}

grpc::Status KavroService::CCSetExcludedDGs(grpc::ServerContext* context, const kvapi::CCSetExcludedDGsRequest* request,
                                            kvapi::Void* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  // Copied before the change, so that a refused save can put the old exclusions back.
  const std::set<uint32_t> before = cc_manager->excluded_dgs();
  // The new list replaces the old one whole. The set drops repeats, so ids 3, 1, 3 are passed on
  // as 1 and 3, and an empty request passes an empty set.
  cc_manager->set_excluded_dgs(std::set<uint32_t>(request->dg_ids().begin(), request->dg_ids().end()));
  // The save runs after the manager has changed, so on -ENOSPC the manager must be set back, or it
  // would go on using exclusions the caller was told were refused.
  if (save_config_and_notify() == -ENOSPC) {
    cc_manager->set_excluded_dgs(before);
    return config_too_large();
  }
  return grpc::Status::OK;
}

grpc::Status KavroService::CCDescribe(grpc::ServerContext* context, const kvapi::Void* request,
                                      kvapi::CCDescribeReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  const CCManager& m = *cc_manager;
  reply->set_schedule_mode(static_cast<kvapi::CCScheduleMode>(m.schedule_mode()));
  reply->set_schedule_base_epoch(m.base_epoch());
  for (uint32_t id : m.excluded_dgs()) reply->add_excluded_dgs(id);
  reply->set_cc_policy(static_cast<kvapi::CCPolicy>(m.policy()));
  reply->set_next_schedule_epoch(m.next_schedule_epoch());
  *reply->mutable_cur_task() = m.task();
  // The task copied above refers to groups by id. The uuid is filled in from the present groups; a
  // sub-task whose group is gone keeps what the copy held.
  const CcGroupMap groups = cc_groups(dg_map);
  for (auto& sub : *reply->mutable_cur_task()->mutable_sub_tasks()) {
    auto it = groups.find(static_cast<int>(sub.dg_id()));
    if (it != groups.end()) sub.set_dg_uuid(it->second.uuid);
  }
  return grpc::Status::OK;
}

grpc::Status KavroService::CCStartManualTask(grpc::ServerContext* context, const kvapi::CCStartManualTaskRequest* request,
                                             kvapi::Void* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  const std::set<uint32_t> ids(request->dg_ids().begin(), request->dg_ids().end());
  // 0 means the task was accepted and -16 that another one is running; any other result is
  // reported as no suitable group. Both refusals return before the save and the kick.
  switch (cc_manager->schedule_task(ids, request->policy(), cc_groups(dg_map))) {
    case 0:
      break;
    case -16:
      logger()->error("Failed to start manual CC: Another CC task is running.");
      return {grpc::StatusCode::ALREADY_EXISTS, "Failed to start manual CC: Another CC task is running."};
    default:
      logger()->error("Failed to start manual CC: No suitable DGs for CC.");
      return {grpc::StatusCode::NOT_FOUND, "Failed to start manual CC: No suitable DGs for CC."};
  }
  save_config_and_notify();
  // The thread is kicked only after the manager holds the new task.
  kick_gpu_thread(false);
  return grpc::Status::OK;
}

grpc::Status KavroService::CCStopCurrentTask(grpc::ServerContext* context, const kvapi::Void* request,
                                             kvapi::Void* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  // A nonzero result is taken as nothing to stop, and leaves without a save or a kick.
  if (cc_manager->stop_task() != 0) {
    logger()->error("Failed to stop current CC: No running CC task.");
    return {grpc::StatusCode::NOT_FOUND, "Failed to stop current CC: No running CC task."};
  }
  save_config_and_notify();
  kick_gpu_thread(false);
  return grpc::Status::OK;
}

}  // namespace kavro::server
