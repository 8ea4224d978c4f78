/*
 * Turns the JSON text of an event catalogue into two lookups: the full entry by its key, and the
 * severity and highest message version by numeric event code. parse_event_catalogue walks the
 * entries and load_entry checks each one, throwing at the first fault, which comes back as -EINVAL
 * with an error text. The result is built in a local catalogue and moved out at the end, so a bad
 * entry leaves the caller's catalogue as it was.
 */
#include "kavro/base/event_catalogue.h"

#include <cerrno>
#include <charconv>

#include <nlohmann/json.hpp>

namespace kavro {

namespace {

using nlohmann::json;

// The whole name has to be digits that fit 64 bits: "12" passes, while "1a", "-1" and an
// overflowing number fail.
bool parse_version(const std::string& name, uint64_t& version) {
  if (name.empty()) return false;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), version);
  return ec == std::errc() && end == name.data() + name.size();
}

// Throws json::exception or std::invalid_argument with a readable message.
void load_entry(const std::string& key, const json& entry, EventCatalogue& out) {
  if (!entry.is_object()) throw std::invalid_argument("entry " + key + " is not an object");
  const json& code = entry.at("code");
  if (!code.is_number_unsigned()) throw std::invalid_argument("entry " + key + ": code is not an unsigned integer");
  const json& severity = entry.at("severity");
  if (!severity.is_string()) throw std::invalid_argument("entry " + key + ": severity is not a string");
  const json& messages = entry.at("messages");
  if (!messages.is_object() || messages.empty())
    throw std::invalid_argument("entry " + key + ": messages is not a non-empty object");

  kvapi::EventJsonEntity entity;
  entity.set_code(code.get<uint64_t>());
  entity.set_severity(severity.get<std::string>());
  uint64_t highest = 0;
  for (const auto& [name, text] : messages.items()) {
    uint64_t version = 0;
    if (!parse_version(name, version))
      throw std::invalid_argument("entry " + key + ": message version '" + name + "' is not a number");
    if (!text.is_string()) throw std::invalid_argument("entry " + key + ": message " + name + " is not a string");
    (*entity.mutable_messages())[std::to_string(version)] = text.get<std::string>();
    // Versions compare as numbers, so "10" beats "9" although "9" comes later in text order.
    if (version > highest) highest = version;
  }

  EventTypeInfo info;
  info.severity = str_to_severity(entity.severity());
  info.message_version = highest;
  info.message = entity.messages().at(std::to_string(highest));
  // Two entries with the same code both stay in event_catalogue, but the later key takes the code
  // here. This has to come before the next line, which gives entity away.
  out.event_types[entity.code()] = std::move(info);
  out.event_catalogue[key] = std::move(entity);
}

}  // namespace

int32_t str_to_severity(const std::string& text) {
  if (text == "info") return kvapi::EVS_INFO;
  if (text == "warning") return kvapi::EVS_WARN;
  if (text == "error") return kvapi::EVS_ERROR;
  if (text == "critical") return kvapi::EVS_CRITICAL;
  if (text == "fatal") return kvapi::EVS_FATAL;
  // An unknown name counts as info and does not fail the catalogue.
  return kvapi::EVS_INFO;
}

int parse_event_catalogue(const std::string& text, EventCatalogue& out, std::string& error) {
  EventCatalogue catalogue;
  try {
    json root = json::parse(text);
    if (!root.is_object()) throw std::invalid_argument("catalogue is not a JSON object");
    for (const auto& [key, entry] : root.items()) load_entry(key, entry, catalogue);  // ascending key order
  } catch (const std::exception& e) {
    error = e.what();
    return -EINVAL;
  }
  out = std::move(catalogue);
  return 0;
}

}  // namespace kavro
