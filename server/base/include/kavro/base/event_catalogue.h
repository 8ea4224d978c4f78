#pragma once
// The event catalogue: for every event code its severity and message templates.
//
// The catalogue text is one JSON object keyed by event type key ("kt.raid...");
// each entry holds "code", "severity", "messages" (template by message version,
// an unsigned decimal text) and optionally "once_event" and "description",
// which nothing reads. builtin_event_catalogue is built in; a localisation file
// in the same form replaces it whole.

#include <cstdint>
#include <map>
#include <string>

#include "kavroapi.pb.h"

namespace kavro {

extern const char* const builtin_event_catalogue;

// The newest template of one event code, as events are recorded with it.
struct EventTypeInfo {
  int32_t severity = kvapi::EVS_INFO;  // EventSeverity number
  uint64_t message_version = 0;        // highest version of the entry
  std::string message;                 // template of that version
};

struct EventCatalogue {
  std::map<uint64_t, EventTypeInfo> event_types;                 // by event code
  std::map<std::string, kvapi::EventJsonEntity> event_catalogue;  // by event type key
};

// "info" 10, "warning" 20, "error" 30, "critical" 40, "fatal" 50; anything else 10.
int32_t str_to_severity(const std::string& text);

// Parses catalogue text. Answers 0, or -EINVAL with the parser's message in `error`
// (not JSON; an entry lacking "code", "severity" or "messages" or holding them with
// the wrong type; a version name that is not an unsigned decimal number; no message).
// Entries are taken in ascending key order, so of two entries with one code the one
// whose key sorts last gives the code's event type.
int parse_event_catalogue(const std::string& text, EventCatalogue& out, std::string& error);

}  // namespace kavro
