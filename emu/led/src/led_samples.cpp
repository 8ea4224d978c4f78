/*
 * Copies the sample LED configuration tree into a folder, creating it if needed, keeping files
 * already there, and returns 0 or a negated error code.
 */
#include "kavro/emu/led_samples.h"

#include <filesystem>

namespace kavro::emu {

namespace fs = std::filesystem;

std::string led_samples_dir() { return KAVRO_EMU_LED_CONF_DIR; }

int install_led_samples(const std::string& led_dir) {
  std::error_code ec;
  fs::create_directories(led_dir, ec);
  if (ec) return -ec.value();
  fs::copy(led_samples_dir(), led_dir,
           fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
  return ec ? -ec.value() : 0;
}

}  // namespace kavro::emu
