#include "kavro/led/led_tick_table.h"

namespace kavro::led {

LedTickTable build_tick_table(const kvapi::LedPatternSteps& steps) {
  LedTickTable table;
  for (const auto& step : steps.pattern_steps()) {
    uint32_t n = step.ms() / LED_TICK_MS;
    // Bounded even for unchecked input: nothing past one cycle is ever played.
    for (uint32_t i = 0; i < n && table.size() < LED_CYCLE_TICKS; ++i)
      table.push_back({step.type(), step.stat()});
  }
  size_t total = table.size();
  if (total == 0) return table;
  for (size_t i = total; i < LED_CYCLE_TICKS; ++i) table.push_back(table[i % total]);
  return table;
}

}  // namespace kavro::led
