#pragma once
// Text of a packed PCI address as LED log lines show it: domain (bits 24-40),
// bus, device, function.
#include <cstdint>
#include <string>

namespace kavro::led {

std::string led_bdf_str(uint64_t bdf);

}  // namespace kavro::led
