/*
 * Prints a packed PCI address as domain:bus:device.function, so 0x013B0200 gives "0001:3b:02.0".
 */
#include "kavro/led/led_text.h"

#include <fmt/format.h>

namespace kavro::led {

std::string led_bdf_str(uint64_t bdf) {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", (bdf >> 24) & 0x1FFFF, (bdf >> 16) & 0xFF,
                     (bdf >> 8) & 0xFF, bdf & 0xFF);
}

}  // namespace kavro::led
