#pragma once
// Texts of the LED enums: parsing as the LED configuration files write them and
// printing as the log lines show them. Parsers never fail; an unknown text
// gives the documented fallback value.
#include <string>

#include "kavroapi.pb.h"

namespace kavro::led {

// "normal", "failure", "rebuild", "locate", "hotspare", "missing" (any case); else LP_NORMAL.
kvapi::LedPattern str_to_led_pattern(const std::string& text);
// "on"/"ON"/"On" -> LS_ON, "blink"/"BLINK"/"Blink" -> LS_BLINK, anything else LS_OFF.
kvapi::LedState str_to_led_state(const std::string& text);
// "pwr" -> LT_PWR, "attn" -> LT_ATTN (any case); else LT_UNKNOWN.
kvapi::LedType str_to_led_type(const std::string& text);

std::string led_pattern_str(int pattern);  // "normal" ... "missing", else "unknown"
std::string led_state_str(int state);      // "OFF", "ON", "BLINK", else "UNKNOWN"
std::string led_type_str(int type);        // "PWR", "ATTN", else "UNKNOWN"

// Packed PCI address as text: domain (bits 24-40), bus, device, function.
std::string led_bdf_str(uint64_t bdf);

}  // namespace kavro::led
