// The LED part of the emulated machine: at every boot the product's LED folder
// holds the sample LED configuration files (an administrator's own files are
// kept).
#include "kavro/emu/led_samples.h"
#include "kavro/emu/machine.h"
#include "kavro/emu/win32/win32_shell.h"

namespace kavro::emu {

namespace {

void provide_led(Machine&) {
  char root[MAX_PATH + 1] = {};
  if (!SHGetSpecialFolderPathA(nullptr, root, CSIDL_PROGRAM_FILES, FALSE)) return;
  install_led_samples(std::string(root) + "/Stellamarch/led_conf");
}

}  // namespace

void register_led_provider() { Machine::add_provider("led", &provide_led); }

}  // namespace kavro::emu
