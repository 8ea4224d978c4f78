/*
 * Serves the event history kept in the event database to gRPC clients. Listing and deleting take
 * the service mutex, then pass the guard, then call the database; a non-zero result becomes an
 * INTERNAL status. Rendering takes the same mutex but skips the guard and hands out the database's
 * catalogue. Listing copies each record into the reply, so nothing in the reply points back to the
 * local vector.
 */
#include <vector>

#include "kavro/base/event_db.h"
#include "kavro/base/logger.h"
#include "kavro/server/kavro_service.h"

namespace kavro::server {

grpc::Status KavroService::EventList(grpc::ServerContext* context, const kvapi::EventListRequest* request,
                                     kvapi::EventListReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  std::vector<EventRecord> records;
  // The null test comes first and short-circuits, so a missing database and a failed query give
  // the client the same INTERNAL answer. Records are copied to the reply only after the whole
  // query has succeeded.
  if (!event_db || event_db->list_events(request->starttime(), request->endtime(), request->severity(), records) != 0) {
    logger()->error("Failed to retrieve events from Event DB");
    return {grpc::StatusCode::INTERNAL, "Failed to retrieve events from Event DB"};
  }
  for (const auto& r : records) {
    auto* info = reply->add_event_list();
    info->set_id(r.id);
    info->set_epoch(r.epoch);
    info->set_severity(static_cast<kvapi::EventSeverity>(r.severity));
    info->set_message_version(r.message_version);
    info->set_event_type(r.event_type);
    info->mutable_event_keys()->insert(r.event_keys.begin(), r.event_keys.end());
  }
  return grpc::Status::OK;
}

grpc::Status KavroService::EventDelete(grpc::ServerContext* context, const kvapi::EventDeleteRequest* request,
                                       kvapi::Void* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  if (!event_db || event_db->purge_events(request->epoch(), request->entries()) != 0) {
    logger()->error("Failed to purge events from Event DB");
    return {grpc::StatusCode::INTERNAL, "Failed to purge events from Event DB"};
  }
  return grpc::Status::OK;
}

grpc::Status KavroService::EventJson(grpc::ServerContext* context, const kvapi::EventJsonRequest* request,
                                     kvapi::EventJsonReply* reply) {
  // Unguarded, so that a client can render events even while the service is
  // inactive; the event database is missing exactly when its creation failed.
  std::unique_lock lock(service_mutex);
  // UNAVAILABLE, unlike the INTERNAL of the other two methods, lets a client tell a missing
  // database from a failed query.
  if (!event_db) return {grpc::StatusCode::UNAVAILABLE, "Event DB not available"};
  const auto& catalogue = event_db->event_catalogue();
  reply->mutable_eventjson_map()->insert(catalogue.begin(), catalogue.end());
  return grpc::Status::OK;
}

}  // namespace kavro::server
