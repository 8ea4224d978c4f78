#pragma once
// The checks every LED configuration passes before it is applied, whether it
// came from the LED files or from a ConfigEdit request: the slot address lists
// match in length, the register values and pattern pairs the flags ask for are
// all present, and every blink sequence has between one step and one cycle of
// whole 125 ms ticks. A refused configuration is never partly applied.
#include <string>

#include "kavroapi.pb.h"

namespace kavro::led {

// 0, or -22 with the reason in `why`.
int check_led_config(const kvapi::LedConfig& conf, std::string& why);

}  // namespace kavro::led
