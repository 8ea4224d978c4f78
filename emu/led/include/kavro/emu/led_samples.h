#pragma once
// The emulated machine's LED set-up: the sample LED configuration files
// ("vendor.yaml", the vendor's "default.yaml", a product folder with its
// "index.yaml") and the slot ports those files name.
#include <string>

#include "kavro/emu/led_ports.h"

namespace kavro::emu {

// System facts the sample files select on.
inline constexpr const char* EMU_LED_SYS_VENDOR = "Kavro";
inline constexpr const char* EMU_LED_PRODUCT_NAME = "Emulated Server";

// Copies the sample files into the LED folder (created when missing);
// existing files are kept. 0 or a negative errno value.
int install_led_samples(const std::string& led_dir);
// The folder the samples are read from.
std::string led_samples_dir();
// Adds the four slot ports 0000:17:00.0 to 0000:17:03.0; the third has NPEM.
void add_sample_led_ports(EmuLedPorts& ports);

}  // namespace kavro::emu
