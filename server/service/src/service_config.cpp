/*
 * Edits, describes and deletes the two kinds of configuration handled here, LED and SED, in the
 * record held by config. Each handler takes service_mutex, passes guard() and then switches on the
 * request type. LED settings live in two places, the record and led_manager, so an edit or a
 * delete has to touch both, while SED keys are kept through config alone. An edit that the save
 * refuses as too large is answered with config_too_large().
 */
#include <cerrno>
#include <functional>
#include <string>

#include "kavro/led/kavro_led_manager.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/kavro_config.h"

namespace kavro::server {

namespace {

grpc::Status unknown_type(int type) {
  return {grpc::StatusCode::NOT_FOUND, "Unknown config type: " + std::to_string(type)};
}

}  // namespace

grpc::Status KavroService::ConfigEdit(grpc::ServerContext* context, const kvapi::ConfigEditRequest* request,
                                      kvapi::ConfigEditReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  // A reference to the live record, not a copy: changes made through it take effect at once, so a
  // failed edit has to be undone explicitly.
  auto& rec = config->record();
  // What the LEDs showed before, in case the save refuses the change.
  std::function<void()> undo_led;
  switch (request->type()) {
    case kvapi::CT_LED: {
      // The manager checks the configuration before it applies any of it; a
      // refused one is neither applied nor stored.
      const bool had_led = led_manager && led_manager->config_applied();
      // Taken as a copy, since set_led_conf() below replaces the record's own value.
      const kvapi::LedConfig old_led = rec.led_conf();
      std::string why;
      // Without an LED manager the edit is refused the same way, and the reason text stays empty.
      if (!led_manager || led_manager->set_led_config(request->led_conf(), &why) != 0)
        return {grpc::StatusCode::INVALID_ARGUMENT, "Invalid LED config: " + why};
      config->set_led_conf(request->led_conf());
      // Captures by value because the locals of this case are gone when it runs after the switch.
      // If no configuration was applied before, the LEDs are cleared instead of being given an
      // empty one.
      undo_led = [this, had_led, old_led] {
        if (had_led)
          led_manager->set_led_config(old_led);
        else
          led_manager->clear_led_config();
      };
      break;
    }
    case kvapi::CT_SED: {
      const auto& keys = request->sed_conf().key_map();
      // All identifiers are checked before the first key is stored, so this refusal has nothing to
      // undo.
      for (const auto& [guid, ranges] : keys)
        if (guid.empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "Invalid SED drive identifier"};
      // All keys or none: a key that cannot be protected leaves the record as it was.
      const bool had_sed_conf = rec.has_sed_conf();
      // An unset sed_conf reads as an empty message, so the copy alone cannot tell unset from
      // empty; had_sed_conf keeps that difference for the restore.
      const kvapi::SedConfig before = rec.sed_conf();
      for (const auto& [guid, ranges] : keys) {
        for (const auto& [range, key] : ranges.range_key()) {
          if (config->set_sed_key(guid, range, key) != 0) {
            if (had_sed_conf)
              *rec.mutable_sed_conf() = before;
            else
              rec.clear_sed_conf();
            return {grpc::StatusCode::INTERNAL, "Failed to store SED key of " + guid};
          }
        }
      }
      break;
    }
    default:
      return unknown_type(request->type());
  }
  if (save_config_and_notify() == -ENOSPC) {
    // Set only by an LED edit; an SED edit leaves it empty, and calling an empty std::function
    // would throw.
    if (undo_led) undo_led();
    return config_too_large();
  }
  return grpc::Status::OK;
}

grpc::Status KavroService::ConfigDescribe(grpc::ServerContext* context, const kvapi::ConfigDescribeRequest* request,
                                          kvapi::ConfigDescribeReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  const auto& rec = config->record();
  switch (request->type()) {
    case kvapi::CT_LED:
      // Whether an LED configuration exists is decided by the manager, not by the record.
      if (!led_manager || !led_manager->config_applied())
        return {grpc::StatusCode::NOT_FOUND, "LED config does not exist"};
      *reply->mutable_led_conf() = rec.led_conf();
      return grpc::Status::OK;
    case kvapi::CT_SED:
      // Identifiers only: a key never leaves the service.
      for (const auto& [guid, ranges] : rec.sed_conf().key_map()) reply->mutable_sed_reply()->add_guids(guid);
      return grpc::Status::OK;
    default:
      return unknown_type(request->type());
  }
}

grpc::Status KavroService::ConfigDelete(grpc::ServerContext* context, const kvapi::ConfigDeleteRequest* request,
                                        kvapi::ConfigDeleteReply* reply) {
  std::unique_lock lock(service_mutex);
  if (auto st = guard(); !st.ok()) return st;
  auto& rec = config->record();
  switch (request->type()) {
    case kvapi::CT_LED:
      if (led_manager) led_manager->clear_led_config();
      rec.clear_led_conf();
      break;
    case kvapi::CT_SED: {
      const auto& req = request->sed_req();
      // Flags of exactly 1 drop the keys of all drives, and the guid is not looked at. Any other
      // value removes the key of the one drive named.
      if (req.flags() == 1) {
        rec.mutable_sed_conf()->clear_key_map();
        break;
      }
      // Keys are stored and removed under range 0 only; the request's range is not read.
      if (!config->has_sed_key(req.guid(), 0))
        return {grpc::StatusCode::NOT_FOUND, req.guid() + " not found in SED key map"};
      config->remove_sed_key(req.guid(), 0);
      break;
    }
    default:
      return unknown_type(request->type());
  }
  save_config_and_notify();
  return grpc::Status::OK;
}

}  // namespace kavro::server
