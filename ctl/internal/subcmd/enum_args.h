// Enum values as the tool's arguments name them, from the tables the service
// parses with (kavro/enum_names.h).
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/enum_names.h"

namespace kavroctl::subcmd {

// Every name of a table, in its order: the accepted values a command lists.
template <typename Table>
std::vector<std::string> enum_value_names(const Table& table) {
  std::vector<std::string> names;
  for (const auto& row : table) names.emplace_back(row.name);
  return names;
}

// A RAID mode argument: its name ("RAID5") or the name all in lower case
// ("raid5"); mixed case names no mode.
inline std::optional<::kvapi::DriveGroupMode> raid_mode_arg(std::string_view text) {
  for (const auto& row : kavro::RAID_MODE_NAMES) {
    std::string lower(row.name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == row.name || text == lower) return row.value;
  }
  return std::nullopt;
}

}  // namespace kavroctl::subcmd
