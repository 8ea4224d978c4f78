#pragma once
// The emulated machine's sample LED configuration files ("vendor.yaml", the
// vendor's "default.yaml", a product folder with its "index.yaml"); the slot
// ports they name are those of the default machine's drives.
#include <string>

namespace kavro::emu {

// System facts the sample files select on.
inline constexpr const char* EMU_LED_SYS_VENDOR = "Kavro";
inline constexpr const char* EMU_LED_PRODUCT_NAME = "Emulated Server";

// Copies the sample files into the LED folder (created when missing);
// existing files are kept. 0 or a negative errno value.
int install_led_samples(const std::string& led_dir);
// The folder the samples are read from.
std::string led_samples_dir();

}  // namespace kavro::emu
