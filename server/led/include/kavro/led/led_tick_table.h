#pragma once
// Blink sequences as the lighter thread plays them: one (indicator, state) tick
// per 125 ms, eight ticks to the one-second cycle.
#include <cstdint>
#include <vector>

#include "kavroapi.pb.h"

namespace kavro::led {

inline constexpr uint32_t LED_TICK_MS = 125;
inline constexpr uint32_t LED_CYCLE_TICKS = 8;
inline constexpr uint32_t LED_MAX_PATTERN_MS = 1000;

struct LedTick {
  kvapi::LedType type;
  kvapi::LedState state;
  bool operator==(const LedTick&) const = default;
};
using LedTickTable = std::vector<LedTick>;

// Each step lasts ms / 125 ticks; a sequence shorter than the cycle is repeated
// from its start up to 8 ticks. Callers pass only checked steps
// (check_led_config): at least one whole tick, at most one cycle in total, so
// the table always holds exactly 8 ticks. Unchecked input that yields no tick
// gives an empty table.
LedTickTable build_tick_table(const kvapi::LedPatternSteps& steps);

}  // namespace kavro::led
