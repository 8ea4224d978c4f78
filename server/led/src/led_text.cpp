#include "kavro/led/led_text.h"

#include <fmt/format.h>
#include <strings.h>

namespace kavro::led {

namespace {
bool same_text_any_case(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }
}  // namespace

kvapi::LedPattern str_to_led_pattern(const std::string& text) {
  static const struct {
    const char* name;
    kvapi::LedPattern pattern;
  } names[] = {{"NORMAL", kvapi::LP_NORMAL},   {"FAILURE", kvapi::LP_FAILURE},
               {"REBUILD", kvapi::LP_REBUILD}, {"LOCATE", kvapi::LP_LOCATE},
               {"HOTSPARE", kvapi::LP_HOTSPARE}, {"MISSING", kvapi::LP_MISSING}};
  for (const auto& n : names)
    if (same_text_any_case(text, n.name)) return n.pattern;
  return kvapi::LP_NORMAL;
}

kvapi::LedState str_to_led_state(const std::string& text) {
  if (text == "on" || text == "ON" || text == "On") return kvapi::LS_ON;
  if (text == "blink" || text == "BLINK" || text == "Blink") return kvapi::LS_BLINK;
  return kvapi::LS_OFF;
}

kvapi::LedType str_to_led_type(const std::string& text) {
  if (same_text_any_case(text, "PWR")) return kvapi::LT_PWR;
  if (same_text_any_case(text, "ATTN")) return kvapi::LT_ATTN;
  return kvapi::LT_UNKNOWN;
}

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

std::string led_bdf_str(uint64_t bdf) {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", (bdf >> 24) & 0x1FFFF, (bdf >> 16) & 0xFF,
                     (bdf >> 8) & 0xFF, bdf & 0xFF);
}

}  // namespace kavro::led
