// Texts of events and NUMA nodes: the event catalogue keyed by event code, the
// "${name}" placeholders of its messages, and the NUMA node text.
#pragma once

#include "pkg/common/parsed.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace kavroctl::kvutils {

// One event of the localisation catalogue.
struct KavroEvent {
  int64_t code = 0;
  std::string severity;
  std::map<std::string, std::string> messages;  // message version text -> message
};

// Reads the catalogue (a JSON object of events) and keys it by the decimal code.
common::Parsed<std::map<std::string, KavroEvent>> get_event_l10n_map(const std::filesystem::path& path);
// Every "${name}" whose name the map has is replaced by its value; others stay.
std::string parse_and_replace(const std::string& text, const std::map<std::string, std::string>& values);
// "N/A" for a negative node.
std::string numa_node_str(int32_t node);

}  // namespace kavroctl::kvutils
