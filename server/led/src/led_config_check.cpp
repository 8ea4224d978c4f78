/*
 * Judges a LED config and stops at the first rule it breaks, giving 0 when it holds or -22 with
 * the reason in the caller's string. The register and pattern tables have to be complete only when
 * the config says to use them, while the address lists and the special patterns are checked
 * regardless.
 */
#include "kavro/led/led_config_check.h"

#include <fmt/format.h>

#include "kavro/os/pci_config.h"
#include "kavro/storage/state_text.h"
#include "kavro/led/led_tick_table.h"

namespace kavro::led {

using storage::led_pattern_str;
using storage::led_state_str;

namespace {

constexpr int LED_STATE_CODES[] = {kvapi::LS_OFF, kvapi::LS_ON, kvapi::LS_BLINK};
constexpr int LED_PATTERN_CODES[] = {kvapi::LP_NORMAL, kvapi::LP_FAILURE,  kvapi::LP_REBUILD,
                                     kvapi::LP_LOCATE, kvapi::LP_HOTSPARE, kvapi::LP_MISSING};

int refuse(std::string& why, std::string text) {
  why = std::move(text);
  return -22;
}

}  // namespace

int check_led_config(const kvapi::LedConfig& conf, std::string& why) {
  // The lists are parallel: entry i of both together addresses one port.
  if (conf.led_bdf_size() != conf.led_domain_size())
    return refuse(why, fmt::format("LED config has {} led_bdf entries but {} led_domain entries",
                                   conf.led_bdf_size(), conf.led_domain_size()));
  if (conf.use_conf_addr()) {
    for (int s : LED_STATE_CODES) {
      if (!conf.pwr_state().contains(s) || !conf.attn_state().contains(s))
        return refuse(why, fmt::format("LED config lacks the register value of LED state {}",
                                       led_state_str(s)));
    }
  }
  if (conf.use_conf_pattern()) {
    for (int p : LED_PATTERN_CODES) {
      if (!conf.pattern().contains(p))
        return refuse(why,
                      fmt::format("LED config lacks the pattern {}", led_pattern_str(p)));
    }
  }
  for (const auto& [pattern, steps] : conf.special_pattern()) {
    const auto name = led_pattern_str(pattern);
    if (steps.pattern_steps_size() == 0)
      return refuse(why, fmt::format("\"{}\" special pattern has no step", name));
    // A step takes at least one tick, so more steps than a cycle has ticks could not all be
    // played.
    if (steps.pattern_steps_size() > static_cast<int>(LED_CYCLE_TICKS))
      return refuse(why, fmt::format("\"{}\" special pattern has {} steps, at most {}", name,
                                     steps.pattern_steps_size(), LED_CYCLE_TICKS));
    // Summed in 64 bits: two steps of 2147483648 ms would add up to 0 in 32 bits and pass the
    // limit below.
    uint64_t total = 0;
    for (int i = 0; i < steps.pattern_steps_size(); ++i) {
      uint32_t ms = steps.pattern_steps(i).ms();
      // build_tick_table divides the duration by the tick length, so a shorter step would get no
      // tick and vanish from the sequence.
      if (ms < LED_TICK_MS)
        return refuse(why, fmt::format("\"{}\" special pattern step{} lasts {}ms, less than one "
                                       "{}ms tick",
                                       name, i, ms, LED_TICK_MS));
      total += ms;
    }
    if (total > LED_MAX_PATTERN_MS)
      return refuse(why, fmt::format("\"{}\" special pattern period exceed {}ms", name,
                                     LED_MAX_PATTERN_MS));
  }
  return 0;
}

}  // namespace kavro::led
