#pragma once
// Texts of the API enums as logs and replies show them, the parsers that read
// them back from requests and LED configuration files (an event severity is read
// by the event catalogue's str_to_severity), and the state predicates every
// storage object shares. Stateless; enum values come
// in as plain ints because stored records may carry numbers the enum lacks.
#include <string>

#include "kavroapi.pb.h"

namespace kavro::storage {

std::string raid_mode_str(int mode);          // DriveGroupMode, "RAID5"
std::string dg_state_str(int state);          // DriveGroupState, "partially degraded"
std::string pd_state_str(int state);          // PhysicalDriveState, "unconfigured good"
std::string pd_type_str(int type);            // PhysicalDriveType, "NVME_PCI"
std::string led_pattern_str(int pattern);     // LedPattern, "locate"
std::string led_state_str(int state);         // LedState, "BLINK"
std::string led_type_str(int type);           // LedType, "ATTN"
std::string rebuild_speed_str(int speed);     // RebuildSpeed, "high"

kvapi::LedPattern str_to_led_pattern(const std::string& text);        // any case
kvapi::LedState str_to_led_state(const std::string& text);            // three spellings each
kvapi::LedType str_to_led_type(const std::string& text);              // any case
kvapi::PhysicalDriveMarker str_to_pd_marker(const std::string& text); // any case

// The group serves its virtual drives and the GPU sees it.
bool dg_state_is_active(int state);
// The drive carries data of its group (ONLINE, REBUILD).
bool pd_state_in_use(int state);
// The drive can be read and written (ONLINE, HOTSPARE, REBUILD, UNCONFIGURED_GOOD).
bool pd_state_is_usable(int state);

}  // namespace kavro::storage
