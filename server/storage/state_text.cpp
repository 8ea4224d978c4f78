/*
 * Translates storage enum values to text and back, and sorts drive and group states into yes-or-no
 * answers. Some names come from shared tables, others from the switches here. The functions keep
 * no state of their own. The parsers do not report unknown text but return a fallback value, so a
 * caller that must reject bad input has to check it first.
 */
#include "kavro/storage/state_text.h"

#include "kavro/enum_names.h"
#include "kavro/storage/text_util.h"

#include <algorithm>
#include <cctype>

namespace kavro::storage {

namespace {
std::string upper(std::string s) {
  // The lambda takes unsigned char because toupper() is undefined for the negative values a plain
  // char may hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}
}  // namespace

std::string raid_mode_str(int mode) { return std::string(RAID_MODE_NAMES.name(mode)); }

std::string dg_state_str(int state) { return std::string(DG_STATE_NAMES.name(state)); }

std::string pd_state_str(int state) { return std::string(PD_STATE_NAMES.name(state)); }

std::string pd_type_str(int type) {
  switch (type) {
    case kvapi::PDT_NVME_PCI: return "NVME_PCI";
    case kvapi::PDT_NVME_FABRIC: return "NVME_FABRIC";
    case kvapi::PDT_SCSI: return "SCSI";
    case kvapi::PDT_FAKE: return "FAKE";
    case kvapi::PDT_GENERIC_BLK: return "GENERIC_BLK";
    case kvapi::PDT_NVME_FABRIC_NS: return "NVME_FABRIC_NS";
    default: return "UNKNOWN";
  }
}

// These names are lower case, yet the six known ones read back through str_to_led_pattern(), which
// ignores case. "unknown" does not: it reads back as LP_NORMAL.
std::string led_pattern_str(int pattern) {
  switch (pattern) {
    case kvapi::LP_NORMAL: return "normal";
    case kvapi::LP_FAILURE: return "failure";
    case kvapi::LP_REBUILD: return "rebuild";
    case kvapi::LP_LOCATE: return "locate";
    case kvapi::LP_HOTSPARE: return "hotspare";
    case kvapi::LP_MISSING: return "missing";
    default: return "unknown";
  }
}

std::string led_state_str(int state) {
  switch (state) {
    case kvapi::LS_OFF: return "OFF";
    case kvapi::LS_ON: return "ON";
    case kvapi::LS_BLINK: return "BLINK";
    default: return "UNKNOWN";
  }
}

std::string led_type_str(int type) {
  switch (type) {
    case kvapi::LT_PWR: return "PWR";
    case kvapi::LT_ATTN: return "ATTN";
    default: return "UNKNOWN";
  }
}

std::string rebuild_speed_str(int speed) { return std::string(REBUILD_SPEED_NAMES.name(speed)); }

kvapi::LedPattern str_to_led_pattern(const std::string& text) {
  const std::string t = upper(text);
  if (t == "NORMAL") return kvapi::LP_NORMAL;
  if (t == "FAILURE") return kvapi::LP_FAILURE;
  if (t == "REBUILD") return kvapi::LP_REBUILD;
  if (t == "LOCATE") return kvapi::LP_LOCATE;
  if (t == "HOTSPARE") return kvapi::LP_HOTSPARE;
  if (t == "MISSING") return kvapi::LP_MISSING;
  return kvapi::LP_NORMAL;
}

// Three spellings of a word match, not any mix of case: "oN" falls through to LS_OFF, like unknown
// text.
kvapi::LedState str_to_led_state(const std::string& text) {
  if (text == "on" || text == "ON" || text == "On") return kvapi::LS_ON;
  if (text == "blink" || text == "BLINK" || text == "Blink") return kvapi::LS_BLINK;
  return kvapi::LS_OFF;
}

kvapi::LedType str_to_led_type(const std::string& text) {
  const std::string t = upper(text);
  if (t == "PWR") return kvapi::LT_PWR;
  if (t == "ATTN") return kvapi::LT_ATTN;
  // Unlike the pattern and state parsers, this one has a distinct value for text it does not know.
  return kvapi::LT_UNKNOWN;
}

kvapi::PhysicalDriveMarker str_to_pd_marker(const std::string& text) {
  // The text is lowered before the lookup, so names in the table must be lower case to be found.
  return PD_MARKER_NAMES.value(to_lower(text)).value_or(kvapi::PDM_UNKNOWN);
}

// Groups that are degraded or still synchronising count as active too. A state not listed, such as
// DGS_OFFLINE, is inactive, so a new state has to be added here to count.
bool dg_state_is_active(int state) {
  switch (state) {
    case kvapi::DGS_OPTIMAL:
    case kvapi::DGS_DEGRADED:
    case kvapi::DGS_PARTIALLY_DEGRADED:
    case kvapi::DGS_RECOVERY:
    case kvapi::DGS_INIT:
    case kvapi::DGS_RESYNC:
    case kvapi::DGS_RESCUE:
      return true;
    default:
      return false;
  }
}

bool pd_state_in_use(int state) {
  return state == kvapi::PDS_ONLINE || state == kvapi::PDS_REBUILD;
}

// Wider than pd_state_in_use(): a hot spare or an unconfigured good drive is usable although no
// group is using it.
bool pd_state_is_usable(int state) {
  return state == kvapi::PDS_ONLINE || state == kvapi::PDS_HOTSPARE || state == kvapi::PDS_REBUILD ||
         state == kvapi::PDS_UNCONFIGURED_GOOD;
}

}  // namespace kavro::storage
